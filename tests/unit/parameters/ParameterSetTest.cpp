// Descriptor tables of the three clients and the parameter set's value
// semantics.
#include "clients/graphgrain/GraphGrainParameters.hpp"
#include "clients/graphloop/GraphLoopParameters.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "parameters/ParameterSet.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra::client {
namespace {

// One row per parameter, written out from the published parameter lists.
struct Expected {
  // The first three fields are compared with the descriptor itself. The fields after them are
  // compared with what a new ParameterSet returns.
  std::string name;
  std::string display;
  ParamKind kind;
  double defaultValue; // Long, Float, Enum; FFT window size
  // Only FFTSettings rows read these two, so the other rows leave them at 0.
  std::int64_t hop = 0, fft = 0;
};

// Compares one descriptor set with its expected rows, in order. The values come from a
// ParameterSet built here and never written to, so they are the defaults. The size check is an
// ASSERT because the loop runs to the set's size and would otherwise index past the end of a
// shorter `rows`. A failed ASSERT leaves only this function, and the calling test carries on with
// its own checks.
void expectTable(const DescriptorSet& set, const std::vector<Expected>& rows, Index slots) {
  ASSERT_EQ(set.size(), static_cast<Index>(rows.size()));
  // Slots are not parameters: an FFTSettings entry takes three. GraphGrain's 11 parameters
  // therefore give 10 + 3 = 13 slots.
  EXPECT_EQ(set.slotCount(), slots);
  const ParameterSet values(set);
  for (Index i = 0; i < set.size(); ++i) {
    const Expected& e = rows[static_cast<std::size_t>(i)];
    // Every row runs the same lines, so without the trace a failure would not say which parameter
    // it belongs to.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(set[i].name, e.name);
    EXPECT_EQ(set[i].displayName, e.display);
    EXPECT_EQ(set[i].kind, e.kind);
    // Looking the name up must lead back to the same position. This also rules out duplicate
    // names, since one lookup cannot return two indices.
    EXPECT_EQ(set.find(e.name), i);
    switch (e.kind) {
    // The expected default is stored as a double for all kinds. Whole numbers of this size, such
    // as 16384, are exact in a double, so the cast loses nothing.
    case ParamKind::Long: EXPECT_EQ(values.longValue(i), static_cast<std::int64_t>(e.defaultValue)); break;
    case ParamKind::Enum: EXPECT_EQ(values.enumValue(i), static_cast<std::int64_t>(e.defaultValue)); break;
    case ParamKind::Float: EXPECT_DOUBLE_EQ(values.floatValue(i), e.defaultValue); break;
    // A buffer has no default but null, and the 0 in its row is not read.
    case ParamKind::Buffer: EXPECT_EQ(values.bufferValue(i), nullptr); break;
    case ParamKind::FFTSettings: {
      const FFTSettingsValue& fft = values.fftValue(i);
      EXPECT_EQ(fft.windowSize, static_cast<std::int64_t>(e.defaultValue));
      EXPECT_EQ(fft.hopSize, e.hop);
      EXPECT_EQ(fft.fftSize, e.fft);
      // The tracked sizes start as copies of the raw settings, so an FFT size of -1 is tracked as
      // -1 and not as the size it resolves to.
      EXPECT_EQ(fft.trackedWindowSize, fft.windowSize);
      EXPECT_EQ(fft.trackedHopSize, fft.hopSize);
      EXPECT_EQ(fft.trackedFFTSize, fft.fftSize);
      EXPECT_EQ(fft.windowDirection, 0);
      EXPECT_EQ(set[i].slots, 3);
      break;
    }
    }
  }
}

// The using-directive stays inside the test body because the client namespaces reuse constant
// names: kMaxFFTSize is 10 here, 8 in graphloop and 9 in graphplay.
TEST(DescriptorTables, GraphGrain) {
  using namespace graphgrain;
  expectTable(graphGrainDescriptors(),
              {{"source", "Source Buffer", ParamKind::Buffer, 0},
               {"numBands", "Number of Mel bands", ParamKind::Long, 64},
               {"threshold", "Threshold", ParamKind::Float, 0.3},
               {"nClusters", "Number of clusters", ParamKind::Long, 10},
               {"forgetfulness", "Forgetfulness", ParamKind::Long, 100},
               {"randomness", "Randomness", ParamKind::Float, 0.1},
               {"phase", "Phase generation", ParamKind::Enum, 1},
               {"start", "Start point", ParamKind::Float, 0.0},
               {"outputBuffer", "Output buffer", ParamKind::Buffer, 0},
               {"fftSettings", "FFT Settings", ParamKind::FFTSettings, 2048, 512, -1},
               {"maxFFTSize", "Maxiumm FFT Size", ParamKind::Long, 16384}},
              13);
  EXPECT_EQ(graphGrainDescriptors()[kPhase].optionCount, 2);
  // The options are C strings, so STREQ is needed to compare their text and not their addresses.
  EXPECT_STREQ(graphGrainDescriptors()[kPhase].options[0], "Original");
  EXPECT_STREQ(graphGrainDescriptors()[kPhase].options[1], "RTPGHI");
  // This is the parameter's index, the last of 11 counted from 0, and not the FFT size of 16384
  // that is its default.
  EXPECT_EQ(kMaxFFTSize, 10);
}

// Unlike the other two clients, this one defaults to a 1024 window with the hop left at -1. Nine
// parameters, one of them FFTSettings, give 8 + 3 = 11 slots.
TEST(DescriptorTables, GraphLoop) {
  using namespace graphloop;
  expectTable(graphLoopDescriptors(),
              {{"source", "Source Buffer", ParamKind::Buffer, 0},
               {"numBands", "Number of Mel bands", ParamKind::Long, 64},
               {"threshold", "Threshold", ParamKind::Float, 0.3},
               {"quantize", "Quantize", ParamKind::Enum, 0},
               {"start", "start point", ParamKind::Float, 0.0},
               {"end", "end point", ParamKind::Float, 1.0},
               {"outputBuffer", "Actual start/end points", ParamKind::Buffer, 0},
               {"fftSettings", "FFT Settings", ParamKind::FFTSettings, 1024, -1, -1},
               {"maxFFTSize", "Maxiumm FFT Size", ParamKind::Long, 16384}},
              11);
  EXPECT_STREQ(graphLoopDescriptors()[kQuantize].options[1], "Yes");
  EXPECT_EQ(kMaxFFTSize, 8);
}

TEST(DescriptorTables, GraphPlay) {
  using namespace graphplay;
  expectTable(graphPlayDescriptors(),
              {{"source", "Source Buffer", ParamKind::Buffer, 0},
               {"numBands", "Number of Mel bands", ParamKind::Long, 64},
               {"threshold", "Threshold", ParamKind::Float, 0.3},
               {"minDur", "Min duration (frames)", ParamKind::Long, 10},
               {"minDist", "Min distance (frames)", ParamKind::Long, 10},
               {"forget", "Forget time (frames)", ParamKind::Long, 1},
               {"start", "Start point", ParamKind::Float, 0.0},
               {"outputBuffer", "Actual start/end points", ParamKind::Buffer, 0},
               {"fftSettings", "FFT Settings", ParamKind::FFTSettings, 2048, 512, -1},
               {"maxFFTSize", "Maxiumm FFT Size", ParamKind::Long, 16384}},
              12);
  EXPECT_EQ(kMaxFFTSize, 9);
}

// The check the client headers static_assert over their slot constants.
TEST(DescriptorTables, SlotConstantsMustNameEveryParameterInDeclaredOrder) {
  static constexpr std::array<ParameterDescriptor, 3> kTable{
      {bufferParameter("source", "Source"), longParameter("size", "Size", 1), floatParameter("gain", "Gain", 0.5)}};
  constexpr DescriptorSet set{kTable};
  // The matching list is checked at compile time, which also proves that declaresInOrder works in
  // a constant expression, as a static_assert in a header requires.
  static_assert(set.declaresInOrder({{0, "source"}, {1, "size"}, {2, "gain"}}));
  struct Case {
    const char* what;
    bool matches;
  };
  // Each list breaks the match in one way. The first keeps the names in order but gives indices 0,
  // 2, 1; the second keeps indices 0, 1, 2 but exchanges two names. The next two are one entry too
  // short and one too long, and the last differs only in the case of a letter.
  for (const Case& c : {Case{"constants swapped", set.declaresInOrder({{0, "source"}, {2, "size"}, {1, "gain"}})},
                        Case{"table reordered", set.declaresInOrder({{0, "source"}, {1, "gain"}, {2, "size"}})},
                        Case{"a parameter without a constant", set.declaresInOrder({{0, "source"}, {1, "size"}})},
                        Case{"a constant without a parameter",
                             set.declaresInOrder({{0, "source"}, {1, "size"}, {2, "gain"}, {3, "extra"}})},
                        Case{"a key misspelt", set.declaresInOrder({{0, "source"}, {1, "size"}, {2, "Gain"}})}}) {
    EXPECT_FALSE(c.matches) << c.what;
  }
}

TEST(ParameterSet, CopySharesBuffersAndCopiesNumbers) {
  using namespace graphplay;
  ParameterSet original(graphPlayDescriptors());
  auto source = std::make_shared<veltra::test::FakeBuffer>(10, 1);
  original.setBuffer(kSource, source);
  original.setLong(kMinDur, 42);
  original.setFFT(kFFTSettings, 1000, 100, 1024);

  ParameterSet copy = original;
  EXPECT_EQ(copy.bufferValue(kSource).get(), source.get());
  EXPECT_EQ(copy.bufferValue(kOutputBuffer), nullptr);
  // The three owners are the local pointer, the original set and the copy. Duplicated samples
  // would have left the count at 2.
  EXPECT_EQ(source.use_count(), 3);
  EXPECT_EQ(copy.longValue(kMinDur), 42);
  EXPECT_EQ(copy.fftValue(kFFTSettings).windowSize, 1000);
  // setFFT keeps the tracking of the defaults.
  EXPECT_EQ(copy.fftValue(kFFTSettings).trackedWindowSize, 2048);

  // Writing to the copy must leave the original's number alone.
  copy.setLong(kMinDur, 7);
  EXPECT_EQ(original.longValue(kMinDur), 42);
  // Assigning a default set drops the copy's hold on the buffer, so the count falls from 3 to 2.
  copy = ParameterSet(graphPlayDescriptors());
  EXPECT_EQ(source.use_count(), 2);
}

// A positive hop is kept, while -1 and 0 both give half the window: 1000 becomes 500. An FFT size
// of -1 becomes the window rounded up to a power of two, so 1000 gives 1024, 1025 gives 2048 and
// 2048 stays as it is. An empty window gives 0 for both.
TEST(FFTSettingsValue, EffectiveSettings) {
  struct Case {
    std::int64_t w, h, f, hop, fft;
  };
  for (const Case& c : {Case{2048, 512, -1, 512, 2048}, Case{1000, -1, -1, 500, 1024}, Case{1000, 0, 4096, 500, 4096},
                        Case{1025, 1, -1, 1, 2048}, Case{0, -1, -1, 0, 0}}) {
    FFTSettingsValue v;
    v.windowSize = c.w;
    v.hopSize = c.h;
    v.fftSize = c.f;
    EXPECT_EQ(v.effectiveHopSize(), c.hop) << c.w << " " << c.h;
    EXPECT_EQ(v.effectiveFFTSize(), c.fft) << c.w << " " << c.f;
  }
}

} // namespace
} // namespace veltra::client
