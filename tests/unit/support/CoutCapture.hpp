#pragma once
// Redirects std::cout into a string for the lifetime of the object, so a test
// can check the lines the code under test prints (or keep a run quiet).
// Captures nest: each one restores the stream buffer it replaced.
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

  // Everything printed since construction or the last take().
  std::string text() const { return mText.str(); }

  // text(), and starts afresh.
  std::string take() {
    std::string s = mText.str();
    mText.str("");
    return s;
  }

  // Number of lines of text() equal to `line` (given without its newline).
  int countLines(const std::string& line) const {
    std::istringstream in(mText.str());
    int count = 0;
    for (std::string l; std::getline(in, l);) count += (l == line) ? 1 : 0;
    return count;
  }

private:
  std::ostringstream mText;
  std::streambuf* mPrevious = nullptr;
};

} // namespace veltra::test
