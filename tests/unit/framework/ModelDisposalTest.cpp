// Where a model goes once playback has taken a newer one over: to the
// library's disposer thread, within a block and a wake-up, whether or not a
// command follows; and what a re-analysis, free, flush and unload find on the
// way. The models here carry a tracker that records how many of them are
// alive and on which thread each died.
#include "framework/ModelDisposal.hpp"
#include "framework/ModelHandover.hpp"
#include "framework/PluginEntry.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/ProbeFixture.hpp"
#include "tests/unit/framework/ProbePlugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every analysed model alive, and the threads the dead ones died on.
struct ModelCensus {
  std::atomic<int> alive{0};
  std::atomic<int> made{0};
  std::mutex mutex;
  std::vector<std::thread::id> diedOn;

  void reset() {
    alive = 0;
    made = 0;
    std::lock_guard<std::mutex> hold(mutex);
    diedOn.clear();
  }
  std::vector<std::thread::id> deaths() {
    std::lock_guard<std::mutex> hold(mutex);
    return diedOn;
  }
  static ModelCensus& instance() {
    static ModelCensus census;
    return census;
  }
};

struct Tracker {
  Tracker() {
    ++ModelCensus::instance().alive;
    ++ModelCensus::instance().made;
  }
  ~Tracker() {
    ModelCensus& census = ModelCensus::instance();
    {
      std::lock_guard<std::mutex> hold(census.mutex);
      census.diedOn.push_back(std::this_thread::get_id());
    }
    --census.alive;
  }
};

// A model as the clients' are: default-constructed empty, moved cheaply.
struct TrackedModel {
  std::unique_ptr<Tracker> tracker;
  int number = 0;
  static TrackedModel analysed(int number) { return TrackedModel{std::make_unique<Tracker>(), number}; }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every test starts with nothing on its way and a disposer that may run.
class DisposalTest : public ::testing::Test {
protected:
  void SetUp() override {
    modelDisposal().reopen();
    modelDisposal().disposeAll();
    ModelCensus::instance().reset();
  }
};

// ---- the hand-over and the disposal without a server ----

TEST_F(DisposalTest, WithoutASettleTheDisplacedModelWaitsForTheNextAnalysis) {
  ModelHandover<TrackedModel> handover;
  ModelCensus& census = ModelCensus::instance();
  for (int number = 1; number <= 3; ++number) {
    handover.releaseDisplaced(); // as an analysis does before it builds
    EXPECT_LE(census.alive, 1) << "only the live model before analysis " << number;
    handover.publish(TrackedModel::analysed(number));
    ASSERT_TRUE(handover.takeOver());
    EXPECT_EQ(handover.live().number, number);
    EXPECT_FALSE(handover.takeOver()) << "one hand-over per publish";
  }
  std::this_thread::sleep_for(2 * ModelDisposal::kLostWakeupBound);
  EXPECT_EQ(census.alive, 2) << "nothing handed off: the displaced model stays";
  EXPECT_GE(modelDisposal().outstanding(), 1u);
  handover.releaseDisplaced();
  EXPECT_EQ(census.alive, 1);
  for (std::thread::id died : census.deaths()) EXPECT_EQ(died, std::this_thread::get_id());
}

TEST_F(DisposalTest, AHandOffHasTheDisposerThreadDestroyTheDisplacedModel) {
  ModelHandover<TrackedModel> handover;
  ModelCensus& census = ModelCensus::instance();
  handover.publish(TrackedModel::analysed(1));
  ASSERT_TRUE(handover.takeOver());
  handover.publish(TrackedModel::analysed(2));
  ASSERT_TRUE(handover.takeOver());
  EXPECT_EQ(census.alive, 2);
  const auto handed = Clock::now();
  modelDisposal().handOff();
  ASSERT_TRUE(waitUntil([&] { return census.alive == 1; }));
  EXPECT_LT(Clock::now() - handed, 1s);
  EXPECT_EQ(handover.live().number, 2);
  ASSERT_EQ(census.deaths().size(), 1u);
  EXPECT_NE(census.deaths()[0], std::this_thread::get_id());
  EXPECT_EQ(census.deaths()[0], modelDisposal().disposerThread());
  EXPECT_EQ(modelDisposal().outstanding(), 0u);
}

TEST_F(DisposalTest, APublishReplacesAnUntakenModelOnThePublishingThread) {
  ModelHandover<TrackedModel> handover;
  ModelCensus& census = ModelCensus::instance();
  handover.publish(TrackedModel::analysed(1));
  handover.publish(TrackedModel::analysed(2));
  EXPECT_EQ(census.alive, 1) << "the first was never played";
  ASSERT_EQ(census.deaths().size(), 1u);
  EXPECT_EQ(census.deaths()[0], std::this_thread::get_id());
  handover.releaseDisplaced();
  EXPECT_EQ(census.alive, 1) << "a waiting model is kept: it plays if the next analysis fails";
  ASSERT_TRUE(handover.takeOver());
  EXPECT_EQ(handover.live().number, 2);
}

TEST_F(DisposalTest, ShutdownJoinsTheDisposerAndDestroysWhatWaits) {
  ModelCensus& census = ModelCensus::instance();
  {
    ModelHandover<TrackedModel> handover;
    for (int number = 1; number <= 3; ++number) {
      handover.publish(TrackedModel::analysed(number));
      ASSERT_TRUE(handover.takeOver());
      if (number == 2) modelDisposal().handOff(); // one handed off, one still pushed
    }
    modelDisposal().shutdown();
    EXPECT_EQ(modelDisposal().disposerThread(), std::thread::id());
    EXPECT_EQ(modelDisposal().outstanding(), 0u);
    EXPECT_EQ(census.alive, 1) << "the live model stays with its instance";
    handover.publish(TrackedModel::analysed(4));
    ASSERT_TRUE(handover.takeOver());
    modelDisposal().handOff(); // after shutdown: destroyed on the caller
    EXPECT_EQ(census.alive, 1);
    EXPECT_EQ(census.deaths().back(), std::this_thread::get_id());
  }
  EXPECT_EQ(census.alive, 0);
}

// Publishing, taking over, handing off and releasing on four threads at once:
// every model dies exactly once, never on the thread that takes over, and
// the one playing is always whole.
TEST_F(DisposalTest, PublishTakeOverHandOffAndReleaseRace) {
  ModelCensus& census = ModelCensus::instance();
  constexpr int kPublishes = 400;
  std::thread::id audio;
  {
    ModelHandover<TrackedModel> handover;
    std::atomic<bool> published{false};
    std::atomic<int> brokenLive{0};
    std::thread audioThread([&] {
      int last = 0;
      while (!published.load() || handover.ready()) {
        if (handover.takeOver()) {
          const TrackedModel& live = handover.live();
          if (!live.tracker || live.number <= last) ++brokenLive;
          last = live.number;
        }
      }
    });
    audio = audioThread.get_id();
    std::thread settling([&] {
      while (!published.load()) {
        modelDisposal().handOff();
        std::this_thread::sleep_for(50us);
      }
    });
    std::thread publisher([&] {
      for (int number = 1; number <= kPublishes; ++number) {
        if (number % 16 == 0) handover.releaseDisplaced();
        handover.publish(TrackedModel::analysed(number));
        if (number % 4 == 0) std::this_thread::sleep_for(20us);
      }
      published = true;
    });
    publisher.join();
    settling.join();
    audioThread.join();
    EXPECT_EQ(brokenLive, 0);
    EXPECT_EQ(handover.live().number, kPublishes);
    modelDisposal().handOff();
    ASSERT_TRUE(waitUntil([&] { return modelDisposal().outstanding() == 0; }));
    EXPECT_EQ(census.alive, 1) << "only the live model is left";
  }
  EXPECT_EQ(census.alive, 0);
  EXPECT_EQ(census.made, kPublishes);
  for (std::thread::id died : census.deaths()) EXPECT_NE(died, audio);
}

// ---- through the command family ----

// The probe plug-in with a unit playing instance 1; its analyses publish
// tracked models, which its blocks take over.
class DisposalCommandsTest : public test::ProbePluginTest {
protected:
  void SetUp() override {
    test::ProbePluginTest::SetUp();
    modelDisposal().reopen();
    modelDisposal().disposeAll();
    ModelCensus::instance().reset();
    test::ProbeLog& log = test::ProbeLog::instance();
    log.publishes = true;
    log.takesOver = true;
    log.tagModel = [] { return std::make_shared<Tracker>(); };
    log.duringAnalysis = [this] { aliveBeforeBuild = ModelCensus::instance().alive.load(); };
    create(1);
    unit = std::make_unique<test::FakeUnit>(
        &server.world, QueryUnit<test::VeltraProbe>::recordSize(),
        std::vector<float>{-1.f, 64.f, 0.3f, 10.f, 10.f, 1.f, 0.f, -1.f, 2048.f, 512.f, -1.f, 16384.f});
    unit->setId(1);
    server.unitCtors.at("VeltraProbeQuery")(unit->unit);
  }
  void TearDown() override {
    server.deferAsync = false;
    server.runDeferred();
    server.unitDtors.at("VeltraProbeQuery")(unit->unit);
    server.command("VeltraProbe/flush", {}, nullptr);
    test::ProbeLog::instance().reset(); // its hooks name this fixture
  }
  void create(std::int32_t id) {
    server.command("VeltraProbe/new", {id, -1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}, nullptr);
  }

  std::unique_ptr<test::FakeUnit> unit;
  std::atomic<int> aliveBeforeBuild{0};
};

// The target: an idle instance that a unit plays holds one model within a
// second of a re-analysis, though no command follows the block that took the
// new model over; and no analysis builds beside more than the live model.
TEST_F(DisposalCommandsTest, AnIdlePlayedInstanceFallsBackToOneModel) {
  ModelCensus& census = ModelCensus::instance();
  for (int round = 1; round <= 3; ++round) {
    server.command("VeltraProbe/analyze", {1}, nullptr);
    EXPECT_LE(aliveBeforeBuild, 1) << round;
    const auto tookOver = Clock::now();
    unit->run(); // takes the new model over; its settle hands the old one off
    ASSERT_TRUE(waitUntil([&] { return census.alive == 1; })) << round;
    EXPECT_LT(Clock::now() - tookOver, 1s) << round;
    for (int block = 0; block < 3; ++block) unit->run();
    EXPECT_EQ(census.alive, 1) << round;
  }
  for (std::thread::id died : census.deaths()) EXPECT_NE(died, std::this_thread::get_id());
}

// A displaced model still on its way when its instance is freed or flushed,
// or when the server quits, is destroyed all the same, once.
TEST_F(DisposalCommandsTest, FreeFlushAndUnloadWithADisplacedModelOnItsWay) {
  ModelCensus& census = ModelCensus::instance();
  server.command("VeltraProbe/analyze", {1}, nullptr);
  unit->run();
  server.command("VeltraProbe/analyze", {1}, nullptr);
  server.deferAsync = true; // the settle of the next block waits
  unit->run();
  EXPECT_EQ(census.alive, 2);
  server.command("VeltraProbe/free", {1}, nullptr);
  server.deferAsync = false;
  server.runDeferred();
  ASSERT_TRUE(waitUntil([&] { return census.alive == 0; })) << "the instance and the displaced model";

  create(2);
  unit->setId(2);
  server.command("VeltraProbe/analyze", {2}, nullptr);
  unit->run();
  server.command("VeltraProbe/analyze", {2}, nullptr);
  server.deferAsync = true;
  unit->run();
  server.command("VeltraProbe/flush", {}, nullptr);
  PluginEntry<test::VeltraProbe>::unload(); // before any settle: the disposer stops, what waits dies here
  EXPECT_EQ(census.alive, 1) << "the displaced model died at unload; the instance waits for its stage";
  server.deferAsync = false;
  server.runDeferred();
  EXPECT_EQ(census.alive, 0);
  backgroundRunner().reopen(); // for the tests after this one
  modelDisposal().reopen();
}

} // namespace
} // namespace veltra::client
