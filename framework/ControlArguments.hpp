#pragma once
// A query unit's control inputs as an ArgumentSource: control k is the first
// sample of input first + k. Every value arrives as a 32-bit float; integers
// are truncated toward zero (saturated to the 32-bit range).
// Promises: no allocation, constant time per read.
#include "parameters/ArgumentSource.hpp"

#include <cstdint>

namespace veltra::client {

class ControlArguments final : public ArgumentSource {
public:
  ControlArguments(float* const* inputs, std::int64_t first, std::int64_t count)
      : mInputs(inputs), mFirst(first), mCount(count) {}

  bool exhausted() const override { return mPosition >= mCount; }
  std::int64_t readInteger(std::int64_t fallback) override {
    return exhausted() ? fallback : truncateToInteger(next());
  }
  double readFloat(double fallback) override { return exhausted() ? fallback : static_cast<double>(next()); }

private:
  float next() { return mInputs[mFirst + mPosition++][0]; }

  float* const* mInputs = nullptr;
  std::int64_t mFirst = 0;
  std::int64_t mCount = 0;
  std::int64_t mPosition = 0;
};

} // namespace veltra::client
