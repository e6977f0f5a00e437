#pragma once
// The real-time half every client shares: the model hand-over and the
// streaming resynthesis of one output channel.
//
// An analysis publishes its model through `models()`: the stream's setup for
// the model's settings (transforms, window, buffers: OverlapAddStream's
// prepareSetup) is built there, on the analysing thread, and travels with the
// model through the hand-over. Each block, a model waiting in the hand-over
// becomes live and the stream adopts its setup; then the stream asks
// `perHop(model, frame)` for one spectrum frame per hop that falls inside the
// block. Until a model has been analysed the output is silence and `perHop`
// is not called. The model and setup a hand-over displaces wait in the fresh
// slot and die on the non-real-time side (ModelHandover).
//
// Audio thread (`processBlock`): never waits, constant work besides the
// client's hops; allocates and frees nothing, a hand-over with new window,
// hop or FFT size included, while the block length is the one the model was
// prepared for (scsynth never changes it). Only a first model prepared before
// the unit ever ran leaves the stream to make its ring at its first block.
// `Model` provides analysed() and settings() (effective SpectralSettings), and
// is default-constructible and nothrow-movable.
#include "algorithm/OverlapAddStream.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/ModelHandover.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace veltra::client {

// A model and the stream setup made for it, handed over together.
template <class Model>
struct PreparedModel {
  Model model{};
  algorithm::StreamSetup setup{};
};

// The hand-over of one playback: ModelHandover's operations on models, with
// the stream setup prepared at publish.
template <class Model>
class PlaybackHandover {
public:
  explicit PlaybackHandover(const algorithm::OverlapAddStream& stream) : mStream(stream) {}

  // Non-real-time: prepares the stream's setup for the model's settings and
  // moves both into the fresh slot (ModelHandover::publish). Throws
  // std::bad_alloc (nothing published then) and what publish throws.
  void publish(Model&& model) {
    algorithm::StreamSetup setup =
        mStream.prepareSetup(model.settings(), mBlockLength.load(std::memory_order_relaxed));
    mSlots.publish(PreparedModel<Model>{std::move(model), std::move(setup)});
  }
  void releaseDisplaced() { mSlots.releaseDisplaced(); }
  bool ready() const { return mSlots.ready(); }
  // Non-real-time: `read(const Model&)` on the newest model, live or about to
  // be (ModelHandover::readNewest).
  template <class Read>
  decltype(auto) readNewest(Read&& read) {
    return mSlots.readNewest([&](const PreparedModel<Model>& live) -> decltype(auto) { return read(live.model); });
  }

  // Audio thread only.
  Model& live() { return mSlots.live().model; }
  const Model& live() const { return mSlots.live().model; }

private:
  template <class>
  friend class SpectralPlayback;

  // Audio thread: a model waiting becomes live and `stream` adopts its setup
  // (giving back what it held in reserve, which stays with the displaced model).
  void takeOver(algorithm::OverlapAddStream& stream) {
    if (mSlots.takeOver()) stream.adopt(mSlots.live().setup);
  }
  // Audio thread: the block length the setups are prepared for.
  void noteBlockLength(Index length) {
    if (length != mBlockLength.load(std::memory_order_relaxed)) mBlockLength.store(length, std::memory_order_relaxed);
  }

  const algorithm::OverlapAddStream& mStream;
  ModelHandover<PreparedModel<Model>> mSlots{};
  std::atomic<Index> mBlockLength{0};
};

template <class Model>
class SpectralPlayback {
public:
  explicit SpectralPlayback(Index maxFrameSize) : mStream(maxFrameSize, 1) {}
  SpectralPlayback(const SpectralPlayback&) = delete;
  SpectralPlayback& operator=(const SpectralPlayback&) = delete;

  PlaybackHandover<Model>& models() { return mModels; }
  const PlaybackHandover<Model>& models() const { return mModels; }

  template <class PerHop>
  void processBlock(AudioView* outputs, Index outputCount, PerHop&& perHop) {
    float* output = outputCount > 0 && outputs ? outputs[0].data : nullptr;
    const Index blockLength = outputCount > 0 && outputs ? outputs[0].length : 0;
    mModels.noteBlockLength(blockLength);
    mModels.takeOver(mStream);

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
  algorithm::OverlapAddStream mStream;
  PlaybackHandover<Model> mModels{mStream};
};

} // namespace veltra::client
