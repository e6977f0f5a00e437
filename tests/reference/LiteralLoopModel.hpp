#pragma once
// The loop analysis in its literal form, the reference for the production
// LoopModel::build: the similarity S = 1 - D as a second dense T x T matrix,
// the lag similarity read from its diagonals, the period and boundaries from
// the peak picker, every candidate pair into a DataSet under its decimal
// identifier, and the k-d tree over them. Its playback does no T^2 work, so
// the per-hop benchmark has no literal form for it.
//
// Benchmark use only.
#include <cstdint>
#include <vector>

#include "algorithm/DataSet.hpp"
#include "tests/reference/LiteralFrontEnd.hpp"
#include "clients/graphloop/KDTree.hpp"

namespace veltra::reference {

struct LiteralLoopModel {
  Index windowSize = 0, hopSize = 0, fftSize = 0, binCount = 0;
  double loopPoints[2] = {0.0, 0.0};
  ComplexRowMatrix spectrogram{};
  std::vector<std::int32_t> boundaryMarks{};
  algorithm::KDTree tree{};
  algorithm::DataSet candidates{2};
  bool analysed = false;
  Index frameCount = 0;
  Index period = 0;
  Index candidateCount = 0;

  void build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold, bool quantize);
};

struct LiteralLoopClient {
  LiteralLoopModel liveModel{};
  LiteralLoopModel freshModel{};
  bool freshModelReady = false;

  void analyse(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
               Index numBands, double threshold, bool quantize, PairwiseFunction pairwise);
  void takeOver();
};

} // namespace veltra::reference
