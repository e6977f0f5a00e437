#include "algorithm/Windows.hpp"

#include "algorithm/PortableMath.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace veltra::algorithm {
namespace {

using WindowGenerator = void (*)(Index size, double* out);

// cos and sin of 2 pi harmonic i / size, from the portable functions (the
// same windows, hence the same spectra, on every system): the angle is
// harmonic i / size of a turn, reduced exactly.
double cosine(Index i, Index size, Index harmonic) { return sineCosineOfTurns(harmonic * i, size).cosine; }
double sine(Index i, Index size) { return sineCosineOfTurns(i, size).sine; }

void hann(Index size, double* out) {
  for (Index i = 0; i < size; ++i) out[i] = 0.5 - 0.5 * cosine(i, size, 1);
}

void hannDerivative(Index size, double* out) {
  const double scale = M_PI / static_cast<double>(size);
  for (Index i = 0; i < size; ++i) out[i] = scale * sine(i, size);
}

void hamming(Index size, double* out) {
  for (Index i = 0; i < size; ++i) out[i] = 0.54 - 0.46 * cosine(i, size, 1);
}

void blackmanHarris(Index size, double* out) {
  for (Index i = 0; i < size; ++i) {
    out[i] = 0.35875 - 0.48829 * cosine(i, size, 1) + 0.14128 * cosine(i, size, 2) - 0.01168 * cosine(i, size, 3);
  }
}

void gaussian(Index size, double* out) {
  const double sigma = static_cast<double>(size / 3);
  const Index h = (size - 1) / 2;
  for (Index i = 0; i <= 2 * h; ++i) {
    const double j = static_cast<double>(i - h);
    // Sizes below 3 give sigma = 0; the limit of the bell is then a single 1
    // at the centre (the formula would give 0/0 there).
    out[i] = sigma > 0.0 ? portableExp(-(j * j) / (2.0 * sigma * sigma)) : (i == h ? 1.0 : 0.0);
  }
}

const std::map<int, WindowGenerator>& windowTable() {
  static const std::map<int, WindowGenerator> table{
      {kHann, &hann},
      {kHannDerivative, &hannDerivative},
      {kHamming, &hamming},
      {kBlackmanHarris, &blackmanHarris},
      {kGaussian, &gaussian},
  };
  return table;
}

} // namespace

void buildWindow(int kind, Index size, double* out) {
  const auto& table = windowTable();
  const auto found = table.find(kind);
  // Tested before the size, so an unknown kind throws even for an empty window.
  if (found == table.end()) throw std::invalid_argument("unknown window kind " + std::to_string(kind));
  if (size <= 0) return;
  for (Index i = 0; i < size; ++i) out[i] = 0.0;
  found->second(size, out);
}

} // namespace veltra::algorithm
