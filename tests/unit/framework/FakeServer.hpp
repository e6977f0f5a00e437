#pragma once
// A stand-in for the server side of the plug-in interface, in process: an
// interface table whose asynchronous commands run their stages at once and
// in order (stage 2, stage 3 and the completion message, stage 4, clean-up),
// a World with global buffers, reply addresses that capture what is sent,
// OSC argument lists, and units with their wires.
//
// The calling thread plays both server threads. As the server's
// non-real-time thread does, it holds the NRT lock (fNRTLock) while it runs
// stages 2 and 4; other threads take that lock through the table, and
// messages they send to the real-time thread (fSendMsgToRT) wait until the
// test performs them (performMessagesToRealTime). Replies and printed lines
// of other threads are made under the NRT lock: read them under it too
// (underNrtLock).
#include "framework/ReplyAddress.hpp"
#include "framework/ServerInterface.hpp"
#include "tests/unit/support/CoutCapture.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace veltra::client::test {

// ---- OSC ----

struct OscBlob {
  std::vector<char> bytes;
};
// A 64-bit integer argument ('h'), apart so that plain integers stay int32.
struct OscInt64 {
  std::int64_t value = 0;
};
using OscArg = std::variant<std::int32_t, float, double, std::string, OscBlob, OscInt64>;

inline void appendPadded(std::vector<char>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  const std::size_t pad = 4 - s.size() % 4;
  out.insert(out.end(), pad, '\0');
}

inline void appendInt(std::vector<char>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
}

// Type tags and data of an argument list, as a plug-in command receives it.
inline std::vector<char> encodeArguments(const std::vector<OscArg>& args) {
  std::string tags = ",";
  std::vector<char> data;
  for (const OscArg& a : args) {
    if (auto* i = std::get_if<std::int32_t>(&a)) {
      tags += 'i';
      appendInt(data, *i);
    } else if (auto* f = std::get_if<float>(&a)) {
      tags += 'f';
      std::int32_t bits;
      std::memcpy(&bits, f, 4);
      appendInt(data, bits);
    } else if (auto* d = std::get_if<double>(&a)) {
      tags += 'd';
      std::int64_t bits;
      std::memcpy(&bits, d, 8);
      appendInt(data, static_cast<std::int32_t>(bits >> 32));
      appendInt(data, static_cast<std::int32_t>(bits & 0xffffffff));
    } else if (auto* h = std::get_if<OscInt64>(&a)) {
      tags += 'h';
      appendInt(data, static_cast<std::int32_t>(h->value >> 32));
      appendInt(data, static_cast<std::int32_t>(h->value & 0xffffffff));
    } else if (auto* s = std::get_if<std::string>(&a)) {
      tags += 's';
      appendPadded(data, *s);
    } else {
      const auto& b = std::get<OscBlob>(a).bytes;
      tags += 'b';
      appendInt(data, static_cast<std::int32_t>(b.size()));
      data.insert(data.end(), b.begin(), b.end());
      data.insert(data.end(), (4 - b.size() % 4) % 4, '\0');
    }
  }
  std::vector<char> out;
  appendPadded(out, tags);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A whole message (address + arguments), e.g. a completion message.
inline std::vector<char> encodeMessage(const std::string& address, const std::vector<OscArg>& args) {
  std::vector<char> out;
  appendPadded(out, address);
  const std::vector<char> rest = encodeArguments(args);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct DecodedReply {
  std::string address;
  std::string tags;
  std::vector<std::int32_t> ints;
  std::size_t size = 0;
  std::vector<char> bytes; // the message as sent
};

inline DecodedReply decodeReply(const char* bytes, int size) {
  DecodedReply r;
  r.size = static_cast<std::size_t>(size);
  r.bytes.assign(bytes, bytes + size);
  std::size_t pos = 0;
  auto readString = [&] {
    std::string s(bytes + pos);
    pos += (s.size() / 4 + 1) * 4;
    return s;
  };
  r.address = readString();
  r.tags = readString();
  while (pos + 4 <= r.size) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes + pos);
    r.ints.push_back(static_cast<std::int32_t>(std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 |
                                               std::uint32_t(u[2]) << 8 | std::uint32_t(u[3])));
    pos += 4;
  }
  return r;
}

// ---- the server ----

struct Registration {
  std::string kind; // "cmd", "unit", "unitcmd"
  std::string name;
  void* userData = nullptr;
};

struct CompletedCommand {
  std::string name;
  bool stage2 = false, stage3 = false, stage4 = false;
  std::vector<char> completion; // copied when scheduled, as the server does
  bool completionPerformed = false;
};

class FakeServer {
public:
  static FakeServer& instance() {
    static FakeServer server;
    return server;
  }

  InterfaceTable table{};
  World world{};
  std::vector<SndBuf> buffers;
  std::vector<std::vector<float>> bufferData;

  std::vector<Registration> registrations;
  std::map<std::string, PlugInCmdFunc> commands;
  std::map<std::string, UnitCtorFunc> unitCtors;
  std::map<std::string, UnitDtorFunc> unitDtors;
  std::size_t unitSize = 0;
  std::vector<CompletedCommand> completed;
  std::vector<DecodedReply> replies;
  long poolBlocks = 0; // outstanding real-time pool blocks
  int bufAllocStatus = 0;
  // When set, asynchronous commands wait in `deferred` until runDeferred(),
  // as they would wait for the non-real-time thread.
  bool deferAsync = false;
  std::vector<std::function<void()>> deferred;

  // The NRT lock: recursive, because a stage run by the test may run
  // another command's stages within it.
  std::recursive_mutex nrtLock;

  template <class F>
  auto underNrtLock(F&& f) {
    std::lock_guard<std::recursive_mutex> hold(nrtLock);
    return f();
  }

  // Performs the messages sent to the real-time thread so far (on the
  // calling thread, as the real-time thread), then frees them as the
  // sending side would. Returns how many there were.
  std::size_t performMessagesToRealTime() {
    std::vector<FifoMsg> pending;
    {
      std::lock_guard<std::mutex> hold(toRealTimeMutex);
      pending.swap(toRealTime);
    }
    for (FifoMsg& message : pending) message.Perform();
    std::lock_guard<std::recursive_mutex> hold(nrtLock);
    for (FifoMsg& message : pending) message.Free();
    return pending.size();
  }

  void runDeferred() {
    auto pending = std::move(deferred);
    deferred.clear();
    for (auto& f : pending) f();
  }

  void reset(int numBuffers = 8) {
    completed.clear();
    replies.clear();
    deferAsync = false;
    deferred.clear();
    buffers.assign(static_cast<std::size_t>(numBuffers), SndBuf{});
    bufferData.assign(static_cast<std::size_t>(numBuffers), {});
    world.mNumSndBufs = static_cast<std::uint32_t>(numBuffers);
    world.mSndBufsNonRealTimeMirror = buffers.data();
    world.mSndBufs = buffers.data();
    world.mFullRate.mSampleRate = 48000.0;
    world.mFullRate.mBufLength = 64;
    world.mVerbosity = 1;
    world.mRealTime = true;
    bufAllocStatus = 0;
  }

  // Global buffer n with `frames` x `channels` samples.
  void setBuffer(int n, int frames, int channels, double rate) {
    bufferData[static_cast<std::size_t>(n)].assign(static_cast<std::size_t>(frames * channels), 0.0f);
    SndBuf& b = buffers[static_cast<std::size_t>(n)];
    b.data = bufferData[static_cast<std::size_t>(n)].data();
    b.frames = frames;
    b.channels = channels;
    b.samples = frames * channels;
    b.samplerate = rate;
  }

  // Calls a registered plug-in command with the argument list; `reply` may be null.
  void command(const std::string& name, const std::vector<OscArg>& args, ReplyAddress* reply) {
    std::vector<char> bytes = encodeArguments(args);
    sc_msg_iter it(static_cast<int>(bytes.size()), bytes.data());
    commands.at(name)(&world, userDataOf(name), &it, reply);
  }

  void* userDataOf(const std::string& name) const {
    for (const Registration& r : registrations) {
      if (r.kind == "cmd" && r.name == name) return r.userData;
    }
    return nullptr;
  }

  // A reply address whose function records what it is sent.
  static ReplyAddress replyAddress() {
    ReplyAddress a{};
    a.mReplyFunc = &captureReply;
    return a;
  }

private:
  FakeServer() {
    table.fDefinePlugInCmd = [](const char* name, PlugInCmdFunc f, void* user) {
      auto& s = instance();
      s.registrations.push_back({"cmd", name, user});
      s.commands[name] = f;
      return true;
    };
    table.fDefineUnit = [](const char* name, size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32) {
      auto& s = instance();
      s.registrations.push_back({"unit", name, nullptr});
      s.unitCtors[name] = ctor;
      s.unitDtors[name] = dtor;
      s.unitSize = size;
      return true;
    };
    table.fDefineUnitCmd = [](const char* unitName, const char* cmdName, UnitCmdFunc) {
      instance().registrations.push_back({"unitcmd", std::string(unitName) + " " + cmdName, nullptr});
      return false; // no such unit
    };
    table.fRTAlloc = [](World*, size_t size) -> void* {
      ++instance().poolBlocks;
      return std::malloc(size);
    };
    table.fRTFree = [](World*, void* p) {
      --instance().poolBlocks;
      std::free(p);
    };
    table.fClearUnitOutputs = [](Unit* unit, int n) {
      for (uint32 i = 0; i < unit->mNumOutputs; ++i) std::fill_n(unit->mOutBuf[i], n, 0.0f);
    };
    table.fBufAlloc = [](SndBuf* buf, int channels, int frames, double rate) {
      auto& s = instance();
      if (s.bufAllocStatus != 0) return s.bufAllocStatus;
      s.resized.emplace_back(static_cast<std::size_t>(channels * frames), 0.0f);
      buf->data = s.resized.back().data();
      buf->channels = channels;
      buf->frames = frames;
      buf->samples = channels * frames;
      buf->samplerate = rate;
      return 0;
    };
    table.fDoAsynchronousCommand = [](World* world, void*, const char* name, void* data, AsyncStageFn s2,
                                      AsyncStageFn s3, AsyncStageFn s4, AsyncFreeFn cleanup, int size,
                                      void* completion) {
      CompletedCommand c;
      c.name = name;
      if (size > 0) c.completion.assign(static_cast<char*>(completion), static_cast<char*>(completion) + size);
      auto run = [=]() mutable {
        auto& nrt = instance().nrtLock;
        {
          std::lock_guard<std::recursive_mutex> hold(nrt);
          c.stage2 = !s2 || s2(world, data);
        }
        if (c.stage2) {
          c.stage3 = !s3 || s3(world, data);
          c.completionPerformed = c.stage3 && !c.completion.empty();
          std::lock_guard<std::recursive_mutex> hold(nrt);
          c.stage4 = !s4 || s4(world, data);
        }
        if (cleanup) cleanup(world, data);
        instance().completed.push_back(std::move(c));
      };
      if (instance().deferAsync) {
        instance().deferred.push_back(run);
      } else {
        run();
      }
      return 0;
    };
    table.fNRTLock = [](World*) { instance().nrtLock.lock(); };
    table.fNRTUnlock = [](World*) { instance().nrtLock.unlock(); };
    table.fSendMsgToRT = [](World*, FifoMsg& message) {
      auto& s = instance();
      std::lock_guard<std::mutex> hold(s.toRealTimeMutex);
      if (s.toRealTime.size() >= s.toRealTimeCapacity) return false;
      s.toRealTime.push_back(message);
      return true;
    };
    world.ft = &table;
    reset();
  }

  static void captureReply(ReplyAddress*, char* bytes, int size) {
    instance().replies.push_back(decodeReply(bytes, size));
  }

  std::vector<std::vector<float>> resized;

public:
  std::mutex toRealTimeMutex;
  std::vector<FifoMsg> toRealTime;
  std::size_t toRealTimeCapacity = 1024; // the server's queue is bounded too
};

// Captures std::cout for the lifetime of the object (the tests' shared one).
using veltra::test::CoutCapture;

// A unit as the server lays it out: the record the plug-in registered, with
// inputs 0 (unused), 1 (ID) and the controls, each a buffer of one block, and
// audio-rate outputs.
class FakeUnit {
public:
  FakeUnit(World* world, std::size_t recordSize, std::vector<float> controls, int outputs = 1, int blockLength = 64)
      : mRecord(recordSize, 0), mInputValues(controls.size() + 2), mOutputData(static_cast<std::size_t>(outputs)) {
    unit = reinterpret_cast<Unit*>(mRecord.data());
    unit->mWorld = world;
    unit->mParent = &graph;
    unit->mNumInputs = static_cast<uint32>(controls.size() + 2);
    unit->mNumOutputs = static_cast<uint32>(outputs);
    unit->mBufLength = blockLength;
    unit->mCalcRate = calc_FullRate;
    for (std::size_t i = 0; i < controls.size(); ++i) mInputValues[i + 2].assign(1, controls[i]);
    mInputValues[0].assign(1, 0.0f);
    mInputValues[1].assign(1, 0.0f);
    for (auto& v : mInputValues) {
      mInputPointers.push_back(v.data());
      mWires.push_back(Wire{nullptr, calc_ScalarRate, v.data(), 0.0f});
    }
    for (auto& w : mWires) mWirePointers.push_back(&w);
    for (auto& o : mOutputData) {
      o.assign(static_cast<std::size_t>(blockLength), 123.0f);
      mOutputPointers.push_back(o.data());
    }
    unit->mInBuf = mInputPointers.data();
    unit->mInput = mWirePointers.data();
    unit->mOutBuf = mOutputPointers.data();
  }

  void setInput(std::size_t i, float v) { mInputValues[i][0] = v; }
  void setId(float id) { setInput(1, id); }
  void setControl(std::size_t k, float v) { setInput(k + 2, v); }
  const std::vector<float>& output(std::size_t i = 0) const { return mOutputData[i]; }
  void fillOutputs(float v) {
    for (auto& o : mOutputData) std::fill(o.begin(), o.end(), v);
  }
  void run() { unit->mCalcFunc(unit, unit->mBufLength); }

  Graph graph{};
  Unit* unit = nullptr;

private:
  std::vector<unsigned char> mRecord;
  std::vector<std::vector<float>> mInputValues;
  std::vector<float*> mInputPointers;
  std::vector<Wire> mWires;
  std::vector<Wire*> mWirePointers;
  std::vector<std::vector<float>> mOutputData;
  std::vector<float*> mOutputPointers;
};

} // namespace veltra::client::test
