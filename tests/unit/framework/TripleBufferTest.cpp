// The wait-free hand-over of parameter snapshots.
#include "framework/TripleBuffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace veltra::client {
namespace {

TEST(TripleBuffer, ReaderSeesTheLatestOrKeepsWhatItHas) {
  TripleBuffer<int> buffer(0);
  EXPECT_EQ(buffer.latest(), 0);
  buffer.publish(1);
  buffer.publish(2);
  EXPECT_EQ(buffer.latest(), 2);
  EXPECT_EQ(buffer.latest(), 2);
  buffer.publish(3);
  const int& seen = buffer.latest();
  buffer.publish(4); // the reader's slot is not touched until its next call
  buffer.publish(5);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(buffer.latest(), 5);
}

// A value whose parts must never be seen from two different writes.
struct Record {
  std::array<long, 16> parts{};
};

TEST(TripleBuffer, ConcurrentReaderNeverSeesATornValue) {
  TripleBuffer<Record> buffer(Record{});
  constexpr long kWrites = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Record r;
    for (long n = 1; n <= kWrites; ++n) {
      r.parts.fill(n);
      buffer.publish(r);
    }
    done = true;
  });
  long last = 0;
  long torn = 0;
  long backwards = 0;
  while (!done) {
    const Record& r = buffer.latest();
    for (long p : r.parts) torn += p != r.parts[0];
    backwards += r.parts[0] < last;
    last = r.parts[0];
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(buffer.latest().parts[0], kWrites);
}

} // namespace
} // namespace veltra::client
