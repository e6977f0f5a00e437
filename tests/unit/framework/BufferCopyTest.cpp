// A background analysis reads copies of its buffers: a copy must read as the
// original did when it was taken, whatever the original's state, and must
// not follow later changes of the original.
#include "framework/BufferCopy.hpp"

#include "buffers/SourceReader.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veltra::client {
namespace {

using test::FakeBuffer;

// Compares buffers with their copies by reading both through readSourceChannel, then changes the
// original to show that the copy stands alone. A copy is filled by calling copySome until it
// returns false. The tests go from a single BufferCopy to a whole ParameterSet copied at once, and
// then to BufferCopies, where the original may change between two steps and complete() tells
// whether the result can be used.
struct Read {
  Result result;
  algorithm::RealVector samples;
  double rate = 0.0;
};

// A failed read is returned like a good one, so the copy of an unreadable buffer can be compared
// by status and message too.
Read readChannel(const std::shared_ptr<BufferAdaptor>& buffer) {
  Read r;
  r.result = readSourceChannel(buffer, r.samples, r.rate);
  return r;
}

TEST(BufferCopy, ReadsAsTheOriginalDidWhenTaken) {
  struct Case {
    const char* what;
    bool acquirable, present;
    Index frames;
  };
  const Case cases[] = {
      {"stereo", true, true, 5},
      {"cannot be acquired", false, true, 5},
      {"absent", true, false, 5},
      {"no frames", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto original = std::make_shared<FakeBuffer>(c.frames, 2, 22050.0);
    for (Index f = 0; f < c.frames; ++f) {
      original->at(f, 0) = 0.5f * static_cast<float>(f);
      original->at(f, 1) = -1.0f;
    }
    original->acquirable = c.acquirable;
    original->present = c.present;
    original->label = "7";
    // Read before copying, because the original is changed further down and could no longer serve
    // as the reference.
    const Read before = readChannel(original);
    // The fake also counts an attempt that was refused. Where access is refused, the copy's one
    // attempt therefore adds 1 to this balance, and where it is granted the balance must come back
    // to the same value.
    const int held = original->acquisitions - original->releases;
    auto copy = std::make_shared<BufferCopy>(*original);
    // The budget of 4 is below the five frames, so filling the copy takes more than one call.
    while (copy->copySome(*original, 4)) {
    }
    EXPECT_EQ(original->acquisitions - original->releases - held, c.acquirable ? 0 : 1) << "released when acquired";
    if (c.frames > 0) original->at(0, 0) = 99.0f; // later changes stay with the original

    const Read copied = readChannel(copy);
    EXPECT_EQ(copied.result.status(), before.result.status());
    EXPECT_EQ(copied.result.message(), before.result.message());
    EXPECT_EQ(copied.samples, before.samples);
    EXPECT_EQ(copied.rate, before.rate);
    EXPECT_EQ(copy->describe(), "7");
    EXPECT_EQ(copy->isValid(), original->isValid());
    if (c.acquirable && c.present) {
      EXPECT_EQ(copy->channelCount(), 2);
      EXPECT_EQ(copy->frameCount(), c.frames);
      // Channel 1 is -1 throughout, so its sum is minus the frame count: -5 for five frames and 0
      // for none.
      EXPECT_EQ(static_cast<const BufferAdaptor&>(*copy).channelView(1).sum(), -1.0f * static_cast<float>(c.frames));
    }
    EXPECT_FALSE(copy->resize(10, 1, 44100.0).ok());
  }
}

TEST(BufferCopy, ASnapshotCopiesEveryBufferItNames) {
  ParameterSet parameters(graphplay::graphPlayDescriptors());
  auto source = FakeBuffer::mono({0.25f, 0.5f});
  // Only the source is set; the output buffer stays null, which the snapshot has to preserve.
  parameters.setBuffer(graphplay::kSource, source);
  const ParameterSet snapshot = withBufferCopies(parameters);
  ASSERT_TRUE(snapshot.bufferValue(graphplay::kSource));
  EXPECT_NE(snapshot.bufferValue(graphplay::kSource), parameters.bufferValue(graphplay::kSource));
  EXPECT_EQ(snapshot.bufferValue(graphplay::kOutputBuffer), nullptr) << "no buffer stays none";
  EXPECT_EQ(snapshot.longValue(graphplay::kMinDur), parameters.longValue(graphplay::kMinDur));
  source->at(1) = 3.0f;
  const algorithm::RealVector taken = (algorithm::RealVector(2) << 0.25, 0.5).finished();
  EXPECT_EQ(readChannel(snapshot.bufferValue(graphplay::kSource)).samples, taken);
}

TEST(BufferCopy, CopiesInStepsAndNoticesAnOriginalThatChangedMeanwhile) {
  struct Case {
    const char* what;
    void (*change)(FakeBuffer&); // between the first and the second step
    bool complete;
  };
  // The reallocated case keeps the same values and size and only moves them to other memory, so
  // comparing contents would not notice it.
  const Case cases[] = {
      {"unchanged", [](FakeBuffer&) {}, true},
      {"reallocated", [](FakeBuffer& b) { b.samples = std::vector<float>(b.samples); }, false},
      {"fewer frames", [](FakeBuffer& b) { b.frames -= 1; }, false},
      {"gone", [](FakeBuffer& b) { b.present = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto original = std::make_shared<FakeBuffer>(1000, 3);
    for (Index f = 0; f < 1000; ++f) {
      // Every sample has a value of its own, 0 to 2999, so a frame or channel copied to the wrong
      // place shows.
      for (Index ch = 0; ch < 3; ++ch) original->at(f, ch) = static_cast<float>(f * 3 + ch);
    }
    ParameterSet parameters(graphplay::graphPlayDescriptors());
    parameters.setBuffer(graphplay::kSource, original);
    BufferCopies copies(parameters);
    int steps = 1;
    // The first step runs before the change, so the original is altered with 100 of its 1000
    // frames already copied.
    bool more = copies.copySome(300); // 100 frames a step
    c.change(*original);
    // The bound on the steps keeps a copy that never finishes from hanging the test.
    while (more && steps < 100) {
      more = copies.copySome(300);
      ++steps;
    }
    EXPECT_EQ(copies.complete(), c.complete);
    EXPECT_EQ(original->acquisitions, original->releases) << "every step lets the original go";
    if (!c.complete) continue;
    // 1000 frames at 100 a step: the tenth call already reports that nothing is left, with no
    // extra empty step.
    EXPECT_EQ(steps, 10);
    // The originals are let go before the snapshot is read, so the values below must come from the
    // copy's own memory.
    copies.releaseOriginals();
    const BufferAdaptor& copy = *copies.snapshot().bufferValue(graphplay::kSource);
    EXPECT_EQ(copy.frameCount(), 1000);
    for (Index ch = 0; ch < 3; ++ch) {
      // A stride of 97 frames lands at least once in each of the ten 100-frame steps.
      for (Index f = 0; f < 1000; f += 97) EXPECT_EQ(copy.channelView(ch)(f), static_cast<float>(f * 3 + ch));
    }
  }
}

} // namespace
} // namespace veltra::client
