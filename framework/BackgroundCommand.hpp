#pragma once
// <Name>/analyzeInBg ID [completion message]: the instance's analysis
// on the library's background runner, so that the server's non-real-time
// thread stays free for every other command and reply.
//
//   handler (real-time): in a non-real-time server (a score) the command is
//     <Name>/analyze, since the score needs the model at its next event.
//     Otherwise it reads the ID, copies the reply address and the completion
//     message into a record from the real-time pool and schedules stage 2,
//     without the completion message (it runs when the model is out).
//   stage 2 (non-real-time): stops the instance's previous background
//     analysis, snapshots its parameters with copies of the buffers they
//     name (shapes taken, nothing copied yet), and submits the job, which
//     holds the sender for its replies (HeldReplyTarget). An unknown ID, or
//     no memory for the copies, prints its line and answers through the
//     delivery, with the failure reply.
//   the job: the courier fills the copies, a run of samples per step; then,
//     on the analysis thread, the client's analysis, with the job's control
//     (cancellation, progress) and a publish gate installed;
//   the courier: "/<Name>/progress" ID fraction every 0.25 s while it runs;
//     at the end, unless the job was stopped, the result printed as
//     <Name>/analyze prints it, and the delivery below.
//     Each of these steps runs as the server's non-real-time thread would run
//     it (BackgroundRunner.hpp): under the NRT lock in scsynth, on the
//     non-real-time thread itself in supernova.
//   delivery: a message to the real-time thread (written where the steps run,
//     so the queue keeps the writers the server allows) schedules an
//     asynchronous command whose stage 3 runs the completion message and
//     whose stage 4 answers as <Name>/analyze does: "/<Name>/analyze" ID, or
//     for a failure "/fail" "<Name>/analyze" <message> ID. Its record comes
//     from the real-time pool; the message's own data is freed by the queue's
//     writer side. A stopped job sends nothing at all.
#include "framework/BackgroundRunner.hpp"
#include "framework/BufferCopy.hpp"
#include "framework/Commands.hpp"
#include "framework/HeldReplyTarget.hpp"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client {

template <class Definition>
struct BackgroundCommand {
  using Base = Commands<Definition>;
  using State = typename Base::State;
  using Entry = typename Base::Entry;

  static void handler(World* world, void* userData, sc_msg_iter* args, void* replyAddr) noexcept {
    if (!world->mRealTime) {
      Base::analyze(world, userData, args, replyAddr);
    } else {
      schedule(world, args, replyAddr);
    }
  }

private:
  static const CommandNames& names() { return commandNames<Definition>(); }

  static void schedule(World* world, sc_msg_iter* args, void* replyAddr) noexcept {
    Base::realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = Base::readId(arguments, names().analyzeInBackground, out);
      if (!id) return;
      auto record = Base::template pooled<Record>(world, names().analyzeInBackground, out);
      if (!record) return;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
#ifdef SUPERNOVA
      record->endpoint = replyAddr; // alive until the command's last stage
#endif
      const MessageArguments::Blob completion = arguments.completionMessage();
      if (completion.size > 0) {
        record->completion = PoolPtr<char>(static_cast<char*>(hostTable(world)->fRTAlloc(world, completion.size)),
                                           PoolDeleter{world});
        if (!record->completion) {
          printFailure(out, names().plugin,
                       Failure::error("not enough real-time memory for ", names().analyzeInBackground));
          return;
        }
        std::memcpy(record->completion.get(), completion.data, static_cast<std::size_t>(completion.size));
        record->completionSize = completion.size;
      }
      Base::schedule(world, replyAddr, names().plugin, std::move(record), &stage2, &Base::proceed, &Base::finish,
                     MessageArguments::Blob{});
    });
  }

  struct Record {
    std::int64_t id = 0;
    ReplyTarget reply;
    PoolPtr<char> completion{nullptr, PoolDeleter{}};
    int completionSize = 0;
#ifdef SUPERNOVA
    void* endpoint = nullptr;
#endif
  };

  // Non-real-time stage: the record's sender, kept beyond the command.
  static HeldReplyTarget heldSender(const Record& r) {
#ifdef SUPERNOVA
    return HeldReplyTarget(r.endpoint);
#else
    return HeldReplyTarget(r.reply);
#endif
  }

  // What the delivery carries from the courier to the real-time thread.
  struct Delivery {
    std::int64_t id = 0;
    HeldReplyTarget sender;
    std::vector<char> completion;
    FailReply failure; // none when the model is out
  };
  struct DeliveryRecord {
    std::int64_t id = 0;
    ReplyTarget reply;
    FailReply failure; // moved in on the real-time thread, sent (and let go) in stage 4
  };

  class Job final : public BackgroundJob {
  public:
    Job(World* world, std::shared_ptr<Entry> entry, std::int64_t id, HeldReplyTarget sender,
        std::vector<char> completion, BufferCopies copies)
        : BackgroundJob(world), mEntry(std::move(entry)), mCopies(std::move(copies)), mId(id),
          mSender(std::move(sender)), mReply(mSender.target()), mCompletion(std::move(completion)) {}

    // On the runner's threads: the instance goes (if this was its last
    // owner) through the reclaim queue, emptied here.
    ~Job() override {
      mCopies = BufferCopies();
      mEntry.reset();
      State::drainReclaim();
    }

  private:
    // About a millisecond of copying per step.
    static constexpr std::size_t kSamplesPerStep = std::size_t(1) << 18;

    bool prepareStep() noexcept override { return mCopies.copySome(kSamplesPerStep); }

    void analyse() noexcept override {
      mCopies.releaseOriginals();
      if (mCopies.complete()) {
        mResult = Base::analyseEntry(*mEntry, mCopies.snapshot());
      } else {
        mResult = Result::error("A buffer changed while the background analysis copied it");
      }
      mCopies = BufferCopies(); // the copies go at this thread's priority
    }

    void reportProgress(float fraction) noexcept override {
      OscReply progress(names().progressReply.c_str(), {static_cast<std::int32_t>(mId)}, {fraction});
      mReply.send(progress.data(), progress.size());
    }

    void finish() noexcept override {
      State::printQueued();
      Base::guarded(world(), [&] {
        deliver(world(), mId, mSender, mCompletion, Base::reportAnalysisResult(world(), mId, mResult));
      });
    }

    std::shared_ptr<Entry> mEntry;
    BufferCopies mCopies;
    std::int64_t mId = 0;
    HeldReplyTarget mSender;
    ReplyTarget mReply; // through mSender, which keeps it valid
    std::vector<char> mCompletion;
    Result mResult;
  };

  static bool stage2(World* world, void* data) {
    auto& r = *static_cast<Record*>(data);
    const std::vector<char> completion(r.completion.get(), r.completion.get() + r.completionSize);
    State::settle();
    bool answered = false; // by the job, or by a delivery made here
    auto fail = [&](const Failure& failure) {
      if (answered) return;
      answered = true;
      deliver(world, r.id, heldSender(r), completion, Base::reportAnalysisFailure(r.id, failure));
    };
    Base::guarded(
        world,
        [&] {
          std::shared_ptr<Entry> entry = State::store.find(r.id);
          if (!entry) return fail(Failure::noInstance(r.id));
          Base::stopBackground(world, r.id, *entry, true);
          BufferCopies copies;
          try {
            copies = BufferCopies(entry->latestParameters());
          } catch (const std::bad_alloc&) {
            return fail(Failure::error("Not enough memory to copy the source for a background analysis"));
          }
          auto job = std::make_shared<Job>(world, entry, r.id, heldSender(r), completion, std::move(copies));
          entry->backgroundJob = job;
          answered = true;
          backgroundRunner().submit(std::move(job)); // refused only while the server quits
        },
        fail);
    State::settle();
    return true;
  }

  // As the non-real-time thread (BackgroundRunner.hpp).
  static void deliver(World* world, std::int64_t id, const HeldReplyTarget& sender,
                      const std::vector<char>& completion, FailReply failure) {
    auto delivery = std::make_unique<Delivery>(Delivery{id, sender, completion, std::move(failure)});
    FifoMsg message;
    message.Set(world, &performDelivery, &releaseDelivery, delivery.get());
    if (hostTable(world)->fSendMsgToRT(world, message)) {
      delivery.release();
      return;
    }
    // The queue to the real-time thread is full: reply at once; the
    // completion message cannot run.
    printResult(std::cout, names().plugin, world->mVerbosity,
                Result::warning("server queue full: the completion message of ID " + std::to_string(id) +
                                " was not performed"));
    ReplyTarget reply = delivery->sender.target();
    Base::answerAnalysis(reply, id, delivery->failure);
  }

  // Real-time thread.
  static void performDelivery(FifoMsg* message) {
    World* world = message->mWorld;
    Delivery& delivery = *static_cast<Delivery*>(message->mData);
    Base::realTimeGuarded(world, [&](std::ostream& out) {
      auto record = Base::template pooled<DeliveryRecord>(world, names().analyzeInBackground, out);
      if (!record) return;
      record->id = delivery.id;
      record->reply = delivery.sender.target();
      record->failure = std::move(delivery.failure); // takes the bytes over: nothing allocated or freed here
      // supernova takes its own reference to the endpoint here; the delivery
      // keeps it alive until then.
      hostTable(world)->fDoAsynchronousCommand(world, delivery.sender.address(), names().plugin.c_str(),
                                               record.release(), &Base::proceed, &Base::proceed, &deliveryStage4,
                                               &Base::template poolCleanup<DeliveryRecord>,
                                               static_cast<int>(delivery.completion.size()),
                                               delivery.completion.empty() ? nullptr : delivery.completion.data());
    });
  }

  // The writer's side of the queue (a non-real-time thread) frees what it
  // sent, the sender's reference with it.
  static void releaseDelivery(FifoMsg* message) { delete static_cast<Delivery*>(message->mData); }

  static bool deliveryStage4(World*, void* data) {
    auto& r = *static_cast<DeliveryRecord*>(data);
    Base::answerAnalysis(r.reply, r.id, r.failure);
    return false;
  }
};

} // namespace veltra::client
