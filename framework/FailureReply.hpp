#pragma once
// How a command's failure reaches the user: one ERROR line on the process's
// output and, for a command that answers, the server's own failure reply to
// the sender,
//
//   "/fail" <command name> <message> <ID>        (type tags ",ssi")
//
// Both are worded here, from one Failure, so the line and the reply cannot
// drift apart. reportFailure prints the line at once (where the failure is
// found, so lines keep their order among the other commands' lines) and
// hands back the reply, to be sent from where the command's success reply
// would be sent: a sender that matches replies to its requests in order gets
// exactly one answer per request, in request order.
//
// Real-time promises: Failure and printFailure allocate nothing and never
// wait, so the audio thread and the command handlers print them into the
// plug-in's print queue. reportFailure and FailReply allocate: non-real-time
// side only (a FailReply may be moved, not destroyed while it holds bytes, on
// the real-time thread).
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::client {

// What went wrong, in the words the line and the reply share. It refers to
// the text it is given, which must outlive it.
class Failure {
public:
  // An error: "ERROR: <plug-in> - <text><more>\n"; the reply's message is
  // <text><more>.
  static Failure error(std::string_view text, std::string_view more = {}) { return {Kind::Error, text, more, 0}; }
  // The ID names no instance: "ERROR: <plug-in> no instance with ID <id>",
  // then end of line with flush; the message "no instance with ID <id>".
  static Failure noInstance(std::int64_t id) { return {Kind::NoInstance, {}, {}, id}; }
  // create of an ID in use: "ERROR: <plug-in> ID <id> already in use\n".
  static Failure idInUse(std::int64_t id) { return {Kind::IdInUse, {}, {}, id}; }

  // The ERROR line.
  void print(std::ostream& out, std::string_view plugin) const;
  // The reply's message.
  std::string message() const;

private:
  enum class Kind { Error, NoInstance, IdInUse };
  Failure(Kind kind, std::string_view text, std::string_view more, std::int64_t id)
      : mKind(kind), mText(text), mMore(more), mId(id) {}

  Kind mKind;
  std::string_view mText;
  std::string_view mMore;
  std::int64_t mId;
};

// The ERROR line of a failure of a command that does not answer with /fail.
inline void printFailure(std::ostream& out, std::string_view plugin, const Failure& failure) {
  failure.print(out, plugin);
}

// A "/fail" reply, encoded; empty when there is nothing to send.
class FailReply {
public:
  FailReply() = default;
  FailReply(const std::string& command, const std::string& message, std::int64_t id);

  bool empty() const { return mBytes.empty(); }
  const std::vector<char>& bytes() const { return mBytes; }

  // Sends the reply to `target` (a ReplyTarget: without an address nothing
  // goes) and lets the bytes go. A template, so that this library's code
  // stays apart from the server flavour the plug-in is built for.
  template <class Target>
  void sendTo(Target& target) {
    if (!mBytes.empty()) target.send(mBytes.data(), static_cast<int>(mBytes.size()));
    mBytes = std::vector<char>();
  }

private:
  std::vector<char> mBytes;
};

// A failure of `command` for instance `id`: prints its ERROR line on `out`
// now and returns its "/fail" reply. Never empty: a message too long for a
// reply is cut.
FailReply reportFailure(std::ostream& out, std::string_view plugin, const std::string& command, std::int64_t id,
                        const Failure& failure);

} // namespace veltra::client
