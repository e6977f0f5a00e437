// The audio thread never waits on the non-real-time side: while thousands of
// instances are created, freed and flushed through the real stages (stage 2
// and 4 on the non-real-time thread, handlers and stage 3 on the real-time
// thread), set-parameters handlers and query units run every block on the
// real-time thread, each call timed. The store has no lock, so there is
// nothing to spin on; the figures show it, and the two tables of the store
// must agree whenever the server is idle. Also built with ThreadSanitizer.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/testing/StandInClient.hpp"
#include "tests/robustness/ThreadedServer.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace veltra::client {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::FakeUnit;
using test::OscArg;
using test::ThreadedServer;

struct VeltraStress {
  static constexpr const char* name = "VeltraStress";
  using Client = testing::StandInClient<&graphplay::graphPlayDescriptors>;
};
using Plugin = PluginEntry<VeltraStress>;
using State = PluginState<VeltraStress>;

constexpr std::int32_t kIds = 64;
constexpr int kRounds = 60;
constexpr int kUnits = 8;

std::vector<OscArg> creation(std::int32_t id) { return {id, -1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}; }

// What the real-time thread does every block, and how long each call took.
class AudioSide {
public:
  explicit AudioSide(FakeServer& fake) : mFake(fake) {
    for (std::int32_t id = 1; id <= 4; ++id) {
      mSetParams.push_back(test::encodeArguments(creation(id * 13 % kIds + 1)));
    }
    mHandler = fake.commands.at("VeltraStress/setParams");
    mSetParamsNanos.reserve(kMaxSamples);
    mBlockNanos.reserve(kMaxSamples);
  }

  // Its lines and instances keep the non-real-time side busy: paused while
  // the test waits for the server to be idle.
  void pause(bool paused) { mPaused.store(paused); }

  // Real-time thread.
  void block(std::uint64_t n) {
    if (mPaused.load()) return;
    if (mUnits.empty()) {
      for (int u = 0; u < kUnits; ++u) {
        mUnits.push_back(std::make_unique<FakeUnit>(&mFake.world, mFake.unitSize,
                                                    std::vector<float>{-1.f, 64.f, 0.3f, 10.f, 10.f, 1.f, 0.f, -1.f,
                                                                       2048.f, 512.f, -1.f, 16384.f}));
        mUnits.back()->setId(static_cast<float>(u + 1));
        mFake.unitCtors.at("VeltraStressQuery")(mUnits.back()->unit);
      }
    }
    for (int u = 0; u < kUnits; ++u) {
      FakeUnit& unit = *mUnits[static_cast<std::size_t>(u)];
      if (n % 4 == 0) unit.setId(static_cast<float>((n / 4 * 7 + static_cast<std::uint64_t>(u)) % kIds + 1));
      time(mBlockNanos, [&] { unit.run(); });
    }
    for (std::vector<char>& bytes : mSetParams) {
      time(mSetParamsNanos, [&] {
        sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
        mHandler(&mFake.world, nullptr, &it, nullptr);
      });
    }
  }

  // Real-time thread.
  void stop() {
    for (auto& u : mUnits) mFake.unitDtors.at("VeltraStressQuery")(u->unit);
    mUnits.clear();
  }

  // After stop (the test thread, once the real-time thread handed over).
  const std::vector<std::int64_t>& setParamsNanos() const { return mSetParamsNanos; }
  const std::vector<std::int64_t>& blockNanos() const { return mBlockNanos; }

private:
  static constexpr std::size_t kMaxSamples = 1 << 18;

  template <class F>
  static void time(std::vector<std::int64_t>& into, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (into.size() < into.capacity()) into.push_back(nanos.count());
  }

  FakeServer& mFake;
  std::atomic<bool> mPaused{false};
  PlugInCmdFunc mHandler = nullptr;
  std::vector<std::vector<char>> mSetParams;
  std::vector<std::unique_ptr<FakeUnit>> mUnits;
  std::vector<std::int64_t> mSetParamsNanos;
  std::vector<std::int64_t> mBlockNanos;
};

struct Figures {
  std::int64_t p99 = 0, max = 0;
};
Figures figures(std::vector<std::int64_t> nanos) {
  if (nanos.empty()) return {};
  std::sort(nanos.begin(), nanos.end());
  return {nanos[nanos.size() * 99 / 100], nanos.back()};
}

// The IDs each table holds, each read on its own thread.
std::set<std::int32_t> liveIds(ThreadedServer& server) {
  return server.onRealTimeAndWait([] {
    std::set<std::int32_t> ids;
    for (std::int32_t id = 1; id <= kIds; ++id) {
      if (State::store.findLive(id)) ids.insert(id);
    }
    return ids;
  });
}
std::set<std::int32_t> registeredIds(ThreadedServer& server) {
  std::promise<std::set<std::int32_t>> result;
  server.onNonRealTime([&] {
    std::set<std::int32_t> ids;
    for (std::int32_t id = 1; id <= kIds; ++id) {
      if (State::store.contains(id)) ids.insert(id);
    }
    result.set_value(ids);
  });
  return result.get_future().get();
}

TEST(StoreStress, AudioSideNeverWaitsWhileInstancesComeAndGo) {
  FakeServer& fake = FakeServer::instance();
  fake.reset(4);
  Plugin::load(&fake.table);
  auto server = std::make_unique<ThreadedServer>();
  AudioSide audio(fake);
  server->everyBlock([&audio](std::uint64_t n) { audio.block(n); });

  int created = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::int32_t id = 1; id <= kIds; ++id) {
      server->send("VeltraStress/new", creation(id));
      ++created;
    }
    server->waitBlocks(4);
    for (std::int32_t id = 1 + round % 2; id <= kIds; id += 2) server->send("VeltraStress/free", {id});
    if (round % 5 == 4) server->send("VeltraStress/flush", {});
    server->waitBlocks(4);
    if (round % 10 == 9) {
      audio.pause(true);
      ASSERT_TRUE(server->waitIdle(30s));
      const std::set<std::int32_t> live = liveIds(*server);
      EXPECT_EQ(live, registeredIds(*server)) << "round " << round;
      audio.pause(false);
    }
  }
  server->send("VeltraStress/flush", {});
  audio.pause(true);
  ASSERT_TRUE(server->waitIdle(30s));
  server->onRealTimeAndWait([&] {
    audio.stop();
    return 0;
  });
  server->everyBlock(nullptr);
  ASSERT_TRUE(server->waitIdle(30s));
  EXPECT_TRUE(liveIds(*server).empty());
  EXPECT_TRUE(registeredIds(*server).empty());
  EXPECT_EQ(server->poolBlocks(), 0) << "every command record went back to the pool";
  server.reset();
  EXPECT_FALSE(State::reclaim.pending()) << "every instance was destroyed";

  const Figures setParams = figures(audio.setParamsNanos());
  const Figures blocks = figures(audio.blockNanos());
  std::printf("%d instances created; setParams: %zu calls, p99 %lld ns, max %lld ns; unit blocks: %zu, p99 %lld ns, "
              "max %lld ns\n",
              created, audio.setParamsNanos().size(), static_cast<long long>(setParams.p99),
              static_cast<long long>(setParams.max), audio.blockNanos().size(), static_cast<long long>(blocks.p99),
              static_cast<long long>(blocks.max));
  ASSERT_FALSE(audio.setParamsNanos().empty());
  // Nothing to wait for: a generous bound that only waiting on the other
  // thread's work (thousands of insertions) could exceed.
  EXPECT_LT(setParams.p99, 2'000'000);
  EXPECT_LT(blocks.p99, 2'000'000);
}

} // namespace
} // namespace veltra::client
