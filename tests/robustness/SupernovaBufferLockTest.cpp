// The buffer adaptor as the supernova build compiles it (SUPERNOVA defined,
// so that every global buffer record carries supernova's reader-writer spin
// lock): on the real-time side an access tries the lock exclusively and is
// refused while anyone holds it, shared or exclusive, so a report is skipped
// for that block rather than written under another unit's access or waited
// for; local buffers and the non-real-time side take no lock.
#ifndef SUPERNOVA
#error "built with SUPERNOVA defined"
#endif
#include "buffers/ReportWriter.hpp"
#include "buffers/SCBufferAdaptor.hpp"

#include <SC_SndBuf.h>
#include <SC_World.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace veltra::client {
namespace {

struct SupernovaBuffers {
  SupernovaBuffers() {
    for (SndBuf* table : {realTime, mirror}) {
      for (int n = 0; n < 2; ++n) {
        table[n].data = samples[n];
        table[n].frames = 2;
        table[n].channels = 1;
        table[n].samples = 2;
        table[n].samplerate = 48000.0;
        table[n].isLocal = false;
      }
    }
    world.mNumSndBufs = 2;
    world.mSndBufs = realTime;
    world.mSndBufsNonRealTimeMirror = mirror;
  }
  World world{};
  SndBuf realTime[2]{};
  SndBuf mirror[2]{};
  float samples[2][2] = {{-5.f, -5.f}, {-5.f, -5.f}};
};

TEST(SupernovaBufferLock, RealTimeAccessTriesTheRecordsLockExclusively) {
  SupernovaBuffers server;
  SCBufferAdaptor unitA(0, &server.world, BufferSide::RealTime);
  SCBufferAdaptor unitB(0, &server.world, BufferSide::RealTime);
  ASSERT_TRUE(unitA.acquireAccess());
  EXPECT_FALSE(unitB.acquireAccess()) << "a second writer is refused, not made to wait";
  EXPECT_FALSE(server.realTime[0].lock.try_lock_shared()) << "readers wait for the writer";
  unitA.releaseAccess();
  EXPECT_TRUE(server.realTime[0].lock.try_lock_shared());
  EXPECT_FALSE(unitB.acquireAccess()) << "a reader (as BufRd) holds it";
  server.realTime[0].lock.unlock_shared();
  EXPECT_TRUE(unitB.acquireAccess());
  unitB.releaseAccess();

  // Another buffer, the mirror and local buffers are not held up.
  ASSERT_TRUE(server.realTime[0].lock.try_lock());
  SCBufferAdaptor other(1, &server.world, BufferSide::RealTime);
  SCBufferAdaptor analysis(0, &server.world, BufferSide::NonRealTime);
  SndBuf localRecord{};
  localRecord.data = server.samples[0];
  localRecord.frames = 2;
  localRecord.channels = 1;
  localRecord.isLocal = true;
  SCBufferAdaptor local(2, &server.world, &localRecord);
  EXPECT_TRUE(other.acquireAccess());
  other.releaseAccess();
  EXPECT_TRUE(analysis.acquireAccess());
  analysis.releaseAccess();
  EXPECT_TRUE(local.acquireAccess());
  local.releaseAccess();
  server.realTime[0].lock.unlock();
}

TEST(SupernovaBufferLock, AReportIsSkippedWhileTheBufferIsBusyAndWrittenAfter) {
  SupernovaBuffers server;
  const auto report = std::make_shared<SCBufferAdaptor>(0, &server.world, BufferSide::RealTime);
  ASSERT_TRUE(server.realTime[0].lock.try_lock_shared());
  {
    ReportWriter writer(report, 2);
    EXPECT_FALSE(writer.active());
    writer.write(0, 1.0);
  }
  EXPECT_EQ(server.samples[0][0], -5.f);
  server.realTime[0].lock.unlock_shared();
  {
    ReportWriter writer(report, 2);
    EXPECT_TRUE(writer.active());
    writer.write(0, 1.0);
    EXPECT_FALSE(server.realTime[0].lock.try_lock_shared()) << "held while the block writes";
  }
  EXPECT_EQ(server.samples[0][0], 1.f);
  EXPECT_TRUE(server.realTime[0].lock.try_lock()) << "released at the end of the block";
  server.realTime[0].lock.unlock();
}

} // namespace
} // namespace veltra::client
