#pragma once
// BufferAdaptor over a SuperCollider server buffer: a global buffer of the
// server's table, or a buffer local to the synth that runs a query unit.
// The adaptor never owns the samples.
//
// A global buffer has two records in the server, and each thread reads its
// own (BufferSide): the audio thread the real-time record (world->mSndBufs),
// which only the real-time stage of the server's buffer commands changes, on
// that same thread; the non-real-time thread the mirror
// (world->mSndBufsNonRealTimeMirror), which /b_alloc, /b_free, /b_read and
// the like rewrite there. Reading the mirror from the audio thread could see
// a record half rewritten (new samples, old frame count). The adaptor never
// writes a record, except through resize.
//
// Threads: made on the real-time thread (command arguments and unit
// controls alike; see SCBufferBinding.hpp, which takes them from a pool);
// every operation except resize is constant time and allocation-free.
// resize calls the host's fBufAlloc and belongs on the non-real-time side.
//
// supernova (built with SUPERNOVA defined) runs units on several threads at
// once and guards each global buffer with a reader-writer spin lock, which
// its own buffer units take around every access. On the real-time side,
// acquireAccess tries that lock exclusively (the audio thread only writes,
// the reports) and is false when it is busy, rather than spin on the audio
// thread; releaseAccess releases it. Callers pair them as BufferAdaptor
// says, and skip the access when acquireAccess is false. Local buffers and
// the non-real-time side take no lock (as supernova's own units do not).
// Under scsynth both are no-ops that succeed.
//
// supernova's buffer commands rewrite the mirror on its non-real-time thread
// (under a guard of their own, not the plug-ins'); the real-time record is
// then overwritten from the mirror between two ticks, without the spin lock,
// and the samples it replaced are freed afterwards on the server's I/O
// thread. The spin lock therefore guards the samples against a unit writing
// them, never the record against a buffer command: only the non-real-time
// thread may read a global buffer's record and samples off the audio thread.
// There tryShareSamples takes the spin lock shared, so that a copy reads no
// block a unit is writing; a unit that writes waits (spinning) until
// shareSamplesDone.
//
// A local adaptor is read on the audio thread only, in a block of its own
// synth: its record lies in the synth's memory, which may be freed and
// reused as soon as that block ends. An analysis reaches its samples through
// a capture served by the unit that bound it (LocalCapture.hpp), never
// through the record.
#include "buffers/BufferAdaptor.hpp"
#include "buffers/LocalCapture.hpp"

#include <cstdint>
#include <string>

struct World;
struct SndBuf;
struct Graph;

namespace veltra::client {

enum class BufferSide { RealTime, NonRealTime };

class SCBufferAdaptor final : public BufferAdaptor {
public:
  // Global buffer `bufferNumber` of `world`, read through the record of
  // `side`. Out of range, the adaptor is invalid and reports no frames.
  SCBufferAdaptor(std::int64_t bufferNumber, World* world, BufferSide side);
  // Local buffer of a synth: `record` is its entry in the local buffers of
  // `graph`, the synth (real-time side only).
  SCBufferAdaptor(std::int64_t bufferNumber, World* world, SndBuf* localRecord, const Graph* graph = nullptr);

  SCBufferAdaptor(const SCBufferAdaptor&) = default;
  SCBufferAdaptor& operator=(const SCBufferAdaptor&) = default;

  bool acquireAccess() override;
  void releaseAccess() override;
  // The non-real-time thread, around a short run of samples read: false
  // while a unit writes the buffer (supernova; always true otherwise).
  bool tryShareSamples() const;
  void shareSamplesDone() const;
  bool isValid() const override;
  bool isPresent() const override { return true; }
  Result resize(Index frames, Index channels, double sampleRate) override;
  std::string describe() const override;
  // Views outside the buffer (first frame + count beyond the frames, channel
  // beyond the channels) come back empty rather than pointing past the data.
  FloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) override;
  FloatChannelView channelView(Index channel) override;
  ConstFloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) const override;
  ConstFloatChannelView channelView(Index channel) const override;
  FloatFramesView allFramesView() override;
  ConstFloatFramesView allFramesView() const override;
  Index frameCount() const override;
  Index channelCount() const override;
  // The record's rate; for a global buffer whose record says 0 (never set),
  // the server's sample rate.
  double sampleRate() const override;

  std::int64_t bufferNumber() const { return mBufferNumber; }
  bool isLocal() const { return mLocal; }
  BufferSide side() const { return mSide; }
  const SndBuf* record() const { return mRecord; }
  World* world() const { return mWorld; }
  // Sample memory that the last resize replaced (never freed here).
  const float* previousData() const { return mPreviousData; }

  // The same global buffer read through the other side's record (a local
  // buffer stays as it is). No allocation.
  SCBufferAdaptor onSide(BufferSide side) const;

  // True when this adaptor is the one that binding `bufferNumber` (global or
  // local `record`) in `world` on `side` would make, so that it can be kept.
  bool designates(std::int64_t bufferNumber, const World* world, const SndBuf* record, bool local,
                  BufferSide side) const {
    return mBufferNumber == bufferNumber && mWorld == world && mRecord == record && mLocal == local &&
           mSide == side;
  }

  // Local adaptors only (a global one answers false / null / does nothing).
  // True when the buffer was bound in `graph`, the synth it belongs to. Told
  // by the graph the binding named, not by the graph's local buffer table,
  // which the server takes down before the synth's later units end.
  bool isLocalTo(const Graph* graph) const { return mLocal && graph && mGraph == graph; }
  // Audio thread, in a block of a unit of the synth that holds the buffer:
  // serves a capture posted on the binding (LocalBinding::serve).
  void serveCapture(std::size_t samples) noexcept;
  // Audio thread: the binding is over, for good (LocalBinding::end).
  void endBinding() noexcept;
  bool bindingEnded() const noexcept { return mLocal && mBinding.ended(); }
  LocalBinding* localBinding() { return mLocal ? &mBinding : nullptr; }
  // A local buffer of a real-time server: other threads reach its samples
  // only through a LocalCapture.
  bool needsCapture() const;

private:
  bool usable() const;
  bool takesLock() const;
  Index checkedOffset(Index firstFrame, Index frameCount, Index channel) const;

  SndBuf* mRecord = nullptr;
  const Graph* mGraph = nullptr; // a local buffer's synth
  float* mPreviousData = nullptr;
  std::int64_t mBufferNumber = -1;
  World* mWorld = nullptr;
  bool mLocal = false;
  BufferSide mSide = BufferSide::NonRealTime;
  LocalBinding mBinding;
};

} // namespace veltra::client
