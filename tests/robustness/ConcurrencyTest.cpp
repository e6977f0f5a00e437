// The three plug-ins with their real clients on the two server threads:
// commands that remove or re-analyse an instance while its analysis runs,
// parameters changing under an analysis, many instances at once, and a synth
// switching its ID input between instances. Built and run under
// ThreadSanitizer too (scripts/robustness.sh), where any unsynchronised
// access between the analysis and the audio thread is reported.
#include "framework/PluginEntry.hpp"
#include "framework/QueryUnit.hpp"
#include "tests/robustness/PluginsUnderTest.hpp"
#include "tests/robustness/ServerBuffers.hpp"
#include "tests/robustness/ThreadedServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace veltra::client::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSource = 0;
constexpr int kReport = 1;
constexpr int kSilentSource = 2;
constexpr int kSourceLength = 8192;
constexpr double kRate = 48000.0;

void fillBuffer(int number, const std::vector<float>& samples) {
  FakeServer& fake = FakeServer::instance();
  fake.setBuffer(number, static_cast<int>(samples.size()), 1, kRate);
  std::copy(samples.begin(), samples.end(), fake.bufferData[static_cast<std::size_t>(number)].begin());
}

// Position of the first argument slot of parameter `name`.
template <class Definition>
std::size_t slotOf(const char* name) {
  const DescriptorSet& d = Definition::Client::descriptors();
  std::size_t slot = 0;
  for (Index i = 0; i < d.find(name); ++i) slot += static_cast<std::size_t>(d[i].slots);
  return slot;
}

template <class Definition>
void loadOnce() {
  static bool loaded = false;
  if (!loaded) {
    PluginEntry<Definition>::load(&FakeServer::instance().table);
    loaded = true;
  }
}

// Buffers of every test: a sectioned tone, a report buffer of the plug-in's
// length, and a silent source.
template <class Definition>
void prepareBuffers() {
  FakeServer& fake = FakeServer::instance();
  fake.reset(16);
  fillBuffer(kSource, sectionedTone(kSourceLength, kRate));
  fillBuffer(kSilentSource, std::vector<float>(kSourceLength, 0.0f));
  fake.setBuffer(kReport, Definition::kReportFrames, 1, kRate);
}

// Drives one plug-in on a ThreadedServer.
template <class Definition>
class Driver {
public:
  using Log = LogOf<Definition>;

  explicit Driver(ThreadedServer& server) : mServer(server) {}

  void create(int id, const std::vector<float>& slots) {
    std::vector<OscArg> args{static_cast<std::int32_t>(id)};
    for (OscArg& a : typedArguments<Definition>(slots)) args.push_back(std::move(a));
    mServer.send(commandName<Definition>("new"), std::move(args));
  }
  void setParams(int id, const std::vector<float>& slots) {
    std::vector<OscArg> args{static_cast<std::int32_t>(id)};
    for (OscArg& a : typedArguments<Definition>(slots)) args.push_back(std::move(a));
    mServer.send(commandName<Definition>("setParams"), std::move(args));
  }
  void command(const std::string& suffix, int id) {
    mServer.send(commandName<Definition>(suffix), {static_cast<std::int32_t>(id)});
  }
  void flush() { mServer.send(commandName<Definition>("flush"), {}); }

  std::size_t play(int id, std::vector<float> controls) {
    FakeServer& fake = FakeServer::instance();
    const std::string unit = std::string(Definition::name) + "Query";
    return mServer.play(fake.unitCtors.at(unit), fake.unitDtors.at(unit), QueryUnit<Definition>::recordSize(),
                        std::move(controls), static_cast<float>(id));
  }

  std::string reply(const std::string& suffix) const { return "/" + commandName<Definition>(suffix); }
  std::string notFound(int id) const {
    return "ERROR: " + std::string(Definition::name) + " no instance with ID " + std::to_string(id);
  }
  bool waitAnalyses(std::size_t count) {
    return ThreadedServer::waitUntil([&] { return Log::finishedAnalyses().size() >= count; }, 30s);
  }
  // The instances playback can still find (the live table, read on its thread).
  std::size_t storeSize() {
    return mServer.onRealTimeAndWait([] { return PluginState<Definition>::store.liveCount(); });
  }

private:
  ThreadedServer& mServer;
};

template <class Definition>
class Concurrency : public ::testing::Test {
protected:
  using Log = LogOf<Definition>;

  void SetUp() override {
    prepareBuffers<Definition>();
    loadOnce<Definition>();
    server = std::make_unique<ThreadedServer>();
    Log::reset(server->realTimeThread());
    driver = std::make_unique<Driver<Definition>>(*server);
  }

  void TearDown() override {
    driver->flush();
    ASSERT_TRUE(server->waitIdle(30s));
    ASSERT_TRUE(ThreadedServer::waitUntil([] { return Log::alive() == 0; }, 30s));
    EXPECT_EQ(server->poolBlocks(), 0) << "every command record went back to the pool";
    server.reset();
    EXPECT_EQ(Log::alive(), 0) << "every instance was destroyed";
    EXPECT_EQ(Log::destroyedOnRealTime.load(), 0) << "no instance died on the real-time thread";
  }

  std::vector<float> slots(int source = kSource, QuickSettings s = {}) const {
    return Definition::slots(source, kReport, s);
  }

  std::unique_ptr<ThreadedServer> server;
  std::unique_ptr<Driver<Definition>> driver;
};

using Plugins = ::testing::Types<GrainUnderTest, LoopUnderTest, PlayUnderTest>;
TYPED_TEST_SUITE(Concurrency, Plugins);

// free arrives while the analysis runs: its removal waits behind the analysis
// on the non-real-time thread; flush takes the entry out of the store at
// once. Either way the analysis completes and replies, and only then is the
// instance destroyed, off the audio thread, while a unit keeps playing it.
TYPED_TEST(Concurrency, FreeOrFlushDuringAnAnalysis) {
  using Log = typename TestFixture::Log;
  auto& d = *this->driver;
  auto& server = *this->server;
  struct Case {
    const char* command;
    int id;
  };
  const std::array<Case, 2> cases{{{"free", 11}, {"flush", 12}}};
  std::size_t analysesBefore = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.command);
    d.create(c.id, this->slots());
    ASSERT_TRUE(server.waitReplies(d.reply("new"), k + 1));
    const std::size_t unit = d.play(c.id, this->slots());
    Log::gate.close();
    d.command("analyze", c.id);
    ASSERT_TRUE(Log::gate.waitForArrival());
    if (std::string(c.command) == "free") {
      d.command("free", c.id);
    } else {
      d.flush();
    }
    server.waitBlocks(20); // the command has been handled on the real-time thread
    EXPECT_EQ(d.storeSize(), std::string(c.command) == "flush" ? 0u : 1u);
    EXPECT_EQ(Log::alive(), 1) << "the analysis job keeps its instance alive";
    EXPECT_EQ(server.countReplies(d.reply("analyze")), k);
    Log::gate.open();

    ASSERT_TRUE(server.waitReplies(d.reply("analyze"), k + 1)) << "the analysis replies";
    ASSERT_TRUE(d.waitAnalyses(analysesBefore + 1));
    analysesBefore = Log::finishedAnalyses().size();
    EXPECT_EQ(Log::finishedAnalyses().back().status, Result::Status::Ok) << Log::finishedAnalyses().back().message;
    EXPECT_TRUE(ThreadedServer::waitUntil([] { return Log::alive() == 0; }, 20s)) << "then the instance dies";
    EXPECT_TRUE(ThreadedServer::waitUntil([&] { return server.countLines(d.notFound(c.id)) > 0; }, 20s))
        << "the unit finds its instance gone";
    server.stop(unit);
    ASSERT_TRUE(server.waitIdle(20s));
  }
  for (const DecodedReply& r : server.replies()) {
    if (r.address == d.reply("analyze")) {
      EXPECT_TRUE(r.ints == std::vector<std::int32_t>{11} || r.ints == std::vector<std::int32_t>{12});
    }
    if (r.address == d.reply("free")) {
      EXPECT_EQ(r.ints, (std::vector<std::int32_t>{1, 11}));
    }
  }
}

// Two analyses before a unit plays, then more while it plays with changing
// frame settings: every model hand-over is taken, playback stays finite and
// sounding, and each analysis saw one of the settings the unit sent.
TYPED_TEST(Concurrency, ReanalysesBeforeAndDuringPlayback) {
  using Definition = TypeParam;
  using Log = typename TestFixture::Log;
  auto& d = *this->driver;
  auto& server = *this->server;
  const int id = 21;
  d.create(id, this->slots());
  ASSERT_TRUE(server.waitReplies(d.reply("new"), 1));
  d.command("analyze", id);
  d.command("analyze", id);
  ASSERT_TRUE(server.waitReplies(d.reply("analyze"), 2));
  const std::size_t unit = d.play(id, this->slots());
  ASSERT_TRUE(ThreadedServer::waitUntil(
      [&] { return server.onRealTimeAndWait([&] { return server.unit(unit).energy; }) > 0.0; }, 20s));

  const std::array<QuickSettings, 3> settings{{{512, 128, 16}, {256, 32, 24}, {1024, 256, 40}}};
  const std::size_t window = slotOf<Definition>("fftSettings");
  const std::size_t bands = slotOf<Definition>("numBands");
  for (std::size_t round = 0; round < 6; ++round) {
    const QuickSettings s = settings[round % settings.size()];
    server.onRealTime([&server, unit, window, bands, s] {
      FakeUnit& u = *server.unit(unit).unit;
      u.setControl(window, static_cast<float>(s.window));
      u.setControl(window + 1, static_cast<float>(s.hop));
      u.setControl(bands, static_cast<float>(s.numBands));
    });
    server.waitBlocks(2);
    d.command("analyze", id);
    ASSERT_TRUE(server.waitReplies(d.reply("analyze"), 3 + round));
  }
  ASSERT_TRUE(d.waitAnalyses(8));
  const auto analyses = Log::finishedAnalyses();
  for (std::size_t i = 2; i < analyses.size(); ++i) {
    const QuickSettings expected = settings[(i - 2) % settings.size()];
    EXPECT_EQ(analyses[i].status, Result::Status::Ok) << analyses[i].message;
    EXPECT_EQ(analyses[i].fft.windowSize, expected.window) << "analysis " << i;
    EXPECT_EQ(analyses[i].fft.hopSize, expected.hop) << "analysis " << i;
    EXPECT_EQ(analyses[i].numBands, expected.numBands) << "analysis " << i;
  }
  const double before = server.onRealTimeAndWait([&] { return server.unit(unit).energy; });
  server.waitBlocks(50);
  const auto [after, finite] =
      server.onRealTimeAndWait([&] { return std::make_pair(server.unit(unit).energy, server.unit(unit).finite); });
  EXPECT_GT(after, before) << "the last model plays";
  EXPECT_TRUE(finite);
  EXPECT_EQ(server.lines(), std::vector<std::string>{}) << "nothing to report";
}

// The unit rewrites the instance's parameters every block (alternating two
// sets) while setParams sends a third, and analyses run meanwhile: each
// analysis sees exactly one of the three sets, never a mixture.
TYPED_TEST(Concurrency, AnalysisSeesOneConsistentParameterSet) {
  using Definition = TypeParam;
  using Log = typename TestFixture::Log;
  auto& d = *this->driver;
  auto& server = *this->server;
  const int id = 31;
  const std::array<QuickSettings, 3> sets{{{256, 64, 20}, {512, 128, 30}, {1024, 256, 40}}};
  d.create(id, this->slots(kSource, sets[0]));
  ASSERT_TRUE(server.waitReplies(d.reply("new"), 1));
  const std::size_t unit = d.play(id, this->slots(kSource, sets[0]));
  const std::size_t window = slotOf<Definition>("fftSettings");
  const std::size_t bands = slotOf<Definition>("numBands");
  server.everyBlock([&server, unit, window, bands, sets](std::uint64_t block) {
    const QuickSettings s = sets[block % 2];
    FakeUnit& u = *server.unit(unit).unit;
    u.setControl(window, static_cast<float>(s.window));
    u.setControl(window + 1, static_cast<float>(s.hop));
    u.setControl(bands, static_cast<float>(s.numBands));
  });
  constexpr std::size_t kAnalyses = 6;
  for (std::size_t i = 0; i < kAnalyses; ++i) {
    d.command("analyze", id);
    for (int k = 0; k < 10; ++k) {
      d.setParams(id, this->slots(kSource, sets[2]));
      std::this_thread::sleep_for(200us);
    }
  }
  ASSERT_TRUE(server.waitReplies(d.reply("analyze"), kAnalyses));
  ASSERT_TRUE(d.waitAnalyses(kAnalyses));
  server.everyBlock(nullptr);
  for (const AnalysisRecord& a : Log::finishedAnalyses()) {
    EXPECT_EQ(a.status, Result::Status::Ok) << a.message;
    const auto seen = std::make_tuple(a.fft.windowSize, a.fft.hopSize, a.numBands);
    const bool oneOfTheSets = std::any_of(sets.begin(), sets.end(), [&](const QuickSettings& s) {
      return seen == std::make_tuple(std::int64_t(s.window), std::int64_t(s.hop), std::int64_t(s.numBands));
    });
    EXPECT_TRUE(oneOfTheSets) << "window " << a.fft.windowSize << " hop " << a.fft.hopSize << " bands "
                              << a.numBands;
  }
  EXPECT_TRUE(server.onRealTimeAndWait([&] { return server.unit(unit).finite; }));
}

// One unit whose ID input cycles through a sounding instance, a silent one
// and an ID that names nothing, while both instances are re-analysed: each
// block plays the instance the input names in that block.
TYPED_TEST(Concurrency, UnitFollowsItsIdInputBetweenInstances) {
  auto& d = *this->driver;
  auto& server = *this->server;
  constexpr int kSounding = 41, kSilent = 42, kAbsent = 99;
  constexpr std::uint64_t kPhaseBlocks = 30;
  d.create(kSounding, this->slots(kSource));
  d.create(kSilent, this->slots(kSilentSource));
  ASSERT_TRUE(server.waitReplies(d.reply("new"), 2));
  d.command("analyze", kSounding);
  d.command("analyze", kSilent);
  ASSERT_TRUE(d.waitAnalyses(2));
  // The unit names no source: it rewrites the parameters of every instance it
  // plays, so a source control would turn the silent instance into a copy of
  // the sounding one at its next analysis. Re-analyses of an instance the unit
  // has played therefore fail, and playback keeps the model it has.
  const std::size_t unit = d.play(kSounding, this->slots(-1));

  // Real-time thread only: the energy of the blocks played under each ID. The
  // first two blocks after a switch are not counted: a unit that finds the
  // store's lock busy keeps playing its previous instance for a block.
  struct Tally {
    int previousId = 0;
    std::uint64_t sinceSwitch = 0;
    std::map<int, double> energy;
    std::map<int, int> blocks;
  };
  auto tally = std::make_shared<Tally>();
  server.everyBlock([&server, unit, tally](std::uint64_t block) {
    PlayingUnit& u = server.unit(unit);
    if (tally->previousId != 0 && tally->sinceSwitch >= 2) {
      double e = 0.0;
      for (float x : u.lastBlock) e += static_cast<double>(x) * x;
      tally->energy[tally->previousId] += e;
      ++tally->blocks[tally->previousId];
    }
    const int ids[] = {kSounding, kSilent, kAbsent};
    const int id = ids[(block / kPhaseBlocks) % 3];
    u.unit->setId(static_cast<float>(id));
    tally->sinceSwitch = id == tally->previousId ? tally->sinceSwitch + 1 : 0;
    tally->previousId = id;
  });
  for (int i = 0; i < 3; ++i) {
    d.command("analyze", kSounding);
    d.command("analyze", kSilent);
    server.waitBlocks(kPhaseBlocks);
  }
  ASSERT_TRUE(d.waitAnalyses(8));
  server.waitBlocks(kPhaseBlocks * 4);
  server.everyBlock(nullptr);
  const Tally seen = server.onRealTimeAndWait([&] { return *tally; });
  EXPECT_GT(seen.blocks.at(kSounding), 0);
  EXPECT_GT(seen.blocks.at(kSilent), 0);
  EXPECT_GT(seen.blocks.at(kAbsent), 0);
  EXPECT_GT(seen.energy.at(kSounding), 0.0);
  EXPECT_EQ(seen.energy.at(kSilent), 0.0) << "the silent instance played, not the sounding one";
  EXPECT_EQ(seen.energy.at(kAbsent), 0.0) << "an ID naming nothing is silent";
  EXPECT_EQ(server.countLines(d.notFound(kAbsent)), 0u) << "absent at preparation: nothing printed";
  for (const AnalysisRecord& a : TestFixture::Log::finishedAnalyses()) {
    if (a.status != Result::Status::Ok) {
      EXPECT_EQ(a.message, "Source Buffer Supplied But Invalid");
    }
  }
}

// The report buffer is reallocated at the right and at a wrong size, freed
// and allocated again, over and over, while two units of one instance write
// their reports into it and re-analyses read the source through the units'
// bindings. The units reach the buffer through the real-time records only:
// their writes land in the memory that is current on the audio thread, never
// in memory not yet current there, replaced, freed (AddressSanitizer) or of
// the wrong size; and no record is read while the non-real-time thread
// rewrites it (ThreadSanitizer).
TYPED_TEST(Concurrency, ReportBufferChangesUnderPlayingUnits) {
  auto& d = *this->driver;
  auto& server = *this->server;
  constexpr int kFrames = TypeParam::kReportFrames;
  ServerBuffers buffers(server, kFrames);
  d.create(1, this->slots());
  d.command("analyze", 1);
  ASSERT_TRUE(d.waitAnalyses(1));
  const std::size_t first = d.play(1, this->slots());
  const std::size_t second = d.play(1, this->slots());
  server.waitBlocks(4);

  // Each change is current on the audio thread for at least four blocks.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    switch (round % 4) {
    case 0: buffers.allocate(kReport, kFrames); break;
    case 1: buffers.allocate(kReport, kFrames + 1); break;
    case 2: buffers.release(kReport); break;
    default: buffers.allocate(kReport, kFrames); break; // read again, as /b_allocRead does
    }
    if (round % 10 == 5) d.command("analyze", 1);
    server.waitBlocks(4);
  }
  buffers.release(kReport);
  ASSERT_TRUE(server.waitIdle(30s));
  server.stop(first);
  server.stop(second);
  ASSERT_TRUE(server.waitIdle(30s));

  EXPECT_EQ(buffers.violations(), std::vector<std::string>{});
  EXPECT_EQ(buffers.replacedReports(), kRounds / 2 + 1); // and the memory the test began with
  EXPECT_EQ(buffers.writtenReports(), buffers.replacedReports()) << "the units wrote the memory that was current";
  for (const AnalysisRecord& a : TestFixture::Log::finishedAnalyses()) EXPECT_EQ(a.status, Result::Status::Ok);
}

// All three plug-ins at once: eight instances each, every one analysed and
// played by its own unit, then everything flushed while analyses are still
// queued. Every analysis replies, every instance dies off the audio thread.
TEST(ConcurrencyAcrossPlugins, ManyInstancesOfEveryPlugin) {
  prepareBuffers<LoopUnderTest>(); // one report buffer, of the loop's four frames: the others leave it alone
  loadOnce<GrainUnderTest>();
  loadOnce<LoopUnderTest>();
  loadOnce<PlayUnderTest>();
  auto server = std::make_unique<ThreadedServer>();
  LogOf<GrainUnderTest>::reset(server->realTimeThread());
  LogOf<LoopUnderTest>::reset(server->realTimeThread());
  LogOf<PlayUnderTest>::reset(server->realTimeThread());
  Driver<GrainUnderTest> grain(*server);
  Driver<LoopUnderTest> loop(*server);
  Driver<PlayUnderTest> play(*server);
  constexpr int kInstances = 8;
  std::vector<std::size_t> units;

  auto start = [&](auto& driver, auto definition) {
    using Definition = decltype(definition);
    for (int id = 1; id <= kInstances; ++id) driver.create(id, Definition::slots(kSource, kReport));
    ASSERT_TRUE(server->waitReplies(driver.reply("new"), kInstances));
    for (int id = 1; id <= kInstances; ++id) {
      driver.command("analyze", id);
      units.push_back(driver.play(id, Definition::slots(kSource, kReport)));
    }
  };
  start(grain, GrainUnderTest{});
  start(loop, LoopUnderTest{});
  start(play, PlayUnderTest{});
  ASSERT_TRUE(server->waitReplies(grain.reply("analyze"), kInstances));
  ASSERT_TRUE(server->waitReplies(loop.reply("analyze"), kInstances));
  ASSERT_TRUE(server->waitReplies(play.reply("analyze"), kInstances));
  EXPECT_TRUE(ThreadedServer::waitUntil(
      [&] {
        return server->onRealTimeAndWait([&] {
          return std::all_of(units.begin(), units.end(), [&](std::size_t u) { return server->unit(u).energy > 0.0; });
        });
      },
      30s))
      << "every unit sounds";

  // Re-analyse everything and flush at once: the flushed analyses find no
  // instance (the not-found line) and answer with their failure.
  for (int id = 1; id <= kInstances; ++id) {
    grain.command("analyze", id);
    loop.command("analyze", id);
    play.command("analyze", id);
  }
  grain.flush();
  loop.flush();
  play.flush();
  EXPECT_TRUE(ThreadedServer::waitUntil(
      [&] {
        return server->countReplies(grain.reply("analyze")) + server->countReplies(loop.reply("analyze")) +
                   server->countReplies(play.reply("analyze")) + server->countReplies("/fail") >=
               6 * kInstances;
      },
      20s))
      << "every analysis answers, with its model or its failure";
  ASSERT_TRUE(server->waitIdle(30s));
  EXPECT_TRUE(ThreadedServer::waitUntil(
      [] {
        return LogOf<GrainUnderTest>::alive() == 0 && LogOf<LoopUnderTest>::alive() == 0 &&
               LogOf<PlayUnderTest>::alive() == 0;
      },
      30s));
  const bool finite = server->onRealTimeAndWait([&] {
    return std::all_of(units.begin(), units.end(), [&](std::size_t u) { return server->unit(u).finite; });
  });
  EXPECT_TRUE(finite);
  EXPECT_EQ(server->poolBlocks(), 0);
  server.reset();
  EXPECT_EQ(LogOf<GrainUnderTest>::destroyedOnRealTime.load() + LogOf<LoopUnderTest>::destroyedOnRealTime.load() +
                LogOf<PlayUnderTest>::destroyedOnRealTime.load(),
            0);
  EXPECT_EQ(LogOf<GrainUnderTest>::constructed.load(), kInstances);
}

} // namespace
} // namespace veltra::client::test
