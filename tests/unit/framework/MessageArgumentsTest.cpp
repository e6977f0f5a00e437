// Command arguments as the server's iterator delivers them, and the reply
// bytes sent back.
#include "framework/InstanceId.hpp"
#include "framework/MessageArguments.hpp"
#include "framework/OscReply.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client {
namespace {

using test::OscArg;
using test::OscBlob;

using test::OscInt64;

// One step of a scripted read. `kind` picks the reading method, not the type of the argument, so
// an integer may be read as a float and the other way round; `expected` is a double to hold either
// result.
struct Reading {
  char kind; // 'i' integer, 'f' float
  double expected;
  const char* nonNumber; // what the reading met instead of a number, or null
};

// Twelve arguments go through one source, and row k is matched with argument k. A wrong skip
// length for one argument would therefore shift the readings after it.
TEST(MessageArguments, ReadsEveryTypeAndSkipsWhatItCannotTake) {
  // The lengths exercise the padding: "seven" takes 8 bytes, the five-byte blob 4 for its size and
  // 8 for its data, the empty string 4 zeros, and the empty blob its size alone.
  const std::vector<OscArg> args = {7,   -3.9f, std::string("seven"), OscBlob{{1, 2, 3, 4, 5}}, 2.5,
                                    -12, 0.25f, std::string(""),      OscBlob{},                 OscInt64{5},
                                    OscInt64{-1}, 9};
  // Integer reads truncate toward zero, so -3.9 gives -3 and 2.5 gives 2. A 64-bit integer counts
  // as a non-number even when its value, such as 5, would fit in 32 bits.
  const std::vector<Reading> readings = {
      {'i', 7, nullptr},    {'i', -3, nullptr},         {'i', 0, "a string"},        {'f', 0, "a blob"},
      {'i', 2, nullptr},    {'f', -12, nullptr},        {'f', 0.25, nullptr},        {'f', 0, "a string"},
      {'i', 0, "a blob"},   {'i', 0, "a 64-bit integer"}, {'f', 0, "a 64-bit integer"}, {'f', 9, nullptr}};
  std::vector<char> bytes = test::encodeArguments(args);
  // The iterator reads these bytes in place, so the vector must outlive it.
  sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
  MessageArguments source(it);
  for (std::size_t k = 0; k < readings.size(); ++k) {
    ASSERT_FALSE(source.exhausted()) << k;
    // The default of 0 passed here is what the rows with a non-number expect back.
    const double v = readings[k].kind == 'i' ? static_cast<double>(source.readInteger(0)) : source.readFloat(0.0);
    EXPECT_DOUBLE_EQ(v, readings[k].expected) << "argument " << k;
    // Two null pointers compare equal here, so a null row also checks that reading a number clears
    // what the argument before it left: 2.5 follows a blob.
    EXPECT_STREQ(source.lastNonNumber(), readings[k].nonNumber) << "argument " << k;
  }
  EXPECT_TRUE(source.exhausted());
  // Past the end a read returns the caller's default, whatever it is, and does not fail.
  EXPECT_EQ(source.readInteger(-1), -1);
  EXPECT_EQ(source.readFloat(4.5), 4.5);
  EXPECT_EQ(source.lastNonNumber(), nullptr) << "nothing left is not a non-number";
}

// The ID names an instance only when it is one exactly; the argument after it
// is read in its place either way.
TEST(MessageArguments, InstanceIds) {
  // `fault` is empty in exactly the rows that have an `id`.
  struct Row {
    OscArg argument;
    std::optional<std::int32_t> id;
    std::string fault; // after "its ID argument "
  };
  // The smallest ID is written -2147483647 - 1 because 2147483648 does not fit an int. As a float,
  // -2147483648 is in range while 2147483648 is one too many. 12.9f prints as 12.899999618530273,
  // the nearest float widened to double, and 1.0000000000000002 is the next double after 1.
  const Row rows[] = {
      {7, 7, ""},
      {0, 0, ""},
      {-1, -1, ""},
      {2147483647, 2147483647, ""},
      {-2147483647 - 1, -2147483647 - 1, ""},
      {12.0f, 12, ""},
      {-2147483648.0f, -2147483647 - 1, ""},
      {2147483647.0, 2147483647, ""},
      {-0.0, 0, ""},
      {std::string("1"), std::nullopt, "is a string"},
      {OscBlob{{1}}, std::nullopt, "is a blob"},
      {OscInt64{1}, std::nullopt, "is a 64-bit integer (1)"},
      {OscInt64{std::int64_t(1) << 40}, std::nullopt, "is a 64-bit integer (1099511627776)"},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt, "is NaN"},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "is NaN"},
      {std::numeric_limits<float>::infinity(), std::nullopt, "is inf"},
      {-std::numeric_limits<double>::infinity(), std::nullopt, "is -inf"},
      {2.5f, std::nullopt, "2.5 is not a whole number"},
      {12.9f, std::nullopt, "12.899999618530273 is not a whole number"},
      {-0.5, std::nullopt, "-0.5 is not a whole number"},
      {1.0000000000000002, std::nullopt, "1.0000000000000002 is not a whole number"},
      {2147483648.0f, std::nullopt, "2147483648 is beyond the 32-bit range"},
      {2147483648.0, std::nullopt, "2147483648 is beyond the 32-bit range"},
      {-2147483649.0, std::nullopt, "-2147483649 is beyond the 32-bit range"},
      {1099511627776.0, std::nullopt, "1099511627776 is beyond the 32-bit range"},
      {1e300, std::nullopt, "1.0000000000000001e+300 is beyond the 32-bit range"},
  };
  for (const Row& r : rows) {
    // The 99 is a marker behind the ID: it reads back only if the ID argument, good or bad, was
    // stepped over by its exact length.
    std::vector<char> bytes = test::encodeArguments({r.argument, 99});
    sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
    MessageArguments source(it);
    const InstanceIdArgument argument = source.readInstanceId();
    std::ostringstream fault;
    // The fault is described only when there is no ID, so the stream stays empty for good rows and
    // matches their empty `fault`.
    if (!argument.id) describeIdFault(fault, argument);
    EXPECT_EQ(argument.id, r.id) << fault.str();
    EXPECT_EQ(fault.str(), r.fault);
    EXPECT_EQ(source.readInteger(0), 99) << r.fault;
  }

  // Nothing, or an argument running past the message, names none either.
  struct Broken {
    std::vector<char> bytes;
    std::string fault;
  };
  // A double takes 8 bytes. Dropping the last 4 leaves a tag that promises more data than the
  // message holds.
  std::vector<char> cut = test::encodeArguments({2.0});
  cut.resize(cut.size() - 4);
  for (Broken& b : std::vector<Broken>{{test::encodeArguments({}), "is missing"},
                                       {cut, "is an argument cut short"}}) {
    sc_msg_iter it(static_cast<int>(b.bytes.size()), b.bytes.data());
    MessageArguments source(it);
    const InstanceIdArgument argument = source.readInstanceId();
    EXPECT_FALSE(argument.id);
    std::ostringstream fault;
    describeIdFault(fault, argument);
    EXPECT_EQ(fault.str(), b.fault);
    // The 4 bytes left of the cut double must not be taken for a further argument.
    EXPECT_TRUE(source.exhausted());
  }

  // An untagged message carries 32-bit integers.
  std::vector<char> untagged;
  test::appendInt(untagged, 41);
  sc_msg_iter it(static_cast<int>(untagged.size()), untagged.data());
  // Cleared by hand, so the case does not depend on what the iterator makes of the first bytes,
  // here 0 0 0 41.
  it.tags = nullptr;
  MessageArguments source(it);
  EXPECT_EQ(source.readInstanceId().id, 41);
}

// A synth's ID control is truncated as buffer numbers are; what no
// truncation makes a 32-bit ID names no instance, never 0 or the largest ID.
TEST(InstanceIdFromControl, TruncatesWhatFitsAndNamesNoInstanceOtherwise) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The limits are neighbouring floats: 2147483520 is the largest below 2^31, where the step is
  // 128, and -2147483904 is the next below -2^31, where it is 256. -0.5 truncates to 0 and so does
  // name instance 0.
  const std::pair<float, std::int64_t> rows[] = {
      {0.f, 0},         {3.f, 3},           {3.9f, 3},          {-0.5f, 0},
      {-2.5f, -2},      {2147483520.f, 2147483520},             {-2147483648.f, -2147483647 - 1},
      {nan, kNoInstanceId}, {inf, kNoInstanceId}, {-inf, kNoInstanceId}, {2147483648.f, kNoInstanceId},
      {-2147483904.f, kNoInstanceId},       {1e30f, kNoInstanceId}};
  for (const auto& [control, id] : rows) EXPECT_EQ(instanceIdFromControl(control), id) << control;
}

// Converting a float beyond the range straight to an integer is undefined in C++, so the reading
// has to clamp first. Plain integers clamp to the nearer limit, whereas an ID out of range is
// refused.
TEST(MessageArguments, SaturatesHugeFloats) {
  std::vector<char> bytes = test::encodeArguments({3e10f, -3e10f});
  sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
  MessageArguments source(it);
  EXPECT_EQ(source.readInteger(0), 2147483647);
  EXPECT_EQ(source.readInteger(0), -2147483648LL);
}

TEST(MessageArguments, CompletionMessageIsATrailingBlob) {
  const std::vector<char> message = test::encodeMessage("/c_set", {0, 42});
  struct Row {
    const char* what;
    std::vector<OscArg> args;
    std::size_t read; // arguments read as parameters first
    bool found;
  };
  // A blob counts only as the last argument and only while still unread. In the second row the 3
  // and "x" are left for completionMessage to pass over; in the last row the second readInteger
  // has already stepped over the blob.
  const Row rows[] = {
      {"right after the read arguments", {1, 2, OscBlob{message}}, 2, true},
      {"after extra arguments", {1, 2, 3, std::string("x"), OscBlob{message}}, 2, true},
      {"not last", {1, OscBlob{message}, 3}, 1, false},
      {"none", {1, 2}, 2, false},
      {"consumed as a parameter", {1, OscBlob{message}}, 2, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> bytes = test::encodeArguments(r.args);
    sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
    MessageArguments source(it);
    // The values are dropped; the reads only move the position forward.
    for (std::size_t k = 0; k < r.read; ++k) source.readInteger(0);
    const MessageArguments::Blob blob = source.completionMessage();
    if (r.found) {
      // Asserted, because the next line reads that many bytes from the blob's pointer.
      ASSERT_EQ(blob.size, static_cast<int>(message.size()));
      EXPECT_EQ(std::vector<char>(blob.data, blob.data + blob.size), message);
    } else {
      EXPECT_EQ(blob.size, 0);
    }
  }
}

TEST(MessageArguments, MalformedBlobReadsAsExhausted) {
  std::vector<char> bytes = test::encodeArguments({1, OscBlob{{1, 2, 3, 4}}, 5});
  // Claim a blob far longer than the message.
  const std::size_t blobSize = 8; // after ",ibi\0" (8 bytes) and the int (4)
  // Byte 12 is the top byte of the big-endian size, so 4 becomes 0x7f000004. That is still
  // positive, so a test for negative sizes alone would let it through.
  bytes[blobSize + 4 + 0] = 0x7f;
  sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
  MessageArguments source(it);
  EXPECT_EQ(source.readInteger(0), 1);
  // With no believable length the blob cannot be stepped over, so the 5 behind it is never reached
  // and the default comes back.
  EXPECT_EQ(source.readInteger(-1), -1);
  EXPECT_TRUE(source.exhausted());
  EXPECT_EQ(source.completionMessage().size, 0);
}

// Takes ints so that characters and numbers can be mixed in one list without narrowing errors.
std::vector<char> bytesOf(std::initializer_list<int> values) {
  std::vector<char> out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// "#bundle\0", a time tag of 1 (immediately), then each element with its size.
std::vector<char> bundleOf(const std::vector<std::vector<char>>& elements) {
  // The header is 16 bytes, so the first element's size lies in bytes 16 to 19 and its content
  // starts at 20. The test that patches byte 19 relies on this.
  std::vector<char> out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0', 0, 0, 0, 0, 0, 0, 0, 1};
  for (const auto& e : elements) {
    test::appendInt(out, static_cast<std::int32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST(OscPacket, TellsPacketsTheServerCanPerformFromJunk) {
  const std::vector<char> status = test::encodeMessage("/status", {});
  const std::vector<char> set = test::encodeMessage("/c_set", {0, 0.5f, std::string("x"), OscBlob{{1, 2, 3}}, 2.0});
  // The tags still promise two integers but one remains. Whole words are cut, so the length stays
  // a multiple of 4 and that rule cannot be what rejects it.
  std::vector<char> cutArgument = test::encodeMessage("/c_set", {0, 42});
  cutArgument.resize(cutArgument.size() - 4);
  std::vector<char> longBlob = test::encodeMessage("/b_gen", {OscBlob{{1, 2, 3, 4}}});
  // The four data bytes need no padding, so the low byte of the size is the fifth from the end.
  longBlob[longBlob.size() - 5] = 9; // the blob claims 9 bytes, 4 follow
  // Eight bytes without a zero: the length is acceptable, so the search for the terminator has to
  // stop at the end of the packet.
  std::vector<char> unterminatedAddress = {'/', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  std::vector<char> bundleCutElement = bundleOf({status});
  bundleCutElement.resize(bundleCutElement.size() - 4);
  std::vector<char> bundleLongSize = bundleOf({status});
  // The status message is 12 bytes, so its size now reads 16 with only 12 bytes left.
  bundleLongSize[19] = static_cast<char>(status.size() + 4);
  std::vector<char> deep = status;
  for (int depth = 0; depth < 9; ++depth) deep = bundleOf({deep});
  std::vector<char> bundleBadSize = bundleOf({status});
  bundleBadSize.push_back(0);

  struct Row {
    const char* what;
    std::vector<char> bytes;
    bool packet;
  };
  // A bundle may hold no element at all, but an element it does hold must be a message itself: one
  // of 0 bytes, junk or another bundle makes the whole packet fail.
  const Row rows[] = {
      {"message without arguments", status, true},
      {"message with every kind of argument", set, true},
      {"empty bundle", bundleOf({}), true},
      {"bundle of two messages", bundleOf({status, set}), true},
      {"bundle in a bundle: the server performs no nested bundle", bundleOf({bundleOf({status})}), false},
      {"bundle in a bundle after a message", bundleOf({status, bundleOf({})}), false},
      {"nothing", {}, false},
      {"two bytes, as the server reads a command number", bytesOf({0, 1}), false},
      {"four bytes naming command 2", bytesOf({0, 0, 0, 2}), false},
      {"size not a multiple of 4", [&] { auto b = status; b.push_back(0); return b; }(), false},
      {"address without a slash", test::encodeMessage("status", {}), false},
      {"address not terminated", unterminatedAddress, false},
      {"no type tags", [] { std::vector<char> b; test::appendPadded(b, "/status"); return b; }(), false},
      {"type tags without a comma", [] { std::vector<char> b; test::appendPadded(b, "/status");
                                         test::appendPadded(b, "i"); test::appendInt(b, 1); return b; }(), false},
      {"type tags not terminated", bytesOf({'/', 'a', 0, 0, ',', 'i', 'i', 'i'}), false},
      {"argument cut short", cutArgument, false},
      {"blob longer than the message", longBlob, false},
      {"unknown type tag", [] { std::vector<char> b; test::appendPadded(b, "/a"); test::appendPadded(b, ",Q");
                                return b; }(), false},
      {"bundle name alone", bytesOf({'#', 'b', 'u', 'n', 'd', 'l', 'e', 0}), false},
      {"bundle misspelt", [&] { auto b = bundleOf({status}); b[1] = 'B'; return b; }(), false},
      {"bundle element cut short", bundleCutElement, false},
      {"bundle element size past the end", bundleLongSize, false},
      {"bundle element that is junk", bundleOf({bytesOf({0, 0, 0, 2})}), false},
      {"bundle element of 0 bytes", bundleOf({{}}), false},
      {"bundles nested too deep", deep, false},
      {"bundle whose size is not a multiple of 4", bundleBadSize, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(isOscPacket(r.bytes.data(), static_cast<std::int64_t>(r.bytes.size())), r.packet) << r.what;
  }
  // The size alone would pass as a multiple of 4, so the null pointer has to be tested before a
  // byte is read.
  EXPECT_FALSE(isOscPacket(nullptr, 8));
}

TEST(MessageArguments, DropsACompletionThatIsNotAPacketAndSaysSo) {
  const std::vector<char> message = test::encodeMessage("/status", {});
  struct Row {
    OscBlob completion;
    bool kept;
  };
  // The empty blob is a completion that was sent, so it is dropped with a report of 0 bytes and
  // not passed over in silence.
  const Row rows[] = {{OscBlob{message}, true},           {OscBlob{{0, 1}}, false},
                      {OscBlob{{0, 0, 0, 2}}, false},      {OscBlob{{}}, false},
                      {OscBlob{bundleOf({message})}, true}, {OscBlob{bundleOf({bundleOf({message})})}, false}};
  for (const Row& r : rows) {
    std::vector<char> bytes = test::encodeArguments({7, 1.5f, r.completion});
    sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
    std::ostringstream report;
    // The report goes to a stream of the test's own, so that its exact text can be compared.
    MessageArguments source(it, report);
    EXPECT_EQ(source.readInteger(0), 7);
    EXPECT_EQ(source.readFloat(0.0), 1.5);
    const MessageArguments::Blob blob = source.completionMessage();
    const auto size = r.completion.bytes.size();
    if (r.kept) {
      EXPECT_EQ(std::vector<char>(blob.data, blob.data + blob.size), r.completion.bytes);
      EXPECT_EQ(report.str(), "");
    } else {
      EXPECT_EQ(blob.data, nullptr);
      EXPECT_EQ(blob.size, 0);
      EXPECT_EQ(report.str(), "ERROR: completion message dropped: its " + std::to_string(size) +
                                  " bytes are not an OSC message or bundle\n");
    }
  }
}

// The address has 20 characters, a multiple of 4, and still gets four zeros, since a string needs
// at least one to end it. The reply is 24 bytes of address, 4 of tags and 8 of integers, 36 in
// all; -2 ends it as ff ff ff fe.
TEST(OscReply, Bytes) {
  OscReply reply("/VeltraGraphPlay/new", {1, -2});
  const std::vector<unsigned char> expected = {
      '/', 'V', 'e', 'l', 't', 'r', 'a', 'G', 'r', 'a', 'p', 'h', 'P', 'l', 'a', 'y', '/', 'n', 'e', 'w', 0, 0, 0, 0,
      ',', 'i', 'i', 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};
  ASSERT_EQ(reply.size(), static_cast<int>(expected.size()));
  // Copying into unsigned char makes bytes such as 0xff compare equal where char is signed.
  EXPECT_EQ(std::vector<unsigned char>(reply.data(), reply.data() + reply.size()), expected);

  OscReply one("/a", {7});
  EXPECT_EQ(one.size(), 4 + 4 + 4);
  const std::string tooLong(3000, 'x');
  // A refusal shows only as a size of 0.
  EXPECT_EQ(OscReply(tooLong.c_str(), {1}).size(), 0) << "refused, not cut";
}

} // namespace
} // namespace veltra::client
