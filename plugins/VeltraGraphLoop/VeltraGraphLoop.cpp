// VeltraGraphLoop: loop point search.
#include "clients/graphloop/GraphLoopClient.hpp"
#include "framework/PluginEntry.hpp"

namespace {

// Compile-time settings for PluginEntry: the members are static or types, so no object is needed.
struct VeltraGraphLoop {
  static constexpr const char* name = "VeltraGraphLoop";
  using Client = veltra::client::graphloop::GraphLoopClient;
};

using Plugin = veltra::client::PluginEntry<VeltraGraphLoop>;

} // namespace

// The exported functions stay outside the unnamed namespace, which would give them internal
// linkage and hide them.
extern "C" SC_API_EXPORT int api_version() { return Plugin::apiVersion(); }
extern "C" SC_API_EXPORT int server_type() { return Plugin::serverType(); }
extern "C" SC_API_EXPORT void load(InterfaceTable* table) { Plugin::load(table); }
extern "C" SC_API_EXPORT void unload() { Plugin::unload(); }
