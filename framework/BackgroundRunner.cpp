#include "framework/BackgroundRunner.hpp"

#include "framework/LockFreeStack.hpp"
#include "framework/PublishGate.hpp"
#include "framework/ServerInterface.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace veltra::client {

bool BackgroundJob::cancel() {
  if (mPublished || mControl.cancelled()) return false;
  mControl.cancel();
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// The server's NRT lock, held as its non-real-time thread would hold it.
class NrtLock {
public:
  explicit NrtLock(World* world) : mWorld(world) { mWorld->ft->fNRTLock(mWorld); }
  ~NrtLock() { mWorld->ft->fNRTUnlock(mWorld); }
  NrtLock(const NrtLock&) = delete;
  NrtLock& operator=(const NrtLock&) = delete;

private:
  World* mWorld;
};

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
  // submit runs under the NRT lock and takes wakeMutex to count; the
  // analysis thread holds it only inside its wait, to read and clear the
  // count, never while it runs a job or takes any other lock. A submit
  // therefore waits, at most, for those few instructions, never for a job.
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::size_t wakeups = 0; // under wakeMutex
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
    {
      std::lock_guard<std::mutex> hold(wakeMutex);
      ++wakeups;
    }
    wake.notify_one();
  }

  void waitForWakeup() {
    std::unique_lock<std::mutex> hold(wakeMutex);
    wake.wait(hold, [&] { return wakeups > 0; });
    // Every job counted so far was pushed before it was counted: the
    // takeInOrder that follows sees them all.
    wakeups = 0;
  }

  // ---- analysis thread ----

  void analysisLoop() {
    // It gives way to everything else in the process and on the machine.
    algorithm::lowerToIdlePriority();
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
          {
            NrtLock lock(job->world());
            if (job->mControl.cancelled() || !job->prepareStep()) break;
          }
          // The lock is no fair one: without a pause this thread would take
          // it again before a waiting non-real-time thread wakes.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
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
    NrtLock lock(asked.job->world());
    if (asked.job->mControl.cancelled()) return false;
    asked.exchange(asked.context);
    asked.job->mPublished = true;
    return true;
  }

  void finish(BackgroundJob& job) {
    if (stopping.load(std::memory_order_acquire) || job.mControl.cancelled()) return;
    NrtLock lock(job.world());
    if (!job.mControl.cancelled()) job.finish();
  }

  void sendProgress(BackgroundJob& job) {
    if (stopping.load(std::memory_order_acquire) || job.mControl.cancelled()) return;
    NrtLock lock(job.world());
    if (!job.mControl.cancelled()) job.reportProgress(job.mControl.progress());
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
  std::lock_guard<std::mutex> wake(s.wakeMutex);
  s.wakeups = 0;
}

BackgroundRunner& backgroundRunner() {
  static BackgroundRunner runner;
  return runner;
}

} // namespace veltra::client
