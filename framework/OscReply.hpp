#pragma once
// The OSC bytes of a reply: the address and the type-tag string, each
// NUL-padded to a multiple of four bytes, then big-endian 32-bit integers
// (and, after them, 32-bit floats), or strings and then integers, in a fixed
// 2048-byte buffer. A message that would not fit is refused (size() == 0)
// rather than cut; nothing is thrown, nothing is allocated.
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace veltra::client {

class OscReply {
public:
  static constexpr int kCapacity = 2048;

  OscReply(const char* address, std::initializer_list<std::int32_t> integers,
           std::initializer_list<float> floats = {});

  // Strings first, then integers (",ss...i...").
  static OscReply withStrings(const char* address, std::initializer_list<std::string_view> strings,
                              std::initializer_list<std::int32_t> integers);

  char* data() { return mBytes; }
  // Bytes of the encoded message; 0 when it overflowed the buffer.
  int size() const { return mOverflow ? 0 : mSize; }

private:
  OscReply() = default;
  void addString(std::string_view text);
  void addInt(std::int32_t value);

  char mBytes[kCapacity] = {};
  int mSize = 0;
  bool mOverflow = false;
};

} // namespace veltra::client
