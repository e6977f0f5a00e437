/*
 * Keeps points in one flat array and maps identifiers to rows in one of two modes. While
 * `mCounted` holds, an identifier is checked by parsing it and comparing the number with `mSize`;
 * afterwards `mIds` and `mIndex` answer instead. `storeIds` makes the switch, called from `add`,
 * and nothing here switches back. `mSize` is raised only after the storage has grown, so a throw
 * part-way leaves the old row count valid.
 */
#include "algorithm/DataSet.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace veltra::algorithm {

namespace {

// The row number that `id` spells as a running-counter identifier (decimal,
// no sign, no leading zeros), or nothing.
std::optional<Index> counterValue(const std::string& id) {
  if (id.empty() || (id.size() > 1 && id[0] == '0')) return std::nullopt;
  constexpr Index kMax = std::numeric_limits<Index>::max();
  Index value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const Index digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Were kMax 127, value 12 and
    // digit 8 would give (127 - 8) / 10 = 11 < 12: refused, as 128 does not fit.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace

DataSet::DataSet(Index dims) : mDims(dims) {
  if (dims < 0) throw std::invalid_argument("DataSet: negative dimension");
}

void DataSet::reserve(Index rows) {
  if (rows > mSize) mPoints.reserve(static_cast<std::size_t>(rows * mDims));
  if (!mCounted) {
    mIds.reserve(static_cast<std::size_t>(rows));
    mIndex.reserve(static_cast<std::size_t>(rows));
  }
}

double* DataSet::appendCounted(Index rows) {
  if (!mCounted) throw std::logic_error("appendCounted needs identifiers that are the row numbers");
  // Kept as an offset because the resize may move the array.
  const std::size_t first = mPoints.size();
  mPoints.resize(first + static_cast<std::size_t>(std::max<Index>(rows, 0) * mDims));
  mSize += std::max<Index>(rows, 0);
  return mPoints.data() + first;
}

bool DataSet::add(const std::string& id, const Eigen::Ref<const RealVector>& point) {
  if (point.size() != mDims) throw std::invalid_argument("DataSet::add: point of the wrong dimension");
  return add(id, point.data());
}

bool DataSet::add(const std::string& id, const double* point) {
  if (mCounted) {
    const std::optional<Index> value = counterValue(id);
    if (value && *value < mSize) return false;
    // With 3 rows held, "1" is a duplicate, "3" continues the counter, and "7", "03" or "x" forces
    // stored identifiers.
    if (!value || *value != mSize) storeIds();
  } else if (mIndex.count(id) != 0) {
    return false;
  }

  // A point taken from this very set would be invalidated by the growth.
  const double* begin = mPoints.data();
  // std::less orders unrelated pointers too, which the built-in < does not guarantee.
  if (mDims > 0 && !mPoints.empty() && std::less_equal<const double*>()(begin, point) &&
      std::less<const double*>()(point, begin + mPoints.size())) {
    const std::vector<double> copy(point, point + mDims);
    // The copy lies outside `mPoints`, so the nested call goes straight on to the insertion.
    return add(id, copy.data());
  }

  // Strong guarantee: a failed allocation leaves the set as it was.
  mPoints.insert(mPoints.end(), point, point + mDims);
  if (!mCounted) {
    try {
      mIds.push_back(id);
      try {
        mIndex.emplace(id, mSize);
      } catch (...) {
        mIds.pop_back();
        throw;
      }
    } catch (...) {
      // `mSize` still excludes the new row, so this cuts off exactly its values.
      mPoints.resize(static_cast<std::size_t>(mSize * mDims));
      throw;
    }
  }
  ++mSize;
  return true;
}

// Builds both containers in locals and swaps them in last, so an exception leaves the counted mode
// intact.
void DataSet::storeIds() {
  std::vector<std::string> ids;
  std::unordered_map<std::string, Index> index;
  ids.reserve(static_cast<std::size_t>(mSize + 1));
  index.reserve(static_cast<std::size_t>(mSize + 1));
  for (Index k = 0; k < mSize; ++k) {
    ids.push_back(std::to_string(k));
    index.emplace(ids.back(), k);
  }
  mIds.swap(ids);
  mIndex.swap(index);
  mCounted = false;
}

std::optional<Index> DataSet::rowOf(const std::string& id) const {
  if (mCounted) {
    const std::optional<Index> value = counterValue(id);
    if (value && *value < mSize) return value;
    return std::nullopt;
  }
  const auto found = mIndex.find(id);
  if (found == mIndex.end()) return std::nullopt;
  return found->second;
}

std::string DataSet::id(Index row) const {
  return mCounted ? std::to_string(row) : mIds[static_cast<std::size_t>(row)];
}

} // namespace veltra::algorithm
