#pragma once
// The real-time half every client shares: the model hand-over and the
// streaming resynthesis of one output channel.
//
// Each block, a model waiting in the hand-over becomes live and the stream
// takes its window, hop and FFT size; then the stream asks `perHop(model,
// frame)` for one spectrum frame per hop that falls inside the block. Until a
// model has been analysed the output is silence and `perHop` is not called.
//
// Audio thread (`processBlock`): never waits, allocates only when the stream's
// settings or block length change, constant work besides the client's hops.
// `Model` provides analysed(), windowSize(), hopSize() and fftSize().
#include "algorithm/OverlapAddStream.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/ModelHandover.hpp"

#include <algorithm>

namespace veltra::client {

template <class Model>
class SpectralPlayback {
public:
  explicit SpectralPlayback(Index maxFrameSize) : mStream(maxFrameSize, 1) {}

  ModelHandover<Model>& models() { return mModels; }
  const ModelHandover<Model>& models() const { return mModels; }

  template <class PerHop>
  void processBlock(AudioView* outputs, Index outputCount, PerHop&& perHop) {
    if (mModels.takeOver()) {
      const Model& fresh = mModels.live();
      mStream.setFrameSettings(algorithm::FrameSettings{fresh.windowSize(), fresh.hopSize(), fresh.fftSize()});
    }
    float* output = outputCount > 0 && outputs ? outputs[0].data : nullptr;
    const Index blockLength = outputCount > 0 && outputs ? outputs[0].length : 0;

    Model& model = mModels.live();
    if (!model.analysed()) {
      if (output) std::fill(output, output + blockLength, 0.0f);
      return;
    }
    float* const channels[1] = {output};
    mStream.processBlock(channels, blockLength,
                         [&](algorithm::ComplexRowMatrix& frame) { perHop(model, frame); });
  }

private:
  ModelHandover<Model> mModels{};
  algorithm::OverlapAddStream mStream;
};

} // namespace veltra::client
