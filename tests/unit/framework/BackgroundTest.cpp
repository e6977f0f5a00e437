// Background analysis through the command family: the library's real runner
// threads against the in-process server, whose calling thread plays the
// server's real-time and non-real-time threads and holds the NRT lock in
// every non-real-time stage. Run under ThreadSanitizer too: the hand-over of
// the model, the cancellation and the progress cross threads here.
#include "algorithm/Parallel.hpp"
#include "framework/BackgroundRunner.hpp"
#include "framework/PluginEntry.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/ProbeFixture.hpp"
#include "tests/unit/framework/ProbePlugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::client {
namespace {

using namespace std::chrono_literals;
using test::CoutCapture;
using test::DecodedReply;
using test::FakeServer;
using test::OscArg;
using test::OscBlob;
using test::ProbeLog;
using Plugin = PluginEntry<test::VeltraProbe>;
using Store = PluginState<test::VeltraProbe>;
using Clock = std::chrono::steady_clock;

const std::string kBackground = "VeltraProbe/analyzeInBg";
const std::string kAnalyzeReply = "/VeltraProbe/analyze";
const std::string kProgressReply = "/VeltraProbe/progress";

// A failed background analysis answers as a failed <Name>/analyze does.
std::vector<char> failReply(const std::string& message, std::int32_t id) {
  return test::encodeMessage("/fail", {std::string("VeltraProbe/analyze"), message, id});
}

// Analyses that wait until they are cancelled (or released), as a long
// analysis whose every step checks its control would.
struct Hold {
  std::atomic<bool> released{false};
  std::atomic<int> arrived{0};
  std::atomic<int> cancelled{0};

  std::function<void()> analysis() {
    return [this] {
      ++arrived;
      const auto deadline = Clock::now() + 20s; // a broken test must not hang the run
      while (!released && Clock::now() < deadline) {
        if (algorithm::currentAnalysisControl() && algorithm::currentAnalysisControl()->cancelled()) {
          ++cancelled;
          algorithm::throwIfCancelled();
        }
        std::this_thread::sleep_for(1ms);
      }
    };
  }
};

// A complete argument list for instance `id` (twelve slots): nothing to warn about.
std::vector<OscArg> fullArgs(std::int32_t id) { return {id, -1, 64, 0.3f, 10, 10, 1, 0.0f, -1, 2048, 512, -1, 16384}; }

class BackgroundTest : public test::ProbePluginTest {
protected:
  void SetUp() override {
    ProbePluginTest::SetUp();
    reply = FakeServer::replyAddress();
    server.command("VeltraProbe/new", fullArgs(1), &reply);
    server.command("VeltraProbe/new", fullArgs(2), &reply);
    ProbeLog::instance().publishes = true;
    server.underNrtLock([&] {
      server.replies.clear();
      out.take();
      return 0;
    });
  }

  void TearDown() override {
    hold.released = true;
    server.command("VeltraProbe/flush", {}, nullptr);
    // every job ends and lets its instance go
    EXPECT_TRUE(waitFor([&] { return ProbeLog::instance().destroyed == ProbeLog::instance().constructed; }));
    server.performMessagesToRealTime();
    EXPECT_EQ(server.poolBlocks, 0) << "every record is returned to the pool";
  }

  void send(const std::string& name, const std::vector<OscArg>& args) { server.command(name, args, &reply); }

  // Performs what reaches the real-time thread until `done()` (read under
  // the NRT lock) holds; false after `timeout`.
  template <class Predicate>
  bool waitFor(Predicate done, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      server.performMessagesToRealTime();
      if (server.underNrtLock(done)) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<DecodedReply> replies(const std::string& address) {
    return server.underNrtLock([&] {
      std::vector<DecodedReply> out;
      for (const DecodedReply& r : server.replies) {
        if (r.address == address) out.push_back(r);
      }
      return out;
    });
  }

  std::string printed() {
    return server.underNrtLock([&] { return out.take(); });
  }

  // Waits for the analysis reply of `id`.
  bool analysed(std::int32_t id) {
    return waitFor([&] {
      for (const DecodedReply& r : server.replies) {
        if (r.address == kAnalyzeReply && r.ints == std::vector<std::int32_t>{id}) return true;
      }
      return false;
    });
  }

  // The model instance `id` would play next (taken over as the audio thread would).
  int playedModel(std::int64_t id) {
    auto entry = Store::store.find(id);
    if (!entry) return -1;
    entry->client.models.takeOver();
    return entry->client.models.live().analysis;
  }

  CoutCapture out;
  ReplyAddress reply{};
  Hold hold;
};

TEST_F(BackgroundTest, RepliesWhenTheModelIsOutAndRunsTheCompletionMessageFirst) {
  send(kBackground, {1, OscBlob{test::encodeMessage("/c_set", {0, 42})}});
  EXPECT_TRUE(replies(kAnalyzeReply).empty()) << "stage 2 only submits";
  ASSERT_TRUE(analysed(1));
  EXPECT_NE(ProbeLog::instance().analysedOn, std::this_thread::get_id()) << "analysed off the server's threads";
  EXPECT_EQ(playedModel(1), 1);

  const DecodedReply answer = replies(kAnalyzeReply).at(0);
  EXPECT_EQ(answer.tags, ",i");
  EXPECT_TRUE(replies(kProgressReply).empty()) << "a quick analysis reports no progress";
  // The delivery command performed the completion message (its stage 3)
  // before its stage 4 sent the reply.
  const test::CompletedCommand& delivery = server.completed.back();
  EXPECT_EQ(delivery.completion, test::encodeMessage("/c_set", {0, 42}));
  EXPECT_TRUE(delivery.completionPerformed);
  EXPECT_FALSE(delivery.stage4) << "no /done";
  EXPECT_EQ(printed(), "");
}

TEST_F(BackgroundTest, ProgressEveryQuarterSecondWhileItRuns) {
  ProbeLog::instance().duringAnalysis = [] {
    algorithm::currentAnalysisControl()->reportProgress(0.25f);
    std::this_thread::sleep_for(300ms);
    algorithm::currentAnalysisControl()->reportProgress(0.75f);
    std::this_thread::sleep_for(300ms);
  };
  send(kBackground, {2});
  ASSERT_TRUE(analysed(2));
  const std::vector<DecodedReply> progress = replies(kProgressReply);
  ASSERT_GE(progress.size(), 2u);
  ASSERT_LE(progress.size(), 3u);
  for (const DecodedReply& r : progress) {
    EXPECT_EQ(r.tags, ",if");
    EXPECT_EQ(r.ints.at(0), 2);
  }
  float first = 0.0f, last = 0.0f;
  std::memcpy(&first, &progress.front().ints.at(1), sizeof first);
  std::memcpy(&last, &progress.back().ints.at(1), sizeof last);
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(last, 0.75f);
}

TEST_F(BackgroundTest, ANewerRequestSupersedesARunningOne) {
  struct Row {
    std::string newer;
    int verbosity;
    std::string line;
  };
  const Row rows[] = {
      {kBackground, 1, "WARNING: VeltraProbe - background analysis of ID 1 superseded by a newer request\n"},
      {"VeltraProbe/analyze", 1, "WARNING: VeltraProbe - background analysis of ID 1 superseded by a newer request\n"},
      {kBackground, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.newer + " at verbosity " + std::to_string(row.verbosity));
    server.world.mVerbosity = row.verbosity;
    Hold first;
    ProbeLog::instance().duringAnalysis = first.analysis();
    const int before = server.underNrtLock([] { return int(ProbeLog::instance().analyses); });
    const std::size_t answered = replies(kAnalyzeReply).size();
    send(kBackground, {1});
    ASSERT_TRUE(waitFor([&] { return first.arrived == 1; }));

    ProbeLog::instance().duringAnalysis = nullptr; // the newer one runs through
    send(row.newer, {1});
    EXPECT_EQ(printed(), row.line) << "said when superseded";
    ASSERT_TRUE(waitFor([&] { return replies(kAnalyzeReply).size() == answered + 1 && first.cancelled == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(replies(kAnalyzeReply).size(), answered + 1) << "the superseded one sends no reply";
    EXPECT_TRUE(replies("/fail").empty()) << "a cancelled analysis is no failure";
    EXPECT_EQ(playedModel(1), before + 2) << "only the newer model is published";
    EXPECT_EQ(printed(), "");
  }
}

TEST_F(BackgroundTest, AJobWhoseModelIsOutIsNoLongerStopped) {
  // Published, the job only has its reply to send: a newer request neither
  // stops it nor says it superseded it.
  std::shared_ptr<Store::Entry> entry = Store::store.find(1);
  send(kBackground, {1});
  const auto deadline = Clock::now() + 10s;
  while (!entry->client.models.ready() && Clock::now() < deadline) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(entry->client.models.ready());
  send(kBackground, {1});
  ASSERT_TRUE(waitFor([&] { return replies(kAnalyzeReply).size() == 2; }));
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(playedModel(1), 2);
  entry.reset();
}

TEST_F(BackgroundTest, FreeAndFlushStopIt) {
  for (const std::string stop : {"VeltraProbe/free", "VeltraProbe/flush"}) {
    SCOPED_TRACE(stop);
    server.command("VeltraProbe/new", fullArgs(3), &reply);
    Hold held;
    ProbeLog::instance().duringAnalysis = held.analysis();
    const int destroyed = ProbeLog::instance().destroyed;
    send(kBackground, {3});
    ASSERT_TRUE(waitFor([&] { return held.arrived == 1; }));
    send(stop, stop == "VeltraProbe/free" ? std::vector<OscArg>{3} : std::vector<OscArg>{});
    EXPECT_FALSE(Store::store.find(3));
    ASSERT_TRUE(waitFor([&] { return held.cancelled == 1; }));
    // the job kept the instance alive until it stopped, and let it go then
    ASSERT_TRUE(waitFor([&] { return ProbeLog::instance().destroyed > destroyed; }));
    EXPECT_TRUE(replies(kAnalyzeReply).empty());
    EXPECT_TRUE(replies("/fail").empty()) << "a stopped analysis sends nothing at all";
    EXPECT_EQ(printed(), "") << "stopping is not superseding";
    if (stop == "VeltraProbe/flush") { // it took the fixture's instances too
      server.command("VeltraProbe/new", fullArgs(1), &reply);
      server.command("VeltraProbe/new", fullArgs(2), &reply);
    }
  }
}

// The lines of <Name>/analyze, and its answers: the analysis reply, or the
// failure reply under the name "<Name>/analyze", each after the completion
// message, through the delivery command.
TEST_F(BackgroundTest, ResultsPrintAndAnswerAsAnalyzeDoes) {
  struct Row {
    Result result;
    std::string line;
    std::vector<char> answer;
  };
  const Row rows[] = {
      {Result::warning("w"), "WARNING: VeltraProbe - w\n", test::encodeMessage(kAnalyzeReply, {1})},
      {Result::error("Empty source buffer"), "ERROR: VeltraProbe - Empty source buffer\n",
       failReply("Empty source buffer", 1)},
      {Result::error("A buffer changed while the background analysis copied it"),
       "ERROR: VeltraProbe - A buffer changed while the background analysis copied it\n",
       failReply("A buffer changed while the background analysis copied it", 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ProbeLog::instance().nextResult = row.result;
    ProbeLog::instance().publishes = false;
    server.underNrtLock([&] {
      server.replies.clear();
      server.completed.clear();
      return 0;
    });
    send(kBackground, {1, OscBlob{test::encodeMessage("/c_set", {0, 1})}});
    ASSERT_TRUE(waitFor([&] { return !server.replies.empty(); }));
    std::this_thread::sleep_for(20ms);
    server.performMessagesToRealTime();
    EXPECT_EQ(printed(), row.line);
    const std::vector<DecodedReply> answers = server.underNrtLock([&] { return server.replies; });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes, row.answer);
    EXPECT_TRUE(server.underNrtLock([&] { return server.completed.back().completionPerformed; }));
  }
}

TEST_F(BackgroundTest, UnknownIdPrintsAndAnswersAsAnalyzeDoes) {
  send(kBackground, {9, OscBlob{test::encodeMessage("/c_set", {0, 1})}});
  EXPECT_TRUE(replies("/fail").empty()) << "answered by the delivery, in its stage 4";
  ASSERT_TRUE(waitFor([&] { return !server.replies.empty(); }));
  EXPECT_EQ(printed(), "ERROR: VeltraProbe no instance with ID 9\n");
  ASSERT_EQ(replies("/fail").size(), 1u);
  EXPECT_EQ(replies("/fail")[0].bytes, failReply("no instance with ID 9", 9));
  EXPECT_TRUE(server.completed.back().completionPerformed);
  EXPECT_EQ(ProbeLog::instance().analyses, 0);
}

TEST_F(BackgroundTest, ANonRealTimeServerAnalysesAtOnce) {
  server.world.mRealTime = false;
  send(kBackground, {1, OscBlob{test::encodeMessage("/c_set", {0, 1})}});
  // all stages ran inside the command, on this thread, as <Name>/analyze's
  EXPECT_EQ(ProbeLog::instance().analysedOn, std::this_thread::get_id());
  ASSERT_EQ(replies(kAnalyzeReply).size(), 1u);
  EXPECT_TRUE(server.completed.back().completionPerformed);
  EXPECT_EQ(playedModel(1), 1);
}

TEST_F(BackgroundTest, ACancellationThatComesFirstLeavesNothingPublished) {
  // The analysis ends and asks to publish while a non-real-time stage holds
  // the NRT lock and frees the instance: the courier, waiting for the lock,
  // must see the cancellation and refuse.
  std::atomic<bool> publishing{false}, locked{false};
  ProbeLog::instance().duringAnalysis = [&] {
    publishing = true;
    const auto deadline = Clock::now() + 10s;
    while (!locked && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  std::shared_ptr<Store::Entry> entry = Store::store.find(1);
  send(kBackground, {1});
  ASSERT_TRUE(waitFor([&] { return publishing.load(); }));
  server.nrtLock.lock();
  locked = true;
  std::this_thread::sleep_for(20ms); // the gate is asked and the courier waits for the lock
  send("VeltraProbe/free", {1});
  server.nrtLock.unlock();
  const std::weak_ptr<BackgroundJob> job = entry->backgroundJob;
  ASSERT_TRUE(waitFor([&] { return job.expired(); }));
  EXPECT_FALSE(entry->client.models.ready()) << "nothing published";
  EXPECT_TRUE(replies(kAnalyzeReply).empty());
  entry.reset();
}

TEST_F(BackgroundTest, ModelsHandOverWhilePlaybackTakesThemOver) {
  // Requests follow each other, each superseding the one before unless its
  // model is already out, while this thread, as the audio thread, keeps
  // taking the latest model over.
  for (int k = 0; k < 20; ++k) send(kBackground, {1});
  const std::weak_ptr<BackgroundJob> last = Store::store.find(1)->backgroundJob;
  const auto deadline = Clock::now() + 10s;
  while (!last.expired() && Clock::now() < deadline) {
    server.performMessagesToRealTime();
    playedModel(1);
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(last.expired());
  server.performMessagesToRealTime();
  const int analyses = server.underNrtLock([] { return int(ProbeLog::instance().analyses); });
  EXPECT_EQ(playedModel(1), analyses) << "the last request's model plays";
  EXPECT_GE(replies(kAnalyzeReply).size(), 1u);
  printed();
}

TEST_F(BackgroundTest, UnloadStopsARunningAnalysisAndJoins) {
  ProbeLog::instance().duringAnalysis = hold.analysis();
  send(kBackground, {1});
  ASSERT_TRUE(waitFor([&] { return hold.arrived == 1; }));
  const auto began = Clock::now();
  Plugin::unload(); // the server calls it on its main thread when it quits
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_EQ(hold.cancelled, 1);
  server.performMessagesToRealTime();
  EXPECT_TRUE(replies(kAnalyzeReply).empty());
  // later requests are refused quietly while the server goes
  send(kBackground, {2});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ProbeLog::instance().analyses, 1);
  backgroundRunner().reopen(); // for the tests after this one
}

} // namespace
} // namespace veltra::client
