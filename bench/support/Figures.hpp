#pragma once
// Small helpers for the figures the drivers print.
#include <chrono>
#include <string>
#include <vector>

namespace veltra::bench {

// Seconds since `begin` on the steady clock.
inline double secondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> values);
double maximum(const std::vector<double>& values);
// The value at `fraction` (0 .. 1) of the sorted values, nearest rank.
double quantile(std::vector<double> values, double fraction);

// "portable" or "native (-march=native)", from how this file was compiled.
std::string buildFlavour();

} // namespace veltra::bench
