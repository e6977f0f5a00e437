// The analysis of a source into a GraphGrainModel: the shared front end, the
// transient barriers and the clustering, then assemble().
#include "clients/graphgrain/GraphGrainModel.hpp"

#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

namespace veltra::client::graphgrain {

void GraphGrainModel::build(ConstRealView samples, int sampleRate, Index windowSize, Index fftSize,
                            Index hopSize, Index numBands, double threshold, Index nClusters) {
  mAnalysed = false;
  algorithm::SourceAnalysis analysis =
      algorithm::analyseSource(samples, sampleRate, windowSize, fftSize, hopSize, numBands);
  const Index T = analysis.distances.rows();
  analysis.distances.diagonal().setZero();

  // Frames around a sudden change can be neither entered nor left. The
  // running median and k-means are working state of this analysis only.
  std::vector<Index> changes;
  if (T >= 2) {
    algorithm::RunningMedian noveltyMedian(algorithm::kNoveltyMedianLength);
    changes = algorithm::changeFrames(analysis.distances, noveltyMedian);
  }

  std::vector<std::int64_t> labels(static_cast<std::size_t>(T), 0);
  if (nClusters != 1) {
    KMeans kmeans;
    labels = spectralClustering(analysis.distances, nClusters, kmeans);
  }

  assemble(std::move(analysis.spectrogram), std::move(analysis.magnitudes), std::move(analysis.distances),
           windowSize, hopSize, fftSize, threshold, std::move(labels), barrierFlags(changes, T));
}

} // namespace veltra::client::graphgrain
