/*
 * Hands out a fixed list of arguments one by one through the ArgumentSource interface. Each read
 * takes one argument, number or not, while a read past the end takes nothing and returns the
 * fallback. lastNonNumber describes the latest read alone, so a caller must ask before reading
 * again.
 */
#pragma once
// A plain argument list for parsing tests: integers, floats, strings and
// blobs, read with the same rules as a command's arguments.
#include "parameters/ArgumentSource.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace veltra::client::test {

struct Blob {
  std::vector<char> bytes;
};
using Arg = std::variant<std::int32_t, float, std::string, Blob>;

class ListArguments final : public ArgumentSource {
public:
  explicit ListArguments(std::vector<Arg> args) : mArgs(std::move(args)) {}

  bool exhausted() const override { return mNext >= mArgs.size(); }
  std::int64_t readInteger(std::int64_t fallback) override {
    mNonNumber = nullptr;
    if (exhausted()) return fallback;
    const Arg& a = mArgs[mNext++];
    if (auto* i = std::get_if<std::int32_t>(&a)) return *i;
    if (auto* f = std::get_if<float>(&a)) return truncateToInteger(*f);
    mNonNumber = std::holds_alternative<std::string>(a) ? "a string" : "a blob";
    return fallback;
  }
  double readFloat(double fallback) override {
    mNonNumber = nullptr;
    if (exhausted()) return fallback;
    const Arg& a = mArgs[mNext++];
    // Passes through float, so integers beyond 2^24 may be rounded: 16777217 reads as 16777216.
    if (auto* i = std::get_if<std::int32_t>(&a)) return static_cast<float>(*i);
    if (auto* f = std::get_if<float>(&a)) return *f;
    mNonNumber = std::holds_alternative<std::string>(a) ? "a string" : "a blob";
    return fallback;
  }
  const char* lastNonNumber() const override { return mNonNumber; }
  // Cannot wrap below zero, since mNext advances only when an argument is left.
  std::size_t remaining() const { return mArgs.size() - mNext; }

private:
  std::vector<Arg> mArgs;
  std::size_t mNext = 0;
  const char* mNonNumber = nullptr;
};

} // namespace veltra::client::test
