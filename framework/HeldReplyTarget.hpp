#pragma once
// A command's sender kept for replies sent after the command is over: by a
// background analysis, whose job outlives the asynchronous command that
// started it.
//
// scsynth hands over an address record, which ReplyTarget copies: the copy is
// all a later reply needs.
//
// supernova hands over its endpoint object, made for every packet it
// receives (a UDP sender) and shared by reference counting: each stage of a
// command holds a reference, and the endpoint dies with the last one. Here
// the holder takes a reference of its own, so that the endpoint lives as long
// as the holder. supernova 3.13 declares the endpoint as a class deriving
// from std::enable_shared_from_this of itself whose only virtual function,
// first in its table, sends one OSC message; SharedSupernovaEndpoint is that
// declaration, so that shared_from_this yields a reference on the server's
// own count.
//
// Threads: made during a command's stage (the endpoint alive then), off the
// real-time thread; copied, sent through and destroyed on any thread but the
// real-time one, where the last reference could free the endpoint.
#include "framework/ReplyAddress.hpp"

#ifdef SUPERNOVA
#include <cstddef>
#include <memory>
#endif

namespace veltra::client {

#ifdef SUPERNOVA
struct SharedSupernovaEndpoint : std::enable_shared_from_this<SharedSupernovaEndpoint> {
  virtual void send(const char* data, std::size_t length) = 0;
};
static_assert(sizeof(SharedSupernovaEndpoint) == sizeof(void*) + sizeof(std::weak_ptr<int>),
              "supernova's endpoint: a table pointer, then the weak self-reference");

class HeldReplyTarget {
public:
  HeldReplyTarget() = default;
  // `replyAddress`: the endpoint a command was handed, while the command runs.
  explicit HeldReplyTarget(void* replyAddress) {
    if (!replyAddress) return;
    try {
      mEndpoint = static_cast<SharedSupernovaEndpoint*>(replyAddress)->shared_from_this();
    } catch (const std::bad_weak_ptr&) {
      // Not owned by a shared reference: nothing to keep it alive, no replies.
    }
  }

  // For handing to the server again (a later command of the same sender).
  void* address() const { return mEndpoint.get(); }
  ReplyTarget target() const { return ReplyTarget(mEndpoint.get()); }

private:
  std::shared_ptr<SharedSupernovaEndpoint> mEndpoint;
};
#else
class HeldReplyTarget {
public:
  HeldReplyTarget() = default;
  explicit HeldReplyTarget(const ReplyTarget& target) : mTarget(target) {}

  void* address() { return mTarget.address(); }
  ReplyTarget target() const { return mTarget; }

private:
  ReplyTarget mTarget;
};
#endif

} // namespace veltra::client
