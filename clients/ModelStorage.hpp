#pragma once
// What the three clients' <Name>/write and <Name>/read share around their
// own arrays: the newest model found and written whole (or nothing), and a
// file checked against the instance's source, counted by the memory guard,
// read and published through the same hand-over as an analysis. Every
// failure becomes an error result that names the file and the problem;
// nothing thrown leaves. Non-real-time side (a background job or a score's
// command), never the audio thread.
#include "buffers/SourceReader.hpp"
#include "clients/AnalysisSupport.hpp"
#include "clients/ModelFile.hpp"
#include "framework/AnalysisGuard.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <string>
#include <utility>
#include <vector>

namespace veltra::client {

// The header of a model of `frames` frames analysed with `settings` from the
// source `origin`, with the analysis parameters by name.
ModelFileHeader modelFileHeader(const char* plugin, const char* codeScheme, const algorithm::SpectralSettings& settings,
                                Index frames, const ModelOrigin& origin,
                                std::vector<std::pair<std::string, double>> parameters);

// The settings of `header`, refused (ModelFileError naming the header) unless
// playback can use them (a window and hop of at least 1 and at most the
// largest frame playback takes, a power-of-two FFT size from the window up to
// that) and the source of `sourceLength` samples, which must be the one the
// header names, has the header's T frames at its hop.
algorithm::SpectralSettings playableSettings(const ModelFileHeader& header, Index sourceLength);

// The error text of a refused read (or failed write) of `path`.
inline std::string modelFileProblem(const char* verb, const std::string& path, const std::string& problem) {
  return joinText("Cannot ", verb, " the model file ", path, ": ", problem);
}

// Writes the newest model of `models` to `path`: `write(model, writer)`
// writes the header and the arrays, then the file is committed. While it
// writes, a hand-over waits for a later block (readNewest): the audio thread
// plays on the live model meanwhile. A model not analysed is refused.
template <class Handover, class Write>
Result writeModelFile(Handover& models, const std::string& path, Write&& write) noexcept {
  return guardAnalysis(
      [&]() -> Result {
        try {
          return models.readNewest([&](const auto& model) -> Result {
            if (!model.analysed()) return Result::error("No model to write: analyse the source or read a model first");
            ModelFileWriter writer(path);
            write(model, writer);
            algorithm::throwIfCancelled();
            writer.commit();
            return Result();
          });
        } catch (const ModelFileError& e) {
          return Result::error(modelFileProblem("write", path, e.what()));
        }
      },
      [&] { return modelFileProblem("write", path, "out of memory"); });
}

// Reads a model from `path` for the instance whose source is at `sourceParam`
// of `params`, and publishes it. The file must be of `plugin` and made from
// this source (same length, rate and channel-0 digest); its size is reserved
// against the memory guard before anything is read; `read(reader, header,
// samples)` reads the arrays after the header and returns the model, given
// channel 0 of the source as doubles (it checks what the sections hold:
// indices within T, codes within the codebook); the end marker
// is checked last. On any refusal the live model plays on untouched.
template <class Handover, class Read>
Result readModelFile(const ParameterSet& params, Index sourceParam, const char* plugin, Handover& models,
                     const std::string& path, Read&& read) noexcept {
  double fileBytes = 0.0;
  return guardAnalysis(
      [&]() -> Result {
        try {
          algorithm::RealVector samples;
          double sampleRate = 0.0;
          Result source = readSourceChannel(params.bufferValue(sourceParam), samples, sampleRate);
          if (source.status() == Result::Status::Error) return source;
          ModelFileReader reader = ModelFileReader::open(path);
          fileBytes = static_cast<double>(reader.fileSize());
          const ModelFileHeader& header = reader.readHeader(plugin);
          const ModelOrigin& origin = header.origin;
          if (origin.sourceFrames != samples.size() || origin.sampleRate != sampleRate ||
              origin.sourceDigest != sourceDigest(samples.data(), samples.size())) {
            return Result::error(modelFileProblem(
                "read", path,
                joinText("it was made from another sound (", origin.sourceFrames, " frames at ", origin.sampleRate,
                         " Hz, not the source's ", samples.size(), " at ", sampleRate,
                         origin.sourceFrames == samples.size() && origin.sampleRate == sampleRate
                             ? ", and other samples)"
                             : ")")));
          }
          models.releaseDisplaced(); // the model a hand-over displaced is never played again
          const MemoryReservation reservation(fileBytes);
          // The samples are the source's, checked by the digest: a file
          // need not hold them again.
          auto model = read(reader, header, std::move(samples));
          reader.finish();
          algorithm::throwIfCancelled();
          models.publish(std::move(model));
          return source; // a silent channel 0 still warns
        } catch (const ModelFileError& e) {
          return Result::error(modelFileProblem("read", path, e.what()));
        }
      },
      [&] {
        return modelFileProblem("read", path,
                                joinText("not enough memory for its ", std::lround(fileBytes / 1.0e6), " MB"));
      });
}

} // namespace veltra::client
