/*
 * Turns a source into a loop model and plays it back. Analysis runs in stages: a spectrogram with
 * its magnitudes, band shapes from the magnitudes, then a LoopModel built from the spectrogram and
 * shapes under the threshold. The models held by mPlayback are the shared state: analysis and file
 * reading are handed them to fill, the table queries and file writing read from them, and the
 * audio callback draws its output frames from one. The queries answer from the newest model, so
 * they depend on an earlier analysis or file read.
 */
#include "clients/graphloop/GraphLoopClient.hpp"

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "buffers/ReportWriter.hpp"
#include "clients/AnalysisSupport.hpp"
#include "clients/ModelStorage.hpp"
#include "clients/graphloop/LoopModelFile.hpp"

#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <utility>

namespace veltra::client::graphloop {

namespace {

// One slot for each value that process writes, at indices 0 to 3; a further reported value needs
// this raised with it.
constexpr Index kReportFrames = 4;

// What the analysis takes up front, and what each candidate loop adds once
// the threshold has admitted it.
std::string analysisSize(Index frames, double analysisBytes) {
  // Megabytes are decimal and rounded to the nearest whole one: 2,600,000 bytes reads as 3 MB. The
  // cost per candidate is 4 bytes up to 65536 frames and 8 from 65537 on.
  return joinText(std::lround(analysisBytes / 1.0e6), " MB for the spectra, band shapes and pairs of frames, and ",
                  CandidateTree::bytesPerCandidate(frames), " bytes for each candidate loop");
}

// The spectrogram and its magnitudes, frame by frame, each chunk with its
// own transform: the same rows wherever they run.
void spectraOf(algorithm::ConstRealView samples, const algorithm::SpectralSettings& settings,
               algorithm::ComplexRowMatrix& spectrogram, algorithm::RealRowMatrix& magnitudes) {
  // Serves only to give the bin count; the frames go through the transforms made inside the
  // chunks.
  const algorithm::STFT stft(settings, 0);
  const Index T = algorithm::STFT::frameCount(samples.size(), settings.hopSize);
  // Both matrices get their full size before the parallel part, so each chunk writes just its own
  // rows and no storage moves under another thread.
  spectrogram.resize(T, stft.binCount());
  magnitudes.resize(T, stft.binCount());
  constexpr Index kFramesPerChunk = 64;
  algorithm::parallelFor(T, kFramesPerChunk, [&](Index begin, Index end) {
    const algorithm::STFT chunkStft(settings, 0);
    for (Index t = begin; t < end; ++t) {
      std::complex<double>* bins = spectrogram.row(t).data();
      chunkStft.processFrame(samples, t, bins);
      double* row = magnitudes.row(t).data();
      for (Index k = 0; k < spectrogram.cols(); ++k) row[k] = algorithm::magnitudeOf(bins[k]);
    }
  });
}

} // namespace

GraphLoopClient::GraphLoopClient(const ParameterSet& params) : mPlayback(params.longValue(kMaxFFTSize)) {}


Result GraphLoopClient::analyze(const ParameterSet& params) {
  // Without bands every frame would look like every other and every pair of
  // frames would become a loop.
  const AnalysisParameters where{kSource, kFFTSettings, kNumBands, 1};
  const double threshold = params.floatValue(kThreshold);
  // Enum value 1 turns quantizing on; any other value leaves it off.
  const bool quantize = params.enumValue(kQuantize) == 1;
  return analyseModel(
      params, where, mPlayback.models(),
      [&](const AnalysisInput& input) {
        return loopAnalysisBytes(input.frameCount(), input.samples.size(), input.binCount(), input.numBands);
      },
      analysisSize, "Use a shorter source, a larger hop size or a lower threshold",
      [&](AnalysisInput& input) {
        algorithm::ComplexRowMatrix spectrogram;
        std::optional<algorithm::JensenShannonShapes> shapes;
        {
          // This block bounds the lifetime of the progress step and the magnitudes: both are gone
          // before the model is built, while the spectrogram and shapes, declared outside, live
          // on.
          algorithm::ProgressStep spectra(0.0f, kProgressAfterSpectra, 1);
          algorithm::RealRowMatrix magnitudes;
          spectraOf(input.view(), input.settings, spectrogram, magnitudes);
          // The spectra were the last use of the samples here, so they are dropped before the
          // shapes and the model take memory.
          input.samples = algorithm::RealVector();
          shapes.emplace(algorithm::bandMatrix(magnitudes, static_cast<double>(input.sampleRate), input.settings,
                                               input.numBands));
        }
        // The spectrogram is moved into the build and must not be read after this line.
        LoopModel model = LoopModel::build(std::move(spectrogram), *shapes, input.settings, threshold, quantize);
        model.noteSource(input.origin, input.numBands);
        return model;
      });
}

Result GraphLoopClient::frames(const ParameterSet&, TableShape target, const std::string& buffer,
                               FactTable& table) {
  return mPlayback.models().readNewest([&](const LoopModel& live) {
    return frameFactsOf(live, frameColumns, target, buffer, table,
                        [](const LoopModel& model, FactTable& out) { loopFrameFacts(model, out); });
  });
}

Result GraphLoopClient::loops(double start, double end, TableShape target, FactTable& table) {
  return mPlayback.models().readNewest([&](const LoopModel& live) {
    // A model without an analysis has no loops to search, so the query is refused before the table
    // is touched.
    if (!live.analysed()) return notAnalysedRefusal("loops");
    nearestLoops(live, target.rows, start, end, table);
    return Result();
  });
}

Result GraphLoopClient::writeModel(const ParameterSet&, const std::string& path) {
  return writeModelFile(mPlayback.models(), path,
                        [](const LoopModel& model, ModelFileWriter& writer) { writeLoopModel(model, writer); });
}

Result GraphLoopClient::readModel(const ParameterSet& params, const std::string& path) {
  return readModelFile(params, kSource, kLoopPluginName, mPlayback.models(), path,
                       [](ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples) {
                         return readLoopModel(reader, header, std::move(samples));
                       });
}

void GraphLoopClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  ReportWriter report(params.bufferValue(kOutputBuffer), kReportFrames);
  const double start = params.floatValue(kStart);
  const double end = params.floatValue(kEnd);
  mPlayback.processBlock(outputs, outputCount, [&](LoopModel& model, algorithm::ComplexRowMatrix& frame) {
    // The model advances first and is asked for its report afterwards, so the four values describe
    // the frame just written. Start and end were read once above, so all frames of a block share
    // them.
    model.nextFrame(start, end, frame.row(0).data(), frame.cols());
    const LoopReport values = model.report();
    report.write(0, values.loopStart);
    report.write(1, values.loopEnd);
    report.write(2, values.period);
    report.write(3, values.candidateCount);
  });
}

} // namespace veltra::client::graphloop
