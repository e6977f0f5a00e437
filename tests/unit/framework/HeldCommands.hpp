#pragma once
// Asynchronous commands held back instead of run, so that a test runs their
// stages in the order it chooses: every stage 2 of a bundle before any stage
// 3, as the server's two threads may run them. While one exists it replaces
// the in-process server's scheduling, and its real-time pool with a fixed
// arena; neither touches the heap, so it also serves the allocation-counting
// tests. One at a time, on one thread.
#include "framework/ServerInterface.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltra::client::test {

class HeldCommands {
public:
  static constexpr std::size_t kCapacity = 128;

  explicit HeldCommands(FakeServer& server)
      : mServer(server), mSchedule(server.table.fDoAsynchronousCommand), mAlloc(server.table.fRTAlloc),
        mFree(server.table.fRTFree) {
    current() = this;
    server.table.fDoAsynchronousCommand = &hold;
    server.table.fRTAlloc = &arenaAlloc;
    server.table.fRTFree = [](World*, void*) {}; // the arena is dropped whole
  }
  HeldCommands(const HeldCommands&) = delete;
  HeldCommands& operator=(const HeldCommands&) = delete;
  ~HeldCommands() {
    runAll();
    mServer.table.fDoAsynchronousCommand = mSchedule;
    mServer.table.fRTAlloc = mAlloc;
    mServer.table.fRTFree = mFree;
    current() = nullptr;
  }

  std::size_t size() const { return mCount; }

  // Stage `stage` of every held command that reached it, in the order they
  // were scheduled: 2, 3 or 4, or 5 for the clean-up, which follows stage 4
  // or a stage that returned false. Commands that these stages schedule join
  // the end.
  void run(int stage) {
    for (std::size_t i = 0; i < mCount; ++i) {
      Command& c = mCommands[i];
      if (c.next != stage) continue;
      if (stage == kCleanUp) {
        if (c.cleanup) c.cleanup(c.world, c.data);
        c.next = kDone;
        continue;
      }
      const AsyncStageFn fn = stage == 2 ? c.stage2 : stage == 3 ? c.stage3 : c.stage4;
      const bool go = !fn || fn(c.world, c.data);
      c.next = go && stage < 4 ? stage + 1 : kCleanUp;
    }
  }

  // Runs every held command to its end, stage by stage.
  void runAll() {
    while (!finished()) {
      for (int stage = 2; stage <= kCleanUp; ++stage) run(stage);
    }
  }

private:
  static constexpr int kCleanUp = 5, kDone = 6;

  struct Command {
    World* world = nullptr;
    void* data = nullptr;
    AsyncStageFn stage2 = nullptr, stage3 = nullptr, stage4 = nullptr;
    AsyncFreeFn cleanup = nullptr;
    int next = 2;
  };

  bool finished() const {
    for (std::size_t i = 0; i < mCount; ++i) {
      if (mCommands[i].next != kDone) return false;
    }
    return true;
  }

  static HeldCommands*& current() {
    static HeldCommands* held = nullptr;
    return held;
  }

  static int hold(World* world, void*, const char*, void* data, AsyncStageFn s2, AsyncStageFn s3, AsyncStageFn s4,
                  AsyncFreeFn cleanup, int, void*) {
    HeldCommands& h = *current();
    if (h.mCount == kCapacity) return -1; // refused, as a server out of memory refuses
    h.mCommands[h.mCount++] = Command{world, data, s2, s3, s4, cleanup, 2};
    return 0;
  }

  static void* arenaAlloc(World*, size_t size) {
    HeldCommands& h = *current();
    const std::size_t rounded = (size + 63) / 64 * 64;
    if (h.mUsed + rounded > h.mArena.size()) return nullptr;
    void* block = h.mArena.data() + h.mUsed;
    h.mUsed += rounded;
    return block;
  }

  FakeServer& mServer;
  decltype(InterfaceTable::fDoAsynchronousCommand) mSchedule;
  decltype(InterfaceTable::fRTAlloc) mAlloc;
  decltype(InterfaceTable::fRTFree) mFree;
  std::array<Command, kCapacity> mCommands{};
  std::size_t mCount = 0;
  alignas(64) std::array<unsigned char, 1 << 18> mArena{};
  std::size_t mUsed = 0;
};

} // namespace veltra::client::test
