#pragma once
// The background runner of a plug-in library: analyses that run apart from
// the server's non-real-time thread, so that thread stays free for every
// other command and reply.
//
// Threads (started by the first job, sleeping when there is none):
//   analysis thread  at the lowest priority the process may set (SCHED_IDLE,
//                    else nice 19): runs the jobs one at a time, in the order
//                    they were submitted, each with its AnalysisControl and a
//                    publish gate installed;
//   courier          at the priority of the thread that started the runner
//                    (the server's non-real-time thread): does what only the
//                    non-real-time thread may do (prepare a job step by step,
//                    decide its publication, send its progress, finish it),
//                    each time under the server's NRT lock, for a short,
//                    bounded time. While a job runs it wakes every
//                    kProgressInterval.
//
// Locks. The server holds its NRT lock around everything its non-real-time
// thread performs, every stage of an asynchronous command included; a stage
// therefore never waits for either thread here: submit only counts a
// wake-up under a mutex that the analysis thread holds for a few
// instructions at a time, and cancellation is a flag. The runner's own mutex is shared by its two threads
// only, and the courier never takes it while it holds the NRT lock, so
// nothing that holds the NRT lock ever waits for the low-priority thread.
//
// Cancellation and publication exclude each other through the NRT lock: a
// job is cancelled in a server stage (BackgroundJob::cancel, which refuses
// once the model is out), and its model is exchanged by the courier after it
// has checked, under the same lock, that it was not. A cancelled job
// therefore publishes nothing and finishes silently.
//
// Lifetimes: jobs are shared; a job keeps what it analyses alive, and is
// destroyed by whichever of the two threads lets it go last, never on the
// real-time thread. shutdown (the library's unload, when the server quits)
// cancels everything, refuses later jobs and joins both threads; from then on
// nothing here touches the server.
#include "algorithm/Parallel.hpp"

#include <memory>

struct World;

namespace veltra::client {

class BackgroundRunner;

// One background analysis, as the runner sees it.
class BackgroundJob {
public:
  explicit BackgroundJob(World* world) : mWorld(world) {}
  virtual ~BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  algorithm::AnalysisControl& control() { return mControl; }
  World* world() const { return mWorld; }

  // Under the NRT lock. Stops the job unless its model has already been
  // published (or it was stopped before); true when this call stopped it.
  bool cancel();
  bool published() const { return mPublished; }

private:
  friend class BackgroundRunner;

  // Courier, under the NRT lock, before the analysis starts: one bounded
  // step of what must be read as the non-real-time thread reads it (copying
  // the source); true while steps remain. The lock is let go between steps.
  virtual bool prepareStep() noexcept { return false; }
  // Analysis thread: the analysis itself. Never throws.
  virtual void analyse() noexcept = 0;
  // Courier, under the NRT lock, while the job runs and was not cancelled.
  virtual void reportProgress(float fraction) noexcept = 0;
  // Courier, under the NRT lock, once the analysis returned, unless the job
  // was cancelled: prints, replies, runs the completion message.
  virtual void finish() noexcept = 0;

  World* mWorld = nullptr;
  algorithm::AnalysisControl mControl;
  bool mPublished = false; // under the NRT lock
};

class BackgroundRunner {
public:
  static constexpr double kProgressInterval = 0.25; // seconds

  BackgroundRunner();
  ~BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  // Non-real-time thread (under the NRT lock). Queues `job`, starting the
  // threads on first use. False, and the job is dropped, once the runner has
  // been shut down. Allocates one queue node; never waits for a job.
  bool submit(std::shared_ptr<BackgroundJob> job);

  // Cancels every job, refuses later ones, joins the threads. Idempotent.
  // Must not be called while holding the NRT lock (the courier may be
  // waiting for it).
  void shutdown();

  // For tests: after shutdown, accept jobs again (starting new threads).
  void reopen();

private:
  struct State;
  std::unique_ptr<State> mState;
};

// The runner of this plug-in library (one per library), made on first use.
BackgroundRunner& backgroundRunner();

} // namespace veltra::client
