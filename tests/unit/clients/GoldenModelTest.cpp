// The models of fixed inputs are the same bit for bit on every system,
// processor and compiler the plug-ins are built for: each analysis's arrays
// are reduced to a 64-bit FNV-1a digest (doubles and floats by their IEEE bit
// patterns) and compared with the digest recorded here. A difference means a
// model that a user would get differently on another machine, whether from a
// vector kernel, contraction into fused multiply-adds or a mathematical
// function of another C library.
//
// The input is made with exact arithmetic only (integers from MT19937 scaled
// by powers of two, sums and products of such values): it is the same
// everywhere, whatever the C library's sin or the standard library's
// distributions do.
#include "algorithm/SourceAnalysis.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphgrain/StandardRand.hpp"
#include "clients/graphloop/LoopModel.hpp"
#include "clients/graphplay/GraphPlayModel.hpp"
#include "framework/AnalysisGuard.hpp"
#include "platform/FloatMode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace veltra::client {
namespace {

using algorithm::Index;

constexpr int kRate = 44100;
const algorithm::SpectralSettings kSettings{1024, 256, 1024};
constexpr Index kBands = 40;

// 64-bit FNV-1a over the bytes of what is added, sizes included, so that
// two arrays cut differently do not give the same digest.
class Digest {
public:
  template <class T>
  void addBytes(const T* values, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (std::size_t i = 0; i < count * sizeof(T); ++i) mValue = (mValue ^ bytes[i]) * 0x100000001b3ull;
  }
  template <class T>
  void addValue(T value) { addBytes(&value, 1); }
  template <class Matrix>
  void addMatrix(const Matrix& m) {
    addValue<std::int64_t>(m.rows());
    addValue<std::int64_t>(m.cols());
    addBytes(m.data(), static_cast<std::size_t>(m.size()));
  }
  template <class T>
  void addVector(const std::vector<T>& v) {
    addValue<std::int64_t>(static_cast<std::int64_t>(v.size()));
    addBytes(v.data(), v.size());
  }
  std::uint64_t value() const { return mValue; }

private:
  std::uint64_t mValue = 0xcbf29ce484222325ull;
};

// A value in [-1, 1) with 24 significant bits from one MT19937 output.
double exactUniform(std::mt19937& rng) { return static_cast<double>(rng() >> 8) / 8388608.0 - 1.0; }

// Three seconds: a block of noise repeated on the hop grid under a stepwise
// swell (repetitions for the loop search), then fresh noise through a
// two-pole resonator (a different texture for the clusters), then near
// silence: repeated frames, distinct frames and ties alike.
std::vector<double> fixedSource() {
  std::mt19937 rng(2027);
  const std::size_t hop = static_cast<std::size_t>(kSettings.hopSize);
  std::vector<double> block(6 * hop);
  for (double& v : block) v = exactUniform(rng);
  std::vector<double> samples;
  for (int repeat = 0; repeat < 40; ++repeat) {
    const double gain = 0.25 + 0.0625 * (repeat % 8);
    for (const double v : block) samples.push_back(gain * v);
  }
  double y1 = 0.0, y2 = 0.0;
  for (std::size_t i = 0; i < 40 * hop * 4; ++i) {
    const double y = 0.125 * exactUniform(rng) + 1.5 * y1 - 0.75 * y2;
    y2 = y1;
    y1 = y;
    samples.push_back(0.25 * y);
  }
  for (std::size_t i = 0; i < 20 * hop; ++i) samples.push_back(exactUniform(rng) / 4096.0);
  return samples;
}

std::string hex(std::uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

#define EXPECT_DIGEST(digest, expected) \
  EXPECT_EQ(hex((digest).value()), hex(expected)) << "the model differs from the one recorded"

TEST(GoldenModel, PlayModelIsTheRecordedOne) {
  const std::vector<double> source = fixedSource();
  graphplay::GraphPlayModel model(7);
  model.build(algorithm::RealVector::Map(source.data(), static_cast<Index>(source.size())), kRate, kSettings,
              kBands, 0.3);
  Digest distances;
  distances.addMatrix(model.distances());
  Digest exact; // the distances the walk compares, in double
  for (Index i = 0; i < model.frameCount(); i += 5) {
    for (Index j = 0; j < model.frameCount(); j += 11) exact.addValue(model.distance(i, j));
  }
  EXPECT_DIGEST(distances, 0x8ba789fc828a1e95ull);
  EXPECT_DIGEST(exact, 0x0913a6d8ae386132ull);
}

// The server's threads flush subnormals to zero, and the pool's workers
// start from them: an analysis run as the server runs it (inside the guard,
// over several threads) must still make the model of a plain thread.
TEST(GoldenModel, AServerThreadThatFlushesSubnormalsMakesTheSameModel) {
  const std::vector<double> source = fixedSource();
  auto analyse = [&] {
    graphplay::GraphPlayModel model(7);
    const Result result = guardAnalysis(
        [&] {
          model.build(algorithm::RealVector::Map(source.data(), static_cast<Index>(source.size())), kRate, kSettings,
                      kBands, 0.3);
          return Result();
        },
        [] { return std::string("out of memory"); });
    EXPECT_TRUE(result.ok()) << result.message();
    return model;
  };
  algorithm::setAnalysisThreadCount(3);
  const graphplay::GraphPlayModel plain = analyse();
  platform::detail::flushSubnormals();
  const graphplay::GraphPlayModel flushed = analyse();
  const bool flushedStill = !platform::keepsSubnormals();
  platform::keepSubnormals();
  algorithm::setAnalysisThreadCount(0);
  EXPECT_TRUE(flushedStill) << "the guard did not give the thread its mode back";
  ASSERT_EQ(plain.frameCount(), flushed.frameCount());
  EXPECT_TRUE(plain.frameDistances().codes() == flushed.frameDistances().codes());
  EXPECT_TRUE(plain.frameDistances().codebook() == flushed.frameDistances().codebook());
  for (Index i = 0; i < plain.frameCount(); i += 3) {
    for (Index j = 0; j < plain.frameCount(); j += 7) ASSERT_EQ(plain.distance(i, j), flushed.distance(i, j));
  }
}

TEST(GoldenModel, GrainModelsWithClustersAreTheRecordedOnes) {
  // A fixed count, and the count the analysis finds itself (the eigen
  // decomposition of the graph).
  const struct {
    Index clusters;
    std::uint64_t distances, labels, barred;
  } cases[] = {
      {4, 0x8ba789fc828a1e95ull, 0x653a56e28ed8b5d9ull, 0x7837882b09249156ull},
      {0, 0x8ba789fc828a1e95ull, 0xb1b12564ce1e42baull, 0x7837882b09249156ull},
  };
  const std::vector<double> source = fixedSource();
  for (const auto& c : cases) {
    SCOPED_TRACE("clusters " + std::to_string(c.clusters));
    graphgrain::restartStandardRand(); // the k-means start draws from it
    graphgrain::GraphGrainModel model(7);
    model.build(algorithm::RealVector::Map(source.data(), static_cast<Index>(source.size())), kRate, kSettings,
                kBands, 0.3, c.clusters);
    Digest distances, labels, barred;
    distances.addMatrix(model.floatDistances());
    labels.addVector(model.labels());
    for (Index t = 0; t < model.frameCount(); ++t) barred.addValue<std::uint8_t>(model.barred(t) ? 1 : 0);
    EXPECT_DIGEST(distances, c.distances);
    EXPECT_DIGEST(labels, c.labels);
    EXPECT_DIGEST(barred, c.barred);
  }
}

TEST(GoldenModel, LoopModelIsTheRecordedOne) {
  const std::vector<double> source = fixedSource();
  const algorithm::ConstRealView view(source.data(), static_cast<Index>(source.size()), Eigen::InnerStride<>(1));
  algorithm::SourceAnalysis analysis = algorithm::analyseSource(view, kRate, kSettings, kBands);
  Digest distances;
  distances.addMatrix(analysis.distances);
  graphloop::LoopModel model = graphloop::LoopModel::build(std::move(analysis.spectrogram),
                                                           std::move(analysis.distances), kSettings, 0.3, true);
  Digest spectrogram, structure;
  spectrogram.addMatrix(model.spectrogram());
  structure.addVector(model.boundaryMarks());
  structure.addValue<std::int64_t>(model.period());
  structure.addMatrix(model.candidates());
  EXPECT_DIGEST(spectrogram, 0x0f470b8693b97819ull);
  EXPECT_DIGEST(distances, 0x08f2478a1c7dd4a5ull);
  EXPECT_DIGEST(structure, 0x00016bc1a6ab3182ull);
  EXPECT_GT(model.candidateCount(), 0); // the repeated block gives loops to choose from
}

} // namespace
} // namespace veltra::client
