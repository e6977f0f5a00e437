#include "framework/BackgroundRunner.hpp"

#include "platform/FloatMode.hpp"

#include "framework/LockFreeStack.hpp"
#include "framework/PublishGate.hpp"
#include "framework/ServerInterface.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace veltra::client {

bool BackgroundJob::cancel() {
  if (mPublished || mControl.cancelled()) return false;
  mControl.cancel();
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

#ifndef SUPERNOVA
// scsynth: its non-real-time thread performs every stage while holding the
// NRT lock, so a step run under that lock is one of its stages.
class NrtLock {
public:
  explicit NrtLock(World* world) : mWorld(world) { hostTable(mWorld)->fNRTLock(mWorld); }
  ~NrtLock() { hostTable(mWorld)->fNRTUnlock(mWorld); }
  NrtLock(const NrtLock&) = delete;
  NrtLock& operator=(const NrtLock&) = delete;

private:
  World* mWorld;
};

template <class Step>
bool asNonRealTime(World* world, const std::atomic<bool>&, Step&& step) {
  NrtLock lock(world);
  step();
  return true;
}
#else
// supernova: its NRT lock is a mutex none of its threads takes, and its
// non-real-time thread (which runs stage 2 of every asynchronous command and
// rewrites the buffer mirror for /b_alloc, /b_free, /b_read) takes commands
// only from the real-time thread. A step is therefore carried there: a
// message to the real-time thread (a queue the server guards for several
// writers) passes it on to the non-real-time thread, which runs it between
// two of its commands while the courier waits.
struct SystemStep {
  std::mutex mutex;
  std::condition_variable ran;
  void (*run)(void*) = nullptr;
  void* context = nullptr;
  bool done = false;
  bool abandoned = false; // the courier stopped waiting (the server quits)
};
using SystemStepHandle = std::shared_ptr<SystemStep>;

// The server's non-real-time thread.
void performSystemStep(FifoMsg* message) {
  const std::unique_ptr<SystemStepHandle> handle(static_cast<SystemStepHandle*>(message->mData));
  SystemStep& step = **handle;
  std::lock_guard<std::mutex> hold(step.mutex);
  if (!step.abandoned) step.run(step.context);
  step.done = true;
  step.ran.notify_all();
}

// The real-time thread: no allocation of its own, no wait.
void passToSystemThread(FifoMsg* message) {
  FifoMsg next;
  next.Set(message->mWorld, &performSystemStep, nullptr, message->mData);
  hostTable(message->mWorld)->fSendMsgFromRT(message->mWorld, next);
}

template <class Step>
bool asNonRealTime(World* world, const std::atomic<bool>& stopping, Step&& step) {
  using Body = std::remove_reference_t<Step>;
  auto shared = std::make_shared<SystemStep>();
  shared->run = [](void* context) { (*static_cast<Body*>(context))(); };
  shared->context = &step;
  auto handle = std::make_unique<SystemStepHandle>(shared);
  FifoMsg message;
  message.Set(world, &passToSystemThread, nullptr, handle.get());
  if (!hostTable(world)->fSendMsgToRT(world, message)) return false;
  handle.release(); // the non-real-time thread's now
  std::unique_lock<std::mutex> hold(shared->mutex);
  while (!shared->done) {
    // At /quit the server stops these threads before it unloads the
    // plug-ins: a step on its way then never runs, and shutdown must not
    // wait for it.
    if (stopping.load(std::memory_order_acquire)) {
      shared->abandoned = true;
      return false;
    }
    shared->ran.wait_for(hold, std::chrono::milliseconds(10));
  }
  return true;
}
#endif

// Jobs submitted and not yet taken by the analysis thread: a lock-free stack
// (pushed by the non-real-time thread, emptied at once by the analysis thread).
class SubmittedJobs {
public:
  ~SubmittedJobs() { takeInOrder(); }

  void push(std::shared_ptr<BackgroundJob> job) { mNodes.push(new Node{std::move(job)}); }

  // Every job pushed so far, oldest first.
  std::deque<std::shared_ptr<BackgroundJob>> takeInOrder() {
    std::deque<std::shared_ptr<BackgroundJob>> jobs;
    for (Node* node = mNodes.takeAll(); node;) {
      jobs.push_front(std::move(node->job));
      Node* next = node->next;
      delete node;
      node = next;
    }
    return jobs;
  }

private:
  struct Node {
    std::shared_ptr<BackgroundJob> job;
    Node* next = nullptr;
  };
  LockFreeStack<Node, &Node::next> mNodes;
};

} // namespace

struct BackgroundRunner::State final : PublishGate {
  // Lifecycle: submit (non-real-time thread) against shutdown (the server's
  // main thread, at unload). Never taken by the runner's own threads.
  std::mutex lifecycle;
  bool started = false;
  bool closed = false;

  SubmittedJobs submitted;
  // Wakes the analysis thread: one count per submitted job, and one to stop.
  // submit runs under the NRT lock, so it takes no mutex here: it raises the
  // count and notifies. The analysis thread is at idle priority and may be
  // pre-empted anywhere; a submit that had to take a mutex it holds would
  // wait for it behind every busy thread of the machine. The price of the
  // lock-free notify: one that falls between the sleeper's look at the count
  // and its sleep is lost, so the sleep is bounded (kLostWakeupBound) and a
  // job may start that much later, rarely.
  static constexpr std::chrono::milliseconds kLostWakeupBound{100};
  std::mutex wakeMutex; // the analysis thread's alone, for its sleep
  std::condition_variable wake;
  std::atomic<std::size_t> wakeups{0};
  std::atomic<bool> stopping{false};

  // Shared by the analysis thread and the courier only.
  std::mutex mutex;
  std::condition_variable courierWake;
  std::condition_variable decided;
  std::shared_ptr<BackgroundJob> running;
  Clock::time_point nextProgress{};
  std::deque<std::shared_ptr<BackgroundJob>> done;
  struct Publication {
    BackgroundJob* job = nullptr;
    void (*exchange)(void*) = nullptr;
    void* context = nullptr;
    bool answered = false;
    bool admitted = false;
  } publication;
  bool publicationAsked = false;
  BackgroundJob* preparationAsked = nullptr;
  bool prepared = false;
  bool analysisEnded = false;

  std::thread analysisThread;
  std::thread courierThread;

  void wakeAnalysis() {
    wakeups.fetch_add(1, std::memory_order_release);
    wake.notify_one();
  }

  void waitForWakeup() {
    std::unique_lock<std::mutex> hold(wakeMutex);
    // Every job counted so far was pushed before it was counted: the
    // takeInOrder that follows sees them all.
    while (wakeups.exchange(0, std::memory_order_acquire) == 0) wake.wait_for(hold, kLostWakeupBound);
  }

  // ---- analysis thread ----

  void analysisLoop() {
    // It gives way to everything else in the process and on the machine,
    // and keeps subnormals whatever the server's thread that started it did.
    algorithm::lowerToIdlePriority();
    platform::keepSubnormals();
    for (;;) {
      waitForWakeup();
      for (std::shared_ptr<BackgroundJob>& job : submitted.takeInOrder()) run(std::move(job));
      if (stopping.load(std::memory_order_acquire)) {
        for (std::shared_ptr<BackgroundJob>& job : submitted.takeInOrder()) run(std::move(job));
        break;
      }
    }
    std::lock_guard<std::mutex> hold(mutex);
    analysisEnded = true;
    courierWake.notify_all();
  }

  void run(std::shared_ptr<BackgroundJob> job) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (stopping.load(std::memory_order_acquire)) job->mControl.cancel();
      if (!job->mControl.cancelled()) {
        running = job;
        nextProgress = Clock::now() + progressInterval();
      }
    }
    if (!job->mControl.cancelled()) {
      courierWake.notify_all();
      prepare(*job);
    }
    if (!job->mControl.cancelled()) {
      algorithm::AnalysisControlScope control(job->mControl);
      PublishGateScope gate(*this);
      job->analyse();
    }
    std::unique_lock<std::mutex> hold(mutex);
    running.reset();
    if (!job->mControl.cancelled()) {
      done.push_back(std::move(job));
      courierWake.notify_all();
      return;
    }
    // Stopped: nothing to tell anyone. What it kept alive (perhaps a freed
    // instance) is let go here, at this thread's priority.
    hold.unlock();
    job.reset();
  }

  // Has the courier prepare the job; this thread waits.
  void prepare(BackgroundJob& job) {
    std::unique_lock<std::mutex> hold(mutex);
    preparationAsked = &job;
    prepared = false;
    courierWake.notify_all();
    decided.wait(hold, [&] { return prepared; });
  }

  // The publish gate of the running job: the courier decides, this thread waits.
  bool admit(void (*exchange)(void*), void* context) override {
    std::unique_lock<std::mutex> hold(mutex);
    publication = Publication{running.get(), exchange, context};
    publicationAsked = true;
    courierWake.notify_all();
    decided.wait(hold, [&] { return publication.answered; });
    const bool admitted = publication.admitted;
    publication = Publication{};
    return admitted;
  }

  // ---- courier ----

  void courierLoop() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      if (preparationAsked) {
        BackgroundJob* job = std::exchange(preparationAsked, nullptr);
        hold.unlock();
        while (!stopping.load(std::memory_order_acquire) && !job->mControl.cancelled()) {
          bool more = false;
          const bool ran = asNonRealTime(job->world(), stopping, [&] {
            more = !job->mControl.cancelled() && job->prepareStep();
          });
          if (!ran || !more) break;
#ifndef SUPERNOVA
          // The lock is no fair one: without a pause this thread would take
          // it again before a waiting non-real-time thread wakes.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
#endif
        }
        hold.lock();
        prepared = true;
        decided.notify_all();
        continue;
      }
      if (publicationAsked) {
        publicationAsked = false;
        Publication asked = publication;
        hold.unlock();
        const bool admitted = decidePublication(asked);
        hold.lock();
        publication.admitted = admitted;
        publication.answered = true;
        decided.notify_all();
        continue;
      }
      if (!done.empty()) {
        std::shared_ptr<BackgroundJob> job = std::move(done.front());
        done.pop_front();
        hold.unlock();
        finish(*job);
        job.reset(); // may destroy the job and what it kept alive: no lock held
        hold.lock();
        continue;
      }
      if (running && Clock::now() >= nextProgress) {
        std::shared_ptr<BackgroundJob> job = running;
        nextProgress += progressInterval();
        hold.unlock();
        sendProgress(*job);
        job.reset();
        hold.lock();
        continue;
      }
      if (analysisEnded) break;
      if (running) {
        courierWake.wait_until(hold, nextProgress);
      } else {
        courierWake.wait(hold);
      }
    }
  }

  bool decidePublication(const Publication& asked) {
    if (!asked.job || stopping.load(std::memory_order_acquire)) return false;
    bool admitted = false;
    asNonRealTime(asked.job->world(), stopping, [&] {
      if (asked.job->mControl.cancelled()) return;
      asked.exchange(asked.context);
      asked.job->mPublished = true;
      admitted = true;
    });
    return admitted;
  }

  void finish(BackgroundJob& job) {
    if (stopping.load(std::memory_order_acquire) || job.mControl.cancelled()) return;
    asNonRealTime(job.world(), stopping, [&] {
      if (!job.mControl.cancelled()) job.finish();
    });
  }

  void sendProgress(BackgroundJob& job) {
    if (stopping.load(std::memory_order_acquire) || job.mControl.cancelled()) return;
    asNonRealTime(job.world(), stopping, [&] {
      if (!job.mControl.cancelled()) job.reportProgress(job.mControl.progress());
    });
  }

  static Clock::duration progressInterval() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kProgressInterval));
  }
};

BackgroundRunner::BackgroundRunner() : mState(std::make_unique<State>()) {}

BackgroundRunner::~BackgroundRunner() { shutdown(); }

bool BackgroundRunner::submit(std::shared_ptr<BackgroundJob> job) {
  State& s = *mState;
  std::lock_guard<std::mutex> hold(s.lifecycle);
  if (s.closed) return false;
  if (!s.started) {
    // Threads made here inherit the scheduling of the non-real-time thread:
    // the courier keeps it, the analysis thread lowers itself at once.
    s.courierThread = std::thread([&s] { s.courierLoop(); });
    try {
      s.analysisThread = std::thread([&s] { s.analysisLoop(); });
    } catch (...) {
      {
        std::lock_guard<std::mutex> courier(s.mutex);
        s.analysisEnded = true;
      }
      s.courierWake.notify_all();
      s.courierThread.join();
      s.analysisEnded = false;
      throw;
    }
    s.started = true;
  }
  s.submitted.push(std::move(job));
  s.wakeAnalysis();
  return true;
}

void BackgroundRunner::shutdown() {
  State& s = *mState;
  {
    // Held only to close: a non-real-time stage (holding the NRT lock) may
    // be waiting for it in submit, and the courier may need the NRT lock
    // before the threads can be joined.
    std::lock_guard<std::mutex> hold(s.lifecycle);
    const bool running = s.started && !s.closed;
    s.closed = true;
    if (!running) return;
  }
  s.stopping.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> shared(s.mutex);
    if (s.running) s.running->mControl.cancel();
  }
  s.courierWake.notify_all();
  s.wakeAnalysis();
  // The analysis thread ends once its job has seen the cancellation; the
  // courier answers any publication it asks for meanwhile (refused), then ends.
  s.analysisThread.join();
  s.courierThread.join();
  std::lock_guard<std::mutex> hold(s.lifecycle);
  s.started = false;
}

void BackgroundRunner::reopen() {
  State& s = *mState;
  std::lock_guard<std::mutex> hold(s.lifecycle);
  if (s.started) return;
  s.closed = false;
  s.stopping.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> shared(s.mutex);
  s.analysisEnded = false;
  s.wakeups.store(0, std::memory_order_relaxed); // no thread runs to read it
}

BackgroundRunner& backgroundRunner() {
  static BackgroundRunner runner;
  return runner;
}

} // namespace veltra::client
