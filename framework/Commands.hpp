#pragma once
// The plug-in commands <Name>/new, /setParams, /free, /analyze and /flush.
//
// new, free and analyze are asynchronous server commands so that client
// construction, removal and analysis never run on the real-time thread:
//   handler (real-time): reads the ID and arguments, copies the reply address
//     into the command record, schedules the command with the completion
//     message (the server copies it);
//   stage 2 (non-real-time): does the work and updates the store's registry,
//     replies (new, free);
//   stage 3 (real-time): links the new instance into the store's live table
//     (new) or unlinks it (free); true, so the completion message runs (new
//     only when the instance was created: its stage 2 returns the success
//     flag);
//   stage 4 (non-real-time): frees what stage 3 handed back (nodes, the old
//     bucket array, the analysis result's text); the analysis reply; never
//     "/done". supernova runs it on a thread of its own, beside the stages 2
//     of later commands, so it never touches the registry;
//   clean-up (real-time): returns the record to the real-time pool, by then
//     holding nothing that owns heap memory.
// A command whose ID argument is not a 32-bit integer (or a float holding one
// exactly) is refused in its handler with one ERROR line and goes no further.
// Every record comes from the server's real-time pool and is owned by a smart
// pointer from the handler to its clean-up. setParams does all its work in
// the handler; flush empties the live table at its arrival, and the next
// non-real-time stage settles it (PluginState::settle). Nothing thrown leaves
// a handler or a stage.
//
// Real-time promises of the handlers: no lock, no allocation except what the
// server's pool gives, nothing freed, no printing (their text goes to the
// plug-in's print queue, printed by the next non-real-time stage).
//
// An analysis answers "/<Name>/analyze" ID when it produced a model, and the
// failure reply "/fail" "<Name>/analyze" <message> ID (FailureReply.hpp) when
// it did not: an unknown ID, an error result, a refusal for memory. Both come
// from stage 4, so a sender hears its analyses answered in the order it asked
// for them. The completion message runs either way, in stage 3: the result
// is known by then, but a stage 3 that refused would take stage 4, and with
// it the answer, away.
//
// A background analysis or model read of an instance (BackgroundCommand) is
// stopped by a newer analysis of either kind, a newer read, by free and by
// flush, in their stage 2.
#include "buffers/SCBufferBinding.hpp"
#include "framework/AnalysisGuard.hpp"
#include "framework/BackgroundRunner.hpp"
#include "framework/CommandNames.hpp"
#include "framework/FailureReply.hpp"
#include "framework/MessageArguments.hpp"
#include "framework/OscReply.hpp"
#include "framework/PluginState.hpp"
#include "framework/QueuedText.hpp"
#include "framework/RealTimePool.hpp"
#include "framework/ReplyAddress.hpp"
#include "framework/ServerInterface.hpp"
#include "parameters/ArgumentParsing.hpp"
#include "parameters/Constraints.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"
#include "parameters/ResultPrinter.hpp"

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace veltra::client {

template <class Definition>
struct BackgroundCommand;
template <class Definition>
struct FactCommands;

template <class Definition>
struct Commands {
  using Client = typename Definition::Client;
  using State = PluginState<Definition>;
  using Entry = typename State::Entry;
  using Store = InstanceStore<Entry>;

  struct CreateRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
    ParameterSet parameters{Client::descriptors()};
    bool success = false;
    typename Store::Insertion insertion;
  };
  struct IdRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
  };
  struct FreeRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
    typename Store::Removal removal;
    typename Store::Node* unlinked = nullptr;
  };
  struct AnalysisRecord {
    std::int64_t id = 0;
    Result result;
    FailReply failure; // made in stage 2, sent and let go in stage 4
    ReplyTarget reply;
  };

  // ---- handlers (real-time thread) ----

  static void create(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = readId(arguments, names().create, out);
      if (!id) return;
      auto record = pooled<CreateRecord>(world, names().create, out);
      if (!record) return;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      printNonNumbers(out, names().plugin, world->mVerbosity,
                      readParameters(record->parameters, arguments, commandBinder(world, out), out, names().plugin));
      schedule(world, replyAddr, names().create, std::move(record), &createStage2, &createStage3, &createStage4,
               arguments.completionMessage());
    });
  }

  static void setParams(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = readId(arguments, names().setParams, out);
      if (!id) return;
      auto record = pooled<IdRecord>(world, names().setParams, out);
      if (!record) return;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      if (const std::shared_ptr<Entry>* live = State::store.findLive(record->id)) {
        Entry& entry = **live;
        printNonNumbers(out, names().plugin, world->mVerbosity,
                        readParameters(entry.parameters, arguments, commandBinder(world, out), out, names().plugin));
        constrainAll(entry.parameters); // corrections are not reported here
        entry.publishParameters();
      } else {
        printFailure(out, names().plugin, Failure::noInstance(record->id));
      }
      schedule(world, replyAddr, names().setParams, std::move(record), &proceed, &proceed, &finish,
               arguments.completionMessage());
    });
  }

  // <Name>/free
  static void remove(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = readId(arguments, names().free, out);
      if (!id) return;
      auto record = pooled<FreeRecord>(world, names().free, out);
      if (!record) return;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      schedule(world, replyAddr, names().free, std::move(record), &freeStage2, &freeStage3, &freeStage4,
               arguments.completionMessage());
    });
  }

  static void analyze(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = readId(arguments, names().analyze, out);
      if (!id) return;
      auto record = pooled<AnalysisRecord>(world, names().analyze, out);
      if (!record) return;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      schedule(world, replyAddr, names().plugin, std::move(record), &analyzeStage2, &proceed, &analyzeStage4,
               arguments.completionMessage());
    });
  }

  // Every instance leaves the live table at once; the next non-real-time
  // stage (at the latest the one scheduled here) removes them from the
  // registry, stops their background analyses and drops them. No record is
  // needed, so an exhausted real-time pool cannot keep a flush from
  // happening.
  static void flush(World* world, void*, sc_msg_iter*, void*) noexcept {
    realTimeGuarded(world, [&](std::ostream&) { State::store.takeAll(); });
  }

private:
  friend struct BackgroundCommand<Definition>;
  friend struct FactCommands<Definition>;

  static const CommandNames& names() { return commandNames<Definition>(); }

  // ---- stages ----

  static bool createStage2(World* world, void* data) {
    auto& r = *static_cast<CreateRecord*>(data);
    State::settle();
    guarded(world, [&] {
      std::array<Result, kMaxParameters> results{};
      constrainAll(r.parameters, results.data());
      const Result first = firstNonOk(results.data(), r.parameters.size());
      if (!first.ok()) printResult(std::cout, names().plugin, world->mVerbosity, first);
      if (State::store.contains(r.id)) {
        printFailure(std::cout, names().plugin, Failure::idInUse(r.id));
        r.success = false;
      } else {
        r.insertion = State::store.prepareInsertion(r.id, State::makeEntry(r.parameters));
        r.success = true;
      }
    });
    OscReply reply(names().createReply.c_str(), {r.success ? 1 : 0, static_cast<std::int32_t>(r.id)});
    r.reply.send(reply.data(), reply.size());
    r.parameters = ParameterSet(); // buffer references go here, off the real-time thread
    State::settle();
    return r.success;
  }

  static bool createStage3(World*, void* data) {
    State::store.install(static_cast<CreateRecord*>(data)->insertion);
    return true;
  }

  static bool createStage4(World*, void* data) {
    static_cast<CreateRecord*>(data)->insertion.larger = {}; // the buckets the table outgrew
    return false;
  }

  static bool freeStage2(World* world, void* data) {
    auto& r = *static_cast<FreeRecord*>(data);
    State::settle();
    guarded(world, [&] {
      r.removal = State::store.prepareRemoval(r.id);
      if (r.removal.entry) stopBackground(world, r.id, *r.removal.entry, false);
      r.removal.entry.reset(); // the node keeps the instance until it is unlinked
    });
    State::settle();
    OscReply reply(names().freeReply.c_str(), {1, static_cast<std::int32_t>(r.id)});
    r.reply.send(reply.data(), reply.size());
    return true;
  }

  static bool freeStage3(World*, void* data) {
    auto& r = *static_cast<FreeRecord*>(data);
    if (r.removal.serial != 0) r.unlinked = State::store.unlink(r.removal.id, r.removal.serial);
    return true;
  }

  static bool freeStage4(World*, void* data) {
    auto& r = *static_cast<FreeRecord*>(data);
    State::store.release(r.unlinked);
    r.unlinked = nullptr;
    State::drainReclaim();
    return false;
  }

  static bool analyzeStage2(World* world, void* data) {
    auto& r = *static_cast<AnalysisRecord*>(data);
    State::settle();
    guarded(
        world,
        [&] {
          if (std::shared_ptr<Entry> entry = State::store.find(r.id)) {
            stopBackground(world, r.id, *entry, true);
            const ParameterSet snapshot = entry->latestParameters();
            r.result = analyseEntry(*entry, snapshot);
            r.failure = reportAnalysisResult(world, r.id, r.result);
          } else {
            r.failure = reportAnalysisFailure(r.id, Failure::noInstance(r.id));
          }
        },
        [&](const Failure& failure) { r.failure = reportAnalysisFailure(r.id, failure); });
    State::settle();
    return true;
  }

  static bool analyzeStage4(World*, void* data) {
    auto& r = *static_cast<AnalysisRecord*>(data);
    answerAnalysis(r.reply, r.id, r.failure);
    r.result = Result(); // its text dies here, not in the real-time clean-up
    return false;
  }

  // Non-real-time: the ERROR line of an analysis of `id` that failed, now,
  // and the "/fail" reply to send in its place of the analysis reply. Both
  // kinds of analysis answer under the one name "<Name>/analyze", as they do
  // on success.
  static FailReply reportAnalysisFailure(std::int64_t id, const Failure& failure) {
    return reportFailure(std::cout, names().plugin, names().analyze, id, failure);
  }

  // Non-real-time: prints what an analysis of `id` gave, as a result (its
  // warning, at the server's verbosity) or, for an error, as a failure whose
  // "/fail" reply comes back (empty otherwise).
  static FailReply reportAnalysisResult(World* world, std::int64_t id, const Result& result) {
    if (result.status() == Result::Status::Error) return reportAnalysisFailure(id, Failure::error(result.message()));
    printResult(std::cout, names().plugin, world->mVerbosity, result);
    return FailReply();
  }

  // The client's analysis of `snapshot`; whatever it throws becomes an error.
  static Result analyseEntry(Entry& entry, const ParameterSet& snapshot) noexcept {
    return guardAnalysis([&] { return entry.client.analyze(snapshot); },
                         [] { return std::string("Analysis failed: out of memory"); });
  }

  // Non-real-time: what an analysis of `id` answers, its failure if it has
  // one (which goes with it), else "/<Name>/analyze" ID.
  static void answerAnalysis(ReplyTarget& target, std::int64_t id, FailReply& failure) {
    if (!failure.empty()) {
      failure.sendTo(target);
      return;
    }
    OscReply reply(names().analyzeReply.c_str(), {static_cast<std::int32_t>(id)});
    target.send(reply.data(), reply.size());
  }

  // Non-real-time stage (under the NRT lock): stops the instance's background
  // analysis, if one runs that has not published yet. A newer analysis
  // request says so at verbosity above 0.
  static void stopBackground(World* world, std::int64_t id, Entry& entry, bool superseded) {
    std::shared_ptr<BackgroundJob> job = entry.backgroundJob.lock();
    if (!job || !job->cancel() || !superseded) return;
    printResult(std::cout, names().plugin, world->mVerbosity,
                Result::warning("background analysis of ID " + std::to_string(id) + " superseded by a newer request"));
  }

  static bool proceed(World*, void*) { return true; }
  static bool finish(World*, void*) { return false; }

  template <class Record>
  static void poolCleanup(World* world, void* data) {
    adoptFromPool<Record>(world, data).reset();
  }

  // ---- helpers ----

  // Real-time thread: the instance that the command's first argument names,
  // or the refusal line and none. A refused command is not scheduled: it
  // acts on no instance, replies nothing and performs no completion message.
  static std::optional<std::int32_t> readId(MessageArguments& arguments, const std::string& command,
                                            std::ostream& out) {
    const InstanceIdArgument argument = arguments.readInstanceId();
    if (!argument.id) {
      out << "ERROR: " << names().plugin << " - " << command << " refused: its ID argument ";
      describeIdFault(out, argument);
      out << "; an instance ID is a 32-bit integer\n";
    }
    return argument.id;
  }

  // Real-time thread: a record from the pool, or the error line and null.
  template <class Record>
  static PoolPtr<Record> pooled(World* world, const std::string& command, std::ostream& out) {
    PoolPtr<Record> record = makeInPool<Record>(world);
    if (!record) printFailure(out, names().plugin, Failure::error("not enough real-time memory for ", command));
    return record;
  }

  template <class Record>
  static void schedule(World* world, void* replyAddr, const std::string& command, PoolPtr<Record> record,
                       AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                       MessageArguments::Blob completion) {
    hostTable(world)->fDoAsynchronousCommand(world, replyAddr, command.c_str(), record.release(), stage2, stage3,
                                             stage4, &poolCleanup<Record>, completion.size,
                                             const_cast<char*>(completion.data));
  }

  static auto commandBinder(World* world, std::ostream& out) {
    return [world, &out](std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
      bindCommandBuffer(world, number, slot, out);
    };
  }

  // Non-real-time stage: runs `f`; anything thrown is reported and stops there.
  template <class F>
  static void guarded(World* world, F&& f) noexcept {
    guarded(world, std::forward<F>(f),
            [](const Failure& failure) { printFailure(std::cout, names().plugin, failure); });
  }

  // The same, with what was thrown handed to `onFailure` (which reports it).
  template <class F, class OnFailure>
  static void guarded(World*, F&& f, OnFailure&& onFailure) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      try {
        onFailure(Failure::error(e.what()));
      } catch (...) {
      }
    } catch (...) {
      try {
        onFailure(Failure::error("failed for an unknown reason"));
      } catch (...) {
      }
    }
  }

  // Real-time thread: runs `f(out)` with a stream into the print queue;
  // anything thrown is reported there and stops there. Then has whatever
  // was left for the non-real-time side (text, a flush, an instance to
  // destroy) settled.
  template <class F>
  static void realTimeGuarded(World* world, F&& f) noexcept {
    {
      QueuedText out(State::printQueue);
      try {
        f(static_cast<std::ostream&>(out));
      } catch (const std::exception& e) {
        printFailure(out, names().plugin, Failure::error(e.what()));
      } catch (...) {
      }
    }
    State::scheduleSettle(world);
  }
};

} // namespace veltra::client
