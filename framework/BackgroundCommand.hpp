#pragma once
// The commands whose work runs on the library's background runner, so that
// the server's non-real-time thread stays free for every other command and
// reply:
//
//   <Name>/analyzeInBg ID [completion]  the instance's analysis
//   <Name>/read ID path [completion]    a model from the file at `path`,
//                                       published as an analysis publishes
//   <Name>/write ID path [completion]   the instance's newest model to `path`
//
// One job type does all three; only its work differs. The path is the
// sender's string, used as given (no expansion); an empty or missing one is
// refused.
//
//   handler (real-time): in a non-real-time server (a score) the work runs at
//     once instead, in stage 2, as <Name>/analyze runs there, since the score
//     needs the model (or the file) at its next event; analyzeInBg is then
//     <Name>/analyze itself. Otherwise it reads the ID and the path, copies
//     the reply address, the path and the completion message into a record
//     from the real-time pool and schedules stage 2, without the completion
//     message (it runs when the work is done).
//   stage 2 (non-real-time): an analysis or a read stops the instance's
//     previous background analysis or read, snapshots its parameters with
//     copies of the buffers they name (shapes taken, nothing copied yet: a
//     read checks the file against the source), and submits the job, which
//     holds the sender for its replies (HeldReplyTarget). A write takes the
//     parameters as they are (it reads the model only) and stops nothing. An
//     unknown ID, an empty path, or no memory for the copies, prints its line
//     and answers through the delivery, with the failure reply.
//   the job: the courier fills the copies, a run of samples per step; then,
//     on the analysis thread, the client's analyze, readModel or writeModel,
//     with the job's control (cancellation, progress) and a publish gate
//     installed;
//   the courier: for an analysis "/<Name>/progress" ID fraction every 0.25 s
//     while it runs (a read or write sends none); at the end, unless the job
//     was stopped, the result printed as <Name>/analyze prints it, and the
//     delivery below.
//     Each of these steps runs as the server's non-real-time thread would run
//     it (BackgroundRunner.hpp): under the NRT lock in scsynth, on the
//     non-real-time thread itself in supernova.
//   delivery: a message to the real-time thread (written where the steps run,
//     so the queue keeps the writers the server allows) schedules an
//     asynchronous command whose stage 3 runs the completion message and
//     whose stage 4 answers: "/<Name>/analyze" ID (also for analyzeInBg),
//     "/<Name>/read" ID or "/<Name>/write" ID, or for a failure "/fail"
//     "<Name>/analyze" (or "<Name>/read", "<Name>/write") <message> ID. Its
//     record comes from the real-time pool; the message's own data is freed by
//     the queue's writer side. A stopped job sends nothing at all.
//
// Who stops whom. A read is an analysis request: it supersedes the
// instance's running background analysis or read, and a newer analyze,
// analyzeInBg or read, a free and a flush supersede it. A write supersedes
// nothing and nothing but quitting stops it: the job holds the instance
// alive, so a free or flush after it leaves the instance's model whole until
// the file is written, and the write still answers. Jobs run one at a time in
// the order they came, so a write after an analysis or read of the same
// instance writes the model it made.
#include "framework/BackgroundRunner.hpp"
#include "framework/BufferCopy.hpp"
#include "framework/Commands.hpp"
#include "framework/HeldReplyTarget.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltra::client {

// Whether a client offers <Name>/write and <Name>/read: writeModel and
// readModel (ParameterSet, path), non-real-time, never throwing.
template <class Client, class = void>
struct HasModelFiles : std::false_type {};
template <class Client>
struct HasModelFiles<Client, std::void_t<decltype(std::declval<Client&>().writeModel(
                                             std::declval<const ParameterSet&>(), std::declval<const std::string&>())),
                                         decltype(std::declval<Client&>().readModel(
                                             std::declval<const ParameterSet&>(), std::declval<const std::string&>()))>>
    : std::true_type {};

template <class Definition>
struct BackgroundCommand {
  using Base = Commands<Definition>;
  using State = typename Base::State;
  using Entry = typename Base::Entry;

  // <Name>/analyzeInBg
  static void handler(World* world, void* userData, sc_msg_iter* args, void* replyAddr) noexcept {
    if (!world->mRealTime) {
      Base::analyze(world, userData, args, replyAddr);
    } else {
      receive(world, args, replyAddr, Work::Analyse);
    }
  }
  // <Name>/read
  static void read(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    receive(world, args, replyAddr, Work::Read);
  }
  // <Name>/write
  static void write(World* world, void*, sc_msg_iter* args, void* replyAddr) noexcept {
    receive(world, args, replyAddr, Work::Write);
  }

private:
  enum class Work { Analyse, Read, Write };

  static const CommandNames& names() { return commandNames<Definition>(); }
  // The name a failure of `work` answers under; analyses of either kind
  // answer as <Name>/analyze.
  static const std::string& command(Work work) {
    return work == Work::Analyse ? names().analyze : work == Work::Read ? names().read : names().write;
  }
  static const std::string& receivedAs(Work work) {
    return work == Work::Analyse ? names().analyzeInBackground : command(work);
  }
  static const std::string& replyAddress(Work work) {
    return work == Work::Analyse ? names().analyzeReply : work == Work::Read ? names().readReply : names().writeReply;
  }

  struct Record {
    Work work = Work::Analyse;
    std::int64_t id = 0;
    ReplyTarget reply;
    PoolPtr<char> completion{nullptr, PoolDeleter{}};
    int completionSize = 0;
    PoolPtr<char> path{nullptr, PoolDeleter{}};
    std::size_t pathSize = 0;
    FailReply failure; // in a score: made in stage 2, sent and let go in stage 4
#ifdef SUPERNOVA
    void* endpoint = nullptr;
#endif
    std::string pathText() const { return path ? std::string(path.get(), pathSize) : std::string(); }
  };

  // Real-time thread: `size` bytes of `data` in the real-time pool, or the
  // error line and false.
  static bool copyToPool(World* world, const char* data, std::size_t size, PoolPtr<char>& into, Work work,
                         std::ostream& out) {
    if (size == 0) return true;
    into = PoolPtr<char>(static_cast<char*>(hostTable(world)->fRTAlloc(world, size)), PoolDeleter{world});
    if (!into) {
      printFailure(out, names().plugin, Failure::error("not enough real-time memory for ", receivedAs(work)));
      return false;
    }
    std::memcpy(into.get(), data, size);
    return true;
  }

  static void receive(World* world, sc_msg_iter* args, void* replyAddr, Work work) noexcept {
    Base::realTimeGuarded(world, [&](std::ostream& out) {
      MessageArguments arguments(*args, out);
      const std::optional<std::int32_t> id = Base::readId(arguments, receivedAs(work), out);
      if (!id) return;
      auto record = Base::template pooled<Record>(world, receivedAs(work), out);
      if (!record) return;
      record->work = work;
      record->id = *id;
      record->reply = ReplyTarget(replyAddr);
      if (work != Work::Analyse) {
        const std::string_view path = arguments.readText();
        if (!copyToPool(world, path.data(), path.size(), record->path, work, out)) return;
        record->pathSize = path.size();
      }
      const MessageArguments::Blob completion = arguments.completionMessage();
      if (!world->mRealTime) {
        // A score: the work runs in stage 2, the completion message after it.
        Base::schedule(world, replyAddr, names().plugin, std::move(record), &atOnceStage2, &Base::proceed,
                       &atOnceStage4, completion);
        return;
      }
#ifdef SUPERNOVA
      record->endpoint = replyAddr; // alive until the command's last stage
#endif
      if (!copyToPool(world, completion.data, static_cast<std::size_t>(std::max(completion.size, 0)),
                      record->completion, work, out)) {
        return;
      }
      record->completionSize = completion.size;
      Base::schedule(world, replyAddr, names().plugin, std::move(record), &stage2, &Base::proceed, &Base::finish,
                     MessageArguments::Blob{});
    });
  }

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
    Work work = Work::Analyse;
    std::int64_t id = 0;
    HeldReplyTarget sender;
    std::vector<char> completion;
    FailReply failure; // none when the work is done
  };
  struct DeliveryRecord {
    Work work = Work::Analyse;
    std::int64_t id = 0;
    ReplyTarget reply;
    FailReply failure; // moved in on the real-time thread, sent (and let go) in stage 4
  };

  // Non-real-time: what `work` of `entry` gives. `snapshot` names copies of
  // the buffers in a background job, the server's buffers in a score.
  static Result perform(Work work, Entry& entry, const ParameterSet& snapshot, const std::string& path) noexcept {
    if (work == Work::Analyse) return Base::analyseEntry(entry, snapshot);
    if constexpr (HasModelFiles<typename Definition::Client>::value) {
      if (work == Work::Read) {
        return guardAnalysis([&] { return entry.client.readModel(snapshot, path); },
                             [] { return std::string("Cannot read the model file: out of memory"); });
      }
      return guardAnalysis([&] { return entry.client.writeModel(snapshot, path); },
                           [] { return std::string("Cannot write the model file: out of memory"); });
    }
    return Result::error(command(work) + " is not offered");
  }

  // Non-real-time: why `work` cannot start for the path given, if it cannot.
  static std::optional<Failure> refusedPath(Work work, const std::string& path) {
    if (work == Work::Analyse || !path.empty()) return std::nullopt;
    return Failure::error(command(work), " needs the path of a model file");
  }

  // Non-real-time: the ERROR line of a failure of `work`, now, and the
  // "/fail" reply to send in place of its reply.
  static FailReply reportWorkFailure(Work work, std::int64_t id, const Failure& failure) {
    return reportFailure(std::cout, names().plugin, command(work), id, failure);
  }
  // Non-real-time: prints what `work` gave (a warning at the server's
  // verbosity) or, for an error, its failure, whose reply comes back.
  static FailReply reportWorkResult(World* world, Work work, std::int64_t id, const Result& result) {
    if (result.status() == Result::Status::Error) {
      return reportWorkFailure(work, id, Failure::error(result.message()));
    }
    printResult(std::cout, names().plugin, world->mVerbosity, result);
    return FailReply();
  }

  // Non-real-time: the answer of `work`, its failure if it has one (which
  // goes with it), else "/<Name>/analyze" (or read, write) ID.
  static void answer(Work work, ReplyTarget& target, std::int64_t id, FailReply& failure) {
    if (!failure.empty()) {
      failure.sendTo(target);
      return;
    }
    OscReply reply(replyAddress(work).c_str(), {static_cast<std::int32_t>(id)});
    target.send(reply.data(), reply.size());
  }

  class Job final : public BackgroundJob {
  public:
    // An analysis or a read, of the parameters in `copies`.
    Job(World* world, Work work, std::shared_ptr<Entry> entry, std::int64_t id, HeldReplyTarget sender,
        std::vector<char> completion, std::string path, BufferCopies copies)
        : BackgroundJob(world), mWork(work), mEntry(std::move(entry)), mCopies(std::move(copies)),
          mPath(std::move(path)), mId(id), mSender(std::move(sender)), mReply(mSender.target()),
          mCompletion(std::move(completion)) {}
    // A write, which reads no buffer.
    Job(World* world, std::shared_ptr<Entry> entry, std::int64_t id, HeldReplyTarget sender,
        std::vector<char> completion, std::string path, ParameterSet parameters)
        : BackgroundJob(world), mWork(Work::Write), mEntry(std::move(entry)), mParameters(std::move(parameters)),
          mPath(std::move(path)), mId(id), mSender(std::move(sender)), mReply(mSender.target()),
          mCompletion(std::move(completion)) {}

    // On the runner's threads: the instance goes (if this was its last
    // owner) through the reclaim queue, emptied here.
    ~Job() override {
      mCopies = BufferCopies();
      mParameters = ParameterSet();
      mEntry.reset();
      State::drainReclaim();
    }

  private:
    // About a millisecond of copying per step.
    static constexpr std::size_t kSamplesPerStep = std::size_t(1) << 18;

    bool prepareStep() noexcept override { return mWork != Work::Write && mCopies.copySome(kSamplesPerStep); }

    void analyse() noexcept override {
      if (mWork == Work::Write) {
        mResult = perform(mWork, *mEntry, mParameters, mPath);
        mParameters = ParameterSet();
        return;
      }
      mCopies.releaseOriginals();
      if (mCopies.complete()) {
        mResult = perform(mWork, *mEntry, mCopies.snapshot(), mPath);
      } else {
        mResult = Result::error("A buffer changed while the background analysis copied it");
      }
      mCopies = BufferCopies(); // the copies go at this thread's priority
    }

    void reportProgress(float fraction) noexcept override {
      if (mWork != Work::Analyse) return; // a file's steps report no fraction
      OscReply progress(names().progressReply.c_str(), {static_cast<std::int32_t>(mId)}, {fraction});
      mReply.send(progress.data(), progress.size());
    }

    void finish() noexcept override {
      State::printQueued();
      Base::guarded(world(), [&] {
        deliver(world(), mWork, mId, mSender, mCompletion, reportWorkResult(world(), mWork, mId, mResult));
      });
    }

    Work mWork;
    std::shared_ptr<Entry> mEntry;
    BufferCopies mCopies;     // analysis, read
    ParameterSet mParameters; // write
    std::string mPath;
    std::int64_t mId = 0;
    HeldReplyTarget mSender;
    ReplyTarget mReply; // through mSender, which keeps it valid
    std::vector<char> mCompletion;
    Result mResult;
  };

  static bool stage2(World* world, void* data) {
    auto& r = *static_cast<Record*>(data);
    const std::vector<char> completion(r.completion.get(), r.completion.get() + r.completionSize);
    const std::string path = r.pathText();
    State::settle();
    bool answered = false; // by the job, or by a delivery made here
    auto fail = [&](const Failure& failure) {
      if (answered) return;
      answered = true;
      deliver(world, r.work, r.id, heldSender(r), completion, reportWorkFailure(r.work, r.id, failure));
    };
    Base::guarded(
        world,
        [&] {
          std::shared_ptr<Entry> entry = State::store.find(r.id);
          if (!entry) return fail(Failure::noInstance(r.id));
          if (const std::optional<Failure> refusal = refusedPath(r.work, path)) return fail(*refusal);
          std::shared_ptr<Job> job;
          if (r.work == Work::Write) {
            job = std::make_shared<Job>(world, entry, r.id, heldSender(r), completion, path,
                                        entry->latestParameters());
          } else {
            Base::stopBackground(world, r.id, *entry, true);
            BufferCopies copies;
            try {
              copies = BufferCopies(entry->latestParameters());
            } catch (const std::bad_alloc&) {
              return fail(Failure::error("Not enough memory to copy the source for a background analysis"));
            }
            job = std::make_shared<Job>(world, r.work, entry, r.id, heldSender(r), completion, path,
                                        std::move(copies));
            entry->backgroundJob = job;
          }
          answered = true;
          backgroundRunner().submit(std::move(job)); // refused only while the server quits
        },
        fail);
    State::settle();
    return true;
  }

  // A score: the work itself, as <Name>/analyze does it there.
  static bool atOnceStage2(World* world, void* data) {
    auto& r = *static_cast<Record*>(data);
    State::settle();
    Base::guarded(
        world,
        [&] {
          std::shared_ptr<Entry> entry = State::store.find(r.id);
          if (!entry) {
            r.failure = reportWorkFailure(r.work, r.id, Failure::noInstance(r.id));
            return;
          }
          const std::string path = r.pathText();
          if (const std::optional<Failure> refusal = refusedPath(r.work, path)) {
            r.failure = reportWorkFailure(r.work, r.id, *refusal);
            return;
          }
          if (r.work != Work::Write) Base::stopBackground(world, r.id, *entry, true);
          const ParameterSet snapshot = entry->latestParameters();
          r.failure = reportWorkResult(world, r.work, r.id, perform(r.work, *entry, snapshot, path));
        },
        [&](const Failure& failure) { r.failure = reportWorkFailure(r.work, r.id, failure); });
    State::settle();
    return true;
  }

  static bool atOnceStage4(World*, void* data) {
    auto& r = *static_cast<Record*>(data);
    answer(r.work, r.reply, r.id, r.failure);
    return false;
  }

  // As the non-real-time thread (BackgroundRunner.hpp).
  static void deliver(World* world, Work work, std::int64_t id, const HeldReplyTarget& sender,
                      const std::vector<char>& completion, FailReply failure) {
    auto delivery = std::make_unique<Delivery>(Delivery{work, id, sender, completion, std::move(failure)});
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
    answer(work, reply, id, delivery->failure);
  }

  // Real-time thread.
  static void performDelivery(FifoMsg* message) {
    World* world = message->mWorld;
    Delivery& delivery = *static_cast<Delivery*>(message->mData);
    Base::realTimeGuarded(world, [&](std::ostream& out) {
      auto record = Base::template pooled<DeliveryRecord>(world, receivedAs(delivery.work), out);
      if (!record) return;
      record->work = delivery.work;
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
    answer(r.work, r.reply, r.id, r.failure);
    return false;
  }
};

} // namespace veltra::client
