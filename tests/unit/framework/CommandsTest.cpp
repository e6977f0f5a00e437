// The command family against an in-process server: registration, create,
// set parameters, free, analyse and flush, with their replies and lines.
#include "framework/PluginEntry.hpp"
#include "framework/BuildId.hpp"
#include "framework/FailureReply.hpp"
#include "framework/OscReply.hpp"
#include "tests/unit/framework/FakeServer.hpp"
#include "tests/unit/framework/HeldCommands.hpp"
#include "tests/unit/framework/ProbeFixture.hpp"
#include "tests/unit/framework/ProbePlugin.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client {
namespace {

using test::CoutCapture;
using test::DecodedReply;
using test::FakeServer;
using test::OscArg;
using test::OscBlob;
using test::ProbeLog;
using Plugin = PluginEntry<test::VeltraProbe>;
using Store = PluginState<test::VeltraProbe>;

// What an analysis answers, byte for byte: its reply, or its failure.
std::vector<char> analysedReply(std::int32_t id) { return test::encodeMessage("/VeltraProbe/analyze", {id}); }
// The argument order is part of the contract: command name, message, then the ID, which gives the
// tags ",ssi". The command name inside the message has no leading slash, while the address of the
// success reply does.
std::vector<char> failReply(const std::string& message, std::int32_t id) {
  return test::encodeMessage("/fail", {std::string("VeltraProbe/analyze"), message, id});
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives each test an in-process server and a reply address. Without HeldCommands, `server.command`
// runs a command through all its stages before it returns, so tests can check lines, replies and
// the store on the next line.
class CommandsTest : public test::ProbePluginTest {
protected:
  void SetUp() override {
    ProbePluginTest::SetUp();
    reply = FakeServer::replyAddress();
  }
  // The store is a static shared by all tests in the process, so whatever a test created is
  // flushed here and cannot leak its IDs into the next one. The pool count is read after the
  // flush, so a record that any command of the test failed to give back shows up as a nonzero
  // balance.
  void TearDown() override {
    server.command("VeltraProbe/flush", {}, nullptr);
    EXPECT_EQ(Store::store.size(), 0u);
    EXPECT_EQ(server.poolBlocks, 0) << "every command record is returned to the pool";
  }

  // A complete, valid argument list for ID `id` (twelve slots).
  static std::vector<OscArg> fullArgs(std::int32_t id, std::int32_t minDur = 10) {
    // Tests overwrite entries by position, so the order matters: 0 is the ID, 1 the source buffer,
    // 2 numBands, 3 threshold, 4 minDur, 8 the output buffer, 10 the hop and 12 maxFFTSize. A
    // buffer number of -1 means no buffer and prints nothing. These values need no correction, so
    // a create from them is silent, and any line a test sees comes from what it changed.
    return {id, -1, 64, 0.3f, minDur, 10, 1, 0.0f, -1, 2048, 512, -1, 16384};
  }

  // Passed by pointer to commands whose answer matters; a test passes nullptr instead when it
  // wants no reply.
  ReplyAddress reply{};
};

// Compares the whole list as one vector, so an added, dropped or reordered registration fails.
TEST_F(CommandsTest, EntryPointsAndRegistrationOrder) {
  EXPECT_EQ(Plugin::apiVersion(), 3);
  EXPECT_EQ(Plugin::serverType(), 0);
  std::vector<std::string> order;
  for (const auto& r : server.registrations) order.push_back(r.kind + " " + r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"cmd VeltraProbe/new", "cmd VeltraProbe/setParams",
                                             "cmd VeltraProbe/free", "unit VeltraProbeQuery",
                                             "cmd VeltraProbe/analyze", "cmd VeltraProbe/flush",
                                             "unitcmd VeltraProbe version", "cmd /VeltraProbe/version",
                                             "cmd VeltraProbe/analyzeInBg"}));
  // Only the analyze command carries user data, its own name as a C string; for the rest the
  // pointer must be null.
  for (const auto& r : server.registrations) {
    if (r.name == "VeltraProbe/analyze") {
      EXPECT_STREQ(static_cast<const char*>(r.userData), "VeltraProbe/analyze");
    } else {
      EXPECT_EQ(r.userData, nullptr) << r.name;
    }
  }
  // The version command exists only with a leading slash, unlike the others, so the plain form
  // must not be found.
  EXPECT_EQ(server.commands.count("VeltraProbe/version"), 0u);
}

// Needs no server, since the names are built from the plug-in name alone. The longest suffix
// decides: "VeltraGraphGrain" has 16 characters and "/analyzeInBg" 12, so that name takes 28. A
// longer plug-in name or a new command has to be added to these lists to be covered.
TEST(CommandNamesTest, EveryPluginCommandNameFitsTheServersNameRecords) {
  // scsynth refuses longer names, and the command then answers "/fail".
  for (const char* plugin : {"VeltraGraphGrain", "VeltraGraphLoop", "VeltraGraphPlay"}) {
    const CommandNames names{plugin};
    for (const std::string* name : {&names.create, &names.setParams, &names.free, &names.analyze, &names.flush,
                                    &names.version, &names.analyzeInBackground}) {
      EXPECT_LE(name->size(), kMaxPluginCommandName) << *name;
    }
  }
}

// The version goes to standard output and never to the sender, even though a reply address is
// given. Extra arguments of any type are ignored, so both calls print the same line.
TEST_F(CommandsTest, VersionLineWhateverTheArguments) {
  CoutCapture out;
  server.command("/VeltraProbe/version", {}, &reply);
  server.command("/VeltraProbe/version", {1, 2.5f, std::string("x")}, &reply);
  const std::string line = std::string("Norvane Toolkit: version ") + kBuildId + "\n";
  EXPECT_EQ(out.take(), line + line);
  EXPECT_EQ(std::string(kBuildId).size(), 40u);
  EXPECT_TRUE(server.replies.empty());
}

TEST_F(CommandsTest, CreateWithOnlyAnIdWarnsPerParameterAndUsesDefaults) {
  CoutCapture out;
  server.command("VeltraProbe/new", {1}, &reply);
  // There are ten warnings although `fullArgs` has twelve values after the ID: the count goes by
  // parameter, and the FFT settings are one parameter that spans several slots.
  EXPECT_EQ(out.take(), repeat("WARNING: VeltraProbe received fewer parameters than expected\n", 10));
  ASSERT_EQ(server.replies.size(), 1u);
  const DecodedReply& r = server.replies[0];
  EXPECT_EQ(r.address, "/VeltraProbe/new");
  EXPECT_EQ(r.tags, ",ii");
  // The first integer is the outcome, 1 for created and 0 for refused, and the second is the ID.
  EXPECT_EQ(r.ints, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(r.size, 4u * 5 + 4 + 8); // "/VeltraProbe/new" padded to 20, ",ii" to 4, two ints
  auto entry = Store::store.find(1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parameters.longValue(graphplay::kMinDur), 10);
  // A buffer parameter that was not given ends as a null buffer, not as buffer 0.
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kSource), nullptr);
  EXPECT_EQ(ProbeLog::instance().constructed, 1);
}

TEST_F(CommandsTest, CreatePrintsTheFirstCorrectionOnlyAtVerbosityAboveZero) {
  CoutCapture out;
  // Two values are out of bounds at once, and only the first in argument order is printed. The
  // second is still corrected: maxFFTSize 1000 becomes 1024, the next power of two, without a line
  // of its own.
  std::vector<OscArg> args = fullArgs(1);
  args[3] = 1.5f; // threshold
  args[12] = 1000; // maxFFTSize
  server.command("VeltraProbe/new", args, &reply);
  EXPECT_EQ(out.take(), "WARNING: VeltraProbe - threshold value (1.5) above absolute maximum (1)\n");
  EXPECT_EQ(Store::store.find(1)->parameters.longValue(graphplay::kMaxFFTSize), 1024);

  server.world.mVerbosity = 0;
  // ID 1 is taken by now, so a second create under it would print an error instead of testing the
  // verbosity.
  args[0] = 2;
  server.command("VeltraProbe/new", args, &reply);
  EXPECT_EQ(out.take(), "");
  // Correction is not refusal: the instance is created with the corrected values and the outcome
  // is still 1.
  EXPECT_EQ(server.replies.back().ints, (std::vector<std::int32_t>{1, 2}));
}

// The two creates differ in minDur, 20 against 30, so the value read at the end tells which one
// survived.
TEST_F(CommandsTest, CreateTwiceWithOneIdKeepsTheFirst) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(5, 20), &reply);
  auto first = Store::store.find(5);
  server.command("VeltraProbe/new", fullArgs(5, 30), &reply);
  EXPECT_EQ(out.take(), "ERROR: VeltraProbe ID 5 already in use\n");
  // A taken ID is answered under the command's own address with outcome 0, not with "/fail".
  EXPECT_EQ(server.replies.back().ints, (std::vector<std::int32_t>{0, 5}));
  // Compares the pointers, so an equal replacement would fail as well. The count of constructed
  // probes below shows that the refused create built no second one.
  EXPECT_EQ(Store::store.find(5), first);
  EXPECT_EQ(first->parameters.longValue(graphplay::kMinDur), 20);
  EXPECT_EQ(ProbeLog::instance().constructed, 1);
}

TEST_F(CommandsTest, CompletionMessageRunsOnlyWhenCreated) {
  std::vector<OscArg> args = fullArgs(3);
  // The completion message is the argument after the last parameter, here at index 13. The same
  // list is sent twice: the first create succeeds and performs the message, while the second finds
  // ID 3 in use and must not.
  args.push_back(OscBlob{test::encodeMessage("/c_set", {0, 42})});
  CoutCapture out;
  server.command("VeltraProbe/new", args, &reply);
  server.command("VeltraProbe/new", args, &reply);
  ASSERT_EQ(server.completed.size(), 2u);
  EXPECT_EQ(server.completed[0].name, "VeltraProbe/new");
  EXPECT_EQ(server.completed[0].completion, test::encodeMessage("/c_set", {0, 42}));
  EXPECT_TRUE(server.completed[0].completionPerformed);
  EXPECT_FALSE(server.completed[1].completionPerformed);
  EXPECT_FALSE(server.completed[0].stage4) << "no /done";
}

// There are two ways to have nowhere to reply: a null address, and an address whose reply function
// is null. Both are used here, and the work of each command must be done all the same, as the
// analysis and destruction counts show.
TEST_F(CommandsTest, NoReplyAddressStillRuns) {
  ReplyAddress silent = FakeServer::replyAddress();
  silent.mReplyFunc = nullptr;
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(8), nullptr);
  server.command("VeltraProbe/analyze", {8}, &silent);
  server.command("VeltraProbe/free", {8}, nullptr);
  EXPECT_TRUE(server.replies.empty());
  EXPECT_EQ(ProbeLog::instance().analyses, 1);
  EXPECT_EQ(ProbeLog::instance().destroyed, 1);
}

// An analysis of an ID that names no instance (never made, freed, flushed)
// is a failure, not a success: the sender hears "/fail", after the
// completion message, as for any failed analysis.
TEST_F(CommandsTest, FreeAndAnalyseOfUnknownIds) {
  // The fake server records commands and replies in order, so the indices below follow this
  // sequence. Of the six commands, setParams and the flush send no reply, which leaves four.
  CoutCapture out;
  server.command("VeltraProbe/free", {7}, &reply);
  server.command("VeltraProbe/analyze", {9, OscBlob{test::encodeMessage("/c_set", {0, 42})}}, &reply);
  server.command("VeltraProbe/setParams", {9, 1, 2}, &reply);
  server.command("VeltraProbe/new", fullArgs(3), &reply);
  server.command("VeltraProbe/flush", {}, nullptr);
  server.command("VeltraProbe/analyze", {3}, &reply);
  EXPECT_EQ(out.take(), "ERROR: VeltraProbe no instance with ID 9\nERROR: VeltraProbe no instance with ID 9\n"
                        "ERROR: VeltraProbe no instance with ID 3\n");
  ASSERT_EQ(server.replies.size(), 4u);
  EXPECT_EQ(server.replies[0].address, "/VeltraProbe/free");
  // Freeing an ID that names nothing counts as success, with outcome 1 and no line, unlike
  // analysing it.
  EXPECT_EQ(server.replies[0].ints, (std::vector<std::int32_t>{1, 7}));
  EXPECT_EQ(server.replies[1].bytes, failReply("no instance with ID 9", 9));
  EXPECT_EQ(server.replies[2].address, "/VeltraProbe/new");
  EXPECT_EQ(server.replies[3].bytes, failReply("no instance with ID 3", 3));
  // Index 1 is the failed analysis, since the free before it completed as index 0.
  EXPECT_EQ(server.completed[1].name, "VeltraProbe") << "analysis runs under the plug-in name";
  EXPECT_TRUE(server.completed[1].completionPerformed);
  EXPECT_FALSE(server.completed[1].stage4) << "no /done";
  // An unknown ID is turned away before the plug-in's own analysis is called.
  EXPECT_EQ(ProbeLog::instance().analyses, 0);
}

TEST_F(CommandsTest, FreeDestroysTheInstance) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(4), &reply);
  server.command("VeltraProbe/free", {4}, &reply);
  // The store gives nothing for the ID, and the destroyed count shows that the object itself is
  // gone and not merely unlinked.
  EXPECT_FALSE(Store::store.find(4));
  EXPECT_EQ(ProbeLog::instance().destroyed, 1);
  EXPECT_EQ(server.replies.back().ints, (std::vector<std::int32_t>{1, 4}));
}

// Each result's line is printed as before; a warning still answers with the
// analysis reply, an error (at any verbosity) with the failure reply that
// carries its text, and the completion message runs either way.
TEST_F(CommandsTest, AnalysisResults) {
  // A long message has to reach both the printed line and the reply whole, without being cut.
  const std::string memory = "Not enough memory to analyse the source: its 2000001 frames need about 32000 GB. "
                             "Use a shorter source or a larger hop size";
  // `line` and `failure` are separate because verbosity silences only the printed warning. The
  // third row prints nothing at verbosity 0 and still answers with the analysis reply, whereas the
  // error at verbosity 0 is printed and answered with "/fail".
  struct Row {
    Result result;
    int verbosity;
    std::string line;
    std::string failure; // empty: the analysis reply
  };
  const Row rows[] = {
      {Result(), 1, "", ""},
      {Result::warning("w"), 1, "WARNING: VeltraProbe - w\n", ""},
      {Result::warning("w"), 0, "", ""},
      {Result::error("Empty source buffer"), 0, "ERROR: VeltraProbe - Empty source buffer\n", "Empty source buffer"},
      {Result::error(memory), 1, "ERROR: VeltraProbe - " + memory + "\n", memory},
  };
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result.message());
    // The probe's next analysis returns this result, so each row decides the outcome without real
    // audio.
    ProbeLog::instance().nextResult = row.result;
    server.world.mVerbosity = row.verbosity;
    // Earlier replies and completions are dropped so that the counts and index 0 below refer to
    // this row's analysis alone.
    server.replies.clear();
    server.completed.clear();
    out.take();
    server.command("VeltraProbe/analyze", {1, OscBlob{test::encodeMessage("/c_set", {0, 42})}}, &reply);
    EXPECT_EQ(out.take(), row.line);
    ASSERT_EQ(server.replies.size(), 1u);
    EXPECT_EQ(server.replies[0].bytes, row.failure.empty() ? analysedReply(1) : failReply(row.failure, 1));
    EXPECT_TRUE(server.completed.at(0).completionPerformed);
  }
}

TEST_F(CommandsTest, AnalysisThatThrowsBecomesAnError) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  // The hook runs inside the analysis, so its exception leaves the plug-in's code as a real one
  // would. It must be caught on the way out and become an ordinary error with the prefix "Analysis
  // failed: ", not escape into the server.
  ProbeLog::instance().duringAnalysis = [] { throw std::runtime_error("too big"); };
  server.command("VeltraProbe/analyze", {1}, &reply);
  EXPECT_EQ(out.take(), "ERROR: VeltraProbe - Analysis failed: too big\n");
  ASSERT_EQ(server.replies.size(), 2u);
  EXPECT_EQ(server.replies[1].bytes, failReply("Analysis failed: too big", 1));
}

// Answers come in the order of the requests even when the later requests'
// stages 2 run before the earlier ones' stages 4, as the server's two threads
// may run them: every answer, success or failure, is sent from stage 4.
TEST_F(CommandsTest, AnalysisAnswersKeepTheOrderOfTheRequests) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  server.replies.clear();
  ProbeLog& log = ProbeLog::instance();
  // The probe counts an analysis before it calls this hook and reads `nextResult` after it, so the
  // hook can choose the result of the analysis in progress: success for the first, an error for
  // the second. The request for ID 9 never gets as far as an analysis, so the second one belongs
  // to the third request.
  log.duringAnalysis = [&log] {
    log.nextResult = log.analyses == 1 ? Result() : Result::error("Empty source buffer");
  };
  {
    test::HeldCommands held(server);
    // While `held` exists, commands stop after their handlers. That lets all three stages 2 run
    // before any stage 4, an order that a plain `server.command` never produces.
    for (std::int32_t id : {1, 9, 1}) server.command("VeltraProbe/analyze", {id}, &reply);
    held.run(2);
    EXPECT_TRUE(server.replies.empty()) << "nothing is answered before stage 4";
    EXPECT_EQ(out.take(), "ERROR: VeltraProbe no instance with ID 9\nERROR: VeltraProbe - Empty source buffer\n")
        << "the lines are printed where the failures are found";
    // Runs the remaining stages, and with them the answers, which must come out as success,
    // unknown ID, error.
    held.runAll();
  }
  ASSERT_EQ(server.replies.size(), 3u);
  EXPECT_EQ(server.replies[0].bytes, analysedReply(1));
  EXPECT_EQ(server.replies[1].bytes, failReply("no instance with ID 9", 9));
  EXPECT_EQ(server.replies[2].bytes, failReply("Empty source buffer", 1));
}

TEST(FailureReplyTest, TheFailureFormAndItsLine) {
  // "/fail" (8 bytes), ",ssi" (8), the command name, the message, the ID.
  const FailReply fail("VeltraGraphPlay/analyze", "no instance with ID 7", 7);
  EXPECT_EQ(fail.bytes(), test::encodeMessage("/fail", {std::string("VeltraGraphPlay/analyze"),
                                                        std::string("no instance with ID 7"), 7}));
  // The command name is 23 characters and needs 24 bytes with its terminator; the message is 21
  // characters, 22 with the terminator, padded to 24. The total is 68 bytes.
  EXPECT_EQ(fail.bytes().size(), 8u + 8 + 24 + 24 + 4);
  // A message too long for one reply is cut, never refused: the failure
  // still reaches the sender.
  const FailReply longer("P/analyze", std::string(5000, 'x'), -1);
  ASSERT_FALSE(longer.empty());
  EXPECT_LE(longer.bytes().size(), static_cast<std::size_t>(OscReply::kCapacity));
  // Decoding proves that the cut message is still well formed, with both strings and the integer
  // in place.
  EXPECT_EQ(test::decodeReply(longer.bytes().data(), static_cast<int>(longer.bytes().size())).tags, ",ssi");
  // The ID -1 is encoded as four 0xff bytes, which neither the text of 'x' nor its zero padding
  // could produce at the end.
  EXPECT_EQ(longer.bytes().back(), '\xff') << "the ID is still the last argument";

  // The printed line and the sent message share their text but not their prefix: plain errors have
  // " - " after the plug-in name, while the two ID failures follow it directly.
  struct Row {
    Failure failure;
    std::string line;
    std::string message;
  };
  const std::string in = "VeltraProbe/analyzeInBg";
  const Row rows[] = {
      {Failure::error("Empty source buffer"), "ERROR: P - Empty source buffer\n", "Empty source buffer"},
      {Failure::error("not enough real-time memory for ", in),
       "ERROR: P - not enough real-time memory for " + in + "\n", "not enough real-time memory for " + in},
      {Failure::noInstance(-3), "ERROR: P no instance with ID -3\n", "no instance with ID -3"},
      {Failure::idInUse(4), "ERROR: P ID 4 already in use\n", "ID 4 already in use"},
  };
  for (const Row& row : rows) {
    std::ostringstream out;
    // `reportFailure` writes the line to the stream and returns the reply without sending it,
    // which leaves the caller to choose when it goes out. The ID in the reply is the 5 passed
    // here, even where the message names another, such as -3 or 4.
    FailReply answer = reportFailure(out, "P", "P/analyze", 5, row.failure);
    EXPECT_EQ(out.str(), row.line);
    EXPECT_EQ(answer.bytes(), test::encodeMessage("/fail", {std::string("P/analyze"), row.message, 5}));
  }
}

TEST_F(CommandsTest, SetParamsChangesAndCorrectsSilentlyAndTheAnalysisSeesIt) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(2), &reply);
  std::vector<OscArg> args = fullArgs(2, 0); // minDur 0, corrected to 1
  server.command("VeltraProbe/setParams", args, &reply);
  // Unlike new, setParams prints nothing when it corrects a value.
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(Store::store.find(2)->parameters.longValue(graphplay::kMinDur), 1);
  server.command("VeltraProbe/analyze", {2}, &reply);
  // The probe records the minDur each analysis saw, so this shows that the corrected value reached
  // the analysis and not only the store.
  EXPECT_EQ(ProbeLog::instance().analysedMinDur, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(server.replies.size(), 2u) << "setParams sends no reply";
}

TEST_F(CommandsTest, BufferArguments) {
  // Buffer 3 gets 100 frames and 2 channels, so the frame count read back below identifies it.
  server.setBuffer(3, 100, 2, 0.0);
  CoutCapture out;
  std::vector<OscArg> args = fullArgs(1);
  args[1] = 3;  // source
  args[8] = 8;  // outputBuffer: one past the last global buffer
  server.command("VeltraProbe/new", args, &reply);
  // An invalid buffer number is reported but does not stop the create: the parameter ends as no
  // buffer and the other values are kept.
  EXPECT_EQ(out.take(), "ERROR: bufnum 8 is invalid for global buffers\n");
  auto entry = Store::store.find(1);
  ASSERT_TRUE(entry->parameters.bufferValue(graphplay::kSource));
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kSource)->frameCount(), 100);
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kSource)->sampleRate(), 48000.0);
  EXPECT_EQ(entry->parameters.bufferValue(graphplay::kOutputBuffer), nullptr);
}

TEST_F(CommandsTest, FlushDuringAnAnalysis) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  server.command("VeltraProbe/new", fullArgs(2), &reply);
  ProbeLog& log = ProbeLog::instance();
  // Neither starting value can be the right answer, so the test fails if the hook never runs.
  int destroyedDuringAnalysis = -1;
  std::size_t storeDuringAnalysis = 99;
  // The flush is issued from inside the analysis of instance 1. The analysis keeps its own hold on
  // the instance, so the flush can empty the store and destroy instance 2 at once, while instance
  // 1 lives until the analysis lets go of it.
  log.duringAnalysis = [&] {
    server.command("VeltraProbe/flush", {}, nullptr);
    storeDuringAnalysis = Store::store.size();
    destroyedDuringAnalysis = log.destroyed;
  };
  server.command("VeltraProbe/analyze", {1}, &reply);
  EXPECT_EQ(storeDuringAnalysis, 0u) << "the store is empty at once";
  EXPECT_EQ(destroyedDuringAnalysis, 1) << "only the instance nobody was using";
  EXPECT_EQ(log.destroyed, 2) << "the analysed one goes when its analysis ends";
  // Losing its place in the store halfway does not make the analysis fail; it still answers with
  // success.
  EXPECT_EQ(server.replies.back().address, "/VeltraProbe/analyze");
  EXPECT_EQ(server.replies.back().ints, (std::vector<std::int32_t>{1}));
}

// Commands of one bundle: every handler first, then every stage 2, then
// every stage 3, as the server's two threads may run them. The registry (NRT
// stages) and the live table (handlers, stage 3) must agree on the outcome.
TEST_F(CommandsTest, OrderingsWithinABundle) {
  // Names are given without the "VeltraProbe/" prefix, which the loop adds.
  struct Command {
    const char* name;
    std::vector<OscArg> args;
  };
  // `destroyed` and `analyses` count only what happens within the row, since the probe log is
  // reset before each one.
  struct Row {
    const char* what;
    std::vector<std::int32_t> existing; // created before the bundle
    std::vector<Command> bundle;
    std::string lines;
    std::vector<std::int32_t> afterwards; // IDs in the store, 1 to 3
    int destroyed;
    int analyses;
  };
  const std::string inUse = "ERROR: VeltraProbe ID 1 already in use\n";
  const std::string notFound = "ERROR: VeltraProbe no instance with ID 1\n";
  // The outcomes follow from where each command acts. Flush empties the store in its handler, so
  // it misses a new that is still waiting for stage 2, yet removes an entry before an earlier
  // analyze reaches its stage 2. New and free change the registry in stage 2, in request order, so
  // new, free, new of ID 1 destroys one instance and leaves one. SetParams looks in the live table
  // from its handler, so it cannot see a new of the same bundle, which is linked in stage 3.
  const std::vector<Row> rows{
      {"new then analyze", {}, {{"new", fullArgs(1)}, {"analyze", {1}}}, "", {1}, 0, 1},
      {"new, free, new of one ID", {}, {{"new", fullArgs(1)}, {"free", {1}}, {"new", fullArgs(1)}}, "", {1}, 1, 0},
      {"new, flush, new: the flush took nothing yet",
       {},
       {{"new", fullArgs(1)}, {"flush", {}}, {"new", fullArgs(1)}},
       inUse,
       {1},
       0,
       0},
      {"flush then new of a taken ID", {1}, {{"flush", {}}, {"new", fullArgs(1)}}, "", {1}, 1, 0},
      {"free then flush", {1, 2}, {{"free", {1}}, {"flush", {}}}, "", {}, 2, 0},
      {"flush then free", {1}, {{"flush", {}}, {"free", {1}}}, "", {}, 1, 0},
      {"analyze then flush: the entry left at once", {1}, {{"analyze", {1}}, {"flush", {}}}, notFound, {}, 1, 0},
      {"setParams sees only what stage 3 linked", {}, {{"new", fullArgs(1)}, {"setParams", {1, 7}}}, notFound, {1}, 0,
       0},
      {"handler lines come out before the stage lines after them",
       {1},
       {{"setParams", {9, 7}}, {"new", fullArgs(1)}, {"setParams", {8, 7}}},
       "ERROR: VeltraProbe no instance with ID 9\nERROR: VeltraProbe no instance with ID 8\n" + inUse,
       {1},
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CoutCapture out;
    // Clears the counts left by the previous row and by the flush that ended it.
    ProbeLog::instance().reset();
    for (std::int32_t id : row.existing) server.command("VeltraProbe/new", fullArgs(id), nullptr);
    {
      // Commands are held from here on; the instances in `existing` were created before, so they
      // are fully linked when the bundle starts. The pointer's scope decides when the leftovers
      // run, which must be before the output is taken.
      auto held = std::make_unique<test::HeldCommands>(server);
      for (const Command& c : row.bundle) server.command(std::string("VeltraProbe/") + c.name, c.args, nullptr);
      // One pass per stage over the whole bundle, which gives the widest interleaving: no command
      // enters a stage until all have left the one before.
      for (int stage = 2; stage <= 5; ++stage) held->run(stage);
    } // the rest (a settling command, if one was scheduled) runs here
    EXPECT_EQ(out.take(), row.lines);
    std::vector<std::int32_t> present;
    for (std::int32_t id = 1; id <= 3; ++id) {
      if (Store::store.find(id)) present.push_back(id);
    }
    EXPECT_EQ(present, row.afterwards);
    // `find` looked at the registry, and this count comes from the live table; a difference would
    // mean that one side missed a link or an unlink.
    EXPECT_EQ(Store::store.liveCount(), row.afterwards.size()) << "the live table agrees";
    EXPECT_EQ(ProbeLog::instance().destroyed, row.destroyed);
    EXPECT_EQ(ProbeLog::instance().analyses, row.analyses);
    // Empties the store so that the next row starts with nothing but its own `existing` IDs.
    server.command("VeltraProbe/flush", {}, nullptr);
  }
}

// An exhausted real-time pool: every command that needs a record says so and
// does nothing; flush needs none and still empties the store.
TEST_F(CommandsTest, ExhaustedRealTimePool) {
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  server.command("VeltraProbe/new", fullArgs(2), &reply);
  // Kept so that the real allocator can be put back. The two instances are created first, because
  // from the next line on no command can get a record.
  const auto allocate = server.table.fRTAlloc;
  server.table.fRTAlloc = [](World*, size_t) -> void* { return nullptr; };
  struct Row {
    const char* command;
    std::vector<OscArg> args;
  };
  const std::vector<Row> rows{{"new", fullArgs(3)}, {"setParams", {1, 5}}, {"free", {1}}, {"analyze", {1}},
                              {"analyzeInBg", {1}}};
  for (const Row& row : rows) {
    server.replies.clear();
    server.command(std::string("VeltraProbe/") + row.command, row.args, &reply);
    EXPECT_EQ(out.take(), std::string("ERROR: VeltraProbe - not enough real-time memory for VeltraProbe/") +
                              row.command + "\n");
    EXPECT_TRUE(server.replies.empty()) << row.command;
  }
  // The failed free left ID 1 in place and the failed new added no ID 3, so the count is still
  // two.
  EXPECT_EQ(Store::store.size(), 2u);
  EXPECT_EQ(ProbeLog::instance().analyses, 0);
  // Issued while allocation still fails, which is the point: flush has to work when the pool is
  // exhausted. The allocator is restored only after it.
  server.command("VeltraProbe/flush", {}, nullptr);
  server.table.fRTAlloc = allocate;
  EXPECT_EQ(Store::store.liveCount(), 0u);
  EXPECT_EQ(Store::store.size(), 0u);
  EXPECT_EQ(ProbeLog::instance().destroyed, 2);
  EXPECT_EQ(out.take(), "");
}

// Every command that names an instance refuses an ID argument that is not
// exactly a 32-bit integer: one ERROR line, no reply, nothing scheduled (so
// no completion message), and the instances whose IDs a conversion would
// land on (0, the largest ID) untouched.
TEST_F(CommandsTest, IdsThatAreNotExactly32BitIntegersAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::vector<OscArg> id; // empty: no ID at all
    std::string fault;
  };
  // Several rows hold values that would convert to a valid ID and are refused for their type
  // alone, such as the string "1" and the 64-bit 0. The last rows probe the edges: 2147483647.5
  // lies above the largest ID but is reported as not whole, and 2147483648 is the first whole
  // number out of range.
  const std::vector<Row> rows{
      {{}, "is missing"},
      {{std::string("1")}, "is a string"},
      {{std::string("0")}, "is a string"},
      {{OscBlob{{0, 0, 0, 0}}}, "is a blob"},
      {{test::OscInt64{0}}, "is a 64-bit integer (0)"},
      {{test::OscInt64{2147483647}}, "is a 64-bit integer (2147483647)"},
      {{test::OscInt64{std::int64_t(1) << 40}}, "is a 64-bit integer (1099511627776)"},
      {{nan}, "is NaN"},
      {{inf}, "is inf"},
      {{-static_cast<double>(inf)}, "is -inf"},
      {{0.5f}, "0.5 is not a whole number"},
      {{-0.5f}, "-0.5 is not a whole number"},
      {{2147483647.5}, "2147483647.5 is not a whole number"},
      {{2147483648.0f}, "2147483648 is beyond the 32-bit range"},
      {{1099511627776.0}, "1099511627776 is beyond the 32-bit range"},
  };
  CoutCapture out;
  // The two instances sit where a careless conversion would land: 0 for text, NaN or a truncated
  // 0.5, and 2147483647 for a value clamped to the range. They have minDur 20 and the refused
  // commands carry 30, so an overwrite would show.
  server.command("VeltraProbe/new", fullArgs(0, 20), &reply);
  server.command("VeltraProbe/new", fullArgs(2147483647, 20), &reply);
  const auto zero = Store::store.find(0);
  const auto largest = Store::store.find(2147483647);
  ASSERT_TRUE(zero && largest);
  server.completed.clear();
  server.replies.clear();
  out.take();
  const OscArg completion = OscBlob{test::encodeMessage("/c_set", {0, 42})};
  for (const char* command : {"new", "setParams", "free", "analyze", "analyzeInBg"}) {
    const bool takesParameters = std::string(command) == "new" || std::string(command) == "setParams";
    for (const Row& row : rows) {
      std::vector<OscArg> args = row.id; // nothing after a missing ID: it would be read as the ID
      // Skips the first entry of `fullArgs`, its ID, because `args` already starts with the faulty
      // one.
      if (!row.id.empty() && takesParameters) {
        const std::vector<OscArg> values = fullArgs(0, 30);
        args.insert(args.end(), values.begin() + 1, values.end());
      }
      // The completion message comes last, after the parameters where the command takes them. It
      // is left out with a missing ID, where the blob would itself be taken for the ID.
      if (!row.id.empty()) args.push_back(completion);
      server.command(std::string("VeltraProbe/") + command, args, &reply);
      EXPECT_EQ(out.take(), std::string("ERROR: VeltraProbe - VeltraProbe/") + command +
                                " refused: its ID argument " + row.fault + "; an instance ID is a 32-bit integer\n");
    }
  }
  EXPECT_TRUE(server.replies.empty());
  for (const test::CompletedCommand& c : server.completed) {
    EXPECT_EQ(c.name, "VeltraProbe") << "only the print queue's settling was scheduled";
    EXPECT_TRUE(c.completion.empty());
  }
  EXPECT_EQ(Store::store.size(), 2u);
  // The same objects must still be there, not new ones under the same IDs.
  EXPECT_EQ(Store::store.find(0), zero);
  EXPECT_EQ(Store::store.find(2147483647), largest);
  EXPECT_EQ(zero->parameters.longValue(graphplay::kMinDur), 20);
  EXPECT_EQ(largest->parameters.longValue(graphplay::kMinDur), 20);
  const ProbeLog& log = ProbeLog::instance();
  EXPECT_EQ(log.constructed, 2);
  EXPECT_EQ(log.destroyed, 0);
  EXPECT_EQ(log.analyses, 0);
}

TEST_F(CommandsTest, FloatIdsHoldingA32BitIntegerAreThatId) {
  CoutCapture out;
  // Both floats and doubles are accepted when the value is a whole number in range. The smallest
  // ID, -2147483648, is exact in either type, so it can be created from a double and freed through
  // a float.
  std::vector<OscArg> args = fullArgs(0);
  args[0] = 12.0f;
  server.command("VeltraProbe/new", args, &reply);
  args[0] = -2147483648.0;
  server.command("VeltraProbe/new", args, &reply);
  server.command("VeltraProbe/analyze", {12.0}, &reply);
  server.command("VeltraProbe/free", {-2147483648.0f}, &reply);
  EXPECT_EQ(out.take(), "");
  ASSERT_EQ(server.replies.size(), 4u);
  EXPECT_EQ(server.replies[0].ints, (std::vector<std::int32_t>{1, 12}));
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(server.replies[1].ints, (std::vector<std::int32_t>{1, -2147483647 - 1}));
  // An analysis answers with the ID alone, without the outcome integer that new and free put
  // first.
  EXPECT_EQ(server.replies[2].ints, (std::vector<std::int32_t>{12}));
  EXPECT_EQ(server.replies[3].ints, (std::vector<std::int32_t>{1, -2147483647 - 1}));
  EXPECT_TRUE(Store::store.find(12));
  EXPECT_FALSE(Store::store.find(-2147483648LL));
  EXPECT_EQ(ProbeLog::instance().analyses, 1);
}

// Values that are not numbers are still read (as 0, a buffer as none) and
// corrected as any value is, but now say so: one warning per command, at
// verbosity above 0.
TEST_F(CommandsTest, ParameterValuesThatAreNotNumbersWarnOncePerCommand) {
  // Slots count from the first value after the ID, so slot 1 is numBands and lies at index 2 of
  // the argument list.
  struct Row {
    const char* what;
    std::vector<std::pair<Index, OscArg>> values; // argument slot (after the ID) and value
    std::string warning;
    std::string correction = ""; // what new's constraining prints after it
  };
  // The warning names the first bad value in argument order and only counts the rest. In the last
  // row slots 2, 6 and 9 are bad: slot 2, the threshold, is named and "2 more values" covers the
  // others.
  const std::vector<Row> rows{
      {"all numbers", {}, ""},
      {"one string", {{1, std::string("64")}}, "numBands value is a string, not an int32 or a float: read as 0"},
      {"a blob for a buffer", {{0, OscBlob{{1}}}}, "source value is a blob, not an int32 or a float: read as no buffer"},
      {"a 64-bit integer", {{1, test::OscInt64{10}}},
       "numBands value is a 64-bit integer, not an int32 or a float: read as 0"},
      {"two", {{1, std::string("x")}, {2, std::string("y")}},
       "numBands value is a string, not an int32 or a float: read as 0; 1 more value is not a number either"},
      {"three, one in the FFT settings", {{2, OscBlob{}}, {6, std::string("y")}, {9, std::string("z")}},
       "threshold value is a blob, not an int32 or a float: read as 0; 2 more values are not numbers either",
       "WARNING: VeltraProbe - \n"}, // a hop of 0 is corrected with an empty text
  };
  CoutCapture out;
  server.command("VeltraProbe/new", fullArgs(1), &reply);
  // Each create needs an unused ID. Six rows at two verbosities use 2 to 13, while setParams keeps
  // working on ID 1.
  std::int32_t next = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int verbosity : {1, 0}) {
      server.world.mVerbosity = verbosity;
      const std::string line =
          verbosity > 0 && !row.warning.empty() ? "WARNING: VeltraProbe - " + row.warning + "\n" : "";
      for (const char* command : {"setParams", "new"}) {
        const std::int32_t id = std::string(command) == "new" ? next++ : 1;
        std::vector<OscArg> args = fullArgs(id);
        for (const auto& [slot, value] : row.values) args[static_cast<std::size_t>(slot) + 1] = value;
        out.take();
        server.command(std::string("VeltraProbe/") + command, args, &reply);
        // Only new prints its corrections, and only at verbosity above 0; setParams corrects the
        // same value silently.
        const std::string after = verbosity > 0 && std::string(command) == "new" ? row.correction : "";
        EXPECT_EQ(out.take(), line + after) << command << " at verbosity " << verbosity;
        EXPECT_TRUE(Store::store.find(id));
      }
    }
  }
  // What was read: 0 for numBands (no constraint), minDur 0 corrected to 1.
  server.command("VeltraProbe/setParams", {1, -1, std::string("x"), 0.3f, test::OscInt64{5}}, &reply);
  // The 64-bit 5 given for minDur is not taken as 5 although it would fit: it is read as 0 and
  // then raised to the minimum of 1.
  EXPECT_EQ(Store::store.find(1)->parameters.longValue(graphplay::kNumBands), 0);
  EXPECT_EQ(Store::store.find(1)->parameters.longValue(graphplay::kMinDur), 1);
}

} // namespace
} // namespace veltra::client
