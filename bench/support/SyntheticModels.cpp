#include "bench/support/SyntheticModels.hpp"

#include <utility>

#include "algorithm/STFT.hpp"
#include "bench/support/BenchSource.hpp"

namespace veltra::bench {

namespace {

// splitmix64 finaliser: a well-mixed 64-bit value of the key.
inline std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

constexpr Index kPlayWindow = 2048, kPlayHop = 512, kPlayFFT = 2048;
constexpr Index kLoopWindow = 1024, kLoopHop = 512, kLoopFFT = 1024;

} // namespace

RealMatrix syntheticDistances(Index frames, std::uint64_t seed, double lo, double hi, double lowShare,
                              double lowTop) {
  RealMatrix D(frames, frames);
  // Each entry is a function of the unordered pair, so the matrix is filled
  // column by column (contiguously) and is symmetric by construction.
  for (Index j = 0; j < frames; ++j) {
    double* column = D.col(j).data();
    for (Index i = 0; i < frames; ++i) {
      const auto a = static_cast<std::uint64_t>(std::min(i, j));
      const auto b = static_cast<std::uint64_t>(std::max(i, j));
      const std::uint64_t h = mix((a << 32 | b) ^ seed);
      const double u = unit(h);
      const double v = unit(mix(h));
      column[i] = i == j ? 0.0 : (u < lowShare ? v * lowTop : lo + v * (hi - lo));
    }
  }
  return D;
}

ComplexRowMatrix syntheticSpectrogram(Index frames, Index bins) {
  // The frames of a minute of the test source, repeated: realistic spectra for
  // the phase generator, whose cost depends on how many bins carry energy.
  const Index fftSize = 2 * (bins - 1);
  const std::vector<float> source = musicLikeSource(kOneMinute);
  const std::vector<double> samples(source.begin(), source.end());
  const algorithm::STFT stft(fftSize, fftSize, kHop, 0);
  ComplexRowMatrix minute;
  stft.process(algorithm::ConstRealView(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1)),
               minute);
  ComplexRowMatrix out(frames, bins);
  for (Index t = 0; t < frames; ++t) out.row(t) = minute.row(t % minute.rows());
  return out;
}

std::vector<std::int64_t> syntheticLabels(Index frames, Index clusters) {
  std::vector<std::int64_t> labels(static_cast<std::size_t>(frames));
  for (Index t = 0; t < frames; ++t) labels[static_cast<std::size_t>(t)] = t * clusters / frames;
  return labels;
}

std::vector<std::uint8_t> syntheticBarriers(Index frames) {
  std::vector<std::uint8_t> barred(static_cast<std::size_t>(frames), 0);
  for (Index p = 100; p + 3 < frames; p += 200) {
    for (Index t = p - 2; t <= p + 2; ++t) barred[static_cast<std::size_t>(t)] = 1;
  }
  return barred;
}

client::graphplay::GraphPlayModel syntheticPlayModel(Index frames, double threshold, std::uint32_t seed) {
  client::graphplay::GraphPlayModel model(seed);
  model.build(syntheticSpectrogram(frames, kPlayFFT / 2 + 1), syntheticDistances(frames, seed),
              client::graphplay::AnalysisSettings{kPlayWindow, kPlayHop, kPlayFFT}, threshold);
  return model;
}

client::graphgrain::GraphGrainModel syntheticGrainModel(Index frames, double threshold, std::uint32_t seed) {
  client::graphgrain::GraphGrainModel model(seed);
  ComplexRowMatrix spectrogram = syntheticSpectrogram(frames, kPlayFFT / 2 + 1);
  RealRowMatrix magnitudes = spectrogram.cwiseAbs();
  model.assemble(std::move(spectrogram), std::move(magnitudes), syntheticDistances(frames, seed), kPlayWindow,
                 kPlayHop, kPlayFFT, threshold, syntheticLabels(frames), syntheticBarriers(frames));
  return model;
}

client::graphloop::LoopModel syntheticLoopModel(Index frames, double threshold, double loopDensity,
                                                std::uint32_t seed) {
  return client::graphloop::LoopModel::build(syntheticSpectrogram(frames, kLoopFFT / 2 + 1),
                                             syntheticDistances(frames, seed, 0.3, kLargestDistance, loopDensity,
                                                                0.3),
                                             kLoopWindow, kLoopHop, kLoopFFT, threshold, false);
}

LiteralPlayModel syntheticLiteralPlayModel(Index frames, double threshold, std::uint32_t seed) {
  LiteralPlayModel model;
  model.rng.seed(seed);
  FrontEnd frontEnd;
  frontEnd.spectrogram = syntheticSpectrogram(frames, kPlayFFT / 2 + 1);
  frontEnd.distances = syntheticDistances(frames, seed);
  model.build(std::move(frontEnd), SpectralSettings{kPlayWindow, kPlayHop, kPlayFFT}, threshold);
  return model;
}

LiteralGrainModel syntheticLiteralGrainModel(Index frames, double threshold, std::uint32_t seed) {
  LiteralGrainModel model;
  model.rng.seed(seed);
  model.windowSize = kPlayWindow;
  model.hopSize = kPlayHop;
  model.fftSize = kPlayFFT;
  model.spectrogram = syntheticSpectrogram(frames, kPlayFFT / 2 + 1);
  model.magnitudes = model.spectrogram.cwiseAbs();
  model.distances = syntheticDistances(frames, seed);
  model.frameCount = frames;
  model.labels = syntheticLabels(frames);
  const std::vector<std::uint8_t> barred = syntheticBarriers(frames);
  model.transitionMask = RealMatrix(frames, frames);
  for (Index j = 0; j < frames; ++j) {
    for (Index i = 0; i < frames; ++i) {
      const bool allowed = !barred[static_cast<std::size_t>(i)] && !barred[static_cast<std::size_t>(j)] &&
                           model.labels[static_cast<std::size_t>(i)] == model.labels[static_cast<std::size_t>(j)];
      model.transitionMask(i, j) = allowed ? 1.0 : 0.0;
    }
  }
  model.adjacency = RealMatrix(frames, frames);
  for (Index j = 0; j < frames; ++j) {
    for (Index i = 0; i < frames; ++i) {
      model.adjacency(i, j) = (model.distances(i, j) < threshold ? 1.0 : 0.0) * model.transitionMask(i, j);
    }
  }
  model.forgetMemory = RealMatrix::Zero(frames, frames);
  model.activeThreshold = threshold;
  model.rtpghi.reset(kPlayFFT);
  model.analysed = true;
  return model;
}

} // namespace veltra::bench
