/*
 * Reads the arguments of one OSC message in place, moving the shared iterator forward and sizing
 * an argument against the bytes left before decoding it. The readers ask exhausted() first, then
 * argumentBytes(), and leave what they cannot use to skip(), which keeps the read position and the
 * tag index in step. Calls must follow the order of the arguments, with completionMessage last,
 * because it runs through whatever remains. The packet checks at the top use the same sizing rules
 * on a completion blob before it is handed out.
 */
#include "framework/MessageArguments.hpp"

#include "framework/InstanceId.hpp"

#include <cmath>
#include <cstring>
#include <iostream>

namespace veltra::client {
namespace {

// The search for the terminator is bounded by `available`, so an unterminated string gives -1
// instead of a read past the end. The terminator counts before rounding up to four: 3 characters
// take 4 bytes, 4 characters take 8.
std::int64_t paddedStringBytes(const char* start, std::int64_t available) {
  if (available <= 0) return -1;
  const void* end = std::memchr(start, '\0', static_cast<std::size_t>(available));
  if (!end) return -1;
  const std::int64_t length = static_cast<const char*>(end) - start;
  const std::int64_t padded = (length / 4 + 1) * 4;
  return padded <= available ? padded : -1;
}

// Bytes an argument of type `tag` at `at` takes, or -1 when the type is
// unknown or the argument does not fit in `available` bytes.
std::int64_t taggedArgumentBytes(char tag, const char* at, std::int64_t available) {
  std::int64_t bytes = -1;
  switch (tag) {
  case 'i': case 'f': case 'c': case 'r': case 'm': bytes = 4; break;
  case 'd': case 'h': case 't': bytes = 8; break;
  case 'T': case 'F': case 'N': case 'I': bytes = 0; break;
  case 's': case 'S': bytes = paddedStringBytes(at, available); break;
  case 'b':
    if (available >= 4) {
      // The count covers the data alone, not its own four bytes or the padding: a blob of 5 takes
      // 4 + 8 = 12. A negative count leaves -1 standing.
      const std::int64_t size = OSCint(at);
      if (size >= 0) bytes = 4 + (size + 3) / 4 * 4;
    }
    break;
  default: break;
  }
  // The one fit test for the fixed sizes and blobs; -1 passes through it unchanged, and tags
  // without data fit even when nothing is left.
  return bytes <= available ? bytes : -1;
}

constexpr char kBundleHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

bool isOscMessage(const char* data, std::int64_t size) {
  if (!data || size < 4 || size % 4 != 0 || data[0] != '/') return false;
  const std::int64_t address = paddedStringBytes(data, size);
  // An address that fills the packet leaves no byte for the comma, so the bound is tested before
  // data[address] is read.
  if (address < 0 || address >= size || data[address] != ',') return false;
  const char* tags = data + address;
  const std::int64_t tagBytes = paddedStringBytes(tags, size - address);
  if (tagBytes < 0) return false;
  const char* at = tags + tagBytes;
  const char* end = data + size;
  // The tag string is known to be terminated here, which ends the loop. `at` moves only by sizes
  // that fit, so it never passes `end`; bytes left after the last argument are accepted.
  for (const char* tag = tags + 1; *tag != '\0'; ++tag) {
    const std::int64_t bytes = taggedArgumentBytes(*tag, at, end - at);
    if (bytes < 0) return false;
    at += bytes;
  }
  return true;
}

// Elements are messages only: the server performs each element of a
// completion bundle as a message, never as a bundle.
bool isOscBundle(const char* data, std::int64_t size) {
  constexpr std::int64_t kHeaderBytes = sizeof(kBundleHeader) + 8; // name, then the time tag
  if (size < kHeaderBytes || size % 4 != 0) return false;
  if (std::memcmp(data, kBundleHeader, sizeof(kBundleHeader)) != 0) return false;
  for (std::int64_t at = kHeaderBytes; at < size;) {
    if (size - at < 4) return false;
    const std::int64_t element = OSCint(data + at);
    at += 4;
    // The element's size is held against the rest of the bundle before its bytes are looked at. An
    // empty element fails as a message, while a bundle of just its 16 header bytes passes.
    if (element < 0 || element > size - at || !isOscMessage(data + at, element)) return false;
    at += element;
  }
  return true;
}

const char* nonNumberName(char type) {
  switch (type) {
  case 's': case 'S': return "a string";
  case 'b': return "a blob";
  case 'h': return "a 64-bit integer";
  case 't': return "a time tag";
  case 'c': return "a character";
  case 'm': return "a MIDI message";
  case 'r': return "a colour";
  case 'T': case 'F': return "a boolean";
  case 'N': return "nil";
  case 'I': return "infinitum";
  case '?': return "an argument cut short";
  default: return "an argument of unknown type";
  }
}

std::int64_t bigEndian64(const char* at) {
  std::uint64_t value = 0;
  // The cast to unsigned keeps a byte of 0x80 or more from sign-extending over the bytes already
  // gathered. Going byte by byte also needs no alignment of `at`.
  for (int k = 0; k < 8; ++k) value = value << 8 | static_cast<unsigned char>(at[k]);
  return static_cast<std::int64_t>(value);
}

} // namespace

bool isOscPacket(const char* data, std::int64_t size) {
  if (!data || size < 4) return false;
  return data[0] == '#' ? isOscBundle(data, size) : isOscMessage(data, size);
}

void describeIdFault(std::ostream& out, const InstanceIdArgument& argument) {
  switch (argument.type) {
  case '\0': out << "is missing"; return;
  case 'h': out << "is a 64-bit integer (" << argument.wide << ")"; return;
  case 'i': case 'f': case 'd': break;
  default: out << "is " << nonNumberName(argument.type); return;
  }
  const double v = argument.number;
  if (std::isnan(v)) {
    out << "is NaN";
  } else if (std::isinf(v)) {
    out << (v > 0 ? "is inf" : "is -inf");
  } else {
    // Every digit of what arrived, so that 1.0000001 is not shown as 1.
    const std::streamsize precision = out.precision(17);
    // Expects an argument that yielded no ID, so a whole value can only be out of range:
    // 4294967296 is "beyond", 2.5 is "not a whole number". The caller's precision is put back
    // afterwards because the stream is shared.
    out << v << (std::trunc(v) == v ? " is beyond the 32-bit range" : " is not a whole number");
    out.precision(precision);
  }
}

MessageArguments::MessageArguments(sc_msg_iter& iterator) : MessageArguments(iterator, std::cout) {}

bool MessageArguments::exhausted() const {
  if (mIt.remain() <= 0) return true;
  return mIt.tags && tag() == '\0';
}

std::int64_t MessageArguments::argumentBytes() const {
  const auto available = static_cast<std::int64_t>(mIt.remain());
  if (!mIt.tags) return available >= 4 ? 4 : -1; // untagged messages carry 32-bit values only
  return taggedArgumentBytes(tag(), mIt.rdpos, available);
}

void MessageArguments::skipNonNumber() {
  // The name is taken before skip() moves on to the next tag.
  mLastNonNumber = nonNumberName(argumentBytes() < 0 ? '?' : tag());
  skip();
}

void MessageArguments::skip() {
  const std::int64_t bytes = argumentBytes();
  if (bytes < 0) {
    // Moving to the end leaves no bytes, so exhausted() holds from here on and later reads give
    // their fallbacks.
    mIt.rdpos = mIt.endpos; // unreadable: nothing after it can be trusted
    return;
  }
  mIt.rdpos += bytes;
  ++mIt.count;
}

std::int64_t MessageArguments::readInteger(std::int64_t fallback) {
  mLastNonNumber = nullptr;
  if (exhausted()) return fallback;
  if (argumentBytes() >= 0) {
    const char t = mIt.tags ? tag() : 'i';
    // The get calls advance the iterator themselves, so only the path below needs a skip. Their
    // defaults go unused, since the argument is known to fit.
    if (t == 'i') return mIt.geti(0);
    if (t == 'f') return truncateToInteger(mIt.getf(0.f));
    if (t == 'd') return truncateToInteger(mIt.getd(0.0));
  }
  skipNonNumber();
  return fallback;
}

double MessageArguments::readFloat(double fallback) {
  mLastNonNumber = nullptr;
  if (exhausted()) return fallback;
  if (argumentBytes() >= 0) {
    const char t = mIt.tags ? tag() : 'f';
    // getf narrows to 32 bits before the result is widened again: the integer 16777217 comes back
    // as 16777216.
    if (t == 'f' || t == 'i' || t == 'd') return static_cast<double>(mIt.getf(0.f));
  }
  skipNonNumber();
  return fallback;
}

InstanceIdArgument MessageArguments::readInstanceId() {
  mLastNonNumber = nullptr;
  InstanceIdArgument argument;
  if (exhausted()) return argument;
  // Tested before the type is stored, so a tag whose data is cut short is reported as '?' and not
  // as the type it claims.
  if (argumentBytes() < 0) {
    argument.type = '?';
    skip();
    return argument;
  }
  argument.type = mIt.tags ? tag() : 'i';
  switch (argument.type) {
  case 'i': {
    const std::int32_t id = mIt.geti(0);
    argument.number = id;
    argument.id = id;
    break;
  }
  case 'f':
    argument.number = mIt.getf(0.f);
    argument.id = exactInstanceId(argument.number);
    break;
  case 'd':
    argument.number = mIt.getd(0.0);
    argument.id = exactInstanceId(argument.number);
    break;
  case 'h':
    // Must come before skip(), which moves rdpos past these eight bytes.
    argument.wide = bigEndian64(mIt.rdpos);
    skip();
    break;
  default: skip(); break;
  }
  return argument;
}

std::string_view MessageArguments::readText() {
  mLastNonNumber = nullptr;
  if (exhausted() || !mIt.tags || (tag() != 's' && tag() != 'S') || argumentBytes() < 0) return {};
  const std::string_view text(mIt.rdpos); // the terminator lies within the argument's bytes
  skip();
  return text;
}

MessageArguments::Blob MessageArguments::completionMessage() {
  while (!exhausted()) {
    // Looking one tag ahead stays within the string, because exhausted() has just ruled out that
    // the current tag is the terminator. Untagged messages have no blobs, so their values are
    // skipped to the end.
    const bool last = mIt.tags && mIt.tags[mIt.count + 1] == '\0';
    if (last && tag() == 'b' && argumentBytes() >= 4) {
      const Blob blob{mIt.rdpos + 4, OSCint(mIt.rdpos)};
      // Consumed before the packet check, so a dropped blob is not met again by a later call. The
      // view keeps pointing at the message's bytes.
      skip();
      if (isOscPacket(blob.data, blob.size)) return blob;
      // The server would perform these bytes as if they were a command:
      // the command still runs, its completion does not.
      mReport << "ERROR: completion message dropped: its " << blob.size
              << " bytes are not an OSC message or bundle" << std::endl;
      return {};
    }
    skip();
  }
  return {};
}

} // namespace veltra::client
