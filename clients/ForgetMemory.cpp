/*
 * Bars live as records in one fixed pool, and each record is either on the chain of its row or on
 * the free list. A new bar first sweeps a few records, then looks its transition up and renews,
 * takes or releases a record. The row last spread is mirrored in two per-frame arrays, and every
 * change to a record of that row must reach them too, since lookups there read the arrays instead
 * of the chain.
 */
#include "clients/ForgetMemory.hpp"

#include <algorithm>

namespace veltra::client {

// Worked in double so that the square cannot overflow before the cap. For 100 frames the square
// gives 20000, below the wanted 65536, so 20000 is chosen; for 5168 frames 16 T = 82688 wins.
Index ForgetMemory::capacityFor(Index frames) {
  if (frames < 1) return 0;
  // 2 T^2 is room for every transition at once with the sweep's slack: short
  // sources are then exact for any bar length. Record numbers are 32-bit.
  const double square = 2.0 * static_cast<double>(frames) * static_cast<double>(frames);
  const double wanted = std::max<double>(static_cast<double>(kRecordsPerFrame * frames), kFewestRecords);
  constexpr double kMostRecords = std::numeric_limits<std::int32_t>::max() - 1;
  return static_cast<Index>(std::min({square, wanted, kMostRecords}));
}

double ForgetMemory::bytesFor(Index frames) {
  constexpr double kPerFrame = sizeof(std::int32_t) + sizeof(std::int64_t) + sizeof(std::int32_t);
  return static_cast<double>(capacityFor(frames)) * sizeof(Record) +
         static_cast<double>(std::max<Index>(frames, 0)) * kPerFrame;
}

void ForgetMemory::resize(Index frames, Index capacity) {
  const Index n = std::max<Index>(frames, 0);
  // At least one record when there are frames, so `take` can always evict one. The upper limit
  // keeps `r + 1` and `mSweep + 1` within 32 bits.
  const Index size = n > 0 ? std::clamp<Index>(capacity, 1, std::numeric_limits<std::int32_t>::max() - 1) : 0;
  // Everything is allocated in locals before the first swap, so a throw leaves the members
  // untouched.
  std::vector<Record> records(static_cast<std::size_t>(size));
  for (Index r = 0; r < size; ++r) records[static_cast<std::size_t>(r)].next = static_cast<std::int32_t>(r + 1);
  if (size > 0) records.back().next = kNone;
  std::vector<std::int32_t> first(static_cast<std::size_t>(n), kNone);
  std::vector<std::int64_t> spreadExpiry(static_cast<std::size_t>(n), kNoBar);
  std::vector<std::int32_t> spreadRecord(static_cast<std::size_t>(n), kNone);
  mRecords.swap(records);
  mFirst.swap(first);
  mSpreadExpiry.swap(spreadExpiry);
  mSpreadRecord.swap(spreadRecord);
  mFrames = n;
  mHeld = 0;
  mSpreadRow = kNone;
  mFree = size > 0 ? 0 : kNone;
  mSweep = 0;
}

ForgetMemory::Row ForgetMemory::row(Index from, std::int64_t hop) {
  const auto row = static_cast<std::int32_t>(from);
  if (row != mSpreadRow) {
    if (mSpreadRow != kNone) {
      // Resets just the entries the old row set. Its chain still names them all, because `release`
      // resets the entry of any record it takes out of the spread row.
      for (std::int32_t r = mFirst[static_cast<std::size_t>(mSpreadRow)]; r != kNone;
           r = mRecords[static_cast<std::size_t>(r)].next) {
        const auto to = static_cast<std::size_t>(mRecords[static_cast<std::size_t>(r)].to);
        mSpreadExpiry[to] = kNoBar;
        mSpreadRecord[to] = kNone;
      }
    }
    for (std::int32_t r = mFirst[static_cast<std::size_t>(row)]; r != kNone;
         r = mRecords[static_cast<std::size_t>(r)].next) {
      const Record& record = mRecords[static_cast<std::size_t>(r)];
      mSpreadExpiry[static_cast<std::size_t>(record.to)] = record.expiry;
      mSpreadRecord[static_cast<std::size_t>(record.to)] = r;
    }
    mSpreadRow = row;
  }
  return Row{mSpreadExpiry.data(), hop};
}

void ForgetMemory::bar(Index from, Index to, std::int64_t hops, std::int64_t hop) {
  // With hop 100 and hops 5 the expiry is 105: barred at 101 to 104, allowed at 105.
  const std::int64_t expiry = hop + std::clamp<std::int64_t>(hops, 0, kLongestBar);
  // Must come before `find`: the sweep may free this very transition's record, and a number found
  // earlier would then point into the free list.
  sweep(hop);
  const std::int32_t held = find(from, to);
  if (expiry <= hop) { // allowed at this hop and after: nothing to hold
    if (held != kNone) release(held);
    return;
  }
  if (held == kNone) {
    take(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to), expiry);
    return;
  }
  mRecords[static_cast<std::size_t>(held)].expiry = expiry;
  if (from == mSpreadRow) mSpreadExpiry[static_cast<std::size_t>(to)] = expiry;
}

void ForgetMemory::clearRow(Index from) {
  std::int32_t r = mFirst[static_cast<std::size_t>(from)];
  while (r != kNone) {
    // Read before `release`, which reuses `next` as the free list link.
    const std::int32_t next = mRecords[static_cast<std::size_t>(r)].next;
    release(r);
    r = next;
  }
}

std::int64_t ForgetMemory::remaining(Index from, Index to, std::int64_t hop) const {
  const std::int32_t held = find(from, to);
  if (held == kNone) return 0;
  // An expired record not yet swept gives a negative difference, which counts as 0.
  return std::max<std::int64_t>(mRecords[static_cast<std::size_t>(held)].expiry - hop, 0);
}

std::int32_t ForgetMemory::find(Index from, Index to) const {
  if (from == mSpreadRow) return mSpreadRecord[static_cast<std::size_t>(to)];
  for (std::int32_t r = mFirst[static_cast<std::size_t>(from)]; r != kNone;
       r = mRecords[static_cast<std::size_t>(r)].next) {
    if (mRecords[static_cast<std::size_t>(r)].to == to) return r;
  }
  return kNone;
}

std::int32_t ForgetMemory::take(std::int32_t from, std::int32_t to, std::int64_t expiry) {
  if (mFree == kNone) {
    // Full of bars the sweep has not seen expire: the one it reaches next
    // gives way, so the new bar is always held.
    release(mSweep);
    // Steps past the evicted slot, which is reused at once for the new bar, so that bar is not the
    // next to give way.
    mSweep = mSweep + 1 == static_cast<std::int32_t>(mRecords.size()) ? 0 : mSweep + 1;
  }
  const std::int32_t r = mFree;
  Record& record = mRecords[static_cast<std::size_t>(r)];
  mFree = record.next;
  // Looked up only after the eviction, which may have removed the head of this same row.
  std::int32_t& first = mFirst[static_cast<std::size_t>(from)];
  record = Record{expiry, from, to, kNone, first};
  if (first != kNone) mRecords[static_cast<std::size_t>(first)].previous = r;
  first = r;
  if (from == mSpreadRow) {
    mSpreadExpiry[static_cast<std::size_t>(to)] = expiry;
    mSpreadRecord[static_cast<std::size_t>(to)] = r;
  }
  ++mHeld;
  return r;
}

void ForgetMemory::release(std::int32_t r) {
  Record& record = mRecords[static_cast<std::size_t>(r)];
  if (record.previous != kNone) {
    mRecords[static_cast<std::size_t>(record.previous)].next = record.next;
  } else {
    mFirst[static_cast<std::size_t>(record.from)] = record.next;
  }
  if (record.next != kNone) mRecords[static_cast<std::size_t>(record.next)].previous = record.previous;
  if (record.from == mSpreadRow) {
    mSpreadExpiry[static_cast<std::size_t>(record.to)] = kNoBar;
    mSpreadRecord[static_cast<std::size_t>(record.to)] = kNone;
  }
  // Marks the record free for the sweep. It has to follow the unlinking above, which still needs
  // the row number.
  record.from = kNone;
  record.previous = kNone;
  record.next = mFree;
  mFree = r;
  --mHeld;
}

void ForgetMemory::sweep(std::int64_t hop) {
  const auto size = static_cast<std::int32_t>(mRecords.size());
  // The second bound stops a pool of fewer than four records from being visited twice in one call,
  // and an empty pool from being read at all.
  for (Index step = 0; step < kSweepPerBar && step < size; ++step) {
    const Record& record = mRecords[static_cast<std::size_t>(mSweep)];
    if (record.from != kNone && record.expiry <= hop) release(mSweep);
    mSweep = mSweep + 1 == size ? 0 : mSweep + 1;
  }
}

} // namespace veltra::client
