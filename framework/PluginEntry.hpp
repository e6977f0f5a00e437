#pragma once
// The three entry points of a plug-in, generic over its definition:
//
//   struct VeltraGraphPlay {
//     static constexpr const char* name = "VeltraGraphPlay";
//     using Client = graphplay::GraphPlayClient;
//   };
//   using Plugin = PluginEntry<VeltraGraphPlay>;
//   extern "C" SC_API_EXPORT int api_version() { return Plugin::apiVersion(); }
//   ...
//
// `load` keeps the host's table for the life of the process and registers the
// command family in this order: <Name>/new, <Name>/setParams, <Name>/free, the
// unit <Name>Query, <Name>/analyze (its user data is its own name),
// <Name>/flush, the unit command "version" of the unit <Name> (no such unit
// exists, so scsynth declines it; the supernova build leaves it out),
// /<Name>/version, <Name>/analyzeInBg and, for a client that offers them,
// <Name>/write and <Name>/read (BackgroundCommand.hpp), <Name>/frames and
// <Name>/loops (FactCommands.hpp). Registration results
// are ignored.
//
// `unload` (the server calls it when it quits, before it stops its threads
// and frees the world) stops the library's background runner: a running
// background analysis is cancelled and its threads joined, so that nothing
// touches the server afterwards. It stops the library's disposer thread too,
// destroying the displaced models still waiting. Then it prints what the
// audio thread left in the print queue.
//
// The version commands run on the real-time thread: their line goes through
// the print queue like every other line written there.
#include "framework/BackgroundCommand.hpp"
#include "framework/BackgroundRunner.hpp"
#include "framework/CommandNames.hpp"
#include "framework/Commands.hpp"
#include "framework/ModelDisposal.hpp"
#include "framework/FactCommands.hpp"
#include "framework/PluginState.hpp"
#include "framework/QueryUnit.hpp"
#include "framework/QueuedText.hpp"
#include "framework/ServerInterface.hpp"
#include "framework/VersionCommand.hpp"


namespace veltra::client {

template <class Definition>
struct PluginEntry {
  static int apiVersion() { return 3; }
#ifdef SUPERNOVA
  static int serverType() { return sc_server_supernova; }
#else
  static int serverType() { return sc_server_scsynth; }
#endif

  static void load(InterfaceTable* table) {
    PluginState<Definition>::table = table;
    loadedHostTable = table;
    const CommandNames& names = commandNames<Definition>();
    using Cmd = Commands<Definition>;
    using Query = QueryUnit<Definition>;
    table->fDefinePlugInCmd(names.create.c_str(), &Cmd::create, nullptr);
    table->fDefinePlugInCmd(names.setParams.c_str(), &Cmd::setParams, nullptr);
    table->fDefinePlugInCmd(names.free.c_str(), &Cmd::remove, nullptr);
    table->fDefineUnit(names.queryUnit.c_str(), Query::recordSize(), &Query::construct, &Query::destroy, 0);
    table->fDefinePlugInCmd(names.analyze.c_str(), &Cmd::analyze,
                            const_cast<void*>(static_cast<const void*>(names.analyze.c_str())));
    table->fDefinePlugInCmd(names.flush.c_str(), &Cmd::flush, nullptr);
#ifndef SUPERNOVA // supernova reports the refusal at every start-up
    table->fDefineUnitCmd(names.plugin.c_str(), "version", &versionUnitCommand);
#endif
    table->fDefinePlugInCmd(names.version.c_str(), &versionCommand, nullptr);
    table->fDefinePlugInCmd(names.analyzeInBackground.c_str(), &BackgroundCommand<Definition>::handler, nullptr);
    using Client = typename Definition::Client;
    if constexpr (HasModelFiles<Client>::value) {
      table->fDefinePlugInCmd(names.write.c_str(), &BackgroundCommand<Definition>::write, nullptr);
      table->fDefinePlugInCmd(names.read.c_str(), &BackgroundCommand<Definition>::read, nullptr);
    }
    if constexpr (HasFrameFacts<Client>::value) {
      table->fDefinePlugInCmd(names.frames.c_str(), &FactCommands<Definition>::frames, nullptr);
    }
    if constexpr (HasLoopFacts<Client>::value) {
      table->fDefinePlugInCmd(names.loops.c_str(), &FactCommands<Definition>::loops, nullptr);
    }
  }

  static void unload() {
    backgroundRunner().shutdown();
    modelDisposal().shutdown();
    PluginState<Definition>::printQueued();
  }

private:
  static void versionCommand(World* world, void*, sc_msg_iter*, void*) { printVersionQueued(world); }
  static void versionUnitCommand(struct Unit* unit, sc_msg_iter*) { printVersionQueued(unit->mWorld); }

  static void printVersionQueued(World* world) {
    {
      QueuedText out(PluginState<Definition>::printQueue);
      printVersion(out);
    }
    PluginState<Definition>::scheduleSettle(world);
  }
};

} // namespace veltra::client
