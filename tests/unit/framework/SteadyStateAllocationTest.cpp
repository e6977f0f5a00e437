// The audio thread in steady state allocates nothing: a query unit playing an
// instance whose buffer parameters are rebound from its controls every block.
// Counts every global allocation of the process while the blocks run.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/testing/StandInClient.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gCounting{false};

void* countedAlloc(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace veltra::client {
namespace {

struct VeltraQuiet {
  static constexpr const char* name = "VeltraQuiet";
  using Client = testing::StandInClient<&graphplay::graphPlayDescriptors>;
};
using Plugin = PluginEntry<VeltraQuiet>;

long allocationsDuring(test::FakeUnit& unit, int blocks) {
  gAllocations = 0;
  gCounting = true;
  for (int i = 0; i < blocks; ++i) unit.run();
  gCounting = false;
  return gAllocations.load();
}

TEST(SteadyState, QueryUnitBlocksDoNotAllocate) {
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

  // Changing a buffer number is an event, not the steady state: it makes one
  // new adaptor, and the blocks after it are quiet again.
  unit.setControl(graphplay::kSource, 2.f);
  const long onChange = allocationsDuring(unit, 1);
  EXPECT_GE(onChange, 1);
  EXPECT_EQ(allocationsDuring(unit, 50), 0);

  server.unitDtors.at("VeltraQuietQuery")(unit.unit);
  server.command("VeltraQuiet/flush", {}, nullptr);
}

} // namespace
} // namespace veltra::client
