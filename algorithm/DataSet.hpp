#pragma once
// DataSet: points of one fixed dimension, each under a unique string
// identifier, kept in insertion order. Rows are only appended, never
// reordered or removed; copies are deep.
//
// Storage. Points live in one row-major array (row k is `dims()` contiguous
// doubles), grown geometrically. The users of this class label their points
// with a running counter "0", "1", "2", ... in order; as long as every
// identifier is exactly the decimal row number (no sign, no leading zeros),
// the set stores no strings and no hash entries at all, and `rowOf` parses
// the identifier instead of looking it up. The first identifier that breaks
// the pattern turns on the general storage (one string per row and a hash
// index), filled in for the rows already held. Either way the interface and
// its results are the same; this is what lets a set of tens of millions of
// candidate pairs cost only its points.
//
// Not thread-safe for writing; any number of readers may share a set that no
// one writes.
#include "algorithm/Types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra::algorithm {

class DataSet {
public:
  // An empty set of dimension 0.
  DataSet() = default;
  // An empty set whose points have `dims` values. Throws std::invalid_argument
  // for a negative dimension.
  explicit DataSet(Index dims);

  // Appends `point` (`dims()` values, copied) under `id` and returns true,
  // unless `id` is already present: then nothing changes and the result is
  // false. `point` may be null when `dims()` is 0.
  bool add(const std::string& id, const double* point);
  // The same for a vector of exactly `dims()` values (a row of a row-major
  // matrix binds too); throws std::invalid_argument for another length.
  bool add(const std::string& id, const Eigen::Ref<const RealVector>& point);

  // Capacity for `rows` points in all, so that a known number of additions
  // does not reallocate.
  void reserve(Index rows);
  // Appends `rows` points under the next identifiers of the running counter
  // (size(), size() + 1, ...) and returns the first one's values, rows x
  // dims() of them row by row, uninitialised, for the caller to fill in full
  // (valid until the next `add` or `reserve`; different rows may be filled
  // by different threads, which also touch their pages first). Requires countedIds(): std::logic_error otherwise.
  // Allocation failure: std::bad_alloc, the set unchanged.
  double* appendCounted(Index rows);

  // Row of `id`, or nothing when it is not present.
  std::optional<Index> rowOf(const std::string& id) const;

  Index size() const { return mSize; }
  Index dims() const { return mDims; }

  // Identifier of row `row` (0 <= row < size()). Returned by value: while the
  // identifiers are the running counter they are produced on demand.
  std::string id(Index row) const;

  // Row `row` (0 <= row < size()), valid until the next `add` or `reserve`.
  Eigen::Map<const RealVector> row(Index row) const {
    return Eigen::Map<const RealVector>(mPoints.data() + row * mDims, mDims);
  }
  // All points, size() x dims(), row k belonging to id(k); valid until the
  // next `add` or `reserve`.
  Eigen::Map<const RealRowMatrix> points() const {
    return Eigen::Map<const RealRowMatrix>(mPoints.data(), mSize, mDims);
  }

  // True while the identifiers are "0", "1", ... in row order (then id(k) is
  // std::to_string(k) and no identifier is stored).
  bool countedIds() const { return mCounted; }

private:
  void storeIds();

  Index mDims = 0;
  Index mSize = 0;
  // Growth leaves new values uninitialised; every path writes them.
  template <class T>
  struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  std::vector<double, UninitialisedAllocator<double>> mPoints; // row-major, mSize x mDims
  bool mCounted = true;                           // identifiers are the row numbers
  std::vector<std::string> mIds;                  // one per row, only when !mCounted
  std::unordered_map<std::string, Index> mIndex;  // id -> row, only when !mCounted
};

} // namespace veltra::algorithm
