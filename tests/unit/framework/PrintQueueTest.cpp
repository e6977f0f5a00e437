// The audio thread's print queue and its stream: order, a full queue, and
// several pushers at once (as supernova's unit threads push).
#include "framework/PrintQueue.hpp"
#include "framework/QueuedText.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltra::client {
namespace {

std::string printed(PrintQueue& queue) {
  std::ostringstream out;
  queue.print(out, "VeltraProbe");
  return out.str();
}

TEST(PrintQueue, StreamLinesComeOutWholeAndInOrder) {
  PrintQueue queue;
  EXPECT_FALSE(queue.pending());
  {
    QueuedText out(queue);
    out << "ERROR: VeltraProbe no instance with ID " << std::int64_t{-7} << std::endl;
    out << "WARNING: a\nWARNING: b\n" << "no newline yet";
    EXPECT_TRUE(queue.pending());
    out << 3.5; // the rest goes when the stream goes
  }
  const std::string longLine(PrintQueue::kPieceSize * 2 + 5, 'x');
  QueuedText(queue) << longLine << '\n'; // several pieces, joined again
  EXPECT_EQ(printed(queue),
            "ERROR: VeltraProbe no instance with ID -7\nWARNING: a\nWARNING: b\nno newline yet3.5" + longLine + "\n");
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(printed(queue), "");
}

TEST(PrintQueue, AFullQueueCountsWhatItLostAndSaysSoOnce) {
  BasicPrintQueue<4, 16> queue;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(queue.push(std::to_string(i) + "\n"), i < 4) << i;
  EXPECT_FALSE(queue.push(std::string(40, 'y'))) << "still full";
  std::ostringstream out;
  queue.print(out, "VeltraProbe");
  EXPECT_EQ(out.str(), "0\n1\n2\n3\nERROR: VeltraProbe - 4 lines from the audio thread were lost: its print "
                       "queue was full\n");
  // Room again; the loss was told once.
  EXPECT_TRUE(queue.push(std::string(40, 'z'))); // cut to one piece
  std::ostringstream again;
  queue.print(again, "VeltraProbe");
  EXPECT_EQ(again.str(), std::string(16, 'z'));
}

// Several threads push while one prints: every pushed line comes out once,
// each thread's lines in its own order, and pushed + lost = tried.
TEST(PrintQueue, ConcurrentPushersWhileAPrinterDrains) {
  BasicPrintQueue<64, 32> queue;
  constexpr int kThreads = 4, kLines = 5000;
  std::atomic<int> running{kThreads};
  std::ostringstream out;
  std::thread printer([&] {
    while (running.load() > 0) queue.print(out, "P");
    queue.print(out, "P");
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) queue.push(std::to_string(t) + " " + std::to_string(i) + "\n");
      --running;
    });
  }
  for (std::thread& p : pushers) p.join();
  printer.join();

  std::istringstream lines(out.str());
  std::vector<int> last(kThreads, -1);
  long received = 0, lost = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ERROR: P - ", 0) == 0) {
      lost += std::stol(line.substr(11));
      continue;
    }
    std::istringstream fields(line);
    int thread = -1, index = -1;
    fields >> thread >> index;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_GT(index, last[static_cast<std::size_t>(thread)]) << line;
    last[static_cast<std::size_t>(thread)] = index;
    ++received;
  }
  EXPECT_EQ(received + lost, long{kThreads} * kLines);
  EXPECT_GT(received, 0);
}

} // namespace
} // namespace veltra::client
