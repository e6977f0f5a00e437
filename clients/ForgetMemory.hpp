#pragma once
// ForgetMemory: which transitions i -> j of a walk are barred, and for how
// many more hops (the walks' `forgetMemory`).
//
// A walk bars a transition for `hops` hops after taking it: in the hop-by-hop
// form its count is set to `hops`, every hop lowers every count by one down to
// 0, and the transition is allowed while its count is 0. Lowering all T x T
// counts at every hop would cost T^2 per hop, so each bar holds instead the
// hop from which the transition is allowed again (its expiry, 64 bits, so the
// hop clock never wraps): it is barred at hop h exactly while its expiry lies
// ahead of h, and the count of the hop-by-hop form is max(expiry - h, 0). A
// bar longer than 2^31 - 1 hops is held for 2^31 - 1 hops (beyond 12 hours
// even at a hop of one sample at 48 kHz).
//
// Almost every count of the hop-by-hop form is 0: a walk makes at most one
// bar per hop, so no more bars are alive than the largest `hops` in force, the
// hops played and T^2. Only those are kept, as records (from, to, expiry) in a
// pool fixed by `resize`, chained per row (doubly linked, so any record leaves
// its row in O(1)). Each `bar` also sweeps the next few records of the pool
// and frees those that have expired, so a record outlives its expiry by at
// most capacity / kSweepPerBar later bars.
//
// Capacity: min(max(16 T, 65536), 2 T^2) records of 24 bytes, plus 16 bytes
// per frame for the rows and the row being scanned: 10 MB at T = 25840 (five
// minutes at hop 512, 44.1 kHz), 2 MB at T = 5168. Every answer is exact
// while no more than 3/4 of the capacity are alive at once: a pass of the
// sweep takes capacity / 4 bars, and a record it has not freed is either one
// those bars made or renewed, or was alive when the pass began. With one bar
// per hop that holds for any `hops` up to 3/4 of the capacity (12 T on long
// sources), and for any `hops` at all when the capacity is 2 T^2 (short
// sources), since one transition never holds more than one record, so no
// more than T^2 are held. Past that, when a bar finds the pool full,
// the record the sweep reaches next is dropped to make room: that transition
// is allowed again early, never barred longer than asked, and the new bar is
// always kept.
//
// The hop clock runs forward from 0: a query at hop h is exact when no `bar`
// was made at a later hop (what the sweep freed expired by then). The walks
// query and bar at their current hop.
//
// Usage, per hop h of a walk on frame c:
//   const ForgetMemory::Row bars = memory.row(c, h);
//   ... a candidate j qualifies while !bars.barred(j) ...
//   memory.bar(c, next, forget, h);   // barred at hops h+1 .. h+forget-1
//
// Real-time: `resize` allocates and belongs to set-up; `row`, `bar`,
// `clearRow` and `remaining` never allocate, lock or throw. `row` spreads the
// records of its row over a per-frame array so that `barred` is one load: it
// costs O(bars held in that row and in the row spread before), at most
// O(T). `bar` is O(1) on the row last spread (where the walks make it) and
// O(bars held in its row) elsewhere; `clearRow` and `remaining` are O(bars
// held in the row). Copies are complete; moves and swaps are O(1).
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithm/Types.hpp"

namespace veltra::client {

using algorithm::Index;

class ForgetMemory {
public:
  // The transitions leaving one frame as of one hop: `barred(j)` tells whether
  // the transition to frame j is barred. Valid until the next `row`, `bar`,
  // `clearRow` or `resize`.
  struct Row {
    const std::int64_t* expiry = nullptr; // per frame entered, kNoBar where none is held
    std::int64_t now = 0;
    bool barred(Index to) const { return expiry[to] > now; }
  };

  // Bars held per frame, the most, before the short-source limit of 2 T^2.
  static constexpr Index kRecordsPerFrame = 16;
  static constexpr Index kFewestRecords = 65536;
  // Records of the pool the sweep looks at per bar.
  static constexpr Index kSweepPerBar = 4;

  // The capacity `resize(frames)` chooses, and the bytes it then holds.
  static Index capacityFor(Index frames);
  static double bytesFor(Index frames);

  // Non-real-time. Room for `frames` frames (0 for negative) and `capacity`
  // bars held at once (at least 1 when there are frames), every transition
  // allowed. Throws std::bad_alloc when the memory is not there, leaving the
  // old contents.
  void resize(Index frames) { resize(frames, capacityFor(frames)); }
  void resize(Index frames, Index capacity);

  Index frames() const { return mFrames; }
  Index capacity() const { return static_cast<Index>(mRecords.size()); }
  // Records in use: the bars alive and the expired ones the sweep has not
  // freed yet.
  Index held() const { return mHeld; }

  Row row(Index from, std::int64_t hop);

  // Bars from -> to during the `hops` hops that follow hop `hop`: barred at
  // hops hop+1 .. hop+hops-1 and allowed from hop+hops on, replacing any bar
  // of that transition held before. `hops` of 0 or 1 bars nothing later on;
  // negative counts as 0.
  void bar(Index from, Index to, std::int64_t hops, std::int64_t hop);

  // Allows every transition leaving `from`.
  void clearRow(Index from);

  // Hops for which from -> to stays barred as of hop `hop` (0 when allowed):
  // the count of the hop-by-hop form.
  std::int64_t remaining(Index from, Index to, std::int64_t hop) const;

  static constexpr std::int64_t kNoBar = std::numeric_limits<std::int64_t>::min();

private:
  static constexpr std::int64_t kLongestBar = std::numeric_limits<std::int32_t>::max();
  static constexpr std::int32_t kNone = -1;

  struct Record {
    std::int64_t expiry = 0;        // the first hop at which the transition is allowed again
    std::int32_t from = kNone;      // kNone while the record is free
    std::int32_t to = 0;
    std::int32_t previous = kNone;  // along the row's chain
    std::int32_t next = kNone;      // along the row's chain, or the free list
  };

  std::int32_t find(Index from, Index to) const;
  std::int32_t take(std::int32_t from, std::int32_t to, std::int64_t expiry);
  void release(std::int32_t record);
  void sweep(std::int64_t hop);

  std::vector<Record> mRecords{};
  std::vector<std::int32_t> mFirst{};        // per row: its first record, or kNone
  std::vector<std::int64_t> mSpreadExpiry{}; // per frame entered from the spread row: expiry or kNoBar
  std::vector<std::int32_t> mSpreadRecord{}; // per frame entered from the spread row: record or kNone
  Index mFrames = 0;
  Index mHeld = 0;
  std::int32_t mSpreadRow = kNone; // the row whose records are spread, kNone for none
  std::int32_t mFree = kNone;      // first record of the free list
  std::int32_t mSweep = 0;         // next record the sweep looks at
};

} // namespace veltra::client
