// Server buffers through SCBufferAdaptor and the helpers clients use.
#include "buffers/AdaptorPool.hpp"
#include "buffers/ReportWriter.hpp"
#include "buffers/SCBufferAdaptor.hpp"
#include "buffers/SCBufferBinding.hpp"
#include "buffers/SourceReader.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace veltra::client {
namespace {

using test::FakeServer;
using veltra::test::FakeBuffer;

// Checks how buffer numbers become adaptors, and how samples and reports then pass through those
// adaptors. The fixture resets one shared fake server to four global buffers before each of its
// tests, so 0 to 3 are global numbers and, for a unit, 4 and up count into its graph's local
// buffers. The earlier tests bind numbers into shared_ptr slots from the command side or the unit
// side and look at what the slot then holds. The later ones build adaptors directly to check views
// and resizing. The reader and report tests at the end need no server and run on FakeBuffer alone.
class BufferAccessTest : public ::testing::Test {
protected:
  void SetUp() override { server.reset(4); }
  FakeServer& server = FakeServer::instance();
};

TEST_F(BufferAccessTest, CommandBinding) {
  server.setBuffer(1, 10, 2, 0.0);
  struct Row {
    std::int64_t number;
    bool bound;
    std::string printed;
  };
  // Negative numbers mean no buffer and unbind silently, while a number past the last global one
  // also prints an error. 4 is the first such number, since the command side has no graph whose
  // local buffers it could mean. 0 and 3 bind although this test gave them no samples.
  for (const Row& r : {Row{-1, false, ""}, Row{-7, false, ""}, Row{0, true, ""}, Row{3, true, ""},
                       Row{4, false, "ERROR: bufnum 4 is invalid for global buffers\n"},
                       Row{1000, false, "ERROR: bufnum 1000 is invalid for global buffers\n"}}) {
    // The slot starts out occupied, so a null pointer afterwards shows that the binding cleared it
    // and did not merely leave it alone.
    std::shared_ptr<BufferAdaptor> slot = std::make_shared<FakeBuffer>(1, 1);
    std::ostringstream out;
    bindCommandBuffer(&server.world, r.number, slot, out);
    EXPECT_EQ(slot != nullptr, r.bound) << r.number;
    EXPECT_EQ(out.str(), r.printed);
    if (slot) {
      EXPECT_EQ(slot->describe(), std::to_string(r.number));
    }
  }
}

TEST_F(BufferAccessTest, GlobalBufferWithoutRateTakesTheServerRate) {
  server.setBuffer(1, 10, 2, 0.0);
  std::shared_ptr<BufferAdaptor> slot;
  std::ostringstream out;
  bindCommandBuffer(&server.world, 1, slot, out);
  // The record's own rate is 0, so the adaptor answers with the server's rate instead; buffer 2
  // below has a rate of its own, which wins.
  EXPECT_EQ(slot->sampleRate(), 48000.0);
  EXPECT_EQ(server.buffers[1].samplerate, 0.0) << "the server's record is left alone";
  server.setBuffer(2, 10, 2, 22050.0);
  bindCommandBuffer(&server.world, 2, slot, out);
  EXPECT_EQ(slot->sampleRate(), 22050.0);
}

TEST_F(BufferAccessTest, UnitBindingReachesLocalBuffers) {
  server.setBuffer(0, 5, 1, 44100.0);
  std::vector<SndBuf> local(3);
  std::vector<float> data(8 * 2);
  // Only the third local buffer gets samples. A unit reaches it as number 6: four global buffers,
  // then local index 2.
  local[2].data = data.data();
  local[2].frames = 8;
  local[2].channels = 2;
  Graph graph{};
  graph.mLocalSndBufs = local.data();
  graph.localMaxBufNum = 3;
  struct Row {
    std::int64_t number;
    bool bound;
    bool isLocal;
    std::int64_t frames;
  };
  // 3 is the last global number and binds with zero frames. 4 + 3 gives local index 3, one past
  // the three the graph has, so the slot stays null.
  for (const Row& r : {Row{-1, false, false, 0}, Row{0, true, false, 5}, Row{3, true, false, 0},
                       Row{4 + 2, true, true, 8}, Row{4 + 3, false, false, 0}}) {
    std::shared_ptr<BufferAdaptor> slot;
    bindUnitBuffer(&server.world, &graph, r.number, slot);
    ASSERT_EQ(slot != nullptr, r.bound) << r.number;
    if (!slot) continue;
    auto* sc = dynamic_cast<SCBufferAdaptor*>(slot.get());
    EXPECT_EQ(sc->isLocal(), r.isLocal);
    EXPECT_TRUE(sc->isValid());
    EXPECT_EQ(sc->frameCount(), r.frames);
  }
}

TEST_F(BufferAccessTest, RebindingKeepsTheAdaptorOnlyForTheSameBuffer) {
  server.setBuffer(0, 5, 1, 44100.0);
  server.setBuffer(1, 5, 1, 44100.0);
  std::vector<SndBuf> local(1);
  Graph graph{};
  graph.mLocalSndBufs = local.data();
  graph.localMaxBufNum = 1;
  std::shared_ptr<BufferAdaptor> slot;
  bindUnitBuffer(&server.world, &graph, 0, slot);
  // Kept only to compare addresses: once the slot is rebound, the adaptor behind this pointer may
  // be gone, so it must not be dereferenced.
  const BufferAdaptor* first = slot.get();
  bindUnitBuffer(&server.world, &graph, 0, slot);
  EXPECT_EQ(slot.get(), first);
  bindUnitBuffer(&server.world, &graph, 1, slot);
  EXPECT_NE(slot.get(), first);
  const BufferAdaptor* second = slot.get();
  bindUnitBuffer(&server.world, &graph, 4, slot); // local 0
  EXPECT_NE(slot.get(), second);
  EXPECT_TRUE(dynamic_cast<SCBufferAdaptor*>(slot.get())->isLocal());
  // A slot holding another kind of adaptor is replaced.
  slot = std::make_shared<FakeBuffer>(5, 1);
  bindUnitBuffer(&server.world, &graph, 0, slot);
  EXPECT_NE(dynamic_cast<SCBufferAdaptor*>(slot.get()), nullptr);
}

// A unit that ends drops the bindings to its own synth's buffers only: a
// global buffer, or another synth's local one bound by another unit, stays.
TEST_F(BufferAccessTest, ReleasingDropsOnlyTheSynthsOwnLocalBuffers) {
  server.setBuffer(0, 5, 1, 44100.0);
  std::vector<SndBuf> mine(2), theirs(1);
  Graph graph{}, other{}, unrelated{};
  graph.mLocalSndBufs = mine.data();
  graph.localMaxBufNum = 2;
  other.mLocalSndBufs = theirs.data();
  other.localMaxBufNum = 1;
  ParameterSet parameters(graphplay::graphPlayDescriptors());
  bindUnitBuffer(&server.world, &graph, 5, parameters.bufferSlot(graphplay::kSource));        // mine, local 1
  bindUnitBuffer(&server.world, &other, 4, parameters.bufferSlot(graphplay::kOutputBuffer)); // theirs, local 0
  // This second owner keeps the adaptor alive after its slot is emptied, so that its ended binding
  // can still be queried below.
  const std::shared_ptr<BufferAdaptor> source = parameters.bufferValue(graphplay::kSource);
  EXPECT_FALSE(releaseLocalBindings(parameters, &unrelated)) << "a graph that bound none of them";
  EXPECT_TRUE(releaseLocalBindings(parameters, &graph));
  EXPECT_EQ(parameters.bufferValue(graphplay::kSource), nullptr);
  EXPECT_NE(parameters.bufferValue(graphplay::kOutputBuffer), nullptr);
  // Casting to a reference throws if the adaptor is of another type, where a pointer cast would
  // give null.
  EXPECT_TRUE(dynamic_cast<SCBufferAdaptor&>(*source).bindingEnded());
  EXPECT_FALSE(dynamic_cast<SCBufferAdaptor&>(*parameters.bufferValue(graphplay::kOutputBuffer)).bindingEnded());
  EXPECT_FALSE(releaseLocalBindings(parameters, &graph)) << "nothing left to drop";
  // Rebinding the slot to a global buffer ends the local binding it held.
  const std::shared_ptr<BufferAdaptor> theirsBound = parameters.bufferValue(graphplay::kOutputBuffer);
  bindUnitBuffer(&server.world, &other, 0, parameters.bufferSlot(graphplay::kOutputBuffer));
  EXPECT_TRUE(dynamic_cast<SCBufferAdaptor&>(*theirsBound).bindingEnded());
}

// The server keeps two records of every global buffer. Here they differ, as
// between the stages of a /b_alloc: the mirror already has the new samples,
// the real-time record the old ones.
TEST_F(BufferAccessTest, EachSideReadsItsOwnRecord) {
  std::vector<float> oldSamples(2, 1.f), newSamples(3, 2.f);
  std::vector<SndBuf> realTime(4);
  realTime[1].data = oldSamples.data();
  realTime[1].frames = 2;
  realTime[1].channels = 1;
  realTime[1].samplerate = 44100.0;
  server.world.mSndBufs = realTime.data();
  server.setBuffer(1, 3, 1, 44100.0); // the mirror
  // The mirror was just set to three frames of one channel, so the three new samples fill it
  // exactly.
  std::copy(newSamples.begin(), newSamples.end(), server.bufferData[1].begin());

  std::shared_ptr<BufferAdaptor> unitSlot, commandSlot;
  std::ostringstream out;
  // Without a graph there are no local buffers to reach, but global numbers still bind.
  bindUnitBuffer(&server.world, nullptr, 1, unitSlot);
  bindCommandBuffer(&server.world, 1, commandSlot, out);
  EXPECT_EQ(unitSlot->frameCount(), 2);
  EXPECT_EQ(commandSlot->frameCount(), 3);
  {
    // The report expects two frames, which matches the real-time record; the mirror has three, and
    // a report of the wrong size is not written to. The block ends the writer before the samples
    // are checked.
    ReportWriter report(unitSlot, 2);
    report.write(1, 7.0);
  }
  EXPECT_EQ(oldSamples[1], 7.f) << "the unit writes the samples the audio thread knows";
  EXPECT_EQ(server.bufferData[1][1], 2.f);

  // A unit-bound adaptor reaches the analysis through the parameters; it
  // reads the mirror there.
  for (const auto& slot : {unitSlot, commandSlot}) {
    // Both slots must yield three samples of 2.0. Reading the real-time record would give two
    // samples of 1.0.
    algorithm::RealVector samples;
    double rate = 0.0;
    ASSERT_TRUE(readSourceChannel(slot, samples, rate).ok());
    EXPECT_EQ(samples.size(), 3);
    EXPECT_EQ(samples[0], 2.0);
  }
  // Binding the same number for the other side replaces the adaptor.
  const BufferAdaptor* fromCommand = commandSlot.get();
  bindUnitBuffer(&server.world, nullptr, 1, commandSlot);
  EXPECT_NE(commandSlot.get(), fromCommand);
  EXPECT_EQ(dynamic_cast<SCBufferAdaptor*>(commandSlot.get())->side(), BufferSide::RealTime);
  // The adaptor points at the server's own real-time record, not at a copy of it.
  EXPECT_EQ(dynamic_cast<SCBufferAdaptor*>(commandSlot.get())->record(), &realTime[1]);
}

TEST_F(BufferAccessTest, AdaptorsComeFromThePoolAndGoBack) {
  // The pool is shared, so the counts below are compared with this starting value and not with
  // zero.
  const std::uint32_t before = adaptorCells().inUse();
  {
    std::vector<std::shared_ptr<BufferAdaptor>> slots(3);
    for (int round = 0; round < 1000; ++round) {
      for (std::size_t k = 0; k < slots.size(); ++k) {
        // Each slot's number changes every round: 0, 1, 2 in round 0, then 1, 2, 3, then 2, 3, 0.
        // No adaptor can be kept, so 3000 are made while only three cells may stay in use.
        bindUnitBuffer(&server.world, nullptr, static_cast<std::int64_t>((round + k) % 4), slots[k]);
      }
    }
    EXPECT_EQ(adaptorCells().inUse(), before + 3);
  }
  EXPECT_EQ(adaptorCells().inUse(), before);

  // Past its last cell the pool lends the heap rather than lose a binding.
  std::vector<std::shared_ptr<BufferAdaptor>> many(CellPool::kCells + 10);
  for (std::size_t k = 0; k < many.size(); ++k) bindUnitBuffer(&server.world, nullptr, 0, many[k]);
  // The count stops at the pool's size because adaptors lent from the heap are not counted; the
  // next line checks that those bindings exist all the same.
  EXPECT_EQ(adaptorCells().inUse(), CellPool::kCells);
  for (const auto& a : many) ASSERT_NE(a, nullptr);
  many.clear();
  EXPECT_EQ(adaptorCells().inUse(), before);
}

TEST_F(BufferAccessTest, InvalidGlobalAdaptorReportsNothing) {
  // Number 9 lies outside the four global buffers. Such an adaptor still counts as present and can
  // be acquired, so neither answer shows that there is a buffer behind it; its counts, rate and
  // views are zero or empty.
  SCBufferAdaptor a(9, &server.world, BufferSide::RealTime);
  EXPECT_FALSE(a.isValid());
  EXPECT_TRUE(a.isPresent());
  EXPECT_TRUE(a.acquireAccess());
  EXPECT_EQ(a.frameCount(), 0);
  EXPECT_EQ(a.channelCount(), 0);
  EXPECT_EQ(a.sampleRate(), 0.0);
  EXPECT_EQ(a.channelView(0).size(), 0);
  EXPECT_EQ(a.allFramesView().size(), 0);
  EXPECT_EQ(SCBufferAdaptor(-3, &server.world, BufferSide::NonRealTime).describe(), "-3");
  EXPECT_EQ(SCBufferAdaptor(12, &server.world, BufferSide::NonRealTime).describe(), "12");
}

TEST_F(BufferAccessTest, ViewsAreInterleaved) {
  server.setBuffer(2, 4, 3, 44100.0);
  // Each sample holds its own index, frame * 3 + channel, so a view's values tell where it reads:
  // channel 1 at frame 3 is 10.
  for (int i = 0; i < 12; ++i) server.bufferData[2][static_cast<std::size_t>(i)] = static_cast<float>(i);
  SCBufferAdaptor a(2, &server.world, BufferSide::NonRealTime);
  const SCBufferAdaptor& constA = a;
  EXPECT_EQ(a.channelView(1).size(), 4);
  EXPECT_EQ(a.channelView(1)(0), 1.f);
  EXPECT_EQ(a.channelView(1)(3), 10.f);
  // The arguments are first frame, frame count and channel. Frames 1 and 2 of channel 2 are
  // samples 5 and 8.
  EXPECT_EQ(constA.regionView(1, 2, 2)(0), 5.f);
  EXPECT_EQ(constA.regionView(1, 2, 2)(1), 8.f);
  const auto all = constA.allFramesView(); // rows channels, columns frames
  EXPECT_EQ(all.rows(), 3);
  EXPECT_EQ(all.cols(), 4);
  EXPECT_EQ(all(2, 3), 11.f);
  // A region of a non-const adaptor writes straight into the server's memory; frame 3 of channel 0
  // is sample 9.
  a.regionView(3, 1, 0)(0) = -1.f;
  EXPECT_EQ(server.bufferData[2][9], -1.f);
  // Regions outside the buffer come back empty.
  EXPECT_EQ(a.regionView(3, 2, 0).size(), 0);
  // Channel 3 is one past the last of three channels.
  EXPECT_EQ(a.regionView(0, 1, 3).size(), 0);
  EXPECT_EQ(a.regionView(-1, 1, 0).size(), 0);
}

TEST_F(BufferAccessTest, Resize) {
  std::vector<SndBuf> local(1);
  std::vector<float> data(100);
  local[0].data = data.data();
  local[0].frames = 100;
  local[0].channels = 1;
  SCBufferAdaptor localAdaptor(4, &server.world, local.data());
  // A local buffer cannot grow, so asking for more than its 100 frames is an error; asking for the
  // size it already has succeeds and leaves its memory in place.
  const Result grow = localAdaptor.resize(200, 1, 44100.0);
  EXPECT_EQ(grow.status(), Result::Status::Error);
  EXPECT_EQ(grow.message(), "Local buffer must be presized adequetly, need 200 frames, 1 channels.");
  EXPECT_TRUE(localAdaptor.resize(100, 1, 44100.0).ok());
  EXPECT_EQ(local[0].data, data.data());

  server.setBuffer(1, 10, 1, 44100.0);
  SCBufferAdaptor global(1, &server.world, BufferSide::NonRealTime);
  // Taken before the resize, because previousData() must afterwards return the memory that was
  // replaced.
  const float* old = server.buffers[1].data;
  EXPECT_TRUE(global.resize(20, 2, 96000.0).ok());
  EXPECT_EQ(global.frameCount(), 20);
  EXPECT_EQ(global.channelCount(), 2);
  EXPECT_EQ(global.sampleRate(), 96000.0);
  EXPECT_EQ(global.previousData(), old);

  // Makes the fake server's next allocation fail.
  server.bufAllocStatus = 1;
  const Result failed = global.resize(30, 1, 44100.0);
  EXPECT_EQ(failed.message(), "Resize on buffer 1 failed. (Requested 30 frames, 1channels)");
  EXPECT_EQ(global.previousData(), nullptr) << "the memory did not change";
}

TEST(SourceReader, Paths) {
  struct Row {
    const char* what;
    std::shared_ptr<FakeBuffer> buffer;
    bool acquirable, present;
    std::string message;
  };
  auto stereo = std::make_shared<FakeBuffer>(3, 2, 22050.0);
  for (int f = 0; f < 3; ++f) {
    // Multiples of a quarter are exact in float and double, so the samples can be compared for
    // equality below. Channel 1 holds -9 to show up if the wrong channel is read.
    stereo->at(f, 0) = 0.25f * static_cast<float>(f + 1);
    stereo->at(f, 1) = -9.f;
  }
  const Row rows[] = {
      {"none", nullptr, true, true, "Source Buffer Supplied But Invalid"},
      {"not acquirable", std::make_shared<FakeBuffer>(3, 1), false, true, "Source Buffer Supplied But Invalid"},
      {"absent", std::make_shared<FakeBuffer>(3, 1), true, false, "Source Buffer Supplied But Invalid"},
      {"no frames", std::make_shared<FakeBuffer>(0, 1), true, true, "Empty source buffer"},
      {"no channels", std::make_shared<FakeBuffer>(3, 0), true, true, "Empty source buffer"},
      {"stereo", stereo, true, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.buffer) {
      r.buffer->acquirable = r.acquirable;
      r.buffer->present = r.present;
    }
    algorithm::RealVector samples;
    double rate = -1;
    const Result result = readSourceChannel(r.buffer, samples, rate);
    EXPECT_EQ(result.message(), r.message);
    EXPECT_EQ(result.ok(), r.message.empty());
    if (r.buffer) {
      // The absent and empty buffers are acquired before they are refused, so the failing paths
      // must release them too.
      EXPECT_EQ(r.buffer->releases, r.acquirable ? 1 : 0) << "released exactly when acquired";
    }
    if (result.ok()) {
      EXPECT_EQ(rate, 22050.0);
      ASSERT_EQ(samples.size(), 3);
      EXPECT_EQ(samples(0), 0.25);
      EXPECT_EQ(samples(2), 0.75);
    }
  }
}

TEST(ReportWriter, WritesOnlyToAReportOfTheRightSize) {
  struct Row {
    const char* what;
    std::int64_t frames;
    bool acquirable, present;
    bool active;
  };
  // The size must match exactly: a report with a frame too many is refused just like one that is
  // absent or cannot be acquired.
  for (const Row& r : {Row{"two frames", 2, true, true, true}, Row{"three frames", 3, true, true, false},
                       Row{"not acquirable", 2, false, true, false}, Row{"absent", 2, true, false, false}}) {
    SCOPED_TRACE(r.what);
    auto buffer = std::make_shared<FakeBuffer>(r.frames, 2);
    buffer->acquirable = r.acquirable;
    buffer->present = r.present;
    {
      ReportWriter report(buffer, 2);
      EXPECT_EQ(report.active(), r.active);
      report.write(0, 17.0);
      report.write(1, 2.5);
      report.write(2, 99.0); // outside the report
      // Writing does not refresh the buffer; that happens once, when the writer goes out of scope.
      EXPECT_EQ(buffer->refreshes, 0);
    }
    EXPECT_EQ(buffer->at(0, 0), r.active ? 17.f : 0.f);
    EXPECT_EQ(buffer->at(1, 0), r.active ? 2.5f : 0.f);
    EXPECT_EQ(buffer->at(0, 1), 0.f) << "only channel 0";
    // This holds for every row, even those where nothing was written, whereas the release depends
    // on the buffer having been acquired.
    EXPECT_EQ(buffer->refreshes, 1);
    EXPECT_EQ(buffer->releases, r.acquirable ? 1 : 0);
  }
  ReportWriter none(nullptr, 2);
  EXPECT_FALSE(none.active());
  // With no buffer at all, a write must simply do nothing.
  none.write(0, 1.0);
}

} // namespace
} // namespace veltra::client
