#pragma once
// The server's two records of every global buffer, kept apart as scsynth
// keeps them, and its buffer commands run in their three stages on the
// ThreadedServer's threads:
//
//   stage 2 (non-real-time)  new sample memory into the mirror record
//                            (world->mSndBufsNonRealTimeMirror);
//   stage 3 (real-time)      the record stage 2 made copied into the
//                            real-time record (world->mSndBufs);
//   stage 4 (non-real-time)  the replaced memory freed.
//
// Around the stages it checks where a unit's writes land. Every new memory
// is filled with kUnwritten; it must still hold only that when stage 3 makes
// it current (nobody wrote it early), the memory stage 3 replaces must not
// change afterwards (nobody wrote it late), and memory whose frame count is
// not `reportFrames` must never be written at all. Memory of the right size
// counts as written when any sample changed while it was current: the test
// can see that the units really wrote.
#include "tests/robustness/ThreadedServer.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltra::client::test {

class ServerBuffers {
public:
  static constexpr float kUnwritten = -5.0f;

  ServerBuffers(ThreadedServer& server, int reportFrames) : mServer(server), mReportFrames(reportFrames) {
    World* world = server.world();
    mRealTime.assign(world->mSndBufsNonRealTimeMirror, world->mSndBufsNonRealTimeMirror + world->mNumSndBufs);
    server.onRealTimeAndWait([&] {
      world->mSndBufs = mRealTime.data();
      return 0;
    });
  }

  ServerBuffers(const ServerBuffers&) = delete;
  ServerBuffers& operator=(const ServerBuffers&) = delete;

  // Call with no unit playing and the server idle.
  ~ServerBuffers() {
    World* world = mServer.world();
    mServer.onRealTimeAndWait([&] {
      world->mSndBufs = world->mSndBufsNonRealTimeMirror;
      return 0;
    });
    for (float* data : mOwned) std::free(data);
  }

  // /b_alloc number frames 1: a new memory of `frames` samples. Returns once
  // its real-time stage has made it current.
  void allocate(int number, int frames) { change(number, frames); }
  // /b_free number, likewise.
  void release(int number) { change(number, 0); }

  std::vector<std::string> violations() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mViolations;
  }
  int writtenReports() const { return mWrittenReports.load(); }
  int replacedReports() const { return mReplacedReports.load(); }

private:
  struct Change {
    int number = 0;
    float* fresh = nullptr;
    SndBuf record{};      // what stage 2 made, for stage 3 to install
    float* replaced = nullptr;
    int replacedFrames = 0;
    std::vector<float> replacedAtSwap;
  };

  void change(int number, int frames) {
    auto c = std::make_shared<Change>();
    c->number = number;
    mServer.onNonRealTime([this, c, frames] {
      SndBuf& mirror = mServer.world()->mSndBufsNonRealTimeMirror[c->number];
      if (frames > 0) {
        c->fresh = static_cast<float*>(std::malloc(sizeof(float) * static_cast<std::size_t>(frames)));
        std::fill_n(c->fresh, frames, kUnwritten);
        own(c->fresh);
      }
      SndBuf next{};
      next.data = c->fresh;
      next.frames = frames;
      next.channels = frames > 0 ? 1 : 0;
      next.samples = frames;
      next.samplerate = frames > 0 ? 48000.0 : 0.0;
      mirror = c->record = next;
      mServer.onRealTime([this, c, frames] { swap(c, frames); });
    });
    const int installed = ++mRequested;
    ThreadedServer::waitUntil([&] { return mInstalled.load() >= installed; }, std::chrono::seconds(30));
  }

  // Stage 3, on the real-time thread: between two blocks.
  void swap(const std::shared_ptr<Change>& c, int frames) {
    SndBuf& current = mRealTime[static_cast<std::size_t>(c->number)];
    if (c->fresh && std::any_of(c->fresh, c->fresh + frames, [](float x) { return x != kUnwritten; })) {
      violate("memory written before it was current");
    }
    c->replaced = current.data;
    c->replacedFrames = current.frames;
    if (c->replaced) c->replacedAtSwap.assign(c->replaced, c->replaced + current.samples);
    current = c->record; // as the server does: a later command may have rewritten the mirror already
    ++mInstalled;
    mServer.onNonRealTime([this, c] { retire(*c); });
  }

  // Stage 4, on the non-real-time thread.
  void retire(Change& c) {
    if (!c.replaced) return;
    if (!std::equal(c.replacedAtSwap.begin(), c.replacedAtSwap.end(), c.replaced)) {
      violate("memory written after it was replaced");
    }
    const bool written = std::any_of(c.replacedAtSwap.begin(), c.replacedAtSwap.end(),
                                     [](float x) { return x != kUnwritten; });
    if (c.replacedFrames != mReportFrames && written) violate("memory of the wrong size written");
    if (c.replacedFrames == mReportFrames) {
      ++mReplacedReports;
      mWrittenReports += written ? 1 : 0;
    }
    if (disown(c.replaced)) std::free(c.replaced);
  }

  void own(float* data) {
    std::lock_guard<std::mutex> hold(mMutex);
    mOwned.push_back(data);
  }
  bool disown(float* data) {
    std::lock_guard<std::mutex> hold(mMutex);
    const auto at = std::find(mOwned.begin(), mOwned.end(), data);
    if (at == mOwned.end()) return false; // the fake server's own memory
    mOwned.erase(at);
    return true;
  }
  void violate(const std::string& what) {
    std::lock_guard<std::mutex> hold(mMutex);
    mViolations.push_back(what);
  }

  ThreadedServer& mServer;
  const int mReportFrames;
  std::vector<SndBuf> mRealTime; // real-time thread only, once handed over
  std::mutex mMutex;
  std::vector<float*> mOwned;
  std::vector<std::string> mViolations;
  int mRequested = 0; // test thread only
  std::atomic<int> mInstalled{0};
  std::atomic<int> mWrittenReports{0};
  std::atomic<int> mReplacedReports{0};
};

} // namespace veltra::client::test
