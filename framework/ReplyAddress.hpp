#pragma once
// The sender of a command, as the server hands it to a plug-in command: valid
// only during that call, so commands keep a copy (ReplyTarget) for the replies
// they send from later stages.
//
// supernova hands over its endpoint object instead, which the asynchronous
// command it schedules keeps alive until its last stage: the copy is then the
// pointer itself, and a reply calls the endpoint's send.
//
// The installed headers only declare the server's type. This is its layout in
// scsynth 3.13 built with Boost 1.74 (64 bytes): the Boost address, the
// protocol (0 = UDP), port and socket, the reply function at offset 48 and its
// data at 56. The address is kept as opaque bytes: the framework never reads
// it, it only hands the copy back to the reply function.
#include <SC_Reply.h>

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstring>

#ifdef SUPERNOVA
namespace veltra::client {

// supernova 3.13's endpoint as plug-ins meet it: a class whose only virtual
// function, first in its table, sends one OSC message to the sender.
struct SupernovaEndpoint {
  virtual void send(const char* data, std::size_t length) = 0;
};

class ReplyTarget {
public:
  ReplyTarget() = default;
  explicit ReplyTarget(void* replyAddress) : mEndpoint(static_cast<SupernovaEndpoint*>(replyAddress)) {}

  bool present() const { return mEndpoint != nullptr; }

  void send(char* bytes, int size) {
    if (mEndpoint && size > 0) mEndpoint->send(bytes, static_cast<std::size_t>(size));
  }

private:
  SupernovaEndpoint* mEndpoint = nullptr;
};

} // namespace veltra::client
#else
struct ReplyAddress {
  alignas(boost::asio::ip::address) unsigned char mAddress[sizeof(boost::asio::ip::address)];
  int mProtocol;
  int mPort;
  int mSocket;
  ReplyFunc mReplyFunc;
  void* mReplyData;
};

static_assert(sizeof(boost::asio::ip::address) == 32, "the server's reply address starts with a 32-byte address");
static_assert(offsetof(ReplyAddress, mProtocol) == 32);
static_assert(offsetof(ReplyAddress, mReplyFunc) == 48);
static_assert(offsetof(ReplyAddress, mReplyData) == 56);
static_assert(sizeof(ReplyAddress) == 64);

namespace veltra::client {

// A copy of a command's reply address, or none. A command without one (null,
// or a null reply function) still runs; only its replies are skipped.
class ReplyTarget {
public:
  ReplyTarget() = default;
  explicit ReplyTarget(const void* replyAddress) {
    if (!replyAddress) return;
    std::memcpy(&mAddress, replyAddress, sizeof(ReplyAddress));
    mPresent = mAddress.mReplyFunc != nullptr;
  }

  bool present() const { return mPresent; }

  // Sends one OSC message (already encoded) to the sender.
  void send(char* bytes, int size) {
    if (mPresent && size > 0) mAddress.mReplyFunc(&mAddress, bytes, size);
  }

private:
  ReplyAddress mAddress{};
  bool mPresent = false;
};

} // namespace veltra::client
#endif
