#pragma once
// Analysis and synthesis windows.
//
// All cosine windows are periodic: the denominator is the size N, not N - 1,
// so Hann of size N starts at 0 and peaks at 1 at index N/2, and overlapping
// copies at hop N/2 sum to a constant.
//
// The generators live in a process-wide table built once, on first use, under
// the thread-safe static-initialisation guard and read-only afterwards.
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

enum WindowKind : int {
  kHann = 0,           // 0.5 - 0.5 cos(2 pi i / N)
  kHannDerivative = 1, // (pi / N) sin(2 pi i / N)
  kHamming = 2,        // 0.54 - 0.46 cos(2 pi i / N)
  kBlackmanHarris = 3, // 0.35875 - 0.48829 cos(2 pi i/N) + 0.14128 cos(4 pi i/N) - 0.01168 cos(6 pi i/N)
  kGaussian = 4,       // exp(-j^2 / (2 s^2)), s = floor(N/3), j = i - floor((N-1)/2), for i <= 2 floor((N-1)/2)
};

// Fills out[0 .. size-1] with the window `kind` (zeros first, then the values;
// the Gaussian leaves the last sample of an even size at 0). Throws
// std::invalid_argument for a kind outside the table. A size of 0 or less
// writes nothing. Allocates nothing once the table exists.
void buildWindow(int kind, Index size, double* out);

} // namespace veltra::algorithm
