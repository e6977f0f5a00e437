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
#include <ostream>

namespace veltra::client {

// True when the `size` bytes at `data` are one OSC packet that the server can
// perform without reading past it:
//   a message: at least 4 bytes, a multiple of 4, an address starting with
//     "/" and a type-tag string starting with "," (both terminated and
//     padded within the packet), and every argument its tags name inside
//     the packet (unknown tags do not pass);
//   a bundle: "#bundle\0", an 8-byte time tag, then elements of a 4-byte
//     size and that many bytes, each itself a packet (nested at most 8 deep).
// Reads only the packet's bytes; no allocation.
bool isOscPacket(const char* data, std::int64_t size);

class MessageArguments final : public ArgumentSource {
public:
  // A dropped completion message is reported on standard output, or `report`.
  explicit MessageArguments(sc_msg_iter& iterator);
  MessageArguments(sc_msg_iter& iterator, std::ostream& report) : mIt(iterator), mReport(report) {}

  bool exhausted() const override;
  std::int64_t readInteger(std::int64_t fallback) override;
  double readFloat(double fallback) override;

  // The completion message: the bytes of a blob that is the last argument,
  // after whatever has been read (null and 0 when there is none). Skips the
  // arguments before it. A blob that is not an OSC packet (isOscPacket) is
  // dropped with the line "ERROR: completion message dropped: its <n> bytes
  // are not an OSC message or bundle": the server would otherwise perform
  // its bytes as some command. The bytes point into the message: use them
  // during the command's handler (the server copies them when scheduling).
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
  std::ostream& mReport;
};

} // namespace veltra::client
