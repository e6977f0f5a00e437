#pragma once
// Who decides whether, and on which thread, an analysis's finished model is
// exchanged into its client's fresh slot.
//
// An analysis on the server's non-real-time thread publishes directly: that
// thread is the one every cancellation runs on, so nothing can come between.
// An analysis that runs elsewhere (a background job) installs a gate for the
// thread it runs on; ModelHandover::publish then asks the gate, which runs
// the exchange where cancellation and publication are serialised (a step of
// the server's non-real-time thread: BackgroundRunner.hpp), or refuses it
// when the analysis was cancelled meanwhile. Refused, publish throws algorithm::AnalysisCancelled and the
// model dies with the analysis, on its own thread.
//
// Header only, so that each plug-in library keeps its own thread-local slot.
namespace veltra::client {

class PublishGate {
public:
  // Runs `exchange(context)` and returns true, or returns false without
  // running it. Called on the analysing thread, which waits meanwhile.
  virtual bool admit(void (*exchange)(void*), void* context) = 0;

protected:
  ~PublishGate() = default;
};

namespace detail {
inline PublishGate*& currentPublishGateSlot() {
  static thread_local PublishGate* gate = nullptr;
  return gate;
}
} // namespace detail

// The gate of the analysis the calling thread runs, or null.
inline PublishGate* currentPublishGate() { return detail::currentPublishGateSlot(); }

// While it lives, `gate` decides the publications of the constructing thread.
class PublishGateScope {
public:
  explicit PublishGateScope(PublishGate& gate) : mPrevious(detail::currentPublishGateSlot()) {
    detail::currentPublishGateSlot() = &gate;
  }
  ~PublishGateScope() { detail::currentPublishGateSlot() = mPrevious; }
  PublishGateScope(const PublishGateScope&) = delete;
  PublishGateScope& operator=(const PublishGateScope&) = delete;

private:
  PublishGate* mPrevious = nullptr;
};

} // namespace veltra::client
