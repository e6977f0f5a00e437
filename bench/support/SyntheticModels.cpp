/*
 * Builds play, grain and loop models, the first two also in literal form, without running the
 * pairwise analysis: distances come from a hash of the frame pair and the seed, audio or spectra
 * from a repeated minute of the test source. The matrix and sample functions feed the model
 * builders at the end. A production model and its literal counterpart given the same frame count
 * and seed therefore hold the same distances, up to float rounding for play.
 */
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

// Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53: the
// largest result is 1 - 2^-53, so 1.0 is never returned.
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
      // Smaller index in the high word, larger in the low: (3, 7) and (7, 3) both give 3 << 32 | 7
      // and so the same hash. Frame indices must fit in 32 bits for the keys to stay distinct.
      const auto a = static_cast<std::uint64_t>(std::min(i, j));
      const auto b = static_cast<std::uint64_t>(std::max(i, j));
      const std::uint64_t h = mix((a << 32 | b) ^ seed);
      const double u = unit(h);
      // The position needs its own draw: reusing u, which has already picked the range, would
      // confine the low values to [0, lowShare * lowTop).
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
  // Window and transform are the same size: 1025 bins mean 2048 points, 513 bins 1024.
  const algorithm::STFT stft({fftSize, kHop, fftSize}, 0);
  ComplexRowMatrix minute;
  stft.process(algorithm::ConstRealView(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1)),
               minute);
  ComplexRowMatrix out(frames, bins);
  for (Index t = 0; t < frames; ++t) out.row(t) = minute.row(t % minute.rows());
  return out;
}

std::vector<std::int64_t> syntheticLabels(Index frames, Index clusters) {
  std::vector<std::int64_t> labels(static_cast<std::size_t>(frames));
  // Multiplying before dividing keeps the integer division useful: of 1000 frames in 10 clusters,
  // frame 99 gets label 0, frame 100 label 1 and frame 999 label 9. Dividing first would give 0
  // throughout.
  for (Index t = 0; t < frames; ++t) labels[static_cast<std::size_t>(t)] = t * clusters / frames;
  return labels;
}

std::vector<std::uint8_t> syntheticBarriers(Index frames) {
  std::vector<std::uint8_t> barred(static_cast<std::size_t>(frames), 0);
  // Runs are centred on 100, 300, 500 and so on, and the bound keeps p + 2 inside the vector: 104
  // frames bar 98 to 102, 103 frames bar none.
  for (Index p = 100; p + 3 < frames; p += 200) {
    for (Index t = p - 2; t <= p + 2; ++t) barred[static_cast<std::size_t>(t)] = 1;
  }
  return barred;
}

algorithm::FloatMatrix syntheticFloatDistances(Index frames, std::uint64_t seed) {
  algorithm::FloatMatrix D(frames, frames);
  for (Index j = 0; j < frames; ++j) {
    float* column = D.col(j).data();
    for (Index i = 0; i < frames; ++i) {
      const auto a = static_cast<std::uint64_t>(std::min(i, j));
      const auto b = static_cast<std::uint64_t>(std::max(i, j));
      // The same draw as v in syntheticDistances: with that function's default range, both
      // matrices agree for one seed but for the rounding to float.
      const double v = unit(mix(mix((a << 32 | b) ^ seed)));
      column[i] = i == j ? 0.0f : static_cast<float>(v * kLargestDistance);
    }
  }
  return D;
}

std::vector<double> syntheticPlaySamples(Index frames) {
  const std::vector<float> minute = musicLikeSource(kOneMinute);
  // Three frames give 1024 samples; the clamp turns a count of 0 into an empty vector instead of a
  // negative length.
  const Index length = std::max<Index>(frames - 1, 0) * kPlayHop;
  std::vector<double> samples(static_cast<std::size_t>(length));
  for (Index n = 0; n < length; ++n) {
    samples[static_cast<std::size_t>(n)] = minute[static_cast<std::size_t>(n % static_cast<Index>(minute.size()))];
  }
  return samples;
}

client::graphplay::GraphPlayModel syntheticPlayModel(Index frames, double threshold, std::uint32_t seed) {
  client::graphplay::GraphPlayModel model(seed);
  const std::vector<double> samples = syntheticPlaySamples(frames);
  algorithm::RealVector x = Eigen::Map<const algorithm::RealVector>(samples.data(), static_cast<Index>(samples.size()));
  model.build(client::FrameSpectra(std::move(x), {kPlayWindow, kPlayHop, kPlayFFT}),
              syntheticFloatDistances(frames, seed),
              algorithm::SpectralSettings{kPlayWindow, kPlayHop, kPlayFFT}, threshold);
  return model;
}

client::graphgrain::GraphGrainModel syntheticGrainModel(Index frames, double threshold, std::uint32_t seed) {
  // The test source repeated to `frames` frames; the model makes each frame's
  // spectrum from it at every hop.
  const std::vector<float> minute = musicLikeSource(kOneMinute);
  // One sample more than the hops need, so a single frame still has a sample: 3 frames give 1025.
  // `frames` must be at least 1, or the size is negative.
  algorithm::RealVector samples((frames - 1) * kPlayHop + 1);
  for (Index n = 0; n < samples.size(); ++n) samples[n] = minute[static_cast<std::size_t>(n % kOneMinute)];
  client::FrameSpectra spectra(std::move(samples), {kPlayWindow, kPlayHop, kPlayFFT});
  client::graphgrain::GraphGrainModel model(seed);
  model.assemble(std::move(spectra),
                 client::FrameDistances::ofExactFloats(syntheticFloatDistances(frames, seed)),
                 {kPlayWindow, kPlayHop, kPlayFFT}, threshold, syntheticLabels(frames), syntheticBarriers(frames));
  return model;
}

client::graphloop::LoopModel syntheticLoopModel(Index frames, double threshold, double loopDensity,
                                                std::uint32_t seed) {
  // A share `loopDensity` of the pairs falls in [0, 0.3) and the rest in [0.3, 0.83): at threshold
  // 0.3 and density 0.01, about 1% of the pairs lie below the threshold.
  return client::graphloop::LoopModel::build(syntheticSpectrogram(frames, kLoopFFT / 2 + 1),
                                             syntheticDistances(frames, seed, 0.3, kLargestDistance, loopDensity,
                                                                0.3),
                                             {kLoopWindow, kLoopHop, kLoopFFT}, threshold, false);
}

LiteralPlayModel syntheticLiteralPlayModel(Index frames, double threshold, std::uint32_t seed) {
  LiteralPlayModel model;
  reference::FrontEnd frontEnd;
  frontEnd.spectrogram = syntheticSpectrogram(frames, kPlayFFT / 2 + 1);
  frontEnd.distances = syntheticDistances(frames, seed);
  model.build(std::move(frontEnd), reference::SpectralSettings{kPlayWindow, kPlayHop, kPlayFFT}, threshold, seed);
  return model;
}

LiteralGrainModel syntheticLiteralGrainModel(Index frames, double threshold, std::uint32_t seed) {
  LiteralGrainModel model;
  model.windowSize = kPlayWindow;
  model.hopSize = kPlayHop;
  model.fftSize = kPlayFFT;
  ComplexRowMatrix spectrogram = syntheticSpectrogram(frames, kPlayFFT / 2 + 1);
  // Must come before the spectrogram is moved from below; the declared matrix type makes Eigen
  // evaluate the values here.
  algorithm::RealRowMatrix magnitudes = spectrogram.cwiseAbs();
  // Widening floats to doubles is exact, so the walk gets the same distances as
  // syntheticGrainModel with this seed.
  model.walk = reference::LiteralGrainWalk(std::move(spectrogram), std::move(magnitudes),
                                           syntheticFloatDistances(frames, seed).cast<double>(), kPlayWindow,
                                           kPlayHop, kPlayFFT, threshold, syntheticLabels(frames),
                                           syntheticBarriers(frames), seed);
  model.analysed = true;
  return model;
}

} // namespace veltra::bench
