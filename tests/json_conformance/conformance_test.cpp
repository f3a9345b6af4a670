// The JSON reader over our own set of cases: every file under accept/ must
// read, every one under reject/ must be refused with a positioned error, and
// those under either/ may go both ways but must not crash. The tape and the
// plain-value reader must agree, an accepted value must come back the same
// after it is written and read again, and each case is also tried as a root
// member the reader passes over (as the envelope readers do), where the
// syntax rules hold as for a kept value but the nesting limit does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/json/tape.h"
#include "base/json/write.h"

namespace quorrin::json {
namespace {

namespace stdfs = std::filesystem;

struct Case {
  std::string name;
  std::string text;
};

std::vector<Case> cases(std::string_view kind) {
  std::vector<Case> out;
  for (const auto& e : stdfs::directory_iterator(stdfs::path(JSON_CONFORMANCE_DIR) / kind)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({e.path().stem().string(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

// Whether the two readers agree; the plain reader's outcome.
std::expected<boost::json::value, Error> read_both(const Case& c) {
  auto tape = parse_tape(c.text);
  auto value = parse_value(c.text);
  EXPECT_EQ(tape.has_value(), value.has_value()) << c.name;
  return value;
}

// The case as the value of a member only passed over.
std::expected<Tape, Error> read_skipped(const Case& c) {
  static constexpr std::string_view keys[] = {"v"};
  std::string text = "{\"skip\":" + c.text + ",\"v\":1}";
  return parse_tape(text, ParseOptions{.root_keys = keys});
}

// Refused only for their depth: a member passed over may nest at any depth.
const std::set<std::string, std::less<>> kTooDeepOnly = {"deep_arrays_200000", "deep_objects_100000",
                                                         "depth_past_limit_arrays", "depth_past_limit_objects"};
// A number passed over is not converted, so its range is not checked.
const std::set<std::string, std::less<>> kRangeOnly = {"number_overflow", "number_overflow_negative",
                                                       "number_overflow_digits", "huge_exponent_zero"};

TEST(JsonConformance, AcceptedCasesRead) {
  auto all = cases("accept");
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    auto v = read_both(c);
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    std::string again = to_text(*v);
    auto back = parse_value(again);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, *v) << c.name;
    EXPECT_EQ(to_text(*back), again) << c.name;
    auto skipped = read_skipped(c);
    EXPECT_TRUE(skipped) << c.name << ": " << skipped.error().text();
  }
}

TEST(JsonConformance, RejectedCasesAreRefusedWithAPosition) {
  auto all = cases("reject");
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    auto v = read_both(c);
    ASSERT_FALSE(v) << c.name;
    EXPECT_FALSE(v.error().text().empty()) << c.name;
    EXPECT_GE(v.error().line(), 1u) << c.name;
    if (kTooDeepOnly.contains(c.name)) {
      auto skipped = read_skipped(c);
      EXPECT_TRUE(skipped) << c.name << ": " << skipped.error().text();
    } else if (!kRangeOnly.contains(c.name)) {
      auto skipped = read_skipped(c);
      ASSERT_FALSE(skipped) << c.name;
      EXPECT_NE(skipped.error().kind(), ErrorKind::recursion) << c.name;
    }
  }
}

TEST(JsonConformance, EitherCasesDoNotCrash) {
  auto all = cases("either");
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    auto v = read_both(c);
    if (v) {
      auto back = parse_value(to_text(*v));
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(*back, *v) << c.name;
    }
    // The check of a member passed over goes the way the parser goes.
    if (!kRangeOnly.contains(c.name)) {
      EXPECT_EQ(read_skipped(c).has_value(), v.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorrin::json
