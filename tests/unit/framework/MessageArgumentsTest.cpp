// Command arguments as the server's iterator delivers them, and the reply
// bytes sent back.
#include "framework/MessageArguments.hpp"
#include "framework/OscReply.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra::client {
namespace {

using test::OscArg;
using test::OscBlob;

struct Reading {
  char kind; // 'i' integer, 'f' float
  double expected;
};

TEST(MessageArguments, ReadsEveryTypeAndSkipsWhatItCannotTake) {
  const std::vector<OscArg> args = {7,   -3.9f, std::string("seven"), OscBlob{{1, 2, 3, 4, 5}}, 2.5,
                                    -12, 0.25f, std::string(""),      OscBlob{},                 9};
  const std::vector<Reading> readings = {{'i', 7},  {'i', -3}, {'i', 0}, {'f', 0},   {'i', 2},
                                         {'f', -12}, {'f', 0.25}, {'f', 0}, {'i', 0}, {'f', 9}};
  std::vector<char> bytes = test::encodeArguments(args);
  sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
  MessageArguments source(it);
  for (std::size_t k = 0; k < readings.size(); ++k) {
    ASSERT_FALSE(source.exhausted()) << k;
    const double v = readings[k].kind == 'i' ? static_cast<double>(source.readInteger(0)) : source.readFloat(0.0);
    EXPECT_DOUBLE_EQ(v, readings[k].expected) << "argument " << k;
  }
  EXPECT_TRUE(source.exhausted());
  EXPECT_EQ(source.readInteger(-1), -1);
  EXPECT_EQ(source.readFloat(4.5), 4.5);
}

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
    for (std::size_t k = 0; k < r.read; ++k) source.readInteger(0);
    const MessageArguments::Blob blob = source.completionMessage();
    if (r.found) {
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
  bytes[blobSize + 4 + 0] = 0x7f;
  sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
  MessageArguments source(it);
  EXPECT_EQ(source.readInteger(0), 1);
  EXPECT_EQ(source.readInteger(-1), -1);
  EXPECT_TRUE(source.exhausted());
  EXPECT_EQ(source.completionMessage().size, 0);
}

TEST(OscReply, Bytes) {
  OscReply reply("/VeltraGraphPlay/new", {1, -2});
  const std::vector<unsigned char> expected = {
      '/', 'V', 'e', 'l', 't', 'r', 'a', 'G', 'r', 'a', 'p', 'h', 'P', 'l', 'a', 'y', '/', 'n', 'e', 'w', 0, 0, 0, 0,
      ',', 'i', 'i', 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};
  ASSERT_EQ(reply.size(), static_cast<int>(expected.size()));
  EXPECT_EQ(std::vector<unsigned char>(reply.data(), reply.data() + reply.size()), expected);

  OscReply one("/a", {7});
  EXPECT_EQ(one.size(), 4 + 4 + 4);
  const std::string tooLong(3000, 'x');
  EXPECT_EQ(OscReply(tooLong.c_str(), {1}).size(), 0) << "refused, not cut";
}

} // namespace
} // namespace veltra::client
