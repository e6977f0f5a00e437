#pragma once
// The sender of a command, as the server hands it to a plug-in command: valid
// only during that call, so commands keep a copy (ReplyTarget) for the replies
// they send from later stages.
//
// supernova hands over its endpoint object instead, which the asynchronous
// command it schedules keeps alive until its last stage: the copy is then the
// pointer itself, and a reply calls the endpoint's send.
//
// scsynth hands over its ReplyAddress. The installed headers only declare
// that type; a build against
// the server's source tree (SC_PATH) includes the server's own header, and
// the copy is then the server's type itself. Otherwise the layouts known per
// system are given below, checked at compile time against the Boost headers
// this build sees. The address is kept as opaque bytes: the framework never
// reads it, it only hands the copy back to the reply function.
//
//   system                    Boost address  protocol, port, socket  reply function  its data  size
//   Linux, macOS (LP64)       32 bytes       32, 36, 40              48              56        64
//   Windows x64 (LLP64)       28 bytes       28, 32, 36              40              48        56
//
// The Boost address is {type, IPv4 address, IPv6 address {16 bytes, scope
// id (an unsigned long)}}: 32 bytes where long has 8, 28 where it has 4.
// Verified: Linux x86-64 against scsynth 3.13 built with Boost 1.74 (the
// real-server tests read every reply through this copy). Windows x64: the
// checks hold in the MinGW-w64 build. macOS shares the LP64 layout of Linux.
// Neither has been run against a server.
#include <SC_Reply.h>

#include <cstddef>

#if defined(VELTRA_SERVER_REPLY_HEADER) && !defined(SUPERNOVA)
#include VELTRA_SERVER_REPLY_HEADER
#define VELTRA_REPLY_ADDRESS_FROM_SERVER 1
#else
#include <boost/asio/ip/address.hpp>
#define VELTRA_REPLY_ADDRESS_FROM_SERVER 0
#endif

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
#if !VELTRA_REPLY_ADDRESS_FROM_SERVER
namespace veltra::client::reply_layout {
#if defined(_WIN64)
inline constexpr std::size_t kAddress = 28, kProtocol = 28, kReplyFunc = 40, kReplyData = 48, kSize = 56;
#elif (defined(__linux__) || defined(__APPLE__)) && defined(__LP64__)
inline constexpr std::size_t kAddress = 32, kProtocol = 32, kReplyFunc = 48, kReplyData = 56, kSize = 64;
#else
#error "no reply-address layout is known for this system: configure with -DSC_PATH=<SuperCollider source tree>"
#endif
} // namespace veltra::client::reply_layout

struct ReplyAddress {
  alignas(boost::asio::ip::address) unsigned char mAddress[sizeof(boost::asio::ip::address)];
  int mProtocol;
  int mPort;
  int mSocket;
  ReplyFunc mReplyFunc;
  void* mReplyData;
};

static_assert(sizeof(boost::asio::ip::address) == veltra::client::reply_layout::kAddress,
              "the server's reply address starts with a Boost address of the size known for this system");
static_assert(offsetof(ReplyAddress, mProtocol) == veltra::client::reply_layout::kProtocol);
static_assert(offsetof(ReplyAddress, mReplyFunc) == veltra::client::reply_layout::kReplyFunc);
static_assert(offsetof(ReplyAddress, mReplyData) == veltra::client::reply_layout::kReplyData);
static_assert(sizeof(ReplyAddress) == veltra::client::reply_layout::kSize);
#endif

namespace veltra::client {

// A copy of a command's reply address, or none. A command without one (null,
// or a null reply function) still runs; only its replies are skipped.
class ReplyTarget {
public:
  ReplyTarget() = default;
  explicit ReplyTarget(const void* replyAddress) {
    if (!replyAddress) return;
    // Copied as the type it is: the server's own has a Boost address inside.
    mAddress = *static_cast<const ReplyAddress*>(replyAddress);
    mPresent = mAddress.mReplyFunc != nullptr;
  }

  bool present() const { return mPresent; }

  // The copied address, for handing to the server again (a later command of
  // the same sender); null when there is none.
  ReplyAddress* address() { return mPresent ? &mAddress : nullptr; }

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
