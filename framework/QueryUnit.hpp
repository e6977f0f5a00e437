#pragma once
// The unit generator <Name>Query: plays an instance in a synth.
//
// Inputs: 0 unused, 1 the instance ID (first sample, truncated toward zero;
// NaN, infinities and values beyond the 32-bit range name no instance),
// then one control per argument slot of the client's parameters, starting at
// input mSpecialIndex + 2. Outputs: as the client declares.
//
// Every block the unit copies its controls into the instance's parameters
// (buffer numbers bound anew, beyond the global buffers to the synth's local
// ones), constrains them without messages, publishes them for the analysis
// side, serves the copy an analysis asked of a synth-local buffer it bound
// (a bounded run of samples per block, LocalCapture.hpp), and runs the
// client's processing on views of its inputs and outputs. When the unit ends
// or turns to another instance, the bindings to its synth's local buffers
// leave the instance's parameters, which it publishes again: no snapshot
// names a synth's memory after the synth.
//
// Real-time promises: runs on the audio thread; never waits (it looks the
// instance up in the store's live table, which only the audio thread
// changes, between the blocks; an instance that another unit is playing on
// another thread, as in supernova's parallel groups, leaves this unit silent
// for the block); in steady state allocates nothing; frees nothing (an
// instance and its reference's control block go to the non-real-time thread
// through the reclaim queue, even when this unit let go last) and never
// prints (its lines go to the plug-in's print queue). Nothing thrown leaves
// it.
//
// A prepared unit whose instance is gone prints the "no instance" line once,
// when it starts missing it, and again only after it has found an instance
// and lost it.
//
// A unit that is not playing (no instance found, instance gone, wrong number
// of controls) outputs silence. Client inputs or outputs that the unit lacks
// are handed to the client as empty views (null data).
#include "buffers/SCBufferBinding.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/CommandNames.hpp"
#include "framework/ControlArguments.hpp"
#include "framework/FailureReply.hpp"
#include "framework/InstanceId.hpp"
#include "framework/PluginState.hpp"
#include "framework/QueuedText.hpp"
#include "framework/ServerInterface.hpp"
#include "parameters/ArgumentParsing.hpp"
#include "parameters/Constraints.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace veltra::client {

template <class Definition>
class QueryUnit {
public:
  using Client = typename Definition::Client;
  using State = PluginState<Definition>;
  using Entry = typename State::Entry;

  static constexpr Index kInputs = Client::audioInputs;
  static constexpr Index kOutputViews = std::max<Index>(Client::audioOutputs, Client::controlOutputs);

  static std::size_t recordSize() { return kRecordSize; }

  static void construct(Unit* unit) noexcept {
    Playback& p = *new (playbackStorage(unit)) Playback();
    const std::int64_t special = std::max<std::int64_t>(unit->mSpecialIndex, 0);
    p.firstControl = special + 2;
    p.controlCount = std::max<std::int64_t>(static_cast<std::int64_t>(unit->mNumInputs) - p.firstControl, 0);
    guarded(unit, [&] { prepare(unit, p, readId(unit)); });
    unit->mCalcFunc = &next;
    hostTable(unit->mWorld)->fClearUnitOutputs(unit, 1);
    State::scheduleSettle(unit->mWorld);
  }

  static void destroy(Unit* unit) noexcept {
    Playback& p = playback(unit);
    guarded(unit, [&] {
      releaseLocalSources(unit, p.instance, true);
      releaseLocalSources(unit, p.leftInstance, true);
    });
    p.~Playback();
    State::scheduleSettle(unit->mWorld);
  }

  static void next(Unit* unit, int) noexcept {
    Playback& p = playback(unit);
    bool played = false;
    guarded(unit, [&] { played = play(unit, p); });
    if (!played) silence(unit);
    // If this block's reference was an instance's last, it waits in the
    // reclaim queue; a line may wait in the print queue: have the
    // non-real-time side see to them.
    State::scheduleSettle(unit->mWorld);
  }

private:
  // What the unit keeps between blocks, after the host's Unit header.
  struct Playback {
    enum class Status { Unprepared, Prepared, ControlError };

    std::array<bool, kInputs> inputAudioRate{};
    std::array<bool, kOutputViews> outputMarked{};
    std::array<AudioView, kInputs> inputs{};
    std::array<AudioView, kOutputViews> outputs{};
    std::int64_t firstControl = 2;
    std::int64_t controlCount = 0;
    std::int64_t id = 0;
    bool missReported = false; // the "no instance" line was printed since the instance was last found
    Status status = Status::Unprepared;
    std::weak_ptr<Entry> instance;
    std::weak_ptr<Entry> leftInstance; // turned away from while another unit played it: still to release
    QueuedText text{State::printQueue}; // made with the unit: no stream is set up per block
  };

  // The host packs unit records at 4-byte boundaries, so the unit's own
  // state is placed at the first suitably aligned address after the header
  // (the record is registered with room for that).
  static constexpr std::size_t kRecordSize = sizeof(Unit) + sizeof(Playback) + alignof(Playback);

  static void* playbackStorage(Unit* unit) {
    const auto after = reinterpret_cast<std::uintptr_t>(unit) + sizeof(Unit);
    const std::uintptr_t mask = alignof(Playback) - 1;
    return reinterpret_cast<void*>((after + mask) & ~mask);
  }
  static Playback& playback(Unit* unit) { return *std::launder(reinterpret_cast<Playback*>(playbackStorage(unit))); }

  static std::int64_t readId(Unit* unit) {
    return unit->mNumInputs > 1 ? instanceIdFromControl(unit->mInBuf[1][0]) : kNoInstanceId;
  }

  // Adopts the ID and looks it up in the live table.
  static void prepare(Unit* unit, Playback& p, std::int64_t id) {
    p.id = id;
    p.status = Playback::Status::Unprepared;
    p.missReported = false;
    const std::shared_ptr<Entry>* live = State::store.findLive(id);
    p.instance = live ? *live : std::shared_ptr<Entry>();
    if (!live) return;
    Entry& entry = **live;
    entry.client.setSampleRate(unit->mWorld->mFullRate.mSampleRate);
    const Result check = checkControlCount(Client::descriptors(), p.controlCount);
    if (!check.ok()) {
      p.status = Playback::Status::ControlError;
      p.text << "ERROR: " << commandNames<Definition>().plugin << " wrong number of arguments." << check.message()
             << std::endl;
      return;
    }
    for (Index i = 0; i < kInputs; ++i) {
      p.inputAudioRate[i] = i < static_cast<Index>(unit->mNumInputs) && unit->mInput[i]->mCalcRate == calc_FullRate;
      p.inputs[i] = AudioView{};
    }
    for (Index i = 0; i < kOutputViews; ++i) {
      p.outputMarked[i] = true;
      p.outputs[i] = AudioView{};
    }
    p.status = Playback::Status::Prepared;
  }

  // One block; false when the unit produced nothing.
  static bool play(Unit* unit, Playback& p) {
    const std::int64_t id = readId(unit);
    if (!p.leftInstance.expired() && releaseLocalSources(unit, p.leftInstance, false)) p.leftInstance.reset();
    if (id != p.id) {
      if (!releaseLocalSources(unit, p.instance, false)) p.leftInstance = p.instance;
      prepare(unit, p, id);
    }
    if (p.status != Playback::Status::Prepared) return false;

    std::shared_ptr<Entry> entry = p.instance.lock();
    if (!entry) {
      if (!p.missReported) {
        printFailure(p.text, commandNames<Definition>().plugin, Failure::noInstance(p.id));
        p.missReported = true;
      }
      return false;
    }
    p.missReported = false;
    // Another unit of this instance is in its block on another thread.
    if (entry->playing.exchange(true, std::memory_order_acquire)) return false;
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{entry->playing};

    World* world = unit->mWorld;
    ControlArguments controls(unit->mInBuf, p.firstControl, p.controlCount);
    auto bind = [world, unit](std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
      bindUnitBuffer(world, unit->mParent, number, slot);
    };
    readParameters(entry->parameters, controls, bind, p.text, commandNames<Definition>().plugin);
    constrainAll(entry->parameters);
    entry->publishParameters();
    serveLocalCaptures(entry->parameters, unit->mParent);

    const auto inputCount = static_cast<Index>(unit->mNumInputs);
    const auto outputCount = static_cast<Index>(unit->mNumOutputs);
    for (Index i = 0; i < kInputs; ++i) {
      p.inputs[i] = p.inputAudioRate[i] && i < inputCount ? AudioView{unit->mInBuf[i], world->mFullRate.mBufLength}
                                                          : AudioView{};
    }
    for (Index i = 0; i < kOutputViews; ++i) {
      // A unit running at control rate has one-sample outputs: never hand out
      // more than the output buffer holds.
      const Index length = i < Client::audioOutputs ? unit->mBufLength : 1;
      p.outputs[i] = p.outputMarked[i] && i < outputCount ? AudioView{unit->mOutBuf[i], length} : AudioView{};
    }
    entry->client.process(entry->parameters, p.inputs.data(), kInputs, p.outputs.data(), kOutputViews);

    return true;
  }

  // The synth's local buffers go with it (or stay with it when the unit
  // turns to another instance): its bindings leave `instance`, and the
  // parameters without them are published at once, so no snapshot taken
  // from then on names that memory. The instance's block flag is tried as a
  // block does; when another unit holds it (supernova's parallel groups) the
  // release waits for a later block (false), unless `evenIfBusy`: a unit
  // that ends cannot wait, and units end between blocks anyway.
  static bool releaseLocalSources(Unit* unit, const std::weak_ptr<Entry>& instance, bool evenIfBusy) {
    const std::shared_ptr<Entry> entry = instance.lock();
    if (!entry) return true;
    const bool busy = entry->playing.exchange(true, std::memory_order_acquire);
    if (busy && !evenIfBusy) return false;
    if (releaseLocalBindings(entry->parameters, unit->mParent)) entry->publishParameters();
    if (!busy) entry->playing.store(false, std::memory_order_release);
    return true;
  }

  static void silence(Unit* unit) {
    for (std::uint32_t i = 0; i < unit->mNumOutputs; ++i) std::fill_n(unit->mOutBuf[i], unit->mBufLength, 0.0f);
  }

  template <class F>
  static void guarded(Unit*, F&& f) noexcept {
    try {
      f();
    } catch (...) {
      // Nothing may reach the server; the block stays silent.
    }
  }
};

} // namespace veltra::client
