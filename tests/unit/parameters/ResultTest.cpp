// Results and how they are printed.
#include "parameters/Result.hpp"
#include "parameters/ResultPrinter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace veltra::client {
namespace {

using Status = Result::Status;

// Messages are joined exactly as given, so callers supply their own spaces and punctuation: the
// second append puts "b" straight after "0.5".
TEST(Result, StartsOkAndAppendsWithoutSeparators) {
  Result r;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.message(), "");
  r.append(Status::Warning, "a value, ", 3, ", below ", 0.5);
  r.append(Status::Warning, "b");
  EXPECT_EQ(r.status(), Status::Warning);
  EXPECT_EQ(r.message(), "a value, 3, below 0.5b");
  r.append(Status::Error, "!");
  r.append(Status::Warning, "?"); // a warning never hides the error
  EXPECT_EQ(r.status(), Status::Error);
  // Pins the numeric value of Error, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(r.status()), 2);
  EXPECT_EQ(Result::error("x").status(), Status::Error);
  EXPECT_EQ(Result::warning().message(), "");
}

// Position decides, not severity: the warning at index 1 is returned ahead of the error at index
// 2. With a count of 1 only the first result is looked at, so the answer is ok.
TEST(Result, FirstNonOk) {
  Result rs[3];
  EXPECT_TRUE(firstNonOk(rs, 3).ok());
  rs[1] = Result::warning("second");
  rs[2] = Result::error("third");
  EXPECT_EQ(firstNonOk(rs, 3).message(), "second");
  EXPECT_TRUE(firstNonOk(rs, 1).ok());
}

// Warnings need a verbosity of at least 1, errors are printed even at -1, and an ok result prints
// nothing even at 5.
TEST(PrintResult, VerbosityAndFormat) {
  struct Row {
    Result result;
    int verbosity;
    std::string line;
  };
  const Row rows[] = {
      {Result(), 5, ""},
      {Result::warning("w"), 0, ""},
      {Result::warning("w"), 1, "WARNING: VeltraGraphLoop - w\n"},
      {Result::warning(), 1, "WARNING: VeltraGraphLoop - \n"},
      {Result::error("e"), 0, "ERROR: VeltraGraphLoop - e\n"},
      {Result::error("e"), -1, "ERROR: VeltraGraphLoop - e\n"},
  };
  for (const Row& row : rows) {
    // A new stream for each row keeps earlier output out of the comparison.
    std::ostringstream out;
    printResult(out, "VeltraGraphLoop", row.verbosity, row.result);
    EXPECT_EQ(out.str(), row.line) << row.result.message() << " at " << row.verbosity;
  }
}

} // namespace
} // namespace veltra::client
