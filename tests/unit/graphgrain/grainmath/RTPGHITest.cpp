#include "clients/graphgrain/RTPGHI.hpp"

#include "clients/graphgrain/RTPGHIOrder.hpp"
#include "clients/graphgrain/RTPGHIRankQueue.hpp"
#include "clients/graphgrain/StandardRand.hpp"
#include "tests/reference/HeapRTPGHI.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <Eigen/QR>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace veltra::client::graphgrain {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = 2.220446049250313e-16;
using Complex = std::complex<double>;

// One step written out plainly from the state before it: which bins the
// integration reaches and the phases it gives them. Unreached bins get random
// phases, which a reference cannot predict.
struct ReferenceStep {
  std::vector<double> logs, t, f, phases;
  std::vector<bool> reached;
};

ReferenceStep referenceStep(const RTPGHIState& s, const std::vector<double>& a, double W, double F, double H,
                            double tolerance) {
  const int B = static_cast<int>(s.binCount);
  const double gamma = 0.25645 * W * W;
  ReferenceStep r;
  r.logs.resize(B);
  r.t.assign(B, 0.0);
  r.f.resize(B);
  r.phases.assign(B, 0.0);
  r.reached.assign(B, false);
  for (int m = 0; m < B; ++m) r.logs[m] = std::log(std::max(a[m], kEps));
  for (int m = 1; m < B - 1; ++m)
    r.t[m] = 2 * kPi * H * m / F +
             H * F * (s.previousLogMagnitudes[m + 1] - s.previousLogMagnitudes[m - 1]) / (2 * gamma);
  r.t[B - 1] = 2 * kPi * H * (B - 1) / F;
  for (int m = 0; m < B; ++m) r.f[m] = -gamma / (H * F) * 0.5 * (r.logs[m] - s.olderLogMagnitudes[m]);
  double top = -INFINITY;
  for (int m = 0; m < B; ++m) top = std::max({top, s.previousLogMagnitudes[m], s.olderLogMagnitudes[m]});
  const double G = std::log(tolerance) + top;
  std::vector<bool> marked(B);
  int K = 0;
  for (int m = 0; m < B; ++m) K += (marked[m] = s.previousLogMagnitudes[m] > G) ? 1 : 0;

  // The "heap" as a plain list searched for its largest (value, index) each time.
  std::vector<std::pair<double, int>> heap;
  for (int m = 0; m < B; ++m)
    if (s.olderLogMagnitudes[m] > G) heap.push_back({s.olderLogMagnitudes[m], m});
  auto popLargest = [&heap] {
    std::size_t best = 0;
    for (std::size_t e = 1; e < heap.size(); ++e)
      if (heap[e].first > heap[best].first || (heap[e].first == heap[best].first && heap[e].second > heap[best].second))
        best = e;
    const auto entry = heap[best];
    heap.erase(heap.begin() + static_cast<long>(best));
    return entry;
  };
  auto integrate = [&](int m, double phase, int heapIndex) {
    r.phases[m] = phase;
    r.reached[m] = true;
    marked[m] = false;
    --K;
    heap.push_back({s.previousLogMagnitudes[m], heapIndex});
  };
  while (K > 0 && !heap.empty()) {
    const auto [value, i] = popLargest();
    (void)value;
    if (i < B) {
      if (marked[i]) integrate(i, s.previousPhases[i] + (r.t[i] + s.previousTimeDerivatives[i]) / 2, B + i);
    } else {
      const int m = i - B;
      if (m + 1 < B && marked[m + 1]) integrate(m + 1, r.phases[m] + (r.f[m] + r.f[m + 1]) / 2, i + 1);
      if (m > 0 && marked[m - 1]) integrate(m - 1, r.phases[m] - (r.f[m - 1] + r.f[m]) / 2, i - 1);
    }
  }
  return r;
}

double centring(int m, int B, double W) { return static_cast<double>(m) / (B - 1) * kPi * (W - 1) / 2; }

// Magnitude frames that exercise every path: smooth spectra with peaks, silent
// bins, a silent frame, a loud frame right after it, and repeated frames.
std::vector<std::vector<double>> testFrames(int B, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> frames;
  for (int n = 0; n < 14; ++n) {
    std::vector<double> a(B);
    const double peak = u(rng) * (B - 1);
    for (int m = 0; m < B; ++m)
      a[m] = std::exp(-0.05 * (m - peak) * (m - peak)) * (0.5 + u(rng)) + 1e-7 * u(rng);
    if (n % 5 == 3) a[static_cast<std::size_t>(u(rng) * B)] = 0.0;
    if (n == 6 || n == 7) std::fill(a.begin(), a.end(), 0.0);  // silence, twice
    if (n == 8) std::fill(a.begin(), a.end(), 3.0);            // loud after silence
    if (n == 11) a = frames.back();                              // a steady frame
    frames.push_back(a);
  }
  return frames;
}

TEST(RTPGHI, MatchesAPlainReferenceFrameByFrame) {
  struct Case {
    Index W, F, H;
    double tolerance;
  };
  const Case cases[] = {{128, 128, 32, 1e-5}, {100, 128, 25, 1e-5}, {64, 64, 64, 1e-2}, {1024, 1024, 256, 1e-5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "W " << c.W << " F " << c.F << " H " << c.H);
    const int B = static_cast<int>(c.F / 2 + 1);
    RTPGHIState state;
    state.reset(c.F);
    ASSERT_EQ(state.binCount, B);
    int reachedTotal = 0, unreachedTotal = 0;
    for (const auto& a : testFrames(B, static_cast<unsigned>(c.F + c.H))) {
      const RTPGHIState before = state;
      const ReferenceStep ref = referenceStep(before, a, c.W, c.F, c.H, c.tolerance);
      // Strided input (stride 2, junk between) and sentinels past the output.
      std::vector<double> strided(2 * B, -1e300);
      for (int m = 0; m < B; ++m) strided[2 * m] = a[m];
      const Complex sentinel(1234.5, -6789.0);
      std::vector<Complex> out(B + 3, sentinel);
      state.frame(strided.data(), 2, out.data(), c.W, c.F, c.H, c.tolerance);

      for (int k = B; k < B + 3; ++k) ASSERT_EQ(out[k], sentinel);
      for (int m = 0; m < B; ++m) {
        ASSERT_NEAR(std::abs(out[m]), before.previousMagnitudes[m], 1e-12 * (1 + before.previousMagnitudes[m]));
        ASSERT_NEAR(state.previousTimeDerivatives[m], ref.t[m], 1e-9 * (1 + std::abs(ref.t[m])));
        ASSERT_EQ(state.olderLogMagnitudes[m], before.previousLogMagnitudes[m]);
        ASSERT_EQ(state.previousLogMagnitudes[m], ref.logs[m]);
        ASSERT_EQ(state.previousMagnitudes[m], a[m]);
        if (ref.reached[m]) {
          ++reachedTotal;
          ASSERT_NEAR(state.previousPhases[m], ref.phases[m], 1e-9 * (1 + std::abs(ref.phases[m]))) << "bin " << m;
          const Complex expected = std::polar(before.previousMagnitudes[m], ref.phases[m] - centring(m, B, c.W));
          ASSERT_NEAR(std::abs(out[m] - expected), 0.0, 1e-9 * (1 + before.previousMagnitudes[m])) << "bin " << m;
        } else {
          ++unreachedTotal;
          ASSERT_GE(state.previousPhases[m], 0.0);
          ASSERT_LE(state.previousPhases[m], 2 * kPi);
        }
      }
    }
    // Both kinds of bins were exercised.
    EXPECT_GT(reachedTotal, 0);
    EXPECT_GT(unreachedTotal, 0);
  }
}

// Leaves `follower` handing out exactly what standardRand() will hand out
// next. Each draw shows bits 16 .. 30 of the state after its step, so 2^17
// candidates for the state after the first of four draws remain, and the other
// three single one out.
bool followProcessSequence(std::optional<LockFreeRand>& follower) {
  int draws[4];
  for (int& d : draws) d = standardRand();
  for (std::uint32_t unknown = 0; unknown < (1u << 17); ++unknown) {
    const std::uint32_t state =
        ((unknown >> 16) << 31) | (static_cast<std::uint32_t>(draws[0]) << 16) | (unknown & 0xffffu);
    LockFreeRand candidate(state);
    if (candidate.next() != draws[1] || candidate.next() != draws[2] || candidate.next() != draws[3]) continue;
    follower.emplace(state);
    for (int k = 0; k < 3; ++k) follower->next();
    return true;
  }
  return false;
}

bool sameBits(const double* a, const double* b, Index n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

// Magnitude frames of every kind that steers the integration differently.
class FrameMaker {
public:
  explicit FrameMaker(unsigned seed) : mRng(seed) {}

  std::vector<double> next(int B) {
    std::vector<double> a(static_cast<std::size_t>(B), 0.0);
    const int kind = static_cast<int>(mRng() % 9);
    const double peak = unit() * (B - 1);
    const double width = 0.002 + 0.2 * unit();
    switch (kind) {
    case 0: // smooth peaks over a faint floor
    case 1:
      for (int m = 0; m < B; ++m) a[m] = std::exp(-width * (m - peak) * (m - peak)) * (0.5 + unit()) + 1e-7 * unit();
      break;
    case 2: break; // silence
    case 3: a[static_cast<std::size_t>(peak)] = 0.1 + unit(); break; // one bin
    case 4: std::fill(a.begin(), a.end(), 0.25 + unit()); break; // one level: ties everywhere
    case 5: // a few levels, many ties, some exactly at and below the floor
      for (double& v : a) {
        const double levels[5] = {1.0, 0.5, kEps, kEps / 2, 0.0};
        v = levels[mRng() % 5];
      }
      break;
    case 6: // nearly equal values and one loud bin: they crowd one bucket of the order's sort
      for (double& v : a) v = 2.0 * (1.0 + 1e-12 * static_cast<double>(mRng() % 1000));
      a[static_cast<std::size_t>(peak)] = 1e3;
      break;
    case 7: { // extremes
      const double extremes[7] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(), 1e300, 1e-300, kEps, 1.0};
      for (double& v : a) v = extremes[mRng() % 7];
      break;
    }
    default: // random levels over a wide range
      for (double& v : a) v = std::exp(-40.0 * unit());
    }
    return a;
  }

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(mRng); }
  std::mt19937& rng() { return mRng; }

private:
  std::mt19937 mRng;
};

// The production generator against the heap it replaced, fed the same frames
// and the same random draws: outputs and state must agree in every bit, frame
// after frame, across sizes, strides, tolerances, settings that do not fit and
// state written from outside between calls.
TEST(RTPGHI, MatchesTheHeapImplementationBitForBit) {
  struct Case {
    Index W, F, H, stride;
  };
  const Case cases[] = {{1, 1, 1, 1}, {2, 2, 1, 1}, {3, 3, 2, 2}, {64, 64, 16, 1},
                        {100, 128, 25, 3}, {1024, 1024, 256, 1}, {2048, 2048, 512, 1}};
  const double tolerances[] = {1e-5, 1e-5, 1e-2, 0.5, 1.0, 1e-300};
  std::optional<LockFreeRand> follower;
  ASSERT_TRUE(followProcessSequence(follower)) << "cannot follow the process-wide sequence";
  std::int64_t allocations = 0;
  int checkedFrames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "W " << c.W << " F " << c.F << " H " << c.H);
    const int B = static_cast<int>(c.F / 2 + 1);
    RTPGHIState state;
    reference::HeapRTPGHI heap;
    state.reset(c.F);
    heap.reset(c.F);
    FrameMaker frames(static_cast<unsigned>(c.F * 7 + c.H));
    const int count = B > 600 ? 60 : 150;
    for (int n = 0; n < count; ++n) {
      SCOPED_TRACE(testing::Message() << "frame " << n);
      const std::vector<double> a = frames.next(B);
      std::vector<double> strided(static_cast<std::size_t>(c.stride * B), 7.0);
      for (int m = 0; m < B; ++m) strided[static_cast<std::size_t>(m * c.stride)] = a[m];
      const double tolerance = tolerances[frames.rng()() % 6];
      Index W = c.W, H = c.H;
      if (n % 37 == 36) H = 0;  // does not fit: zeros, no draws, no advance
      if (n % 23 == 22) {       // the log-magnitudes written from outside
        const Index m = static_cast<Index>(frames.rng()() % static_cast<unsigned>(B));
        const double v = std::log(frames.unit() + kEps);
        state.previousLogMagnitudes[m] = heap.previousLogMagnitudes[m] = v;
        state.olderLogMagnitudes[B - 1 - m] = heap.olderLogMagnitudes[B - 1 - m] = v;
      }

      std::vector<Complex> out(static_cast<std::size_t>(B), Complex(5.0, 5.0)), expected = out;
      heap.frame(strided.data(), c.stride, expected.data(), W, c.F, H, tolerance, *follower);
      {
        const veltra::test::AllocationWatch watch;
        state.frame(strided.data(), c.stride, out.data(), W, c.F, H, tolerance);
        allocations += watch.count();
      }
      ASSERT_EQ(std::memcmp(out.data(), expected.data(), sizeof(Complex) * B), 0);
      ASSERT_TRUE(sameBits(state.previousPhases.data(), heap.previousPhases.data(), B));
      ASSERT_TRUE(sameBits(state.previousTimeDerivatives.data(), heap.previousTimeDerivatives.data(), B));
      ASSERT_TRUE(sameBits(state.previousLogMagnitudes.data(), heap.previousLogMagnitudes.data(), B));
      ASSERT_TRUE(sameBits(state.olderLogMagnitudes.data(), heap.olderLogMagnitudes.data(), B));
      ASSERT_TRUE(sameBits(state.previousMagnitudes.data(), heap.previousMagnitudes.data(), B));
      ++checkedFrames;
    }
  }
  // Still in step: the production code drew exactly one value per bin and call.
  EXPECT_EQ(standardRand(), follower->next());
  EXPECT_GT(checkedFrames, 900);
  if (veltra::test::allocationsCounted()) {
    EXPECT_EQ(allocations, 0);
  }
}

// The visiting order against a comparison sort, on the inputs that take each
// path: spread values, long and short runs of near-equal values, exact ties,
// both zeros, infinity.
TEST(RTPGHIOrder, MatchesAComparisonSort) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Index n : {Index{1}, Index{2}, Index{17}, Index{1025}}) {
    RTPGHIOrder order;
    order.reset(n);
    for (int kind = 0; kind < 7; ++kind) {
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
      std::vector<double> v(static_cast<std::size_t>(n));
      for (Index m = 0; m < n; ++m) {
        switch (kind) {
        case 0: v[m] = std::log(std::max(u(rng) * u(rng), kEps)); break;
        case 1: v[m] = m == 0 ? 100.0 : 2.0 + 1e-9 * u(rng); break;  // crowds one bucket
        case 2: v[m] = (m % 3) ? std::log(kEps) : u(rng); break;   // a long run of exact ties
        case 3: v[m] = std::floor(u(rng) * 5); break;              // a few levels
        case 4: v[m] = (m % 2) ? 0.0 : -0.0; break;                // zeros of both signs tie
        case 5: v[m] = m == n / 2 ? INFINITY : u(rng); break;
        default: v[m] = std::floor(u(rng) * 40) * 1e-3 + 1e-12 * (m % 4); break;  // short shared runs
        }
      }
      std::vector<Index> expected(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n), -1);
      for (Index m = 0; m < n; ++m) expected[m] = m;
      std::sort(expected.begin(), expected.end(), [&](Index a, Index b) {
        return v[a] > v[b] || (v[a] == v[b] && a > b);
      });
      order.sort(v.data(), got.data());
      EXPECT_EQ(got, expected);
      EXPECT_TRUE(RTPGHIOrder::isOrdered(v.data(), got.data(), n));
    }
  }
}

TEST(RTPGHIRankQueue, HandsOutTheLowestRankFirst) {
  for (const Index n : {Index{1}, Index{64}, Index{65}, Index{10000}}) {
    RTPGHIRankQueue queue;
    queue.reset(n);
    std::set<Index> reference;
    std::mt19937 rng(static_cast<unsigned>(n));
    for (int step = 0; step < 20000; ++step) {
      const Index expected = reference.empty() ? RTPGHIRankQueue::kNone : *reference.begin();
      ASSERT_EQ(queue.lowest(), expected) << "n " << n << " step " << step;
      const Index r = static_cast<Index>(rng() % static_cast<unsigned>(n));
      if (rng() % 2 == 0 && !reference.count(r)) {
        queue.insert(r);
        reference.insert(r);
      } else if (expected != RTPGHIRankQueue::kNone) {
        queue.remove(expected);
        reference.erase(expected);
      }
      if (step % 5000 == 4999) {
        queue.clear();
        reference.clear();
      }
    }
  }
}

TEST(RTPGHI, FirstFrameAfterResetIsSilentAndAllocatesNothing) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  RTPGHIState state;
  state.reset(256);
  const int B = 129;
  std::vector<double> a(B, 0.7);
  std::vector<Complex> out(B, Complex(5.0, 5.0));
  {
    const veltra::test::AllocationWatch allocations;
    state.frame(a.data(), 1, out.data(), 256, 256, 64, RTPGHIState::kPlaybackTolerance);
    for (const Complex& v : out) EXPECT_EQ(v, Complex(0.0, 0.0));
    for (int n = 0; n < 20; ++n)
      state.frame(a.data(), 1, out.data(), 256, 256, 64, RTPGHIState::kPlaybackTolerance);
    EXPECT_EQ(allocations.count(), 0);
  }
  EXPECT_NEAR(std::abs(out[10]), 0.7, 1e-12);

  // A reset starts over: the next frame is silent again.
  state.reset(256);
  state.frame(a.data(), 1, out.data(), 256, 256, 64, RTPGHIState::kPlaybackTolerance);
  for (const Complex& v : out) EXPECT_EQ(v, Complex(0.0, 0.0));
}

// Silent older and middle frames: every log-magnitude is ln(eps), every bin is
// marked and every heap value equal. Highest index first means the top bin of
// the older frame comes out first, continues in time, and its middle-frame
// entry (index >= B) then beats every remaining older-frame entry, so the
// integration runs down the frequency axis from the top bin.
TEST(RTPGHI, EqualValuesComeOutHighestIndexFirst) {
  const Index W = 64, F = 64, H = 16;
  const int B = 33;
  RTPGHIState state;
  state.reset(F);
  std::vector<double> silent(B, 0.0);
  std::vector<Complex> out(B);
  for (int n = 0; n < 3; ++n) state.frame(silent.data(), 1, out.data(), W, F, H, 1e-5);
  ASSERT_NEAR(state.previousLogMagnitudes[0], std::log(kEps), 1e-12);
  ASSERT_NEAR(std::log(kEps), -36.04, 0.005);

  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.01, 2.0);
  std::vector<double> next(B);
  for (double& v : next) v = u(rng);
  const RTPGHIState before = state;
  state.frame(next.data(), 1, out.data(), W, F, H, 1e-5);

  const double gamma = 0.25645 * W * W;
  auto f = [&](int m) { return -gamma / (H * F) * 0.5 * (std::log(next[m]) - std::log(kEps)); };
  std::vector<double> expected(B);
  const double topAdvance = 2 * kPi * H * (B - 1) / F;
  expected[B - 1] = before.previousPhases[B - 1] + (topAdvance + before.previousTimeDerivatives[B - 1]) / 2;
  for (int m = B - 1; m > 0; --m) expected[m - 1] = expected[m] - (f(m - 1) + f(m)) / 2;
  for (int m = 0; m < B; ++m) {
    EXPECT_NEAR(state.previousPhases[m], expected[m], 1e-9 * (1 + std::abs(expected[m]))) << "bin " << m;
    EXPECT_EQ(out[m], Complex(0.0, 0.0));  // the middle frame was silent
  }
}

TEST(RTPGHI, LoudFrameAfterSilenceGetsRandomPhasesInEveryBin) {
  const Index W = 128, F = 128, H = 32;
  const int B = 65;
  RTPGHIState state;
  state.reset(F);
  std::vector<double> silent(B, 0.0), loud(B, 2.0);
  std::vector<Complex> out(B);
  state.frame(silent.data(), 1, out.data(), W, F, H, 1e-5);
  state.frame(silent.data(), 1, out.data(), W, F, H, 1e-5);
  state.frame(loud.data(), 1, out.data(), W, F, H, 1e-5);  // middle loud, older silent from here on

  RTPGHIState twin = state;
  std::vector<Complex> first(B), second(B);
  state.frame(loud.data(), 1, first.data(), W, F, H, 1e-5);
  twin.frame(loud.data(), 1, second.data(), W, F, H, 1e-5);
  int differing = 0;
  for (int m = 0; m < B; ++m) {
    EXPECT_NEAR(std::abs(first[m]), 2.0, 1e-12);
    EXPECT_GE(state.previousPhases[m], 0.0);
    EXPECT_LE(state.previousPhases[m], 2 * kPi);
    differing += std::abs(state.previousPhases[m] - twin.previousPhases[m]) > 1e-9 ? 1 : 0;
  }
  // Identical states, fresh draws: the phases are not integrated but random.
  EXPECT_GE(differing, B - 2);
}

TEST(RTPGHI, GammaScalesWithTheWindowNotTheTransform) {
  // Middle frame with log-magnitude slope alpha per bin: the interior time
  // derivatives are 2 pi H m / F + H F alpha / gamma.
  struct Case {
    Index W, F, H;
    double gamma;
  };
  const Case cases[] = {{1024, 1024, 256, 268907.3}, {1024, 2048, 256, 268907.3}, {512, 1024, 128, 67226.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "W " << c.W << " F " << c.F);
    EXPECT_NEAR(RTPGHIState::gamma(c.W), c.gamma, 0.05);
    const int B = static_cast<int>(c.F / 2 + 1);
    const double alpha = -0.01;
    std::vector<double> sloped(B);
    for (int m = 0; m < B; ++m) sloped[m] = std::exp(alpha * m);
    RTPGHIState state;
    state.reset(c.F);
    std::vector<Complex> out(B);
    state.frame(sloped.data(), 1, out.data(), c.W, c.F, c.H, 1e-5);
    state.frame(sloped.data(), 1, out.data(), c.W, c.F, c.H, 1e-5);
    for (int m : {1, B / 3, B - 2}) {
      const double expected = 2 * kPi * c.H * m / c.F + c.H * c.F * alpha / c.gamma;
      EXPECT_NEAR(state.previousTimeDerivatives[m], expected, 1e-6) << "bin " << m;
    }
  }
}

TEST(RTPGHI, SettingsThatDoNotFitGiveSilenceAndKeepTheState) {
  RTPGHIState state;
  state.reset(128);
  const int B = 65;
  std::vector<double> a(B, 1.0);
  std::vector<Complex> out(B);
  state.frame(a.data(), 1, out.data(), 128, 128, 32, 1e-5);
  const RTPGHIState before = state;
  struct Case {
    Index W, F, H;
  };
  for (const Case& c : {Case{128, 256, 32}, Case{128, 128, 0}, Case{0, 128, 32}}) {
    std::fill(out.begin(), out.end(), Complex(9.0, 9.0));
    state.frame(a.data(), 1, out.data(), c.W, c.F, c.H, 1e-5);
    for (const Complex& v : out) EXPECT_EQ(v, Complex(0.0, 0.0));
    EXPECT_EQ(state.previousLogMagnitudes, before.previousLogMagnitudes);
    EXPECT_EQ(state.previousPhases, before.previousPhases);
  }
  RTPGHIState never;  // never reset: nothing to do, nothing written
  out[0] = Complex(9.0, 9.0);
  never.frame(a.data(), 1, out.data(), 128, 128, 32, 1e-5);
  EXPECT_EQ(out[0], Complex(9.0, 9.0));
}

// A steady harmonic tone analysed with a Hann window and a plain DFT; the
// generated frames must advance like the source (2 pi f H / sr per hop at each
// partial) and each must sound like a windowed copy of the tone.
TEST(RTPGHI, SteadyToneResynthesisesCoherently) {
  const Index W = 1024, F = 1024, H = 256;
  const int B = 513;
  const double sampleRate = 44100.0;
  const double partialBins[2] = {20.3, 40.6};
  const double amplitudes[2] = {1.0, 0.5};
  const int frames = 10;

  std::vector<double> window(W);
  for (Index k = 0; k < W; ++k) window[k] = 0.5 - 0.5 * std::cos(2 * kPi * k / W);
  std::vector<Complex> twiddle(F);
  for (Index k = 0; k < F; ++k) twiddle[k] = std::polar(1.0, -2 * kPi * k / F);
  auto source = [&](Index sample) {
    double x = 0.0;
    for (int p = 0; p < 2; ++p) x += amplitudes[p] * std::cos(2 * kPi * partialBins[p] * sample / F + 0.3 * p);
    return x;
  };

  RTPGHIState state;
  state.reset(F);
  std::vector<std::vector<Complex>> generated;
  std::vector<double> frame(F), magnitudes(B);
  std::vector<Complex> out(B);
  for (int n = 0; n < frames; ++n) {
    for (Index k = 0; k < F; ++k) frame[k] = window[k] * source(n * H + k);
    for (int m = 0; m < B; ++m) {
      Complex sum = 0.0;
      for (Index k = 0; k < F; ++k) sum += frame[k] * twiddle[(m * k) % F];
      magnitudes[m] = std::abs(sum);
    }
    state.frame(magnitudes.data(), 1, out.data(), W, F, H, RTPGHIState::kPlaybackTolerance);
    generated.push_back(out);
  }

  // Phase advance per hop at each partial's strongest bin, from the third output
  // on (the first is silent, the second starts from reset state).
  for (int p = 0; p < 2; ++p) {
    const int bin = static_cast<int>(std::lround(partialBins[p]));
    const double advance = 2 * kPi * (partialBins[p] * sampleRate / F) * H / sampleRate;
    for (int n = 3; n < frames; ++n) {
      const double measured = std::arg(generated[n][bin] / generated[n - 1][bin]);
      const double error = std::remainder(measured - advance, 2 * kPi);
      EXPECT_LT(std::abs(error), 0.05) << "partial " << p << " output " << n;
    }
  }

  // Each generated frame, brought back to the time domain, against the best
  // least-squares fit of windowed sinusoids at the partials' frequencies.
  for (int n = 2; n < frames; ++n) {
    std::vector<double> y(F, 0.0);
    for (Index k = 0; k < F; ++k) {
      double v = generated[n][0].real() + generated[n][B - 1].real() * ((k % 2) ? -1.0 : 1.0);
      for (int m = 1; m < B - 1; ++m) v += 2.0 * (generated[n][m] * std::conj(twiddle[(m * k) % F])).real();
      y[k] = v / F;
    }
    Eigen::MatrixXd basis(F, 4);
    for (Index k = 0; k < F; ++k)
      for (int p = 0; p < 2; ++p) {
        basis(k, 2 * p) = window[k] * std::cos(2 * kPi * partialBins[p] * k / F);
        basis(k, 2 * p + 1) = window[k] * std::sin(2 * kPi * partialBins[p] * k / F);
      }
    const Eigen::Map<const Eigen::VectorXd> target(y.data(), F);
    const Eigen::VectorXd coefficients = basis.colPivHouseholderQr().solve(target);
    const double residual = (basis * coefficients - target).squaredNorm() / target.squaredNorm();
    EXPECT_LT(residual, 0.01) << "output " << n;
    // Both partials are there with their source amplitudes.
    for (int p = 0; p < 2; ++p)
      EXPECT_NEAR(std::hypot(coefficients[2 * p], coefficients[2 * p + 1]), amplitudes[p], 0.05 * amplitudes[p]);
  }
}

} // namespace
} // namespace veltra::client::graphgrain
