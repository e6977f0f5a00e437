// VeltraGraphPlay: graph playback.
#include "clients/graphplay/GraphPlayClient.hpp"
#include "framework/PluginEntry.hpp"

namespace {

// A distinct type per plug-in gives PluginEntry its own instantiation, here tied to the playback
// client.
struct VeltraGraphPlay {
  static constexpr const char* name = "VeltraGraphPlay";
  using Client = veltra::client::graphplay::GraphPlayClient;
};

using Plugin = veltra::client::PluginEntry<VeltraGraphPlay>;

} // namespace

// These plain C functions only forward to the static members of Plugin, since a template member
// has no unmangled name.
extern "C" SC_API_EXPORT int api_version() { return Plugin::apiVersion(); }
extern "C" SC_API_EXPORT int server_type() { return Plugin::serverType(); }
extern "C" SC_API_EXPORT void load(InterfaceTable* table) { Plugin::load(table); }
extern "C" SC_API_EXPORT void unload() { Plugin::unload(); }
