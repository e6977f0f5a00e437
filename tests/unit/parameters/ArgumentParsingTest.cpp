// Reading parameter values from argument lists and control inputs.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/ControlArguments.hpp"
#include "parameters/ArgumentParsing.hpp"
#include "tests/unit/parameters/ListArguments.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client {
namespace {

using namespace graphplay;
using test::Arg;
using test::Blob;
using test::ListArguments;

// Each missing parameter writes this line once. The tests compare the whole output with it, so
// wording, spacing and the final newline all count.
const std::string kWarning = "WARNING: VeltraGraphPlay received fewer parameters than expected\n";

// A count of 0 gives an empty string, which is how a case says that nothing may be printed.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The values a set holds, flattened to numbers (a buffer is its number or -1).
struct Values {
  // The cases fill these fields by position, in the order the arguments are read, so moving a
  // field shifts the meaning of every expected list.
  std::int64_t source, numBands;
  double threshold;
  std::int64_t minDur, minDist, forget;
  double start;
  std::int64_t output, window, hop, fft, maxFFT;
};

struct Case {
  const char* what;
  std::vector<Arg> args;
  Values expected;
  // Counted per parameter, not per number: an empty list gives 10 although a full one holds 12
  // numbers, because the FFT settings take three numbers but warn once.
  int warnings;
  // How many arguments readParameters must leave untaken at the end of the list.
  std::size_t leftOver;
  // The arguments that were not numbers: how many, and the first one's
  // parameter and kind.
  Index nonNumbers = 0;
  // Both names stay null when every argument read was a number. EXPECT_STREQ takes two null
  // pointers as equal, so those cases need not name anything.
  const char* firstNonNumber = nullptr;
  const char* firstWhat = nullptr;
};

// Binds every non-negative number to a fake buffer carrying that number.
struct RecordingBinder {
  std::vector<std::int64_t> numbers;
  void operator()(std::int64_t n, std::shared_ptr<BufferAdaptor>& slot) {
    // Recorded before the sign is tested, so a negative number that was read shows up here too,
    // while a missing buffer leaves no trace.
    numbers.push_back(n);
    if (n < 0) {
      slot = nullptr;
      return;
    }
    auto buffer = std::make_shared<veltra::test::FakeBuffer>(1, 1);
    // The label carries the number through the set: bufferNumber parses it back out of describe()
    // to tell which buffer was bound.
    buffer->label = std::to_string(n);
    slot = std::move(buffer);
  }
};

// An empty slot reads as -1, the same number that makes RecordingBinder clear a slot, so "no
// buffer" looks alike in arguments and expected values.
std::int64_t bufferNumber(const ParameterSet& set, Index i) {
  const auto& b = set.bufferValue(i);
  return b ? std::stoll(b->describe()) : -1;
}

// The two floating-point values are compared as doubles to within a few units in the last place.
// An argument of 0.1f therefore does not match 0.1, and the expected value has to be widened from
// the same float, while 0.5f and 0.25f are exact either way.
void expectValues(const ParameterSet& set, const Values& e) {
  EXPECT_EQ(bufferNumber(set, kSource), e.source);
  EXPECT_EQ(set.longValue(kNumBands), e.numBands);
  EXPECT_DOUBLE_EQ(set.floatValue(kThreshold), e.threshold);
  EXPECT_EQ(set.longValue(kMinDur), e.minDur);
  EXPECT_EQ(set.longValue(kMinDist), e.minDist);
  EXPECT_EQ(set.longValue(kForget), e.forget);
  EXPECT_DOUBLE_EQ(set.floatValue(kStart), e.start);
  EXPECT_EQ(bufferNumber(set, kOutputBuffer), e.output);
  EXPECT_EQ(set.fftValue(kFFTSettings).windowSize, e.window);
  EXPECT_EQ(set.fftValue(kFFTSettings).hopSize, e.hop);
  EXPECT_EQ(set.fftValue(kFFTSettings).fftSize, e.fft);
  EXPECT_EQ(set.longValue(kMaxFFTSize), e.maxFFT);
}

// What a set holds when no argument arrives. The threshold is the double 0.3 here, but cases that
// pass 0.3f expect the widened float instead.
const Values kDefaults{-1, 64, 0.3, 10, 10, 1, 0.0, -1, 2048, 512, -1, 16384};

TEST(ReadParameters, ArgumentListsOfEveryShape) {
  // Three endings are told apart. A parameter with no argument left keeps its default and warns,
  // so three arguments give 10 - 3 = 7 warnings. FFT settings that have begun but run out fill up
  // with 0 and do not warn. A string or blob is taken, reads as 0 or as no buffer, and adds to the
  // non-number count: the string case has six of them, at source, numBands, threshold, minDist,
  // start and output.
  const std::vector<Case> cases = {
      {"nothing: every parameter missing", {}, kDefaults, 10, 0},
      {"complete",
       {3, 32, 0.5f, 4, 5, 6, 0.25f, 7, 1024, 256, 2048, 8192},
       {3, 32, 0.5, 4, 5, 6, 0.25, 7, 1024, 256, 2048, 8192},
       0, 0},
      {"floats for integers truncate toward zero",
       {2.9f, 3.9f, 1, -0.5f, -3.9f, 7.99f, 1, -1.5f, 1000.7f, 0.2f, -1.0f, 4096.5f},
       {2, 3, 1.0, 0, -3, 7, 1.0, -1, 1000, 0, -1, 4096},
       0, 0},
      {"strings and blobs read as 0 (a buffer as none)",
       {std::string("x"), std::string("y"), Blob{{1, 2, 3}}, 4, std::string("z"), 6, Blob{}, std::string("b"), 1024,
        512, 2048, 512},
       {-1, 0, 0.0, 4, 0, 6, 0.0, -1, 1024, 512, 2048, 512},
       0, 0, 6, "source", "a string"},
      {"a string in the FFT settings counts once per number",
       {1, Blob{{1}}, 0.3f, 4, 5, 6, 0.25f, 7, std::string("w"), std::string("h"), 2048, 8192},
       {1, 0, 0.3f, 4, 5, 6, 0.25, 7, 0, 0, 2048, 8192},
       0, 0, 3, "numBands", "a blob"},
      {"one FFT number: hop and size 0, only the last parameter warns",
       {0, 64, 0.3f, 10, 10, 1, 0.0f, -1, 1000},
       {0, 64, 0.3f, 10, 10, 1, 0.0, -1, 1000, 0, 0, 16384},
       1, 0},
      {"cut after three parameters",
       {5, 16, 0.75f},
       {5, 16, 0.75, 10, 10, 1, 0.0, -1, 2048, 512, -1, 16384},
       7, 0},
      {"extra arguments stay unread, and are no parameter's",
       {1, 2, 0.1f, 3, 4, 5, 0.5f, 6, 512, 128, 512, 1024, 99, std::string("extra"), Blob{{9}}},
       {1, 2, static_cast<double>(0.1f), 3, 4, 5, 0.5, 6, 512, 128, 512, 1024},
       0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh set for each case, since values left from the one before could hide a default that
    // was not applied.
    ParameterSet set(graphPlayDescriptors());
    ListArguments args(c.args);
    RecordingBinder binder;
    std::ostringstream out;
    const NonNumbers nonNumbers = readParameters(set, args, binder, out, "VeltraGraphPlay");
    expectValues(set, c.expected);
    EXPECT_EQ(out.str(), repeat(kWarning, c.warnings));
    EXPECT_EQ(args.remaining(), c.leftOver);
    EXPECT_EQ(nonNumbers.count, c.nonNumbers);
    EXPECT_STREQ(nonNumbers.name, c.firstNonNumber);
    EXPECT_STREQ(nonNumbers.what, c.firstWhat);
  }
}

TEST(PrintNonNumbers, OneLineNamingTheFirstAtVerbosityAboveZero) {
  struct Row {
    // The fields are the count, the first parameter's name, what was found there, and a flag that
    // is true for a buffer, which turns "read as 0" into "read as no buffer".
    NonNumbers nonNumbers;
    int verbosity;
    std::string line;
  };
  const std::string prefix = "WARNING: VeltraGraphPlay - ";
  // The tail counts the values beyond the first, so a count of 2 says "1 more value is" and 12
  // says "11 more values are". A count of 0 or a verbosity of 0 prints nothing.
  const Row rows[] = {
      {{}, 1, ""},
      {{1, "numBands", "a string", false}, 1, prefix + "numBands value is a string, not an int32 or a float: read as 0\n"},
      {{1, "numBands", "a string", false}, 0, ""},
      {{1, "source", "a blob", true}, 2, prefix + "source value is a blob, not an int32 or a float: read as no buffer\n"},
      {{2, "threshold", "a 64-bit integer", false}, 1,
       prefix + "threshold value is a 64-bit integer, not an int32 or a float: read as 0; 1 more value is not a number "
                "either\n"},
      {{12, "source", "a string", true}, 1,
       prefix + "source value is a string, not an int32 or a float: read as no buffer; 11 more values are not numbers "
                "either\n"},
  };
  for (const Row& r : rows) {
    std::ostringstream out;
    printNonNumbers(out, "VeltraGraphPlay", r.verbosity, r.nonNumbers);
    EXPECT_EQ(out.str(), r.line);
  }
}

TEST(ReadParameters, MissingBufferClearsAnEarlierBindingAndFFTTrackingStays) {
  ParameterSet set(graphPlayDescriptors());
  RecordingBinder binder;
  std::ostringstream out;
  ListArguments first({4});
  readParameters(set, first, binder, out, "VeltraGraphPlay");
  // Stops the test unless the buffer was bound, as the null expected after the second read would
  // otherwise prove nothing.
  ASSERT_EQ(bufferNumber(set, kSource), 4);

  // Set by hand between the reads: the second read must apply the window default of 2048 and still
  // leave this field alone.
  set.fftSlot(kFFTSettings).trackedWindowSize = 777;
  ListArguments second({});
  readParameters(set, second, binder, out, "VeltraGraphPlay");
  EXPECT_EQ(set.bufferValue(kSource), nullptr);
  EXPECT_EQ(set.fftValue(kFFTSettings).windowSize, 2048);
  EXPECT_EQ(set.fftValue(kFFTSettings).trackedWindowSize, 777);
  // The binder sees only numbers that were read; missing buffers are cleared
  // without it.
  EXPECT_EQ(binder.numbers, (std::vector<std::int64_t>{4}));
}

TEST(ReadParameters, FromControlInputs) {
  // Twelve controls after the two leading inputs, as a query unit has them.
  std::vector<float> values = {0.f, 1.f, 2.7f, 40.5f, 0.5f, -2.5f, 9.f, 1e12f, 0.75f, 3.99f, 1000.f, 250.9f, -7.f,
                               1e9f};
  std::vector<float*> inputs;
  // The loop takes references because the pointers must lead into values itself, which may not
  // grow or move while controls reads through them.
  for (float& v : values) inputs.push_back(&v);
  ControlArguments controls(inputs.data(), 2, 12);
  ParameterSet set(graphPlayDescriptors());
  RecordingBinder binder;
  std::ostringstream out;
  const NonNumbers nonNumbers = readParameters(set, controls, binder, out, "VeltraGraphPlay");
  // Controls are truncated toward zero like list arguments, so 2.7 gives 2 and -2.5 gives -2. The
  // 1e12 lies beyond 32 bits and is held at 2147483647, while 1e9 still fits and comes through
  // whole.
  expectValues(set, {2, 40, 0.5, -2, 9, 2147483647, 0.75, 3, 1000, 250, -7, 1000000000});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(nonNumbers.count, 0) << "controls are always numbers";
  EXPECT_TRUE(controls.exhausted());
}

// The minimum is 12 because it counts single numbers, with three for the FFT settings, and not the
// 10 parameters. Exactly 12 passes, and so does a surplus.
TEST(CheckControlCount, FewerControlsThanSlots) {
  struct Row {
    std::int64_t count;
    Result::Status status;
    std::string message;
  };
  for (const Row& r : {Row{0, Result::Status::Error, "Fewer parameters than exepected. Got 0expect at least12"},
                       Row{11, Result::Status::Error, "Fewer parameters than exepected. Got 11expect at least12"},
                       Row{12, Result::Status::Ok, ""}, Row{20, Result::Status::Ok, ""}}) {
    const Result result = checkControlCount(graphPlayDescriptors(), r.count);
    EXPECT_EQ(result.status(), r.status) << r.count;
    EXPECT_EQ(result.message(), r.message);
  }
}

} // namespace
} // namespace veltra::client
