#pragma once
// A command's OSC arguments as an ArgumentSource, over the server's iterator.
//
// Integers ('i') are taken, floats ('f', 'd') truncated toward zero; floats
// are taken, integers converted (through a 32-bit float, as the server's
// float reading does). Any other argument is skipped as a whole and read as
// the fallback, so one odd argument never shifts the ones after it, and is
// named by lastNonNumber(). A malformed message (an argument running past its
// end) reads as exhausted.
//
// The instance ID is read apart (readInstanceId): it is never converted,
// only taken when it is exactly a 32-bit integer.
#include "framework/ServerInterface.hpp"
#include "parameters/ArgumentSource.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <ostream>

namespace veltra::client {

// True when the `size` bytes at `data` are one OSC packet that the server can
// perform without reading past it:
//   a message: at least 4 bytes, a multiple of 4, an address starting with
//     "/" and a type-tag string starting with "," (both terminated and
//     padded within the packet), and every argument its tags name inside
//     the packet (unknown tags do not pass);
//   a bundle: "#bundle\0", an 8-byte time tag, then elements of a 4-byte
//     size and that many bytes, each a message as above. The server performs
//     a completion bundle's elements as messages: a bundle inside it would
//     fail as a command named "#bundle".
// Reads only the packet's bytes; no allocation.
bool isOscPacket(const char* data, std::int64_t size);

// The argument that names the instance a command acts on.
struct InstanceIdArgument {
  std::optional<std::int32_t> id; // set when the argument names an instance
  char type = '\0';               // its OSC type; '\0' when missing, '?' when cut short
  double number = 0.0;            // its value, for 'i', 'f' and 'd'
  std::int64_t wide = 0;          // its value, for 'h'
};

// Why `argument` names no instance, to follow "its ID argument": "is
// missing", "is a string", "2.5 is not a whole number", ...
// Allocation-free: fit for the audio thread's print queue.
void describeIdFault(std::ostream& out, const InstanceIdArgument& argument);

class MessageArguments final : public ArgumentSource {
public:
  // A dropped completion message is reported on standard output, or `report`.
  explicit MessageArguments(sc_msg_iter& iterator);
  MessageArguments(sc_msg_iter& iterator, std::ostream& report) : mIt(iterator), mReport(report) {}

  bool exhausted() const override;
  std::int64_t readInteger(std::int64_t fallback) override;
  double readFloat(double fallback) override;
  const char* lastNonNumber() const override { return mLastNonNumber; }

  // Consumes the next argument as an instance ID: an int32 ('i'), or a float
  // ('f', 'd') whose value is exactly a 32-bit integer. A missing argument,
  // a string, a blob, a 64-bit integer ('h', whatever its value: IDs are
  // 32-bit), NaN, an infinity, a fraction or a float beyond the 32-bit range
  // names none. An untagged message carries 32-bit integers.
  InstanceIdArgument readInstanceId();

  // Consumes the next argument when it is a string ('s' or 'S') held whole
  // within the message, and returns its characters (pointing into the
  // message, as the completion message does); otherwise returns an empty
  // view and leaves the argument where it is, so that a completion message
  // sent in its place still counts as one. No allocation.
  std::string_view readText();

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
  // Skips the current argument, which is not a number, and names it.
  void skipNonNumber();

  sc_msg_iter& mIt;
  std::ostream& mReport;
  const char* mLastNonNumber = nullptr;
};

} // namespace veltra::client
