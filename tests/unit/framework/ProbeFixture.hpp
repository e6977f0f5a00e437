#pragma once
// A fixture over the in-process server with the probe plug-in loaded: every
// test starts from a reset server and an empty probe log. The plug-in is
// loaded once per test program, as the server loads a library once, so the
// registrations are those of a single load whichever fixture runs first.
#include "framework/PluginEntry.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/ProbePlugin.hpp"

#include <gtest/gtest.h>

namespace veltra::client::test {

class ProbePluginTest : public ::testing::Test {
protected:
  void SetUp() override {
    server.reset();
    static bool loaded = false;
    if (!loaded) {
      PluginEntry<VeltraProbe>::load(&server.table);
      loaded = true;
    }
    ProbeLog::instance().reset();
  }

  FakeServer& server = FakeServer::instance();
};

} // namespace veltra::client::test
