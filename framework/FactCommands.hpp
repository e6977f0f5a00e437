#pragma once
// The commands that show an analysis to the language, for clients that
// offer them:
//
//   <Name>/frames ID bufnum             one row per frame of the live model,
//                                       Client::frameColumns channels
//   <Name>/loops ID bufnum n start end  the n candidate loops nearest to the
//                                       request, Client::loopColumns channels
//
// Each fills the buffer (frames, then channels interleaved, as the server
// keeps them) and answers "/<Name>/frames" ID or "/<Name>/loops" ID; a
// refusal (unknown ID, nothing analysed, a buffer of another shape, no
// buffer) prints one ERROR line and answers "/fail" "<Name>/frames" <message>
// ID (FailureReply.hpp), and leaves the buffer as it was.
//
//   handler (real-time): reads the arguments, binds the buffer on the
//     non-real-time side (as analyses bind theirs), schedules the command;
//   stage 2 (non-real-time): looks the instance up, keeping it alive for the
//     stage, so that a free arriving meanwhile takes effect after it; the
//     client computes on its newest model (readNewest: a hand-over waits), the
//     table is written into the buffer and dropped;
//   stage 4 (non-real-time): the answer, in the order the commands came
//     among the analyses' answers.
// The work grows with the square of the frame count for the graph clients
// (their edges): 0.12 s for five minutes of source (T = 25840) over the
// analysis threads, 1.4 s on one; it never runs on the audio thread. The completion message runs in
// stage 3 either way.
#include "framework/Commands.hpp"
#include "framework/FactTable.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace veltra::client {

// Whether a client offers <Name>/frames and <Name>/loops.
template <class Client, class = void>
struct HasFrameFacts : std::false_type {};
template <class Client>
struct HasFrameFacts<Client, std::void_t<decltype(Client::frameColumns)>> : std::true_type {};
template <class Client, class = void>
struct HasLoopFacts : std::false_type {};
template <class Client>
struct HasLoopFacts<Client, std::void_t<decltype(Client::loopColumns)>> : std::true_type {};

template <class Definition>
struct FactCommands {
  using Base = Commands<Definition>;
  using State = typename Base::State;
  using Entry = typename Base::Entry;
  using Client = typename Definition::Client;

  static void frames(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    receive(world, args, replyAddr, Kind::Frames);
  }
  static void loops(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    receive(world, args, replyAddr, Kind::Loops);
  }

private:
  enum class Kind { Frames, Loops };

  struct Record {
    Kind kind = Kind::Frames;
    std::int64_t id = 0;
    std::int64_t bufnum = -1;
    std::shared_ptr<BufferAdaptor> buffer; // none for a negative or invalid number
    std::int64_t count = 0;                // loops: how many
    double start = 0.0;
    double end = 0.0;
    FailReply failure; // made in stage 2, sent and let go in stage 4
    ReplyTarget reply;
  };

  static const CommandNames& names() { return commandNames<Definition>(); }
  static const std::string& command(Kind kind) { return kind == Kind::Frames ? names().frames : names().loops; }

  static void receive(World* world, sc_msg_iter* args, void* replyAddr, Kind kind) noexcept {
    Base::realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = Base::readId(arguments, command(kind), out);
      if (!id) return;
      auto record = Base::template pooled<Record>(world, command(kind), out);
      if (!record) return;
      record->kind = kind;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      record->bufnum = arguments.readInteger(-1);
      bindCommandBuffer(world, record->bufnum, record->buffer, out);
      if (kind == Kind::Loops) {
        record->count = arguments.readInteger(0);
        record->start = arguments.readFloat(0.0);
        record->end = arguments.readFloat(1.0);
      }
      Base::schedule(world, replyAddr, command(kind), std::move(record), &stage2, &Base::proceed, &stage4,
                     arguments.completionMessage());
    });
  }

  static bool stage2(World* world, void* data) {
    auto& r = *static_cast<Record*>(data);
    State::settle();
    auto refuse = [&](const Failure& failure) {
      r.failure = reportFailure(std::cout, names().plugin, command(r.kind), r.id, failure);
    };
    Base::guarded(
        world,
        [&] {
          std::shared_ptr<Entry> entry = State::store.find(r.id);
          if (!entry) return refuse(Failure::noInstance(r.id));
          const Result result = fill(*entry, r);
          if (result.status() == Result::Status::Error) refuse(Failure::error(result.message()));
        },
        refuse);
    r.buffer.reset(); // the adaptor goes here, off the real-time thread
    State::settle();
    return true;
  }

  // The table for `r` from the instance's client, written into the buffer.
  static Result fill(Entry& entry, Record& r) {
    BufferAdaptor* buffer = r.buffer.get();
    if (!buffer || !buffer->acquireAccess()) {
      return Result::error(command(r.kind) + " needs a buffer: " + std::to_string(r.bufnum) + " names none");
    }
    struct Access {
      BufferAdaptor& buffer;
      ~Access() { buffer.releaseAccess(); }
    } access{*buffer};
    if (!buffer->isPresent() || !buffer->isValid()) {
      return Result::error(command(r.kind) + " needs a buffer: " + buffer->describe() + " names none");
    }
    const TableShape target{buffer->frameCount(), buffer->channelCount()};
    FactTable table;
    Result result = compute(entry, r, target, buffer->describe(), table);
    if (result.status() == Result::Status::Error) return result;
    // The client filled exactly the shape it checked against the buffer's.
    FloatFramesView samples = buffer->allFramesView(); // channels x frames
    for (Index f = 0; f < target.rows; ++f) {
      for (Index c = 0; c < target.columns; ++c) samples(c, f) = table.at(f, c);
    }
    buffer->refresh();
    return result;
  }

  static Result compute(Entry& entry, const Record& r, TableShape target, const std::string& bufferName,
                        FactTable& table) {
    if (r.kind == Kind::Frames) {
      if constexpr (HasFrameFacts<Client>::value) {
        return entry.client.frames(entry.latestParameters(), target, bufferName, table);
      }
    } else {
      if constexpr (HasLoopFacts<Client>::value) {
        if (r.count < 1) return Result::error("loops needs a count of at least 1, not " + std::to_string(r.count));
        const TableShape wanted{r.count, Client::loopColumns};
        if (target != wanted) return shapeRefusal("loops", wanted, target, bufferName);
        return entry.client.loops(r.start, r.end, target, table);
      }
    }
    return Result::error(command(r.kind) + " is not offered");
  }

  static bool stage4(World*, void* data) {
    auto& r = *static_cast<Record*>(data);
    if (!r.failure.empty()) {
      r.failure.sendTo(r.reply);
      return false;
    }
    const std::string& address = r.kind == Kind::Frames ? names().framesReply : names().loopsReply;
    OscReply reply(address.c_str(), {static_cast<std::int32_t>(r.id)});
    r.reply.send(reply.data(), reply.size());
    return false;
  }
};

} // namespace veltra::client
