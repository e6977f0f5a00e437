#pragma once
// The plug-in commands <Name>/new, /setParams, /free, /analyze and /flush.
//
// new, free and analyze are asynchronous server commands so that client
// construction, removal and analysis never run on the real-time thread:
//   handler (real-time): reads the ID and arguments, copies the reply address
//     into the command record, schedules the command with the completion
//     message (the server copies it);
//   stage 2 (non-real-time): does the work, replies (new, free);
//   stage 3 (real-time): true, so the completion message runs (new only when
//     the instance was created: its stage 2 returns the success flag);
//   stage 4 (non-real-time): the analysis reply; never "/done";
//   clean-up (real-time): releases the record.
// Records of new, setParams and free come from the server's real-time pool,
// the analysis record from the heap; each is owned by a smart pointer from
// the handler to its clean-up. setParams does all its work in the handler;
// flush moves the store's entries into its record and destroys them in its
// stage 2. Nothing thrown leaves a handler or a stage.
#include "buffers/SCBufferBinding.hpp"
#include "framework/CommandNames.hpp"
#include "framework/MessageArguments.hpp"
#include "framework/OscReply.hpp"
#include "framework/PluginState.hpp"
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
#include <string>

namespace veltra::client {

template <class Definition>
struct Commands {
  using Client = typename Definition::Client;
  using State = PluginState<Definition>;
  using Entry = typename State::Entry;
  using Map = typename InstanceStore<Entry>::Map;

  struct CreateRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
    ParameterSet parameters{Client::descriptors()};
    bool success = false;
  };
  struct IdRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
  };
  struct AnalysisRecord {
    std::int64_t id = 0;
    Result result;
    const char* replyName = commandNames<Definition>().analyzeReply.c_str();
    ReplyTarget reply;
  };
  struct FlushRecord {
    Map entries;
  };

  // ---- handlers (real-time thread) ----

  static void create(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    guarded(world, [&] {
      auto record = pooled<CreateRecord>(world, names().create);
      if (!record) return;
      MessageArguments arguments(*args);
      record->id = arguments.readInteger(0);
      record->reply = ReplyTarget(replyAddr);
      readParameters(record->parameters, arguments, commandBinder(world), std::cout, names().plugin);
      schedule(world, replyAddr, names().create, std::move(record), &createStage2, arguments.completionMessage());
    });
  }

  static void setParams(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    guarded(world, [&] {
      auto record = pooled<IdRecord>(world, names().setParams);
      if (!record) return;
      MessageArguments arguments(*args);
      record->id = arguments.readInteger(0);
      record->reply = ReplyTarget(replyAddr);
      if (std::shared_ptr<Entry> entry = State::store.find(record->id)) {
        readParameters(entry->parameters, arguments, commandBinder(world), std::cout, names().plugin);
        constrainAll(entry->parameters); // corrections are not reported here
        entry->publishParameters();
      } else {
        printNotFound(record->id);
      }
      schedule(world, replyAddr, names().setParams, std::move(record), &proceed, arguments.completionMessage());
      State::scheduleReclaim(world);
    });
  }

  // <Name>/free
  static void remove(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    guarded(world, [&] {
      auto record = pooled<IdRecord>(world, names().free);
      if (!record) return;
      MessageArguments arguments(*args);
      record->id = arguments.readInteger(0);
      record->reply = ReplyTarget(replyAddr);
      schedule(world, replyAddr, names().free, std::move(record), &freeStage2, arguments.completionMessage());
    });
  }

  static void analyze(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    guarded(world, [&] {
      auto record = std::make_unique<AnalysisRecord>();
      MessageArguments arguments(*args);
      record->id = arguments.readInteger(0);
      record->reply = ReplyTarget(replyAddr);
      const MessageArguments::Blob completion = arguments.completionMessage();
      hostTable(world)->fDoAsynchronousCommand(world, replyAddr, names().plugin.c_str(), record.release(), &analyzeStage2,
                                        &proceed, &analyzeStage4, &analyzeCleanup, completion.size,
                                        const_cast<char*>(completion.data));
    });
  }

  static void flush(World* world, void*, sc_msg_iter*, void* replyAddr) noexcept {
    guarded(world, [&] {
      auto record = makeInPool<FlushRecord>(world);
      if (!record) {
        // No room to carry the entries to the non-real-time side: empty the
        // store here rather than not at all (the instances still die off
        // this thread through the reclaim queue).
        Map doomed;
        State::store.takeAll(doomed);
        doomed = Map();
        State::scheduleReclaim(world);
        return;
      }
      State::store.takeAll(record->entries);
      schedule(world, replyAddr, names().flush, std::move(record), &flushStage2, MessageArguments::Blob{});
    });
  }

private:
  static const CommandNames& names() { return commandNames<Definition>(); }

  // ---- stages ----

  static bool createStage2(World* world, void* data) {
    auto& r = *static_cast<CreateRecord*>(data);
    guarded(world, [&] {
      std::array<Result, kMaxParameters> results{};
      constrainAll(r.parameters, results.data());
      const Result first = firstNonOk(results.data(), r.parameters.size());
      if (!first.ok()) printResult(std::cout, names().plugin, world->mVerbosity, first);
      if (State::store.contains(r.id)) {
        std::cout << "ERROR: " << names().plugin << " ID " << r.id << " already in use\n";
        r.success = false;
      } else {
        r.success = State::store.insert(r.id, State::makeEntry(r.parameters));
      }
    });
    OscReply reply(names().createReply.c_str(), {r.success ? 1 : 0, static_cast<std::int32_t>(r.id)});
    r.reply.send(reply.data(), reply.size());
    r.parameters = ParameterSet(); // buffer references go here, off the real-time thread
    State::drainReclaim();
    return r.success;
  }

  static bool freeStage2(World* world, void* data) {
    auto& r = *static_cast<IdRecord*>(data);
    guarded(world, [&] { State::store.erase(r.id); });
    State::drainReclaim();
    OscReply reply(names().freeReply.c_str(), {1, static_cast<std::int32_t>(r.id)});
    r.reply.send(reply.data(), reply.size());
    return true;
  }

  static bool flushStage2(World* world, void* data) {
    auto& r = *static_cast<FlushRecord*>(data);
    guarded(world, [&] {
      Map doomed;
      doomed.swap(r.entries); // the record keeps an empty map that frees nothing
    });
    State::drainReclaim();
    return true;
  }

  static bool analyzeStage2(World* world, void* data) {
    auto& r = *static_cast<AnalysisRecord*>(data);
    guarded(world, [&] {
      if (std::shared_ptr<Entry> entry = State::store.find(r.id)) {
        const ParameterSet snapshot = entry->latestParameters();
        try {
          r.result = entry->client.analyze(snapshot);
        } catch (const std::exception& e) {
          r.result = Result::error(std::string("analysis failed: ") + e.what());
        } catch (...) {
          r.result = Result::error("analysis failed");
        }
        if (!r.result.ok()) printResult(std::cout, names().plugin, world->mVerbosity, r.result);
      } else {
        printNotFound(r.id);
      }
    });
    State::drainReclaim();
    return true;
  }

  static bool analyzeStage4(World*, void* data) {
    auto& r = *static_cast<AnalysisRecord*>(data);
    if (r.result.status() != Result::Status::Error) {
      OscReply reply(r.replyName, {static_cast<std::int32_t>(r.id)});
      r.reply.send(reply.data(), reply.size());
    }
    return false;
  }

  static void analyzeCleanup(World*, void* data) { delete static_cast<AnalysisRecord*>(data); }

  static bool proceed(World*, void*) { return true; }
  static bool finish(World*, void*) { return false; }

  template <class Record>
  static void poolCleanup(World* world, void* data) {
    adoptFromPool<Record>(world, data).reset();
  }

  // ---- helpers ----

  template <class Record>
  static PoolPtr<Record> pooled(World* world, const std::string& command) {
    PoolPtr<Record> record = makeInPool<Record>(world);
    if (!record) {
      printResult(std::cout, names().plugin, world->mVerbosity,
                  Result::error("not enough real-time memory for " + command));
    }
    return record;
  }

  template <class Record>
  static void schedule(World* world, void* replyAddr, const std::string& command, PoolPtr<Record> record,
                       AsyncStageFn stage2, MessageArguments::Blob completion) {
    hostTable(world)->fDoAsynchronousCommand(world, replyAddr, command.c_str(), record.release(), stage2, &proceed, &finish,
                                      &poolCleanup<Record>, completion.size, const_cast<char*>(completion.data));
  }

  static auto commandBinder(World* world) {
    return [world](std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
      bindCommandBuffer(world, number, slot, std::cout);
    };
  }

  static void printNotFound(std::int64_t id) {
    std::cout << "ERROR: " << names().plugin << " no instance with ID " << id << std::endl;
  }

  // Runs `f`; anything thrown is reported and stops there.
  template <class F>
  static void guarded(World* world, F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      try {
        printResult(std::cout, names().plugin, world ? world->mVerbosity : 0, Result::error(e.what()));
      } catch (...) {
      }
    } catch (...) {
    }
  }
};

} // namespace veltra::client
