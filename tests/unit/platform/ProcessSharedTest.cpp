// The process-wide counters: one block for every attachment of a process,
// none shared with another process, a dead process's block taken over
// afresh, nothing shared with a forked child.
#include "platform/ProcessShared.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltra::platform {
namespace {

// A purpose of these tests' own, so that nothing else of the process meets it.
constexpr const char* kPurpose = "test";

TEST(ProcessShared, EveryAttachmentOfTheProcessSeesOneBlock) {
  std::optional<ProcessSharedCounters> first(std::in_place, kPurpose);
  ASSERT_NE(first->counters(), nullptr) << "the system gives no process-wide block";
  const ProcessSharedCounters second(kPurpose); // as another library would
  ASSERT_NE(second.counters(), nullptr);
  EXPECT_NE(first->counters(), second.counters()) << "two mappings of one block";
  EXPECT_EQ(second.attachedCount(), 2);
  first->counters()[3].fetch_add(41);
  second.counters()[3].fetch_add(1);
  EXPECT_EQ(first->counters()[3].load(), 42);
  first.reset();
  EXPECT_EQ(second.attachedCount(), 1);
  EXPECT_EQ(second.counters()[3].load(), 42) << "the block stays while one library holds it";
}

TEST(ProcessShared, TheLastToLeaveTakesTheBlockAway) {
  {
    const ProcessSharedCounters only(kPurpose);
    ASSERT_NE(only.counters(), nullptr);
    only.counters()[0].store(7);
  }
  const ProcessSharedCounters later(kPurpose);
  ASSERT_NE(later.counters(), nullptr);
  EXPECT_EQ(later.counters()[0].load(), 0) << "a fresh block, not the one left before";
  EXPECT_EQ(later.attachedCount(), 1);
}

TEST(ProcessShared, ABlockLeftByADeadProcessOfThisIdStartsAtZero) {
  const ProcessIdentity me = ProcessSharedCounters::currentProcess();
  EXPECT_NE(me.started, 0u) << "the start time tells two processes of one id apart";
  // The dead one's block stays in place while its stand-in holds it (a dead
  // process never detaches); it had counted 5 and two libraries.
  const ProcessSharedCounters dead(kPurpose, ProcessIdentity{me.id, me.started + 1});
  ASSERT_NE(dead.counters(), nullptr);
  dead.counters()[0].store(5);
  const ProcessSharedCounters sameLibraryTwice(kPurpose, ProcessIdentity{me.id, me.started + 1});
  ASSERT_EQ(dead.attachedCount(), 2);

  const ProcessSharedCounters ours(kPurpose);
  ASSERT_NE(ours.counters(), nullptr);
  EXPECT_EQ(ours.counters()[0].load(), 0);
  EXPECT_EQ(ours.attachedCount(), 1);
  EXPECT_EQ(dead.counters()[0].load(), 0) << "the same block, taken over";
}

TEST(ProcessShared, AnotherProcessHasABlockOfItsOwn) {
  const ProcessIdentity me = ProcessSharedCounters::currentProcess();
  const ProcessSharedCounters ours(kPurpose);
  const ProcessSharedCounters other(kPurpose, ProcessIdentity{me.id + 4000000, me.started});
  ASSERT_NE(ours.counters(), nullptr);
  ASSERT_NE(other.counters(), nullptr);
  other.counters()[1].store(9);
  EXPECT_EQ(ours.counters()[1].load(), 0);
  EXPECT_EQ(ours.attachedCount(), 1);
}

#ifndef _WIN32
TEST(ProcessShared, AForkedChildKeepsNoneOfItsParentsCounters) {
  const ProcessSharedCounters ours(kPurpose);
  ASSERT_NE(ours.counters(), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ours.counters() == nullptr ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's counters would be its parent's";
  EXPECT_NE(ours.counters(), nullptr);
  EXPECT_EQ(ours.attachedCount(), 1) << "the child's exit left the parent's count alone";
}
#endif

} // namespace
} // namespace veltra::platform
