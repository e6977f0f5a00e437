/*
 * Lays out one OSC message in a fixed buffer: address, type tags, then the arguments in the order
 * of their tags. Each append adds a multiple of four bytes, which keeps the next one aligned. The
 * first append that does not fit sets mOverflow, and later ones then write nothing.
 */
#include "framework/OscReply.hpp"

#include <cstring>

namespace veltra::client {

OscReply::OscReply(const char* address, std::initializer_list<std::int32_t> integers,
                   std::initializer_list<float> floats) {
  addString(address);
  char tags[kCapacity] = {','};
  std::size_t count = 1;
  // The bound keeps the array's last zero as terminator. Two integers and a float give ",iif" with
  // count 4; fewer tags than arguments marks an overflow.
  for (std::size_t i = 0; i < integers.size() && count + 1 < sizeof(tags); ++i) tags[count++] = 'i';
  for (std::size_t i = 0; i < floats.size() && count + 1 < sizeof(tags); ++i) tags[count++] = 'f';
  if (count - 1 < integers.size() + floats.size()) mOverflow = true;
  addString(tags);
  for (std::int32_t value : integers) addInt(value);
  for (float value : floats) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    addInt(static_cast<std::int32_t>(bits));
  }
}

OscReply OscReply::withStrings(const char* address, std::initializer_list<std::string_view> strings,
                               std::initializer_list<std::int32_t> integers) {
  OscReply reply;
  reply.addString(address);
  char tags[kCapacity] = {','};
  std::size_t count = 1;
  for (std::size_t i = 0; i < strings.size() && count + 1 < sizeof(tags); ++i) tags[count++] = 's';
  for (std::size_t i = 0; i < integers.size() && count + 1 < sizeof(tags); ++i) tags[count++] = 'i';
  if (count - 1 < strings.size() + integers.size()) reply.mOverflow = true;
  reply.addString(tags);
  // Cut at the first NUL, since a reader would end the string there and take the rest for the next
  // argument. Without one, find gives npos and the whole text stays.
  for (std::string_view text : strings) reply.addString(text.substr(0, text.find('\0')));
  for (std::int32_t value : integers) reply.addInt(value);
  return reply;
}

void OscReply::addString(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t padded = (length / 4 + 1) * 4; // at least one NUL
  if (mOverflow || padded > static_cast<std::size_t>(kCapacity - mSize)) {
    mOverflow = true;
    return;
  }
  std::memcpy(mBytes + mSize, text.data(), length);
  std::memset(mBytes + mSize + length, 0, padded - length);
  mSize += static_cast<int>(padded);
}

void OscReply::addInt(std::int32_t value) {
  if (mOverflow || kCapacity - mSize < 4) {
    mOverflow = true;
    return;
  }
  const auto v = static_cast<std::uint32_t>(value);
  // Shifting gives big-endian order on any host: 258 becomes 0, 0, 1, 2.
  mBytes[mSize++] = static_cast<char>(v >> 24);
  mBytes[mSize++] = static_cast<char>(v >> 16);
  mBytes[mSize++] = static_cast<char>(v >> 8);
  mBytes[mSize++] = static_cast<char>(v);
}

} // namespace veltra::client
