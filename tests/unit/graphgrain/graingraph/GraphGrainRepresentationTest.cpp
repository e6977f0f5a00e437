// The analysed model (float distances, spectra made per hop) against the
// literal walk over the analysis's double distances and stored spectrogram
// and magnitudes, on a real analysis: the same labels, barriers, frames and
// spectra, bit for bit, whatever the walk's parameters.
//
// The k-means start and the RTPGHI phases of quiet bins draw from one
// process-wide sequence that cannot be rewound, so the reference runs in a
// child process forked at the same point of the sequence and hands back what
// it saw through shared memory.
#include "tests/reference/LiteralGrainWalk.hpp"

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

using algorithm::RealVector;

constexpr int kRate = 8000;
constexpr Index kWindow = 256, kHop = 128, kFFT = 256, kBands = 40;
constexpr double kTwoPi = 6.283185307179586;

// Sections that give equal distances: a 500 Hz sine repeats every 16 samples,
// so its inner frames are identical (distance exactly 0 between them, and the
// same distance from each of them to any other frame); digital silence makes
// another set of identical frames; noise and a two-tone chord in between.
RealVector representationSource() {
  std::mt19937 engine(9);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<double> x;
  auto sine = [&](double f, Index n) {
    for (Index i = 0; i < n; ++i) x.push_back(0.5 * std::sin(kTwoPi * f * double(x.size()) / kRate));
  };
  auto chord = [&](Index n) {
    for (Index i = 0; i < n; ++i) {
      const double t = double(x.size()) / kRate;
      x.push_back(0.3 * std::sin(kTwoPi * 1000.0 * t) + 0.2 * std::sin(kTwoPi * 1500.0 * t));
    }
  };
  auto silence = [&](Index n) { x.insert(x.end(), static_cast<std::size_t>(n), 0.0); };
  auto hiss = [&](Index n) {
    for (Index i = 0; i < n; ++i) x.push_back(0.4 * noise(engine));
  };
  sine(500.0, 3072);
  silence(2048);
  hiss(2560);
  chord(3072);
  silence(1536);
  sine(500.0, 2560);
  hiss(2048);
  chord(2560);
  sine(500.0, 3072);
  return Eigen::Map<const RealVector>(x.data(), static_cast<Index>(x.size()));
}

algorithm::ConstRealView viewOf(const RealVector& v) { return {v.data(), v.size(), Eigen::InnerStride<>(1)}; }

// Thresholds that sit exactly on stored values: exact distances (the entries
// of their code need the exact value), the floats just below them, a
// distance many pairs share, the usual values, and boundaries of the model's
// codebook, on them (the codes decide alone) and the doubles either side.
std::vector<double> thresholdsOf(const RealVector& source) {
  const algorithm::JensenShannonShapes shapes(
      algorithm::bandMatrix(viewOf(source), kRate, {kWindow, kHop, kFFT}, kBands));
  std::vector<double> scratch(static_cast<std::size_t>(shapes.scratchSize()));
  const Index T = shapes.frameCount();
  std::vector<double> thresholds{0.0, 0.1, 0.3, 0.5, 1.0};
  for (const auto& [f, g] : {std::pair<Index, Index>{3, 50}, {10, 11}, {5, 40}, {30, 60}, {T - 2, 7}}) {
    const double d = shapes.distance(f, g, scratch.data());
    thresholds.push_back(d);
    thresholds.push_back(static_cast<double>(algorithm::roundDownToFloat(d)));
    thresholds.push_back(std::nextafter(d, 1.0));
  }
  const FrameDistances distances{algorithm::JensenShannonShapes(shapes)};
  for (const int k : {2, 3, 30, 90, 160, 230}) {
    const double b = distances.codebook().lower(k);
    if (!std::isfinite(b)) continue;
    thresholds.insert(thresholds.end(), {b, std::nextafter(b, 1.0), std::nextafter(b, -1.0)});
  }
  return thresholds;
}

struct Hop {
  double start = 0.0, threshold = 0.3, randomness = 0.0;
  Index forgetfulness = 100;
};

std::vector<Hop> hopsOf(const std::vector<double>& thresholds, Index frames, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Hop> hops(1200);
  Hop p;
  for (Hop& h : hops) {
    if (unit(engine) < 0.03) p.start = double(engine() % frames) / double(frames - 1);
    if (unit(engine) < 0.05) p.threshold = thresholds[engine() % thresholds.size()];
    if (unit(engine) < 0.04) p.forgetfulness = std::array<Index, 5>{0, 1, 3, 20, 100}[engine() % 5];
    if (unit(engine) < 0.05) p.randomness = std::array<double, 6>{0.0, 0.1, 0.3, 0.5, 1.0, unit(engine)}[engine() % 6];
    h = p;
  }
  return hops;
}

// Per hop the frame, its label and the spectrum, after `out`'s labels and
// barriers.
template <class Step>
std::vector<double> trace(std::vector<double> out, Index bins, const std::vector<Hop>& hops, Index phase, Step step) {
  std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(bins));
  for (const Hop& h : hops) {
    std::array<double, 2> report{};
    step(spectrum.data(), h, phase, report);
    out.push_back(report[0]);
    out.push_back(report[1]);
    for (const auto& bin : spectrum) {
      out.push_back(bin.real());
      out.push_back(bin.imag());
    }
  }
  return out;
}

std::vector<double> modelTrace(GraphGrainModel& model, const std::vector<Hop>& hops, Index phase) {
  std::vector<double> out;
  const Index T = model.frameCount();
  for (Index t = 0; t < T; ++t) out.push_back(double(model.labels()[std::size_t(t)]));
  for (Index t = 0; t < T; ++t) out.push_back(model.barred(t) ? 1.0 : 0.0);
  return trace(std::move(out), model.binCount(), hops, phase,
               [&](std::complex<double>* spectrum, const Hop& h, Index p, std::array<double, 2>& report) {
                 model.step(spectrum, h.start, h.threshold, h.forgetfulness, h.randomness, p, report);
               });
}

// The analysis of doubles: distances, labels and barriers as the production
// steps give them on the double matrix, walked by the literal walk.
std::vector<double> referenceTrace(const RealVector& source, Index nClusters, const std::vector<Hop>& hops,
                                   Index phase) {
  algorithm::SourceAnalysis a = algorithm::analyseSource(viewOf(source), kRate, {kWindow, kHop, kFFT}, kBands);
  const Index T = a.distances.rows();
  algorithm::RunningMedian median(algorithm::kNoveltyMedianLength);
  const std::vector<Index> changes = algorithm::changeFrames(a.distances, median);
  std::vector<std::int64_t> labels(static_cast<std::size_t>(T), 0);
  if (nClusters != 1) {
    KMeans kmeans;
    labels = spectralClustering(a.distances, nClusters, kmeans);
  }
  const std::vector<std::uint8_t> barred = barrierFlags(changes, T);
  std::vector<double> out(labels.begin(), labels.end());
  for (const std::uint8_t flag : barred) out.push_back(flag ? 1.0 : 0.0);
  reference::LiteralGrainWalk walk(std::move(a.spectrogram), std::move(a.magnitudes), std::move(a.distances),
                                   kWindow, kHop, kFFT, 0.3, std::move(labels), barred, 77);
  return trace(std::move(out), walk.B, hops, phase,
               [&](std::complex<double>* spectrum, const Hop& h, Index p, std::array<double, 2>& report) {
                 walk.step(spectrum, h.start, h.threshold, h.forgetfulness, h.randomness, p, report);
               });
}

#ifndef _WIN32
// Runs `work` in a child forked now; returns what it produced.
template <class Work>
std::vector<double> inChild(std::size_t capacity, Work work) {
  const std::size_t bytes = (capacity + 1) * sizeof(double);
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return {};
  auto* values = static_cast<double*>(shared);
  values[0] = -1.0;
  const pid_t child = fork();
  if (child == 0) {
    const std::vector<double> out = work();
    const std::size_t n = std::min(out.size(), capacity);
    std::memcpy(values + 1, out.data(), n * sizeof(double));
    values[0] = static_cast<double>(n);
    _exit(0);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  std::vector<double> result;
  if (values[0] >= 0.0) result.assign(values + 1, values + 1 + static_cast<std::size_t>(values[0]));
  munmap(shared, bytes);
  return result;
}
#endif

struct Case {
  Index nClusters;
  Index phase;
};

class Representation : public ::testing::TestWithParam<Case> {};

TEST_P(Representation, TheAnalysedModelWalksAsTheLiteralWalkOverDoubles) {
#ifdef _WIN32
  GTEST_SKIP() << "the reference runs in a forked child, and Windows has no fork";
#else
  const Case c = GetParam();
  const RealVector source = representationSource();
  const std::vector<double> thresholds = thresholdsOf(source);
  const Index T = algorithm::STFT::frameCount(source.size(), kHop);
  const std::vector<Hop> hops = hopsOf(thresholds, T, static_cast<std::uint32_t>(11 + c.nClusters + 5 * c.phase));
  const std::size_t capacity = 2 * T + hops.size() * (2 + 2 * (kFFT / 2 + 1));

  const std::vector<double> theirs =
      inChild(capacity, [&] { return referenceTrace(source, c.nClusters, hops, c.phase); });
  GraphGrainModel model(77);
  model.build(viewOf(source), kRate, {kWindow, kHop, kFFT}, kBands, 0.3, c.nClusters);
  const std::vector<double> ours = modelTrace(model, hops, c.phase);

  ASSERT_EQ(ours.size(), theirs.size()) << "the reference's child failed";
  const std::size_t perHop = 2 + 2 * (kFFT / 2 + 1);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const bool same = std::memcmp(&ours[i], &theirs[i], sizeof(double)) == 0;
    if (i < 2 * std::size_t(T)) {
      ASSERT_TRUE(same) << (i < std::size_t(T) ? "label of frame " : "barrier of frame ") << i % T;
    } else {
      const std::size_t h = (i - 2 * T) / perHop, k = (i - 2 * T) % perHop;
      ASSERT_TRUE(same) << "hop " << h << (k == 0 ? " frame" : k == 1 ? " label" : " spectrum") << ": "
                        << ours[i] << " against " << theirs[i];
    }
  }
  // The run met clusters and barriers, and the walk moved through the source.
  if (c.nClusters != 1) {
    EXPECT_GT(*std::max_element(model.labels().begin(), model.labels().end()), 0);
  }
  Index barred = 0;
  for (Index t = 0; t < T; ++t) barred += model.barred(t);
  EXPECT_GT(barred, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Analyses, Representation,
                         ::testing::Values(Case{1, 0}, Case{3, 0}, Case{3, 1}, Case{0, 1}));

} // namespace
} // namespace veltra::client::graphgrain::testing
