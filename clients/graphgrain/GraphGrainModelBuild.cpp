// The analysis of a source into a GraphGrainModel without a T x T matrix of
// doubles: the lean front end (band rows, frame by frame), the band shapes,
// the distance codes (tile by tile, no T x T floats), then the transient barriers from the exact successive
// distances and the clustering from the exact distances below its radius.
#include "clients/graphgrain/GraphGrainModel.hpp"

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace veltra::client::graphgrain {

void GraphGrainModel::build(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                            double threshold, Index nClusters) {
  mAnalysed = false;
  build(RealVector(samples), sampleRate, settings, numBands, threshold, nClusters);
}

void GraphGrainModel::build(RealVector samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                            double threshold, Index nClusters) {
  mAnalysed = false;
  const ConstRealView view(samples.data(), samples.size(), Eigen::InnerStride<>(1));
  // Progress of the analysis after each step, roughly in proportion to its
  // time: the band rows, the distances, the barriers and the clustering;
  // `finish` takes it to 1.
  constexpr float kAfterBands = 0.02f;
  constexpr float kAfterDistances = 0.75f;
  constexpr float kAfterClustering = 0.95f;
  FrameDistances distances;
  {
    algorithm::JensenShannonShapes shapes;
    {
      algorithm::ProgressStep step(0.0f, kAfterBands, 1);
      const RealRowMatrix bands = algorithm::bandMatrix(view, sampleRate, settings, numBands);
      if (bands.rows() > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("too many frames: " + std::to_string(bands.rows()));
      shapes = algorithm::JensenShannonShapes(bands);
    }
    algorithm::ProgressStep pairs(kAfterBands, kAfterDistances, algorithm::codeTileCount(shapes.frameCount()));
    distances = FrameDistances(std::move(shapes), &pairs);
  }
  algorithm::ProgressStep clustering(kAfterDistances, kAfterClustering, 1);
  const Index T = distances.frameCount();

  // Frames around a sudden change can be neither entered nor left. The
  // running median and k-means are working state of this analysis only.
  std::vector<Index> changes;
  if (T >= 2) {
    std::vector<double> successive(static_cast<std::size_t>(T - 1));
    for (Index t = 0; t + 1 < T; ++t) successive[static_cast<std::size_t>(t)] = distances.exact(t, t + 1);
    algorithm::RunningMedian noveltyMedian(algorithm::kNoveltyMedianLength);
    changes = algorithm::changeFrames(successive, noveltyMedian);
  }

  std::vector<std::int64_t> labels(static_cast<std::size_t>(T), 0);
  Index clusterCount = 1;
  if (nClusters != 1) {
    KMeans kmeans;
    labels = spectralClustering(distances, nClusters, kmeans, {kAfterDistances, kAfterClustering});
    // The count asked for or chosen, which a merged-away cluster does not lower.
    clusterCount = std::max(kmeans.k(), clusterCountOf(labels));
  }

  algorithm::throwIfCancelled();
  FrameSpectra spectra(std::move(samples), settings);
  const GrainAnalysisParameters parameters{distances.shapes()->bandCount(), nClusters, threshold};
  finish(std::move(spectra), std::move(distances), settings, std::move(labels), barrierFlags(changes, T), clusterCount,
         parameters);
}

} // namespace veltra::client::graphgrain
