// VeltraGraphGrain: graph granular resynthesis.
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "framework/PluginEntry.hpp"

namespace {

// Serves only as the template argument of PluginEntry, handing it the name and client type at
// compile time.
struct VeltraGraphGrain {
  static constexpr const char* name = "VeltraGraphGrain";
  using Client = veltra::client::graphgrain::GraphGrainClient;
};

using Plugin = veltra::client::PluginEntry<VeltraGraphGrain>;

} // namespace

// C linkage keeps these entry points' names unmangled, so the server can look them up.
extern "C" SC_API_EXPORT int api_version() { return Plugin::apiVersion(); }
extern "C" SC_API_EXPORT int server_type() { return Plugin::serverType(); }
extern "C" SC_API_EXPORT void load(InterfaceTable* table) { Plugin::load(table); }
extern "C" SC_API_EXPORT void unload() { Plugin::unload(); }
