#pragma once
// The exact (double) distance of any two frames of a model, beside the
// rounded-down floats the walk scans.
//
// The walk decides `distance < threshold` from the stored float alone except
// in the rare case the float cannot tell (FloatDistances.hpp); only then does
// it ask here. Three forms, chosen when the model is built:
//   Shapes  an analysed source: the prepared band shapes, one pair
//           recomputed on demand, bit for bit the entry of the double matrix
//           (O(bands) per call, 2 T stride doubles held);
//   Matrix  a hand-made model: the given T x T doubles, kept as they are
//           (8 T^2 bytes; tests and benchmarks only);
//   Stored  the floats are the exact distances themselves (hand-made models
//           built from floats): the stored value is returned.
//
// Real-time: operator() allocates nothing, takes no lock and does not throw.
// It writes a scratch buffer of its own, so one object serves one thread at
// a time (the model's audio thread). Copies get their own scratch.
#include <vector>

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

namespace veltra::client::graphplay {

class ExactDistances {
public:
  enum class Form : unsigned char { Stored, Matrix, Shapes };

  ExactDistances() = default; // Stored
  // Non-real-time. `matrix` must already be symmetric with the diagonal the
  // model uses; entry (f, g) is returned as it is.
  explicit ExactDistances(algorithm::RealMatrix matrix);
  // Non-real-time. Allocates the scratch of one pair (std::bad_alloc).
  explicit ExactDistances(algorithm::JensenShannonShapes shapes);

  // The exact distance of frames f and g, whose stored float is `stored`.
  double operator()(algorithm::Index f, algorithm::Index g, float stored) const noexcept {
    switch (mForm) {
    case Form::Matrix: return mMatrix(f, g);
    case Form::Shapes: return mShapes.distance(f, g, mScratch.data());
    case Form::Stored: break;
    }
    return static_cast<double>(stored);
  }

  Form form() const { return mForm; }
  // Bytes held (for the memory estimate of an analysis).
  static double shapesBytes(algorithm::Index frames, algorithm::Index bands);

private:
  Form mForm = Form::Stored;
  algorithm::RealMatrix mMatrix{};
  algorithm::JensenShannonShapes mShapes{};
  mutable std::vector<double> mScratch{};
};

} // namespace veltra::client::graphplay
