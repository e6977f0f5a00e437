// libFuzzer target: random parameter values into each client's analysis and
// playback, on tiny sources.
//
// One input = one client (GraphGrain, GraphLoop or GraphPlay), a source of
// 0 to 512 samples (silence, noise, tones, clicks, DC, raw float patterns
// including NaN and infinities, 1 to 3 channels, any sample rate), a value for
// every parameter (FFT settings, hops, band counts, thresholds, cluster
// counts ... from the edges of each rule), constrained as the framework does
// before every analysis or, for one input in four, handed to the analysis
// raw (playback always gets them constrained). Then the analysis, and
// blocks of playback with later parameter changes and
// report buffers of every length. Properties: nothing crashes, nothing
// trips a sanitizer, nothing hangs (libFuzzer's -timeout), and a moderate
// finite source analysed without error never plays a NaN or an infinity.
//
// Budget cap: settings whose analysis costs more than a fixed amount
// (window or FFT size above 4096, more than 128 frames, or a mel-band matrix
// beyond a few million entries) are constrained and played but not analysed,
// so that each run
// stays in the millisecond range; huge settings are exercised by the
// argument target and the real-server tests.
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "fuzz/FuzzValues.hpp"
#include "fuzz/MemoryBuffer.hpp"
#include "parameters/Constraints.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace veltra::client::fuzz {
namespace {

constexpr Index kMaxSource = 512;
constexpr Index kMaxAnalysedFrameSize = 4096;
constexpr double kMaxBandWork = 4.0e6; // bands x bins x frames
constexpr double kMaxFrames = 128;     // T: distances, clustering and graphs grow with T^2 and more

// With VELTRA_FUZZ_STATS set, how the inputs fared is printed at exit, so that
// a run can show it reached analyses that succeed, not only early refusals;
// with VELTRA_FUZZ_TRACE set, every input's decoded settings and outcome.
struct Stats {
  long inputs = 0, analysed = 0, succeeded = 0, blocks = 0;
  ~Stats() {
    if (std::getenv("VELTRA_FUZZ_STATS")) {
      std::fprintf(stderr, "fuzz_analysis: %ld inputs, %ld analyses, %ld succeeded, %ld blocks played\n", inputs,
                   analysed, succeeded, blocks);
    }
  }
};
Stats gStats;

struct Source {
  std::shared_ptr<MemoryBuffer> buffer;
  bool moderate = true; // finite samples of modest size and a usable rate
};

Source makeSource(FuzzedDataProvider& in) {
  const Index length = in.ConsumeIntegralInRange<Index>(0, kMaxSource);
  const Index channels = in.ConsumeIntegralInRange<Index>(1, 3);
  const int kind = in.ConsumeIntegralInRange<int>(0, 6);
  static const double kRates[] = {48000.0, 44100.0, 0.0, -1.0, 1.0, 8000.0, 192000.0, 22050.7, 1e300,
                                  std::nan(""), INFINITY, 2147483648.0};
  const double rate = in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRates) - 1)]
                                       : fuzzReal(in);
  Source s;
  s.moderate = std::isfinite(rate) && rate >= 1000.0 && rate <= 384000.0;
  std::vector<float> samples(static_cast<std::size_t>(length * channels), 0.0f);
  std::uint32_t state = in.ConsumeIntegral<std::uint32_t>();
  const double frequency = in.ConsumeFloatingPointInRange<double>(0.0, 0.5);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    switch (kind) {
    case 0: break;
    case 1: samples[i] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f; break;
    case 2: samples[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i))); break;
    case 3: samples[i] = (i % 37 == 0) ? 1.0f : 0.0f; break;
    case 4: samples[i] = 1.0f; break;
    case 5: {
      const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
      std::memcpy(&samples[i], &bits, sizeof(float));
      if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > 1e6f) s.moderate = false;
      break;
    }
    default:
      samples[i] = (i % 2) ? 1e30f : -1e30f;
      s.moderate = false;
      break;
    }
  }
  s.buffer = std::make_shared<MemoryBuffer>(std::move(samples), channels, rate);
  return s;
}

std::shared_ptr<BufferAdaptor> makeReport(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) return nullptr;
  const Index frames = in.ConsumeIntegralInRange<Index>(0, 5);
  const Index channels = in.ConsumeIntegralInRange<Index>(1, 2);
  return std::make_shared<MemoryBuffer>(std::vector<float>(static_cast<std::size_t>(frames * channels), 0.0f),
                                        channels, 48000.0);
}

void fillParameter(FuzzedDataProvider& in, ParameterSet& params, Index i, const Source& source,
                   const std::shared_ptr<BufferAdaptor>& report) {
  const ParameterDescriptor& d = params.descriptor(i);
  switch (d.kind) {
  case ParamKind::Long:
  case ParamKind::Enum: params.setLong(i, fuzzInteger(in)); break;
  case ParamKind::Float: params.setFloat(i, fuzzReal(in)); break;
  case ParamKind::Buffer:
    if (std::string_view(d.name) == "source") {
      params.setBuffer(i, in.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : source.buffer);
    } else {
      params.setBuffer(i, report);
    }
    break;
  case ParamKind::FFTSettings: {
    const std::int64_t w = fuzzInteger(in), h = fuzzInteger(in), f = fuzzInteger(in);
    params.setFFT(i, w, h, f);
    break;
  }
  }
}

// What the analysis would cost, against the cap.
bool affordable(const ParameterSet& params, Index fftParam, Index bandsParam, Index sourceLength) {
  const FFTSettingsValue& fft = params.fftValue(fftParam);
  const Index window = fft.windowSize;
  const Index hop = fft.effectiveHopSize();
  const Index size = fft.effectiveFFTSize();
  if (window > kMaxAnalysedFrameSize || size > kMaxAnalysedFrameSize || size < 0) return false;
  if (hop < 1) return true; // refused at once
  const double frames = static_cast<double>(sourceLength / hop + 1);
  if (frames > kMaxFrames) return false;
  const double bins = static_cast<double>(size / 2 + 1);
  const double bands = static_cast<double>(params.longValue(bandsParam));
  return bands * bins * frames <= kMaxBandWork && bands * frames * frames <= kMaxBandWork;
}

void trace(const ParameterSet& params, const Source& source, bool raw, const Result& analysis) {
  static const bool enabled = std::getenv("VELTRA_FUZZ_TRACE") != nullptr;
  if (!enabled) return;
  std::fprintf(stderr, "source %lld x %lld at %g%s%s:", static_cast<long long>(source.buffer->frameCount()),
               static_cast<long long>(source.buffer->channelCount()), source.buffer->sampleRate(),
               source.moderate ? "" : " (extreme)", raw ? ", raw" : "");
  for (Index i = 0; i < params.size(); ++i) {
    const ParameterDescriptor& d = params.descriptor(i);
    switch (d.kind) {
    case ParamKind::Long:
    case ParamKind::Enum: std::fprintf(stderr, " %s=%lld", d.name, static_cast<long long>(params.longValue(i))); break;
    case ParamKind::Float: std::fprintf(stderr, " %s=%g", d.name, params.floatValue(i)); break;
    case ParamKind::Buffer: std::fprintf(stderr, " %s=%s", d.name, params.bufferValue(i) ? "set" : "none"); break;
    case ParamKind::FFTSettings: {
      const FFTSettingsValue& f = params.fftValue(i);
      std::fprintf(stderr, " %s=%lld/%lld/%lld", d.name, static_cast<long long>(f.windowSize),
                   static_cast<long long>(f.hopSize), static_cast<long long>(f.fftSize));
      break;
    }
    }
  }
  std::fprintf(stderr, " -> %s %s\n", analysis.ok() ? "ok" : "not analysed:", analysis.message().c_str());
}

bool allFinite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

template <class Client>
void run(FuzzedDataProvider& in) {
  const DescriptorSet& descriptors = Client::descriptors();
  const Index fftParam = descriptors.find("fftSettings");
  const Index bandsParam = descriptors.find("numBands");
  const Index maxParam = descriptors.find("maxFFTSize");

  const Source source = makeSource(in);
  const std::shared_ptr<BufferAdaptor> report = makeReport(in);
  ParameterSet params(descriptors);
  for (Index i = 0; i < params.size(); ++i) fillParameter(in, params, i, source, report);
  const bool raw = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  if (!raw) {
    std::array<Result, kMaxParameters> results{};
    constrainAll(params, results.data());
  }
  // The stream is sized by maxFFTSize at construction (clamped there).
  if (params.longValue(maxParam) > kMaxAnalysedFrameSize * 4) params.setLong(maxParam, kMaxAnalysedFrameSize * 4);

  Client client(params);
  client.setSampleRate(in.ConsumeBool() ? 48000.0 : fuzzReal(in));
  Result analysis = Result::error("not analysed");
  ++gStats.inputs;
  if (affordable(params, fftParam, bandsParam, source.buffer->frameCount())) {
    analysis = client.analyze(params);
    ++gStats.analysed;
    gStats.succeeded += analysis.ok();
  }

  trace(params, source, raw, analysis);
  // Playback always runs on constrained values (the query unit constrains
  // every block), whatever the analysis was given.
  if (raw) constrainAll(params);
  const bool finiteExpected = analysis.ok() && source.moderate;
  static const Index kBlockLengths[] = {64, 1, 3, 128, 256};
  // Every input plays some blocks, also when its bytes have run out (the
  // provider then yields its smallest values: 64-sample blocks, no change).
  const int blocks = 4 + in.ConsumeIntegralInRange<int>(0, 20);
  for (int b = 0; b < blocks; ++b) {
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      // The query unit rewrites and constrains the parameters every block.
      const Index i = in.ConsumeIntegralInRange<Index>(0, params.size() - 1);
      fillParameter(in, params, i, source, report);
      constrainAll(params);
    }
    const Index length = kBlockLengths[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kBlockLengths) - 1)];
    std::vector<float> output(static_cast<std::size_t>(length), 123.0f);
    AudioView view{output.data(), length};
    const bool noOutput = in.ConsumeIntegralInRange<int>(0, 9) == 0;
    client.process(params, nullptr, 0, noOutput ? nullptr : &view, noOutput ? 0 : 1);
    ++gStats.blocks;
    if (finiteExpected && !noOutput && !allFinite(output)) __builtin_trap();
  }
  if (in.ConsumeBool() && affordable(params, fftParam, bandsParam, source.buffer->frameCount())) {
    client.analyze(params); // a second analysis replaces the first
    std::vector<float> output(64);
    AudioView view{output.data(), 64};
    client.process(params, nullptr, 0, &view, 1);
  }
}

} // namespace
} // namespace veltra::client::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra::client;
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
  case 0: fuzz::run<graphgrain::GraphGrainClient>(in); break;
  case 1: fuzz::run<graphloop::GraphLoopClient>(in); break;
  default: fuzz::run<graphplay::GraphPlayClient>(in); break;
  }
  return 0;
}
