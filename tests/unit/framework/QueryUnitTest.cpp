// The query unit against an in-process server and synth.
#include "buffers/SCBufferAdaptor.hpp"
#include "buffers/SourceReader.hpp"
#include "framework/PluginEntry.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/ProbeFixture.hpp"
#include "tests/unit/framework/ProbePlugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltra::client {
namespace {

using test::CoutCapture;
using test::FakeServer;
using test::FakeUnit;
using test::OscArg;
using test::ProbeLog;
using Store = PluginState<test::VeltraProbe>;

// Twelve controls: source, numBands, threshold, minDur, minDist, forget,
// start, outputBuffer, window, hop, FFT size, maxFFTSize.
std::vector<float> controls(float minDur = 10.f) {
  return {-1.f, 64.f, 0.3f, minDur, 10.f, 1.f, 0.f, -1.f, 2048.f, 512.f, -1.f, 16384.f};
}

bool allEqual(const std::vector<float>& v, float x) {
  return std::all_of(v.begin(), v.end(), [x](float s) { return s == x; });
}

class QueryUnitTest : public test::ProbePluginTest {
protected:
  void TearDown() override {
    // Work a test left waiting for the non-real-time side runs first, so that
    // no command record stays out of the pool into the next test.
    server.deferAsync = false;
    server.runDeferred();
    server.command("VeltraProbe/flush", {}, nullptr);
  }

  void create(std::int32_t id) {
    server.command("VeltraProbe/new", {id, -1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}, nullptr);
  }
  FakeUnit makeUnit(float id, std::vector<float> c = controls(), int outputs = 1, int blockLength = 64) {
    FakeUnit u(&server.world, server.unitSize, std::move(c), outputs, blockLength);
    u.setId(id);
    server.unitCtors.at("VeltraProbeQuery")(u.unit);
    return u;
  }
  static void destroyUnit(FakeUnit& u) { FakeServer::instance().unitDtors.at("VeltraProbeQuery")(u.unit); }
};

TEST_F(QueryUnitTest, PlaysItsInstanceAndOwnsItsParameters) {
  CoutCapture out;
  create(1);
  FakeUnit u = makeUnit(1, controls(25.f));
  EXPECT_EQ(u.output()[0], 0.0f) << "the constructor clears the first sample";
  EXPECT_EQ(ProbeLog::instance().sampleRate, 48000.0);
  u.run();
  EXPECT_EQ(ProbeLog::instance().blocks, 1);
  EXPECT_TRUE(allEqual(u.output(), 0.5f));
  EXPECT_EQ(ProbeLog::instance().lastOutputLength, 64);
  // The controls overwrite the instance's parameters, corrected.
  u.setControl(graphplay::kMinDur, -4.f);
  u.run();
  EXPECT_EQ(ProbeLog::instance().playedMinDur, (std::vector<std::int64_t>{25, 1}));
  // An analysis sees what the unit published.
  server.command("VeltraProbe/analyze", {1}, nullptr);
  EXPECT_EQ(ProbeLog::instance().analysedMinDur, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(out.take(), "");
  destroyUnit(u);
}

TEST_F(QueryUnitTest, ControlCountCheck) {
  CoutCapture out;
  create(1);
  std::vector<float> short11 = controls();
  short11.pop_back();
  FakeUnit bad = makeUnit(1, short11);
  EXPECT_EQ(out.take(), "ERROR: VeltraProbe wrong number of arguments.Fewer parameters than exepected. Got "
                        "11expect at least12\n");
  bad.fillOutputs(7.f);
  bad.run();
  EXPECT_TRUE(allEqual(bad.output(), 0.0f)) << "silence, and the client is not run";
  EXPECT_EQ(ProbeLog::instance().blocks, 0);

  FakeUnit good = makeUnit(1, controls());
  good.run();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(ProbeLog::instance().blocks, 1);
  destroyUnit(bad);
  destroyUnit(good);
}

TEST_F(QueryUnitTest, UnknownIdIsSilentUntilTheIdChanges) {
  CoutCapture out;
  FakeUnit u = makeUnit(3);
  u.fillOutputs(7.f);
  u.run();
  EXPECT_TRUE(allEqual(u.output(), 0.0f));
  create(3); // does not wake the unit
  u.run();
  EXPECT_EQ(ProbeLog::instance().blocks, 0);
  create(4);
  u.setId(4.7f); // truncated to 4
  u.run();
  EXPECT_EQ(ProbeLog::instance().blocks, 1);
  EXPECT_EQ(out.take(), "");
  destroyUnit(u);
}

TEST_F(QueryUnitTest, SwitchesInstanceInTheBlockTheIdChanges) {
  CoutCapture out;
  server.command("VeltraProbe/new", {1, -1, 64, 0.3f, 11}, nullptr);
  server.command("VeltraProbe/new", {2, -1, 64, 0.3f, 22}, nullptr);
  out.take();
  FakeUnit u = makeUnit(1);
  u.run();
  u.setId(2);
  u.setControl(graphplay::kMinDur, 33.f);
  u.run();
  EXPECT_EQ(Store::store.find(1)->parameters.longValue(graphplay::kMinDur), 10);
  EXPECT_EQ(Store::store.find(2)->parameters.longValue(graphplay::kMinDur), 33);
  destroyUnit(u);
}

// The not-found line comes once per loss: when the unit starts missing its
// instance, and again only after it found one and lost that too.
TEST_F(QueryUnitTest, FreedUnderARunningUnitPrintsOncePerLoss) {
  CoutCapture out;
  const std::string missing6 = "ERROR: VeltraProbe no instance with ID 6\n";
  create(6);
  create(7);
  FakeUnit u = makeUnit(6);
  u.run();
  server.command("VeltraProbe/free", {6}, nullptr);
  EXPECT_EQ(ProbeLog::instance().destroyed, 1);
  u.fillOutputs(7.f);
  for (int block = 0; block < 5; ++block) u.run();
  EXPECT_EQ(out.take(), missing6);
  EXPECT_TRUE(allEqual(u.output(), 0.0f));

  u.setId(7); // found: plays, silently
  u.run();
  EXPECT_EQ(ProbeLog::instance().blocks, 2);
  server.command("VeltraProbe/free", {7}, nullptr);
  u.run();
  u.run();
  EXPECT_EQ(out.take(), "ERROR: VeltraProbe no instance with ID 7\n");

  u.setId(6); // never found under this ID: silent
  for (int block = 0; block < 3; ++block) u.run();
  EXPECT_EQ(out.take(), "");
  destroyUnit(u);
}

TEST_F(QueryUnitTest, LastOwnerOnTheAudioThreadDoesNotDestroy) {
  CoutCapture out;
  create(6);
  FakeUnit u = makeUnit(6);
  // The instance is freed while the unit plays it (its removal ran on the
  // other thread meanwhile): the unit's block reference is the last one.
  ProbeLog::instance().duringProcess = [] {
    FakeServer::instance().command("VeltraProbe/free", {6}, nullptr);
    FakeServer::instance().deferAsync = true;
  };
  u.run();
  ProbeLog::instance().duringProcess = nullptr;
  EXPECT_EQ(ProbeLog::instance().destroyed, 0) << "not destroyed on the audio thread";
  ASSERT_EQ(server.deferred.size(), 1u) << "handed to the non-real-time side";
  server.runDeferred();
  EXPECT_EQ(ProbeLog::instance().destroyed, 1);
  EXPECT_EQ(server.completed.back().name, "VeltraProbe");
  destroyUnit(u);
}

TEST_F(QueryUnitTest, ControlRateUnitGetsOneSampleOutputs) {
  CoutCapture out;
  create(1);
  FakeUnit u = makeUnit(1, controls(), 1, 1);
  u.run();
  EXPECT_EQ(ProbeLog::instance().lastOutputLength, 1);
  destroyUnit(u);
}

TEST_F(QueryUnitTest, UnitWithoutOutputsGetsEmptyViews) {
  CoutCapture out;
  create(1);
  FakeUnit u = makeUnit(1, controls(), 0);
  u.run();
  EXPECT_EQ(ProbeLog::instance().lastOutputCount, 1);
  EXPECT_TRUE(ProbeLog::instance().lastOutputNull);
  destroyUnit(u);
}

TEST_F(QueryUnitTest, LocalAndGlobalBuffersFromControls) {
  CoutCapture out;
  server.setBuffer(2, 50, 1, 44100.0);
  create(1);
  std::vector<SndBuf> local(2);
  std::vector<float> localData(2 * 3, 0.f);
  local[1].data = localData.data();
  local[1].frames = 2;
  local[1].channels = 3;
  std::vector<float> c = controls();
  c[graphplay::kSource] = 2.f;          // global buffer 2
  c[graphplay::kOutputBuffer] = 8.f + 1; // local buffer 1 (8 global buffers)
  FakeUnit u = makeUnit(1, c);
  u.graph.mLocalSndBufs = local.data();
  u.graph.localMaxBufNum = 2;
  u.run();
  auto entry = Store::store.find(1);
  const auto& source = entry->parameters.bufferValue(graphplay::kSource);
  const auto& output = entry->parameters.bufferValue(graphplay::kOutputBuffer);
  ASSERT_TRUE(source && output);
  EXPECT_EQ(source->frameCount(), 50);
  EXPECT_EQ(output->frameCount(), 2);
  EXPECT_EQ(output->channelCount(), 3);
  EXPECT_EQ(output->describe(), "9");
  const BufferAdaptor* before = output.get();
  u.run();
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kOutputBuffer).get(), before) << "unchanged number: same adaptor";
  u.setControl(graphplay::kOutputBuffer, 8.f + 2); // beyond the local buffers
  u.run();
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kOutputBuffer), nullptr);
  EXPECT_EQ(out.take(), "");
  destroyUnit(u);
}

// supernova runs the units of a parallel group on several threads at once;
// here the second unit of an instance runs inside the first one's block.
TEST_F(QueryUnitTest, OneUnitAtATimePlaysAnInstance) {
  create(1);
  FakeUnit first = makeUnit(1);
  FakeUnit second = makeUnit(1);
  int depth = 0, deepest = 0;
  bool nested = false;
  ProbeLog::instance().duringProcess = [&] {
    deepest = std::max(deepest, ++depth);
    if (!nested) {
      nested = true;
      second.fillOutputs(7.f);
      second.run();
    }
    --depth;
  };
  first.run();
  EXPECT_EQ(deepest, 1) << "two units were in the instance's block at once";
  EXPECT_TRUE(allEqual(first.output(), 0.5f));
  EXPECT_TRUE(allEqual(second.output(), 0.0f)) << "the unit that found the instance busy is silent";
  ProbeLog::instance().duringProcess = nullptr;
  second.run(); // the instance is free again
  EXPECT_TRUE(allEqual(second.output(), 0.5f));
  EXPECT_EQ(ProbeLog::instance().blocks, 2);
  destroyUnit(second);
  destroyUnit(first);
}


// A synth whose unit binds one of its local buffers as the source.
struct LocalSource {
  explicit LocalSource(Index frames, Index channels = 2) : data(static_cast<std::size_t>(frames * channels)) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 1000) * 0.001f;
    records[0].data = data.data();
    records[0].frames = static_cast<int>(frames);
    records[0].channels = static_cast<int>(channels);
    records[0].samplerate = 44100.0;
  }
  std::vector<float> unitControls() const {
    std::vector<float> c = controls();
    c[graphplay::kSource] = 8.f; // local buffer 0 (8 global buffers)
    return c;
  }
  void attach(FakeUnit& u) {
    u.graph.mLocalSndBufs = records.data();
    u.graph.localMaxBufNum = 1;
  }
  std::vector<float> data;
  std::vector<SndBuf> records = std::vector<SndBuf>(1);
};

// Every way a unit's binding to its synth's buffer can end leaves no
// snapshot naming the buffer, and a snapshot taken before is refused at
// once, without touching the record.
TEST_F(QueryUnitTest, ALocalSourceLeavesTheInstanceWithItsBinding) {
  CoutCapture out;
  struct Case {
    const char* what;
    void (*end)(FakeUnit&);
  };
  const Case cases[] = {
      {"the synth ends",
       [](FakeUnit& u) {
         u.graph.localMaxBufNum = 0; // as the server's MaxLocalBufs unit leaves it, ending first
         destroyUnit(u);
       }},
      {"the unit turns to another instance",
       [](FakeUnit& u) {
         u.setId(2);
         u.run();
       }},
      {"the unit binds a global buffer",
       [](FakeUnit& u) {
         u.setControl(graphplay::kSource, 3.f);
         u.run();
       }},
      {"the unit binds none",
       [](FakeUnit& u) {
         u.setControl(graphplay::kSource, -1.f);
         u.run();
       }},
  };
  server.setBuffer(3, 10, 1, 44100.0);
  for (const Case& c : cases) {
    create(1);
    create(2);
    LocalSource local(16);
    FakeUnit u = makeUnit(1, local.unitControls());
    local.attach(u);
    u.run();
    auto entry = Store::store.find(1);
    const ParameterSet before = entry->latestParameters();
    auto* bound = dynamic_cast<SCBufferAdaptor*>(before.bufferValue(graphplay::kSource).get());
    ASSERT_TRUE(bound && bound->isLocal()) << c.what;
    c.end(u);
    const auto& now = entry->latestParameters().bufferValue(graphplay::kSource);
    EXPECT_TRUE(!now || !dynamic_cast<SCBufferAdaptor&>(*now).isLocal()) << c.what;
    EXPECT_TRUE(bound->bindingEnded()) << c.what;
    local.records[0] = SndBuf{}; // the synth's memory is someone else's now
    local.records[0].data = reinterpret_cast<float*>(16);
    local.records[0].frames = 440;
    local.records[0].channels = 440;
    algorithm::RealVector samples;
    double rate = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readSourceChannel(before.bufferValue(graphplay::kSource), samples, rate).message(),
              "Source Buffer Supplied But Invalid")
        << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << c.what;
    if (std::string(c.what) != "the synth ends") destroyUnit(u);
    server.command("VeltraProbe/flush", {}, nullptr);
  }
}

// A unit that turns away from an instance another unit is playing (on
// another thread, in supernova) releases its binding in a later block.
TEST_F(QueryUnitTest, ALocalSourceLeftWhileAnotherUnitPlaysIsReleasedLater) {
  CoutCapture out;
  create(1);
  create(2);
  LocalSource local(16);
  FakeUnit u = makeUnit(1, local.unitControls());
  local.attach(u);
  u.run();
  auto first = Store::store.find(1);
  first->playing = true; // another unit is in its block
  u.setId(2);
  u.run();
  EXPECT_NE(first->latestParameters().bufferValue(graphplay::kSource), nullptr) << "not while it plays";
  first->playing = false;
  u.run();
  EXPECT_EQ(first->latestParameters().bufferValue(graphplay::kSource), nullptr);
  destroyUnit(u);
}

// The analysis side reads a local buffer only through its unit's blocks, a
// bounded run per block; a capture no block serves is refused.
TEST_F(QueryUnitTest, ALocalSourceIsCopiedByTheBlocksOfItsUnit) {
  CoutCapture out;
  create(1);
  const Index frames = 40000; // two channels: more than two blocks' worth of copying
  LocalSource local(frames);
  FakeUnit u = makeUnit(1, local.unitControls());
  local.attach(u);
  u.run();
  const ParameterSet snapshot = Store::store.find(1)->latestParameters();
  algorithm::RealVector samples;
  double rate = 0;
  {
    std::atomic<bool> done{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
      while (!done.load()) {
        u.run();
        ++blocks;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const Result read = readSourceChannel(snapshot.bufferValue(graphplay::kSource), samples, rate);
    done = true;
    audio.join();
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_GE(blocks.load(), 3);
  }
  ASSERT_EQ(samples.size(), frames);
  for (Index f = 0; f < frames; f += 997) EXPECT_EQ(samples[f], static_cast<double>(local.data[f * 2])) << f;
  EXPECT_EQ(rate, 44100.0);

  // The synth paused: nothing serves the capture.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readSourceChannel(snapshot.bufferValue(graphplay::kSource), samples, rate).message(),
            "Source Buffer Supplied But Invalid");
  EXPECT_GE(std::chrono::steady_clock::now() - started, LocalCapture::kStallTimeout);
  destroyUnit(u);
}

} // namespace
} // namespace veltra::client
