/*
 * Runs the same additions on the container under test and on a slow linear list, then compares
 * size, order, values and lookups row by row. Two tests do this over fixed and random identifier
 * sequences. The others each pin down a narrower promise, such as deep copies, refusal of wrong
 * lengths or block appending. The results of both add calls are compared too, so a duplicate has
 * to be refused on both sides. Random input comes from fixed seeds and repeats from run to run.
 */
#include "algorithm/DataSet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::algorithm {
namespace {

// The plain model of a labelled point set: a list searched from the front.
struct ReferenceSet {
  // The position in this list is the row number that the set must report for the identifier.
  std::vector<std::pair<std::string, std::vector<double>>> rows;

  // The first point stored under an identifier wins: for "0", "1", "0" the third call returns
  // false and the list keeps two rows.
  bool add(const std::string& id, const std::vector<double>& point) {
    for (const auto& row : rows)
      if (row.first == id) return false;
    rows.emplace_back(id, point);
    return true;
  }
};

// A failed ASSERT leaves only this function, not the calling test. The size checks come first
// because the loop runs to the set's own size and indexes the reference with it.
void expectSame(const ReferenceSet& expected, const DataSet& actual, Index dims) {
  ASSERT_EQ(actual.dims(), dims);
  ASSERT_EQ(actual.size(), static_cast<Index>(expected.rows.size()));
  ASSERT_EQ(actual.points().rows(), actual.size());
  for (Index k = 0; k < actual.size(); ++k) {
    const auto& [id, point] = expected.rows[static_cast<std::size_t>(k)];
    EXPECT_EQ(actual.id(k), id);
    EXPECT_EQ(actual.rowOf(id), std::optional<Index>(k)) << id;
    for (Index c = 0; c < dims; ++c) {
      // Exact equality is right for both ways of reading a coordinate, since storing a double
      // involves no rounding.
      EXPECT_EQ(actual.row(k)(c), point[static_cast<std::size_t>(c)]);
      EXPECT_EQ(actual.points()(k, c), point[static_cast<std::size_t>(c)]);
    }
  }
}

// Advances rng once or more for each value, so the points depend on the order of the calls. With
// dims 0 the vector is empty and rng stays untouched.
std::vector<double> randomPoint(std::mt19937& rng, Index dims) {
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  std::vector<double> point(static_cast<std::size_t>(dims));
  for (double& v : point) v = value(rng);
  return point;
}

TEST(DataSet, NewSetIsEmptyAndKeepsItsDimension) {
  const DataSet defaulted;
  EXPECT_EQ(defaulted.size(), 0);
  EXPECT_EQ(defaulted.dims(), 0);
  const DataSet three(3);
  EXPECT_EQ(three.size(), 0);
  EXPECT_EQ(three.dims(), 3);
  EXPECT_EQ(three.points().rows(), 0);
  EXPECT_EQ(three.points().cols(), 3);
  for (const char* id : {"0", "1", "", "a"}) EXPECT_FALSE(three.rowOf(id).has_value()) << id;
  EXPECT_THROW(DataSet(-1), std::invalid_argument);
}

// Every sequence of additions gives the rows, identifiers and lookups of the
// plain reference, whether the identifiers follow the running counter, break
// it somewhere, or never follow it. Duplicates are refused without change.
TEST(DataSet, AgreesWithReferenceOnIdentifierSequences) {
  // Rows are numbered by order of acceptance, not by identifier. In "counter then a gap", "5"
  // lands in row 2 and "2" in row 3, and the last two entries are refused.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"counter", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
      {"counter with repeats", {"0", "1", "0", "2", "1", "2", "3"}},
      {"counter then a name", {"0", "1", "2", "x", "3", "1", "x", "4"}},
      {"counter then a gap", {"0", "1", "5", "2", "5", "1"}},
      {"not starting at 0", {"1", "0", "2", "1"}},
      {"counter look-alikes", {"0", "00", "01", "1", "+1", "-1", " 1", "1 ", "", "0", ""}},
      {"overflowing number", {"0", "99999999999999999999", "1", "99999999999999999999"}},
      {"names only", {"b", "a", "c", "a", "b", "d"}},
  };
  std::mt19937 rng(7);
  // Dimension 0 leaves only the identifier logic to test; point.data() may then be null.
  for (const Index dims : {Index(0), Index(1), Index(3)}) {
    for (const auto& [name, ids] : cases) {
      SCOPED_TRACE(std::string(name) + ", dims " + std::to_string(dims));
      ReferenceSet expected;
      DataSet actual(dims);
      for (const std::string& id : ids) {
        const std::vector<double> point = randomPoint(rng, dims);
        // A duplicate arrives with a fresh random point, so a set that overwrote the old row would
        // differ from the reference in the next comparison whenever dims is above 0.
        ASSERT_EQ(actual.add(id, point.data()), expected.add(id, point)) << "id '" << id << "'";
        expectSame(expected, actual, dims);
      }
      // After the "counter" case with rows 0 to 11, "12" is the first number past the end. The
      // search in the reference keeps this loop valid if a case ever adds one of these
      // identifiers.
      for (const char* absent : {"zz", "12", "100", "-0"}) {
        bool known = false;
        for (const auto& row : expected.rows) known = known || row.first == absent;
        if (!known) {
          EXPECT_FALSE(actual.rowOf(absent).has_value()) << absent;
        }
      }
    }
  }
}

TEST(DataSet, RandomIdentifiersAgreeWithReference) {
  // Identifiers drawn from a small pool mixing counter values and names, so
  // that duplicates and pattern breaks happen at random places.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    ReferenceSet expected;
    DataSet actual(2);
    for (int step = 0; step < 60; ++step) {
      // The next counter value can itself be taken. If "9" was drawn early and sits in row 5, the
      // pick made at size 9 is refused, and the size stays at 9 until another identifier gets in.
      const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
      // Mostly the next counter value, sometimes an earlier one or a name.
      std::string id = pick < 6   ? std::to_string(expected.rows.size())
                       : pick < 8 ? std::to_string(std::uniform_int_distribution<int>(0, 70)(rng))
                                  : "n" + std::to_string(std::uniform_int_distribution<int>(0, 5)(rng));
      const std::vector<double> point = randomPoint(rng, 2);
      ASSERT_EQ(actual.add(id, point.data()), expected.add(id, point));
    }
    // The add results are compared at each step, the contents only here, after all 60 steps.
    expectSame(expected, actual, 2);
  }
}

TEST(DataSet, CounterIdentifiersStoreNoNames) {
  DataSet set(2);
  const double p[2] = {1.0, 2.0};
  for (int k = 0; k < 1000; ++k) ASSERT_TRUE(set.add(std::to_string(k), p));
  EXPECT_TRUE(set.countedIds());
  // A refused duplicate must leave the counted state as it was.
  EXPECT_FALSE(set.add("999", p));
  EXPECT_TRUE(set.countedIds());
  // Spellings of a present row number that are other identifiers.
  for (const char* other : {"01", "+1", "-1", " 1", "1 ", "1.0", "0x1", "", "1000", "18446744073709551617"})
    EXPECT_FALSE(set.rowOf(other).has_value()) << other;
  // The first name ends the counted state. Rows added before it must still be found under their
  // numbers, and the name takes row 1000.
  EXPECT_TRUE(set.add("last", p));
  EXPECT_FALSE(set.countedIds());
  EXPECT_EQ(set.rowOf("999"), std::optional<Index>(999));
  EXPECT_EQ(set.rowOf("last"), std::optional<Index>(1000));
}

TEST(DataSet, CopiesAreDeep) {
  DataSet original(2);
  const double a[2] = {1.0, 2.0}, b[2] = {3.0, 4.0}, c[2] = {5.0, 6.0};
  original.add("0", a);
  original.add("name", b);

  DataSet copy(original);
  // Starts with dimension 5, so the assignment has to replace the dimension as well as the rows.
  DataSet assigned(5);
  assigned = original;
  // Growing the original after both copies exist would show up in them if they shared points or
  // lookups with it.
  original.add("1", c);

  for (const DataSet* set : {&copy, &assigned}) {
    EXPECT_EQ(set->size(), 2);
    EXPECT_EQ(set->dims(), 2);
    EXPECT_FALSE(set->rowOf("1").has_value());
    EXPECT_EQ(set->rowOf("name"), std::optional<Index>(1));
    EXPECT_EQ(set->row(1)(0), 3.0);
  }
  EXPECT_EQ(original.size(), 3);
  EXPECT_EQ(original.row(2)(1), 6.0);
}

TEST(DataSet, EigenRowsAndOwnRowsCanBeAdded) {
  RealRowMatrix source(3, 4);
  source << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
  DataSet set(4);
  for (Index k = 0; k < 3; ++k) EXPECT_TRUE(set.add(std::to_string(k), source.row(k)));
  // Row 1 of the source is 5, 6, 7, 8, so this stores 8, 7, 6, 5. The argument is an Eigen
  // expression read backwards, not a plain run of memory.
  EXPECT_TRUE(set.add("reversed", source.row(1).transpose().reverse()));
  // The refusal must not leave the identifier behind, which the lookup after it checks.
  EXPECT_THROW(set.add("short", RealVector::Zero(3)), std::invalid_argument);
  EXPECT_FALSE(set.rowOf("short").has_value());

  // A point read from the set itself stays intact while the set grows.
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(set.add("again" + std::to_string(k), set.row(0).data()));
  // Three source rows, the reversed one and 40 copies of row 0; the refused point does not count.
  EXPECT_EQ(set.size(), 44);
  EXPECT_TRUE(set.row(43).isApprox(source.row(0).transpose()));
  EXPECT_EQ(set.row(3), (RealVector(4) << 8, 7, 6, 5).finished());
}

// Rows appended in one block, to be filled in place: they continue the
// counter after the rows added one by one, and later additions continue
// after them; a set with other identifiers refuses.
TEST(DataSet, AppendedRowsContinueTheCounter) {
  DataSet set(2);
  const double first[2] = {1.0, 2.0};
  set.add("0", first);
  // The block takes rows 1 to 3 and with them the identifiers "1", "2" and "3".
  double* rows = set.appendCounted(3);
  // Values lie row after row, so 10 to 15 fill three rows of two and row 3 becomes 14, 15.
  for (int v = 0; v < 6; ++v) rows[v] = 10.0 + v;
  const double last[2] = {7.0, 8.0};
  EXPECT_FALSE(set.add("3", last)) << "row 3 is taken by the block";
  EXPECT_TRUE(set.add("4", last));
  ASSERT_EQ(set.size(), 5);
  EXPECT_TRUE(set.countedIds());
  EXPECT_EQ(set.rowOf("2"), 2);
  EXPECT_EQ(set.row(3)(1), 15.0);
  EXPECT_EQ(set.row(4)(0), 7.0);
  // An empty block adds nothing and returns the end of the data: 5 rows of 2 values put it 10
  // doubles past the start.
  EXPECT_EQ(set.appendCounted(0), set.points().data() + 10);

  DataSet named(2);
  named.add("a", first);
  // One identifier outside the counter is enough for a refusal, which must leave the row count
  // alone.
  EXPECT_THROW(named.appendCounted(1), std::logic_error);
  EXPECT_EQ(named.size(), 1);
}

TEST(DataSet, ReserveKeepsContents) {
  DataSet set(1);
  const double v = 4.5;
  set.add("k", &v);
  // Called with a named row already stored, so its value and its lookup both have to survive. The
  // "0" added next gets row 1, because row 0 is taken by "k".
  set.reserve(100);
  set.add("0", &v);
  EXPECT_EQ(set.size(), 2);
  EXPECT_EQ(set.rowOf("k"), std::optional<Index>(0));
  EXPECT_EQ(set.rowOf("0"), std::optional<Index>(1));
  EXPECT_EQ(set.row(0)(0), 4.5);
}

} // namespace
} // namespace veltra::algorithm
