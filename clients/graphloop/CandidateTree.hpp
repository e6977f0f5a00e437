#pragma once
// CandidateTree: the loop candidates of one analysis, stored once, as a
// static 2-d tree over distinct (start frame, end frame) pairs.
//
// Shape. The same as KDTree's on the same points: the node of a range
// [lo, hi) of the node array is its element lo + (hi - lo) / 2, the median
// of the range in the order of its depth's axis (x: start, then end; y: end,
// then start), the elements before it its left subtree and those after it
// its right one. The pairs are distinct, so these orders are total and the
// shape is a function of the set alone; queries visit nodes in KDTree's
// order and so answer alike, ties included.
//
// Storage. Nothing but the node array: two frame indices per candidate, of
// 16 bits when every frame index fits them (fewer than 65537 frames), else
// of 32 bits: 4 or 8 bytes per candidate. The candidates' scan order is
// their order on x, so the sorted node array is the candidate list
// (`scanOrder`). Built in place from that list: one selection per range and
// level (the first level is the list itself), spread over the analysis
// threads range by range; each range ends up the same whatever runs it.
// Copies share the array (it is immutable).
//
// Threading: a built tree is read-only. `nearestOne` allocates nothing,
// takes no lock and recurses once per level (at most 33): audio-thread safe.
#include "algorithm/Types.hpp"
#include "clients/graphloop/KDTree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veltra::client::graphloop {

using algorithm::Index;

// A candidate as the tree stores it. Left uninitialised on purpose: the
// builder's array is written in full by its caller.
template <class Frame>
struct FramePair {
  Frame start;
  Frame end;
};

class CandidateTree {
public:
  // The candidate nearest to a query.
  struct Neighbour {
    Index start = -1;
    Index end = -1;
    double distance = 0.0; // Euclidean, in frames
    friend bool operator==(const Neighbour& a, const Neighbour& b) {
      return a.start == b.start && a.end == b.end && a.distance == b.distance;
    }
  };

  // Storage for `count` candidates of a source of `frames` frames, written
  // by the caller in scan order (strictly increasing (start, end)) through
  // `pairs<Frame>()` (Frame: std::uint16_t when narrow(), else
  // std::uint32_t) and then turned into the tree by `arrange`.
  // std::bad_alloc when memory runs out.
  class Builder {
  public:
    Builder(Index frames, Index count);
    bool narrow() const { return mNarrow != nullptr; }
    template <class Frame>
    FramePair<Frame>* pairs();
    // Arranges the pairs into the tree; AnalysisCancelled when the calling
    // analysis is cancelled. The builder is empty afterwards.
    CandidateTree arrange();
    // Takes the pairs as they stand for a tree's node array (what `nodes`
    // gave), without arranging them: for pairs read back from a file. Checks
    // in one pass (O(count)) that they are exactly the array `arrange` makes
    // of their set, over pairs start < end < frames, so that every query
    // answers as on the tree they were taken from; otherwise throws
    // std::invalid_argument naming the first node out of place. The builder
    // is empty afterwards.
    CandidateTree adoptArranged();

  private:
    Index mFrames = 0;
    Index mCount = 0;
    std::shared_ptr<FramePair<std::uint16_t>[]> mNarrow;
    std::shared_ptr<FramePair<std::uint32_t>[]> mWide;
  };

  // Bytes per candidate for a source of `frames` frames.
  static Index bytesPerCandidate(Index frames) { return frames <= kNarrowFrames ? 4 : 8; }

  CandidateTree() = default; // no candidates

  Index size() const { return mSize; }
  // The frame count of the source the candidates belong to (0 for an empty
  // tree not built for a source): every frame index lies below it.
  Index frames() const { return mFrames; }

  // The node array, size() pairs, for storing it (non-real-time): of
  // std::uint16_t frames when bytesPerCandidate(frames()) is 4, else of
  // std::uint32_t; null for the other width and for an empty tree.
  template <class Frame>
  const FramePair<Frame>* nodes() const;

  // The answer of KDTree::nearest(point, 1, 0) over the same pairs, as the
  // pair found: nothing when there are no candidates. Allocates nothing.
  std::optional<Neighbour> nearestOne(const double* point) const noexcept;

  // The answer of KDTree::nearest(point, k, 0) over the same pairs: the k
  // nearest (all for k = 0), ascending by distance, equally near ones in the
  // order of their nodes. Allocates: non-real-time (the loops command).
  std::vector<Neighbour> nearest(const double* point, std::size_t k) const;

  // Calls visit(start, end) for every candidate, in node order (not the scan
  // order): counting needs no sorted copy.
  template <class Visit>
  void forEachPair(Visit&& visit) const {
    for (Index n = 0; n < mSize; ++n) {
      if (mNarrow) {
        visit(static_cast<Index>(mNarrow[n].start), static_cast<Index>(mNarrow[n].end));
      } else {
        visit(static_cast<Index>(mWide[n].start), static_cast<Index>(mWide[n].end));
      }
    }
  }

  // The candidates in scan order, one (start, end) row each: a sorted copy
  // of the nodes (8 bytes per candidate, O(n log n)). Non-real-time.
  algorithm::PlanePoints scanOrder() const;

private:
  static constexpr Index kNarrowFrames = 65536; // frame indices 0 .. 65535

  std::shared_ptr<const FramePair<std::uint16_t>[]> mNarrow; // the nodes, or null
  std::shared_ptr<const FramePair<std::uint32_t>[]> mWide;   // the nodes, or null
  Index mSize = 0;
  Index mFrames = 0;
};

template <>
inline FramePair<std::uint16_t>* CandidateTree::Builder::pairs<std::uint16_t>() { return mNarrow.get(); }
template <>
inline FramePair<std::uint32_t>* CandidateTree::Builder::pairs<std::uint32_t>() { return mWide.get(); }
template <>
inline const FramePair<std::uint16_t>* CandidateTree::nodes<std::uint16_t>() const { return mNarrow.get(); }
template <>
inline const FramePair<std::uint32_t>* CandidateTree::nodes<std::uint32_t>() const { return mWide.get(); }

} // namespace veltra::client::graphloop
