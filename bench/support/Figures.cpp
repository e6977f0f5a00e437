/*
 * Order statistics for the benchmark tables, with 0 standing for an empty list, and the build's
 * name.
 */
#include "bench/support/Figures.hpp"

#include <algorithm>
#include <utility>

namespace veltra::bench {

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index without averaging: for four values the median is at 0.5 * 3 + 0.5
  // = 2, the upper of the middle two.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::string buildFlavour() {
#if defined(__AVX2__)
  return "native (-march=native, AVX2)";
#else
  return "portable (x86-64 baseline; kernels pick AVX2 at load time)";
#endif
}

} // namespace veltra::bench
