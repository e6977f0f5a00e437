#include "framework/FailureReply.hpp"

#include "framework/OscReply.hpp"

#include <algorithm>
#include <limits>

namespace veltra::client {
namespace {

// Room left in a reply for its message, whatever the command name: the
// message is cut there rather than the reply refused.
constexpr std::size_t kLongestMessage = 1024;

} // namespace

void Failure::print(std::ostream& out, std::string_view plugin) const {
  switch (mKind) {
  case Kind::Error:
    out << "ERROR: " << plugin << " - " << mText << mMore << '\n';
    return;
  case Kind::NoInstance:
    out << "ERROR: " << plugin << " no instance with ID " << mId << std::endl;
    return;
  case Kind::IdInUse:
    out << "ERROR: " << plugin << " ID " << mId << " already in use\n";
    return;
  }
}

std::string Failure::message() const {
  switch (mKind) {
  case Kind::Error:
    return std::string(mText) + std::string(mMore);
  case Kind::NoInstance:
    return "no instance with ID " + std::to_string(mId);
  case Kind::IdInUse:
    return "ID " + std::to_string(mId) + " already in use";
  }
  return {};
}

FailReply::FailReply(const std::string& command, const std::string& message, std::int64_t id) {
  // IDs that reach a command are 32-bit (the handlers refuse others).
  const auto id32 = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  OscReply reply = OscReply::withStrings("/fail", {command, std::string_view(message).substr(0, kLongestMessage)},
                                         {id32});
  mBytes.assign(reply.data(), reply.data() + reply.size());
}

FailReply reportFailure(std::ostream& out, std::string_view plugin, const std::string& command, std::int64_t id,
                        const Failure& failure) {
  failure.print(out, plugin);
  return FailReply(command, failure.message(), id);
}

} // namespace veltra::client
