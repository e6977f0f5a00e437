// The audio thread in steady state allocates nothing: a query unit playing an
// instance whose buffer parameters are rebound from its controls every block,
// and every command handler and real-time stage, printing included. Counts
// every allocation of the process while the audio side runs.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/testing/StandInClient.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/HeldCommands.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltra::client {
namespace {

struct VeltraQuiet {
  static constexpr const char* name = "VeltraQuiet";
  using Client = testing::StandInClient<&graphplay::graphPlayDescriptors>;
};
using Plugin = PluginEntry<VeltraQuiet>;

std::int64_t allocationsDuring(test::FakeUnit& unit, int blocks) {
  const veltra::test::AllocationWatch watch;
  for (int i = 0; i < blocks; ++i) unit.run();
  return watch.count();
}

TEST(SteadyState, QueryUnitBlocksDoNotAllocate) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  test::FakeServer& server = test::FakeServer::instance();
  server.reset(4);
  Plugin::load(&server.table);
  server.setBuffer(1, 1000, 1, 44100.0);
  server.command("VeltraQuiet/new", {1, 1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}, nullptr);

  std::vector<SndBuf> local(1);
  std::vector<float> report(2);
  local[0].data = report.data();
  local[0].frames = 2;
  local[0].channels = 1;
  // source: global buffer 1; outputBuffer: local buffer 0 (number 4).
  test::FakeUnit unit(&server.world, server.unitSize,
                      {1.f, 64.f, 0.3f, 10.f, 10.f, 1.f, 0.5f, 4.f, 1024.f, 256.f, -1.f, 8192.f});
  unit.graph.mLocalSndBufs = local.data();
  unit.graph.localMaxBufNum = 1;
  unit.setId(1);
  server.unitCtors.at("VeltraQuietQuery")(unit.unit);
  unit.run(); // the first block binds the buffers

  EXPECT_EQ(allocationsDuring(unit, 200), 0);

  // Changing a buffer number makes a new adaptor, from the adaptor pool:
  // no allocation either, and none when switching back and forth.
  for (float number : {2.f, 3.f, 1.f, 5.f, 2.f}) {
    unit.setControl(graphplay::kSource, number);
    EXPECT_EQ(allocationsDuring(unit, 1), 0) << number;
  }
  EXPECT_EQ(allocationsDuring(unit, 50), 0);

  server.unitDtors.at("VeltraQuietQuery")(unit.unit);
  server.command("VeltraQuiet/flush", {}, nullptr);
}

// A command as the server hands it over: arguments encoded beforehand, the
// handler looked up beforehand, so that calling it is all the audio side does.
struct ReadyCommand {
  PlugInCmdFunc handler = nullptr;
  std::vector<char> bytes;
  void operator()(World* world) {
    sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
    handler(world, nullptr, &it, nullptr);
  }
};

ReadyCommand ready(test::FakeServer& server, const std::string& name, const std::vector<test::OscArg>& args) {
  return ReadyCommand{server.commands.at("VeltraQuiet/" + name), test::encodeArguments(args)};
}

// Handlers, stage 3 and clean-up (the audio side) between the non-real-time
// stages (outside the count): many new (the live table grows in stage 3),
// setParams of present and absent IDs, free, a unit losing its instance and
// switching to another, the version command, flush.
TEST(SteadyState, HandlersAndRealTimeStagesDoNotAllocate) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  test::FakeServer& server = test::FakeServer::instance();
  server.reset(4);
  Plugin::load(&server.table);
  constexpr int kInstances = 40;
  std::vector<ReadyCommand> creations, frees;
  for (std::int32_t id = 1; id <= kInstances; ++id) {
    creations.push_back(ready(server, "new", {id, -1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}));
    if (id % 2 == 0) frees.push_back(ready(server, "free", {id}));
  }
  std::vector<ReadyCommand> others{ready(server, "setParams", {1, -1, 32}), ready(server, "setParams", {999, 1}),
                                   ReadyCommand{server.commands.at("/VeltraQuiet/version"), test::encodeArguments({})},
                                   // values that are not numbers warn; IDs that name no instance are refused
                                   ready(server, "setParams", {1, std::string("x"), test::OscBlob{{1}}}),
                                   ready(server, "free", {std::string("1")}), ready(server, "analyze", {2.5}),
                                   ready(server, "new", {test::OscInt64{1}})};
  ReadyCommand flush = ready(server, "flush", {});
  test::FakeUnit unit(&server.world, server.unitSize, {-1.f, 64.f, 0.3f, 10.f, 10.f, 1.f, 0.5f, -1.f, 1024.f, 256.f,
                                                       -1.f, 8192.f});
  unit.setId(2);
  std::string printed;
  {
    auto held = std::make_unique<test::HeldCommands>(server);
    // Allocations and releases together: the audio side frees nothing either.
    auto audioSide = [&](auto&& f) {
      const veltra::test::AllocationWatch watch;
      f();
      return watch.count() + watch.releases();
    };
    auto stages = [&] {
      held->run(2);
      EXPECT_EQ(audioSide([&] { held->run(3); }), 0) << "stage 3";
      held->run(4);
      EXPECT_EQ(audioSide([&] { held->run(5); }), 0) << "clean-up";
    };
    EXPECT_EQ(audioSide([&] {
                for (ReadyCommand& c : creations) c(&server.world);
              }),
              0);
    stages();
    server.unitCtors.at("VeltraQuietQuery")(unit.unit);
    test::CoutCapture out;
    EXPECT_EQ(audioSide([&] {
                unit.run();
                for (ReadyCommand& c : others) c(&server.world);
                for (ReadyCommand& c : frees) c(&server.world);
              }),
              0);
    stages();
    EXPECT_EQ(audioSide([&] {
                unit.run(); // its instance is gone: the not-found line
                unit.setId(1);
                unit.run();
                flush(&server.world);
              }),
              0);
    stages();
    server.unitDtors.at("VeltraQuietQuery")(unit.unit);
    held.reset();
    printed = out.take();
  }
  EXPECT_NE(printed.find("ERROR: VeltraQuiet no instance with ID 999\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ERROR: VeltraQuiet no instance with ID 2\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Norvane Toolkit: version "), std::string::npos) << printed;
  EXPECT_NE(printed.find("WARNING: VeltraQuiet - source value is a string"), std::string::npos) << printed;
  EXPECT_NE(printed.find("analyze refused: its ID argument 2.5 is not a whole number"), std::string::npos) << printed;
  EXPECT_EQ(PluginState<VeltraQuiet>::store.size(), 0u);
}

} // namespace
} // namespace veltra::client
