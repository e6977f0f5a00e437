#pragma once
// A table of facts about an analysed model, one row per frame (or per loop),
// laid out as a server buffer interleaves its channels: the language reads it
// with one Buffer.loadToFloatArray. Clients fill it on the non-real-time side
// (it allocates); the commands that asked for it copy it into the buffer.
#include "framework/ClientInterface.hpp"
#include "parameters/Result.hpp"

#include <string>
#include <vector>

namespace veltra::client {

// Frames and channels of a buffer, or rows and columns of a table.
struct TableShape {
  Index rows = 0;
  Index columns = 0;
  friend bool operator==(const TableShape& a, const TableShape& b) {
    return a.rows == b.rows && a.columns == b.columns;
  }
  friend bool operator!=(const TableShape& a, const TableShape& b) { return !(a == b); }
};

class FactTable {
public:
  // `rows` x `columns` entries, every one `fill`. Throws std::bad_alloc.
  void reset(TableShape shape, float fill = 0.0f) {
    mShape = shape;
    mValues.assign(static_cast<std::size_t>(shape.rows * shape.columns), fill);
  }

  TableShape shape() const { return mShape; }
  float at(Index row, Index column) const { return mValues[index(row, column)]; }
  void set(Index row, Index column, double value) { mValues[index(row, column)] = static_cast<float>(value); }
  // Row after row, columns interleaved.
  const std::vector<float>& values() const { return mValues; }

private:
  std::size_t index(Index row, Index column) const { return static_cast<std::size_t>(row * mShape.columns + column); }

  TableShape mShape{};
  std::vector<float> mValues{};
};

// The refusal of a buffer that is not `wanted`: "<what> needs a buffer of R
// frames and C channels; buffer B has r frames and c channels".
inline Result shapeRefusal(const char* what, TableShape wanted, TableShape given, const std::string& buffer) {
  return Result::error(std::string(what) + " needs a buffer of " + std::to_string(wanted.rows) + " frames and " +
                       std::to_string(wanted.columns) + " channels; buffer " + buffer + " has " +
                       std::to_string(given.rows) + " frames and " + std::to_string(given.columns) + " channels");
}

// The refusal of an instance with nothing analysed yet.
inline Result notAnalysedRefusal(const char* what) {
  return Result::error(std::string(what) + " needs an analysed model: analyze the instance first");
}

// The frames command's steps on the live model: refused when it is not
// analysed or `target` (the buffer named `buffer`) is not T x `columns`,
// else filled by `fill(model, table)`.
template <class Model, class Fill>
Result frameFactsOf(const Model& model, Index columns, TableShape target, const std::string& buffer,
                    FactTable& table, Fill&& fill) {
  if (!model.analysed()) return notAnalysedRefusal("frames");
  const TableShape wanted{model.frameCount(), columns};
  if (target != wanted) return shapeRefusal("frames", wanted, target, buffer);
  fill(model, table);
  return Result();
}

} // namespace veltra::client
