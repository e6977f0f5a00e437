#pragma once
// Models of any frame count built from synthetic matrices, so that the
// per-hop cost can be measured at sizes that would take long to analyse.
//
// Distances are uniform on [0, 0.83) (the range of the Jensen-Shannon
// distance), drawn by a fast counter-based generator and mirrored, so every
// threshold from 0 to 0.83 gives a known edge density (about
// threshold / 0.83 of all pairs). The loop model draws from [0.3, 0.83)
// except for a share `loopDensity` of pairs on [0, 0.3): its candidate set,
// which holds every pair below the threshold, stays within memory at 40000
// frames. The spectrogram repeats the frames of a minute of the test source
// (BenchSource.hpp); magnitudes are their absolute values.
// Granular labels are ten contiguous sections; a run of five barred frames
// sits every 200 frames, as transient barriers would. The granular model
// holds its distances as floats (syntheticFloatDistances, taken as the exact
// values) and makes its spectra from the repeated test source per hop, as an
// analysed one does.
#include <cstdint>
#include <vector>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/Types.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphloop/LoopModel.hpp"
#include "clients/graphplay/GraphPlayModel.hpp"
#include "tests/reference/LiteralGrainModel.hpp"
#include "tests/reference/LiteralPlayModel.hpp"

namespace veltra::bench {

using algorithm::ComplexRowMatrix;
using algorithm::Index;
using algorithm::RealMatrix;
using reference::LiteralGrainModel;
using reference::LiteralPlayModel;

inline constexpr double kLargestDistance = 0.83;

// T x T, symmetric, zero diagonal, uniform on [lo, hi) except a share
// `lowShare` of the pairs drawn from [0, lowTop) instead.
RealMatrix syntheticDistances(Index frames, std::uint64_t seed, double lo = 0.0, double hi = kLargestDistance,
                              double lowShare = 0.0, double lowTop = 0.0);

// `bins` = F/2 + 1 of an F-point transform, W = F, hop 512.
ComplexRowMatrix syntheticSpectrogram(Index frames, Index bins);
std::vector<std::int64_t> syntheticLabels(Index frames, Index clusters = 10);
std::vector<std::uint8_t> syntheticBarriers(Index frames);

// The same distribution as floats (each value rounded to a float, which the
// play model then takes as the exact distance): no T x T double is made, so
// a play model of 40000 frames fits beside its bars.
algorithm::FloatMatrix syntheticFloatDistances(Index frames, std::uint64_t seed);
// (frames - 1) * 512 samples of the test source, repeated: frames frames at hop 512.
std::vector<double> syntheticPlaySamples(Index frames);

// Production models (the defaults of each client: Play and Grain W 2048,
// H 512, F 2048; Loop W 1024, H 512, F 1024). The play model makes its
// spectra from samples (syntheticPlaySamples) as an analysed one does.
client::graphplay::GraphPlayModel syntheticPlayModel(Index frames, double threshold, std::uint32_t seed);
client::graphgrain::GraphGrainModel syntheticGrainModel(Index frames, double threshold, std::uint32_t seed);
client::graphloop::LoopModel syntheticLoopModel(Index frames, double threshold, double loopDensity,
                                                std::uint32_t seed);

// Literal models over the same synthetic matrices.
LiteralPlayModel syntheticLiteralPlayModel(Index frames, double threshold, std::uint32_t seed);
LiteralGrainModel syntheticLiteralGrainModel(Index frames, double threshold, std::uint32_t seed);

} // namespace veltra::bench
