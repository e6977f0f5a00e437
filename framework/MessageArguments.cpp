#include "framework/MessageArguments.hpp"

#include <cstring>

namespace veltra::client {
namespace {

std::int64_t paddedStringBytes(const char* start, std::int64_t available) {
  const void* end = std::memchr(start, '\0', static_cast<std::size_t>(available));
  if (!end) return -1;
  const std::int64_t length = static_cast<const char*>(end) - start;
  const std::int64_t padded = (length / 4 + 1) * 4;
  return padded <= available ? padded : -1;
}

} // namespace

bool MessageArguments::exhausted() const {
  if (mIt.remain() <= 0) return true;
  return mIt.tags && tag() == '\0';
}

std::int64_t MessageArguments::argumentBytes() const {
  const auto available = static_cast<std::int64_t>(mIt.remain());
  std::int64_t bytes = -1;
  if (!mIt.tags) {
    bytes = 4; // untagged messages carry 32-bit values only
  } else {
    switch (tag()) {
    case 'i': case 'f': case 'c': case 'r': case 'm': bytes = 4; break;
    case 'd': case 'h': case 't': bytes = 8; break;
    case 'T': case 'F': case 'N': case 'I': bytes = 0; break;
    case 's': case 'S': bytes = paddedStringBytes(mIt.rdpos, available); break;
    case 'b':
      if (available >= 4) {
        const std::int64_t size = OSCint(mIt.rdpos);
        if (size >= 0) bytes = 4 + (size + 3) / 4 * 4;
      }
      break;
    default: break;
    }
  }
  return bytes <= available ? bytes : -1;
}

void MessageArguments::skip() {
  const std::int64_t bytes = argumentBytes();
  if (bytes < 0) {
    mIt.rdpos = mIt.endpos; // unreadable: nothing after it can be trusted
    return;
  }
  mIt.rdpos += bytes;
  ++mIt.count;
}

std::int64_t MessageArguments::readInteger(std::int64_t fallback) {
  if (exhausted()) return fallback;
  if (argumentBytes() < 0) {
    skip();
    return fallback;
  }
  const char t = mIt.tags ? tag() : 'i';
  if (t == 'i') return mIt.geti(0);
  if (t == 'f') return truncateToInteger(mIt.getf(0.f));
  if (t == 'd') return truncateToInteger(mIt.getd(0.0));
  skip();
  return fallback;
}

double MessageArguments::readFloat(double fallback) {
  if (exhausted()) return fallback;
  if (argumentBytes() < 0) {
    skip();
    return fallback;
  }
  const char t = mIt.tags ? tag() : 'f';
  if (t == 'f' || t == 'i' || t == 'd') return static_cast<double>(mIt.getf(0.f));
  skip();
  return fallback;
}

MessageArguments::Blob MessageArguments::completionMessage() {
  while (!exhausted()) {
    const bool last = mIt.tags && mIt.tags[mIt.count + 1] == '\0';
    if (last && tag() == 'b' && argumentBytes() >= 4) {
      return Blob{mIt.rdpos + 4, OSCint(mIt.rdpos)};
    }
    skip();
  }
  return {};
}

} // namespace veltra::client
