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
//                    each time as one short, bounded step of that thread.
//                    While a job runs it wakes every kProgressInterval.
//
// A step of the non-real-time thread. scsynth holds its NRT lock around
// everything its non-real-time thread performs, every stage of an
// asynchronous command included: there a step runs on the courier under that
// lock. supernova's NRT lock is a mutex none of its threads takes, so there a
// step is carried to the non-real-time thread itself (through the real-time
// thread, the only one its queue takes commands from) and runs between two of
// its commands while the courier waits. Either way a step is serialised with
// every stage 2 and, in supernova, with the buffer commands' rewriting of the
// buffer records.
//
// Locks. The server's non-real-time thread never waits for either thread
// here: submit takes only the lifecycle mutex (which shutdown holds just to
// close), then raises an atomic wake-up count and notifies, taking no mutex
// of the runner's threads; cancellation is a flag. The runner's own mutex is shared by its
// two threads only, and the courier never takes it during a step, so nothing
// that holds the NRT lock or runs a stage ever waits for the low-priority
// thread.
//
// Cancellation and publication exclude each other: a job is cancelled in a
// server stage (BackgroundJob::cancel, which refuses once the model is out),
// and its model is exchanged in a courier's step after checking that it was
// not. A cancelled job therefore publishes nothing and finishes silently.
//
// Lifetimes: jobs are shared; a job keeps what it analyses alive, and is
// destroyed by whichever of the two threads lets it go last, never on the
// real-time thread. shutdown (the library's unload, when the server quits)
// cancels everything, refuses later jobs and joins both threads; a step still
// on its way to supernova's non-real-time thread is abandoned (it will do
// nothing if it ever runs). From then on nothing here touches the server.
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

  // A non-real-time stage (or step). Stops the job unless its model has
  // already been published (or it was stopped before); true when this call
  // stopped it.
  bool cancel();
  bool published() const { return mPublished; }

private:
  friend class BackgroundRunner;

  // A courier's step, before the analysis starts: one bounded part of what
  // must be read as the non-real-time thread reads it (copying the source);
  // true while parts remain.
  virtual bool prepareStep() noexcept { return false; }
  // Analysis thread: the analysis itself. Never throws.
  virtual void analyse() noexcept = 0;
  // A courier's step, while the job runs and was not cancelled.
  virtual void reportProgress(float fraction) noexcept = 0;
  // A courier's step, once the analysis returned, unless the job was
  // cancelled: prints, replies, runs the completion message.
  virtual void finish() noexcept = 0;

  World* mWorld = nullptr;
  algorithm::AnalysisControl mControl;
  bool mPublished = false; // non-real-time stages and steps only
};

class BackgroundRunner {
public:
  static constexpr double kProgressInterval = 0.25; // seconds

  BackgroundRunner();
  ~BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  // A non-real-time stage. Queues `job`, starting the threads on first use.
  // False, and the job is dropped, once the runner has been shut down.
  // Allocates one queue node; never waits for a job.
  bool submit(std::shared_ptr<BackgroundJob> job);

  // Cancels every job, refuses later ones, joins the threads. Idempotent.
  // Must not be called while holding the NRT lock (the courier may be
  // waiting for it); in supernova it is called once the server's other
  // threads are stopped.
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
