// libFuzzer target: random argument lists through every command of every
// plug-in and through the query unit's control reading.
//
// One input = a short session against the in-process server (asynchronous
// stages run at once, in order) with all three plug-ins and their real
// clients loaded: up to 24 steps, each a command of one plug-in (new,
// setParams, free, analyze, flush, version) with a list of OSC arguments of
// any type and count (ints, floats, doubles, strings, blobs, completion
// messages, missing and extra arguments), or a message whose type tags and
// bytes are raw fuzz (unknown tags, truncated arguments, untagged data), or a
// query unit with any number of controls of any value, an ID that may change
// between blocks and audio- or control-rate outputs. Source buffers exist but
// are empty, so analyses fail at once with their error: analysis itself is
// the other target's work.
//
// Properties: nothing crashes or trips a sanitizer; after the session has been
// flushed every command record is back in the real-time pool and every store
// is empty; replies are well-formed; every completion message handed to the
// server can be read by the server's own readers without leaving its bytes
// and holds no bundle inside a bundle (junk, bent messages and nested
// bundles among the arguments are dropped instead); a command whose ID
// argument is not exactly a 32-bit integer (a string, a 64-bit integer, NaN,
// a fraction, a float beyond the range, none) replies nothing, schedules
// nothing and leaves every store as it was.
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/QueryUnit.hpp"
#include "fuzz/FuzzValues.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <variant>
#include <vector>

namespace veltra::client::fuzz {
namespace {

using test::FakeServer;
using test::FakeUnit;
using test::OscArg;
using test::OscBlob;

struct Grain {
  static constexpr const char* name = "VeltraGraphGrain";
  using Client = graphgrain::GraphGrainClient;
};
struct Loop {
  static constexpr const char* name = "VeltraGraphLoop";
  using Client = graphloop::GraphLoopClient;
};
struct Play {
  static constexpr const char* name = "VeltraGraphPlay";
  using Client = graphplay::GraphPlayClient;
};

// Standard output goes nowhere: the plug-ins print a line for much of what
// the fuzzer sends.
class NullBuffer : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr int kBuffers = 8;
constexpr int kMaxCreates = 4; // each instance holds a resynthesis stream of up to 64 MB

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static NullBuffer nothing;
  std::cout.rdbuf(&nothing);
  FakeServer& server = FakeServer::instance();
  server.reset(kBuffers);
  PluginEntry<Grain>::load(&server.table);
  PluginEntry<Loop>::load(&server.table);
  PluginEntry<Play>::load(&server.table);
}

std::string fuzzString(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(24); }

std::int32_t fuzzId(FuzzedDataProvider& in) {
  static constexpr std::int32_t kIds[] = {0, 1, 2, 3, -1, 2147483647, -2147483647 - 1};
  return in.ConsumeIntegralInRange<int>(0, 3) > 0 ? kIds[in.ConsumeIntegralInRange<std::size_t>(0, 6)]
                                                  : in.ConsumeIntegral<std::int32_t>();
}

std::size_t storedInstances() {
  return PluginState<Grain>::store.size() + PluginState<Loop>::store.size() + PluginState<Play>::store.size();
}

// Whether a command's first argument names an instance: an int32, or a float
// that is exactly one (decided here apart from the plug-ins' reading).
bool namesInstance(const OscArg& argument) {
  if (std::holds_alternative<std::int32_t>(argument)) return true;
  double v = 0.0;
  if (const auto* f = std::get_if<float>(&argument)) {
    v = *f;
  } else if (const auto* d = std::get_if<double>(&argument)) {
    v = *d;
  } else {
    return false;
  }
  return v >= -2147483648.0 && v <= 2147483647.0 && v == static_cast<double>(static_cast<std::int64_t>(v));
}

// An ID argument of any type, mostly one that names an instance.
OscArg fuzzIdArgument(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
  case 0: return static_cast<float>(fuzzId(in));
  case 1: return static_cast<float>(fuzzReal(in));
  case 2: return fuzzReal(in); // 'd'
  case 3: return fuzzString(in);
  case 4: return test::OscInt64{in.ConsumeBool() ? fuzzId(in) : in.ConsumeIntegral<std::int64_t>()};
  default: return fuzzId(in);
  }
}

// A completion bundle, sometimes holding a bundle (which the server cannot
// perform).
std::vector<char> completionBundle(FuzzedDataProvider& in, int depth = 0) {
  std::vector<char> out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0', 0, 0, 0, 0, 0, 0, 0, 1};
  const int elements = in.ConsumeIntegralInRange<int>(0, 2);
  for (int e = 0; e < elements; ++e) {
    const std::vector<char> element = depth < 2 && in.ConsumeIntegralInRange<int>(0, 3) == 0
                                          ? completionBundle(in, depth + 1)
                                          : test::encodeMessage("/sync", {std::int32_t(e)});
    test::appendInt(out, static_cast<std::int32_t>(element.size()));
    out.insert(out.end(), element.begin(), element.end());
  }
  return out;
}

OscArg fuzzArgument(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
  case 0:
  case 1: return static_cast<std::int32_t>(fuzzInteger(in));
  case 2:
  case 3: return static_cast<float>(fuzzReal(in));
  case 4: return fuzzReal(in); // 'd'
  case 5: return fuzzString(in);
  default: {
    OscBlob blob;
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
      blob.bytes = completionBundle(in);
    } else if (in.ConsumeBool()) { // a completion message, well-formed or bent
      blob.bytes = test::encodeMessage("/c_set", {std::int32_t(1), 0.5f, std::string("x")});
      if (in.ConsumeBool()) {
        blob.bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, blob.bytes.size()));
        if (!blob.bytes.empty() && in.ConsumeBool()) {
          blob.bytes[in.ConsumeIntegralInRange<std::size_t>(0, blob.bytes.size() - 1)] = in.ConsumeIntegral<char>();
        }
      }
    } else {
      const std::string bytes = in.ConsumeRandomLengthString(32);
      blob.bytes.assign(bytes.begin(), bytes.end());
    }
    return blob;
  }
  }
}

// Type tags and data straight from the fuzz input: tags of any character
// (terminated and padded as the server's parser guarantees), data cut
// anywhere, or no tags at all.
std::vector<char> rawArguments(FuzzedDataProvider& in) {
  std::vector<char> out;
  if (in.ConsumeIntegralInRange<int>(0, 4) > 0) {
    std::string tags = "," + in.ConsumeRandomLengthString(12);
    tags = tags.substr(0, tags.find('\0'));
    out.assign(tags.begin(), tags.end());
    out.insert(out.end(), 4 - tags.size() % 4, '\0');
  }
  const bool tagged = !out.empty();
  const std::string data = in.ConsumeRandomLengthString(96);
  out.insert(out.end(), data.begin(), data.end());
  if (out.empty()) out.push_back('\0'); // the server never hands over zero bytes
  if (!tagged && out[0] == ',') out[0] = '.'; // untagged data never starts like a tag string
  return out;
}

ReplyAddress gCapturing = FakeServer::replyAddress();
ReplyAddress gSilent{}; // present, but without a reply function

ReplyAddress* fuzzReplyAddress(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
  case 0: return nullptr;
  case 1: return &gSilent;
  default: return &gCapturing;
  }
}

void callCommand(const std::string& name, std::vector<char> bytes, ReplyAddress* reply) {
  FakeServer& server = FakeServer::instance();
  // Exactly the message's bytes: reading one byte past them is an error.
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  sc_msg_iter it(static_cast<int>(bytes.size()), exact.get());
  server.commands.at(name)(&server.world, server.userDataOf(name), &it, reply);
}

template <class Definition>
void playUnit(FuzzedDataProvider& in) {
  FakeServer& server = FakeServer::instance();
  std::vector<float> controls(in.ConsumeIntegralInRange<std::size_t>(0, 20));
  for (float& c : controls) c = static_cast<float>(in.ConsumeBool() ? fuzzInteger(in) : fuzzReal(in));
  const int outputs = in.ConsumeIntegralInRange<int>(0, 2);
  const int blockLength = in.ConsumeBool() ? 64 : 1;
  FakeUnit unit(&server.world, QueryUnit<Definition>::recordSize(), controls, outputs, blockLength);
  unit.setId(in.ConsumeBool() ? static_cast<float>(fuzzId(in)) : static_cast<float>(fuzzReal(in)));
  if (in.ConsumeBool()) unit.unit->mSpecialIndex = in.ConsumeIntegralInRange<int>(-2, 3);
  QueryUnit<Definition>::construct(unit.unit);
  const int blocks = in.ConsumeIntegralInRange<int>(0, 6);
  for (int b = 0; b < blocks; ++b) {
    if (in.ConsumeBool()) {
      const std::size_t input = in.ConsumeIntegralInRange<std::size_t>(1, controls.size() + 1);
      unit.setInput(input, static_cast<float>(fuzzReal(in)));
    }
    unit.run();
  }
  QueryUnit<Definition>::destroy(unit.unit);
}

template <class Definition>
void step(FuzzedDataProvider& in, int& creates) {
  const std::string plugin = Definition::name;
  static const char* kSuffixes[] = {"new", "setParams", "free", "analyze", "flush"};
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
  case 0:
  case 1:
  case 2: { // a command with a typed argument list
    std::string suffix = kSuffixes[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
    if (suffix == "new" && ++creates > kMaxCreates) suffix = "setParams";
    std::vector<OscArg> args;
    if (in.ConsumeIntegralInRange<int>(0, 7) > 0) args.push_back(fuzzIdArgument(in));
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 20);
    for (std::size_t k = 0; k < count; ++k) args.push_back(fuzzArgument(in));
    FakeServer& server = FakeServer::instance();
    const std::size_t replies = server.replies.size();
    const std::size_t scheduled = server.completed.size();
    const std::size_t stored = storedInstances();
    callCommand(plugin + "/" + suffix, test::encodeArguments(args), fuzzReplyAddress(in));
    if (suffix != "flush" && (args.empty() || !namesInstance(args.front()))) {
      // Refused: no reply, no instance changed, nothing scheduled but the
      // print queue's settling.
      if (server.replies.size() != replies || storedInstances() != stored) __builtin_trap();
      for (std::size_t c = scheduled; c < server.completed.size(); ++c) {
        if (!server.completed[c].completion.empty() || server.completed[c].name != plugin) __builtin_trap();
      }
    }
    break;
  }
  case 3: { // raw tags and bytes
    std::string suffix = kSuffixes[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
    if (suffix == "new" && ++creates > kMaxCreates) suffix = "free";
    callCommand(plugin + "/" + suffix, rawArguments(in), fuzzReplyAddress(in));
    break;
  }
  case 4:
    callCommand("/" + plugin + "/version", test::encodeArguments({fuzzArgument(in)}), fuzzReplyAddress(in));
    break;
  default: playUnit<Definition>(in); break;
  }
}

// Reads a forwarded completion message as the server performs one, with
// the server's own unchecked readers: a bundle element by element (its
// header trusted to be there), a message whose first byte is 0 by the
// command number in its fourth, any other by its address and then every
// argument its type tags name. Over exactly the message's bytes, so that
// AddressSanitizer reports a read past them: whatever the plug-ins forward
// must keep the server inside.
void readAsTheServerDoes(const char* data, int size, int depth = 0) {
  volatile char sink = data[0];
  if (data[0] == '#') {
    // The server performs a bundle's elements as messages: a bundle in a
    // bundle would fail as the command "#bundle".
    if (depth > 0) __builtin_trap();
    sink = data[15];
    for (const char* at = data + 16; at < data + size;) {
      const int element = OSCint(at);
      readAsTheServerDoes(at + 4, element, depth + 1);
      at += 4 + element;
    }
    return;
  }
  if (data[0] == '\0') {
    sink = data[3];
    return;
  }
  const char* arguments = OSCstrskip(data);
  sc_msg_iter it(size - static_cast<int>(arguments - data), arguments);
  if (!it.tags) return;
  while (it.tags[it.count] != '\0') {
    const char tag = it.tags[it.count];
    if (it.remain() <= 0 && (tag == 'i' || tag == 'f' || tag == 'd' || tag == 's' || tag == 'b')) break;
    switch (tag) {
    case 'i': it.geti(); break;
    case 'f': it.getf(); break;
    case 'd': it.getd(); break;
    case 's': it.gets(); break;
    case 'b': it.skipb(); break;
    default: ++it.count; break; // the server's readers skip nothing else either
    }
  }
  (void)sink;
}

void checkCompletions() {
  for (const test::CompletedCommand& c : FakeServer::instance().completed) {
    if (c.completion.empty()) continue;
    std::unique_ptr<char[]> exact(new char[c.completion.size()]);
    std::copy(c.completion.begin(), c.completion.end(), exact.get());
    readAsTheServerDoes(exact.get(), static_cast<int>(c.completion.size()));
  }
}

void checkReplies() {
  for (const test::DecodedReply& r : FakeServer::instance().replies) {
    const bool twoInts = r.tags == ",ii" && r.ints.size() == 2;
    const bool oneInt = r.tags == ",i" && r.ints.size() == 1;
    // A failed analysis: "/fail", the command, the message and the ID.
    const bool failure = r.address == "/fail" && r.tags == ",ssi";
    if (!twoInts && !oneInt && !failure) __builtin_trap();
    if (twoInts && r.ints[0] != 0 && r.ints[0] != 1) __builtin_trap();
  }
}

} // namespace
} // namespace veltra::client::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra::client;
  using namespace veltra::client::fuzz;
  setUpOnce();
  FakeServer& server = FakeServer::instance();
  server.replies.clear();
  server.completed.clear();
  FuzzedDataProvider in(data, size);
  int creates = 0;
  for (int s = 0; s < 24 && in.remaining_bytes() > 0; ++s) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: step<Grain>(in, creates); break;
    case 1: step<Loop>(in, creates); break;
    default: step<Play>(in, creates); break;
    }
  }
  checkReplies();
  checkCompletions();
  for (const char* name : {"VeltraGraphGrain/flush", "VeltraGraphLoop/flush", "VeltraGraphPlay/flush"}) {
    server.command(name, {}, nullptr);
  }
  if (PluginState<Grain>::store.size() + PluginState<Loop>::store.size() + PluginState<Play>::store.size() != 0) {
    __builtin_trap();
  }
  if (server.poolBlocks != 0) __builtin_trap(); // a command record was not returned
  return 0;
}
