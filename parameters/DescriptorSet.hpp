#pragma once
// A client's parameter descriptors in declared order: a non-owning constant
// view of a static array, at most kMaxParameters long.
#include "parameters/ParameterDescriptor.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace veltra::client {

// A client's constant for a parameter position and the key that the
// parameter at that position must have.
struct NamedPosition {
  Index position = -1;
  const char* name = "";
};

class DescriptorSet {
public:
  constexpr DescriptorSet() = default;

  template <std::size_t N>
  constexpr explicit DescriptorSet(const std::array<ParameterDescriptor, N>& descriptors)
      : mDescriptors(descriptors.data()), mCount(static_cast<Index>(N)) {
    static_assert(N <= static_cast<std::size_t>(kMaxParameters), "too many parameters for a ParameterSet");
  }

  constexpr Index size() const { return mCount; }
  constexpr const ParameterDescriptor& operator[](Index i) const { return mDescriptors[i]; }
  constexpr const ParameterDescriptor* begin() const { return mDescriptors; }
  constexpr const ParameterDescriptor* end() const { return mDescriptors + mCount; }

  // Argument slots of all parameters together (FFT settings take three).
  constexpr Index slotCount() const {
    Index slots = 0;
    for (Index i = 0; i < mCount; ++i) slots += mDescriptors[i].slots;
    return slots;
  }

  // Position of the parameter with this key, or -1.
  constexpr Index find(std::string_view name) const {
    for (Index i = 0; i < mCount; ++i) {
      if (name == mDescriptors[i].name) return i;
    }
    return -1;
  }

  // True when `expected` lists every parameter once, in declared order, each
  // constant equal to its entry's place and naming the key found there. A
  // client header static_asserts this over its constants, so that reordering
  // the table without its constants (or the other way round), or adding a
  // parameter without a constant, fails to compile.
  constexpr bool declaresInOrder(std::initializer_list<NamedPosition> expected) const {
    if (static_cast<Index>(expected.size()) != mCount) return false;
    Index i = 0;
    for (const NamedPosition& entry : expected) {
      if (entry.position != i || std::string_view(entry.name) != mDescriptors[i].name) return false;
      ++i;
    }
    return true;
  }

private:
  const ParameterDescriptor* mDescriptors = nullptr;
  Index mCount = 0;
};

} // namespace veltra::client
