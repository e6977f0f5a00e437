// The audio thread in steady state allocates nothing: a query unit playing an
// instance whose buffer parameters are rebound from its controls every block.
// Counts every allocation of the process while the blocks run.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/testing/StandInClient.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <cstdint>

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

} // namespace
} // namespace veltra::client
