#pragma once
// Redirects std::cout into a string for the lifetime of the object.
#include <iostream>
#include <sstream>
#include <string>

namespace veltra::test {

class CoutCapture {
public:
  CoutCapture() : mPrevious(std::cout.rdbuf(mText.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(mPrevious); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string text() const { return mText.str(); }

  // Number of complete lines equal to `line`.
  int countLines(const std::string& line) const {
    std::istringstream in(mText.str());
    int count = 0;
    for (std::string l; std::getline(in, l);) count += (l == line) ? 1 : 0;
    return count;
  }

private:
  std::ostringstream mText;
  std::streambuf* mPrevious;
};

} // namespace veltra::test
