#pragma once
// A command's OSC arguments as an ArgumentSource, over the server's iterator.
//
// Integers ('i') are taken, floats ('f', 'd') truncated toward zero; floats
// are taken, integers converted (through a 32-bit float, as the server's
// float reading does). Any other argument is skipped as a whole and read as
// the fallback, so one odd argument never shifts the ones after it. A
// malformed message (an argument running past its end) reads as exhausted.
#include "framework/ServerInterface.hpp"
#include "parameters/ArgumentSource.hpp"

#include <cstdint>

namespace veltra::client {

class MessageArguments final : public ArgumentSource {
public:
  explicit MessageArguments(sc_msg_iter& iterator) : mIt(iterator) {}

  bool exhausted() const override;
  std::int64_t readInteger(std::int64_t fallback) override;
  double readFloat(double fallback) override;

  // The completion message: the bytes of a blob that is the last argument,
  // after whatever has been read (null and 0 when there is none). Skips the
  // arguments before it. The bytes point into the message: use them during
  // the command's handler (the server copies them when scheduling).
  struct Blob {
    const char* data = nullptr;
    int size = 0;
  };
  Blob completionMessage();

private:
  char tag() const { return mIt.tags ? mIt.tags[mIt.count] : '\0'; }
  // Bytes the current argument takes, or -1 when it is unknown or does not fit.
  std::int64_t argumentBytes() const;
  void skip();

  sc_msg_iter& mIt;
};

} // namespace veltra::client
