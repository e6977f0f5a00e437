#pragma once
// The in-process server of the framework tests, given the two threads that
// scsynth runs plug-ins on, so that commands, analyses and query units meet
// as they do in a concert:
//
//   real-time thread      command handlers (in arrival order, between blocks),
//                         stage 3 and clean-up of asynchronous commands, then
//                         every playing unit once per block;
//   non-real-time thread  stages 2 and 4, one command after the other (FIFO).
//
// A command's stages hop between the two threads through queues, as the
// server's own FIFOs do; the queues' locks are the only synchronisation the
// harness adds, and they are taken only when work changes hands, so a race
// between plug-in code on the two threads stays visible to ThreadSanitizer.
//
// Everything the test thread wants done on the real-time side (sending a
// command, changing a unit's input) is queued with onRealTime().
#include "framework/ReplyAddress.hpp"
#include "framework/ServerInterface.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltra::client::test {

// A queue of tasks with one consumer thread.
class TaskQueue {
public:
  void push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mTasks.push_back(std::move(task));
    }
    mWake.notify_one();
  }

  // Takes every queued task (possibly none).
  std::deque<std::function<void()>> takeAll() {
    std::lock_guard<std::mutex> hold(mMutex);
    return std::exchange(mTasks, {});
  }

  // Waits up to `timeout` for a task; null when none came.
  std::function<void()> waitOne(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mMutex);
    mWake.wait_for(hold, timeout, [&] { return !mTasks.empty(); });
    if (mTasks.empty()) return {};
    std::function<void()> task = std::move(mTasks.front());
    mTasks.pop_front();
    return task;
  }

  void wake() { mWake.notify_all(); }

private:
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mTasks;
};

// Standard output as the plug-ins write it from both threads at once: whole
// characters under a lock, read back by the test as lines.
class LockedOutput : public std::streambuf {
public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mMutex);
    std::vector<std::string> out;
    std::string current;
    for (char c : mText) {
      if (c == '\n') {
        out.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return out;
  }

protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> hold(mMutex);
      mText += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mText.append(s, static_cast<std::size_t>(n));
    return n;
  }

private:
  std::mutex mMutex;
  std::string mText;
};

// A unit placed in a synth on the real-time thread, played every block until
// removed. Inputs may only be changed on the real-time thread.
struct PlayingUnit {
  std::unique_ptr<FakeUnit> unit;
  UnitDtorFunc destroy = nullptr;
  std::vector<float> lastBlock;   // output of the latest block
  double energy = 0.0;            // sum of squares of every output sample so far
  bool finite = true;             // no NaN or infinity ever
  std::uint64_t blocks = 0;
};

class ThreadedServer {
public:
  using Clock = std::chrono::steady_clock;

  ThreadedServer() : mFake(FakeServer::instance()) {
    current() = this;
    mFake.table.fDoAsynchronousCommand = &schedule;
    mFake.table.fRTAlloc = [](World*, size_t size) -> void* {
      ++current()->mPoolBlocks;
      return std::malloc(size);
    };
    mFake.table.fRTFree = [](World*, void* p) {
      --current()->mPoolBlocks;
      std::free(p);
    };
    mReply = ReplyAddress{};
    mReply.mReplyFunc = &captureReply;
    mOldCout = std::cout.rdbuf(&mOutput);
    mRealTime = std::thread([this] { realTimeLoop(); });
    mNonRealTime = std::thread([this] { nonRealTimeLoop(); });
  }

  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  ~ThreadedServer() {
    waitIdle(std::chrono::seconds(30));
    onRealTime([this] {
      for (auto& u : mUnits) {
        if (u->unit) u->destroy(u->unit->unit);
      }
      mUnits.clear();
    });
    waitIdle(std::chrono::seconds(30));
    mStopping = true;
    mToRealTime.wake();
    mToNonRealTime.wake();
    mRealTime.join();
    mNonRealTime.join();
    std::cout.rdbuf(mOldCout);
    current() = nullptr;
  }

  World* world() { return &mFake.world; }
  FakeServer& fake() { return mFake; }

  // Runs `task` on the real-time thread before the next block.
  void onRealTime(std::function<void()> task) {
    ++mOutstanding;
    mToRealTime.push([this, task = std::move(task)] {
      task();
      --mOutstanding;
    });
  }

  // Runs `task` on the non-real-time thread, after what is queued there.
  void onNonRealTime(std::function<void()> task) {
    ++mOutstanding;
    mToNonRealTime.push([this, task = std::move(task)] {
      task();
      --mOutstanding;
    });
  }

  // A plug-in command arriving from the network (with a reply address).
  void send(const std::string& name, std::vector<OscArg> args) {
    onRealTime([this, name, args = std::move(args)] {
      std::vector<char> bytes = encodeArguments(args);
      sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
      mFake.commands.at(name)(&mFake.world, mFake.userDataOf(name), &it, &mReply);
    });
  }

  // Starts a unit of the given kind; returns its position among the units.
  std::size_t play(UnitCtorFunc construct, UnitDtorFunc destroy, std::size_t recordSize, std::vector<float> controls,
                   float id) {
    std::promise<std::size_t> placed;
    std::future<std::size_t> index = placed.get_future();
    onRealTime([&, construct, destroy, recordSize, id, controls = std::move(controls)]() mutable {
      auto u = std::make_unique<PlayingUnit>();
      u->unit = std::make_unique<FakeUnit>(&mFake.world, recordSize, std::move(controls));
      u->unit->setId(id);
      u->destroy = destroy;
      construct(u->unit->unit);
      mUnits.push_back(std::move(u));
      placed.set_value(mUnits.size() - 1);
    });
    return index.get();
  }

  // Removes unit `i` from its synth (the others keep their positions).
  void stop(std::size_t i) {
    onRealTime([this, i] {
      PlayingUnit& u = *mUnits.at(i);
      if (!u.unit) return;
      u.destroy(u.unit->unit);
      u.unit.reset();
    });
  }

  // Real-time thread only (inside onRealTime or everyBlock).
  PlayingUnit& unit(std::size_t i) { return *mUnits.at(i); }

  // Runs `f` on the real-time thread and returns its result.
  template <class F>
  auto onRealTimeAndWait(F f) -> decltype(f()) {
    std::promise<decltype(f())> result;
    auto future = result.get_future();
    onRealTime([&] { result.set_value(f()); });
    return future.get();
  }

  // Runs on the real-time thread before every block's units, until cleared.
  void everyBlock(std::function<void(std::uint64_t block)> hook) {
    onRealTime([this, hook = std::move(hook)] { mHook = hook; });
  }

  std::uint64_t blocks() const { return mBlocks.load(); }

  // Returns after `n` more blocks have run.
  void waitBlocks(std::uint64_t n) {
    const std::uint64_t target = mBlocks.load() + n;
    while (mBlocks.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  // True once every queued task and every asynchronous command has finished.
  bool waitIdle(Clock::duration timeout) {
    return waitUntil([this] { return mOutstanding.load() == 0 && mAsyncInFlight.load() == 0; }, timeout);
  }

  template <class Predicate>
  static bool waitUntil(Predicate done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::vector<DecodedReply> replies() {
    std::lock_guard<std::mutex> hold(mRepliesMutex);
    return mReplies;
  }
  std::size_t countReplies(const std::string& path) {
    std::lock_guard<std::mutex> hold(mRepliesMutex);
    std::size_t n = 0;
    for (const DecodedReply& r : mReplies) n += r.address == path;
    return n;
  }
  bool waitReplies(const std::string& path, std::size_t count, Clock::duration timeout = std::chrono::seconds(20)) {
    return waitUntil([&] { return countReplies(path) >= count; }, timeout);
  }

  std::vector<std::string> lines() { return mOutput.lines(); }
  std::size_t countLines(const std::string& line) {
    std::size_t n = 0;
    for (const std::string& l : lines()) n += l == line;
    return n;
  }

  long poolBlocks() const { return mPoolBlocks.load(); }
  std::thread::id realTimeThread() const { return mRealTime.get_id(); }
  std::thread::id nonRealTimeThread() const { return mNonRealTime.get_id(); }

private:
  static ThreadedServer*& current() {
    static ThreadedServer* server = nullptr;
    return server;
  }

  struct Async {
    World* world = nullptr;
    void* data = nullptr;
    AsyncStageFn stage2 = nullptr, stage3 = nullptr, stage4 = nullptr;
    AsyncFreeFn cleanup = nullptr;
    std::vector<char> completion;
  };

  // Called by plug-in code on the real-time thread, like the server's own.
  static int schedule(World* world, void*, const char*, void* data, AsyncStageFn s2, AsyncStageFn s3,
                      AsyncStageFn s4, AsyncFreeFn cleanup, int size, void* completion) {
    ThreadedServer& s = *current();
    auto a = std::make_shared<Async>();
    a->world = world;
    a->data = data;
    a->stage2 = s2;
    a->stage3 = s3;
    a->stage4 = s4;
    a->cleanup = cleanup;
    if (size > 0) a->completion.assign(static_cast<char*>(completion), static_cast<char*>(completion) + size);
    ++s.mAsyncInFlight;
    s.mToNonRealTime.push([&s, a] {
      const bool go = !a->stage2 || a->stage2(a->world, a->data);
      s.mToRealTime.push([&s, a, go] {
        if (go && a->stage3) a->stage3(a->world, a->data); // the completion message is not performed
        s.mToNonRealTime.push([&s, a, go] {
          if (go && a->stage4) a->stage4(a->world, a->data);
          s.mToRealTime.push([&s, a] {
            if (a->cleanup) a->cleanup(a->world, a->data);
            --s.mAsyncInFlight;
          });
        });
      });
    });
    return 0;
  }

  static void captureReply(ReplyAddress*, char* bytes, int size) {
    ThreadedServer& s = *current();
    std::lock_guard<std::mutex> hold(s.mRepliesMutex);
    s.mReplies.push_back(decodeReply(bytes, size));
  }

  void realTimeLoop() {
    while (!mStopping) {
      for (auto& task : mToRealTime.takeAll()) task();
      if (mHook) mHook(mBlocks.load());
      for (auto& u : mUnits) {
        if (u->unit) runBlock(*u);
      }
      ++mBlocks;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  void nonRealTimeLoop() {
    while (!mStopping) {
      if (std::function<void()> task = mToNonRealTime.waitOne(std::chrono::milliseconds(5))) task();
    }
  }

  static void runBlock(PlayingUnit& u) {
    u.unit->fillOutputs(123.0f); // a unit that writes nothing shows as 123
    u.unit->run();
    u.lastBlock = u.unit->output(0);
    for (float x : u.lastBlock) {
      if (!std::isfinite(x)) u.finite = false;
      u.energy += static_cast<double>(x) * x;
    }
    ++u.blocks;
  }

  FakeServer& mFake;
  ReplyAddress mReply{};
  LockedOutput mOutput;
  std::streambuf* mOldCout = nullptr;

  TaskQueue mToRealTime;
  TaskQueue mToNonRealTime;
  std::atomic<bool> mStopping{false};
  std::atomic<long> mOutstanding{0};
  std::atomic<long> mAsyncInFlight{0};
  std::atomic<long> mPoolBlocks{0};
  std::atomic<std::uint64_t> mBlocks{0};

  // Real-time thread only.
  std::vector<std::unique_ptr<PlayingUnit>> mUnits;
  std::function<void(std::uint64_t)> mHook;

  std::mutex mRepliesMutex;
  std::vector<DecodedReply> mReplies;

  std::thread mRealTime;
  std::thread mNonRealTime;
};

} // namespace veltra::client::test
