/*
 * Pins down the parser, the search in CLI output, the ordering, and the way a target and the
 * device rows follow from readings. The first two tests run tables in which nullopt means that no
 * version may be found; the others build versions through the parser itself, so a parser fault
 * shows up in them too.
 */
#include <gtest/gtest.h>

#include "plugin/cli_converge/versions.h"

namespace quorrin::cli_converge {
namespace {

TEST(CliVersion, ParsesOnlyThreeNumbersAndAPlainLabel) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: no version
  };
  // The table covers both sides of each limit: the largest 32-bit number and one above it, and a
  // text of 64 bytes (6 for "1.2.3-" plus 58) and of 65.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"007.1.2", "7.1.2"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"4294967295.0.0", "4294967295.0.0"},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-rc_1", std::nullopt},
      {"1.2.3-rc-1", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.3-" + std::string(58, 'a'), "1.2.3-" + std::string(58, 'a')},  // 64 bytes
      {"1.2.3-" + std::string(59, 'a'), std::nullopt},                     // 65 bytes
  };
  for (const auto& c : cases) {
    auto v = cli_version_parse(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference c.written, which holds a
    // value only if both sides agree.
    ASSERT_EQ(v.has_value(), c.written.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(cli_version_text(*v), *c.written) << c.text;
    }
  }
}

TEST(CliVersion, FindsTheVersionOnTheFirstNonEmptyLineOnly) {
  // The third case has a version on its second line and still expects none, since the first line
  // with words decides. In the first case the blank lines are passed over and 3.0.0 is never
  // reached.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\n  \n2.0.5 (Claude Code)\n3.0.0\n", "2.0.5"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"Claude Code\n2.0.5\n", std::nullopt},
      {"muse\xC2\xA0" "1.4.0", "1.4.0"},  // a no-break space between the words
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) {
    auto v = cli_version_find_in_output(out);
    ASSERT_EQ(v.has_value(), want.has_value()) << out;
    if (v) {
      EXPECT_EQ(cli_version_text(*v), *want);
    }
  }
}

TEST(CliVersion, OrdersNumbersThenLabelsAsBytes) {
  // Dereferences without a check, so it may be given only texts that parse.
  auto v = [](const char* t) { return *cli_version_parse(t); };
  EXPECT_GT(cli_version_compare(v("2.0.5"), v("2.0.5-beta")), 0);
  EXPECT_GT(cli_version_compare(v("2.0.5-beta"), v("2.0.4")), 0);
  // Labels are not read as numbers, so rc.10 comes before rc.9.
  EXPECT_LT(cli_version_compare(v("2.0.5-rc.10"), v("2.0.5-rc.9")), 0);
  EXPECT_LT(cli_version_compare(v("2.0.10"), v("10.0.0")), 0);
  // The leading zero is lost in parsing, which makes the two equal.
  EXPECT_EQ(cli_version_compare(v("1.2.3-a"), v("01.2.3-a")), 0);
}

TEST(CliVersion, TargetAndRowsFollowTheReadings) {
  auto v = [](const char* t) { return *cli_version_parse(t); };
  // Devices and readings are matched by index: devs[i] belongs to r[i] in the loop below. The
  // first device has no host_id and so stands for this PC.
  std::vector<CliDevice> devs{{std::nullopt, "", "This PC", {}}, {"h1", "a", "One", {}}, {"h2", "b", "Two", {}},
                              {"h3", "c", "Three", {}}};
  // No feed: the newest device wins; missing and unreachable ones take no part.
  std::vector<CliPresence> r{NotInstalled{}, v("1.0.3"), Unreachable{}, v("1.0.7")};
  auto t = cli_version_newest(std::nullopt, r);
  ASSERT_TRUE(t);
  EXPECT_EQ(cli_version_text(t->version), "1.0.7");
  EXPECT_TRUE(t->from_devices);
  const CliDeviceState want[] = {CliDeviceState::notInstalled, CliDeviceState::behind, CliDeviceState::unreachable,
                                 CliDeviceState::current};
  for (size_t i = 0; i < devs.size(); ++i) EXPECT_EQ(cli_version_entry_build(devs[i], r[i], t->version).state, want[i]);
  auto local = cli_version_entry_build(devs[0], r[0], t->version);
  EXPECT_EQ(local.id, "local");
  EXPECT_EQ(local.label, "This PC");
  EXPECT_FALSE(local.version);
  // A feed: it is the target whatever the devices have.
  auto f = cli_version_newest(v("1.0.5"), {v("1.0.3"), v("1.0.7")});
  EXPECT_FALSE(f->from_devices);
  // 1.0.7 is measured against the feed's 1.0.5, not against the newest device, and so is ahead.
  EXPECT_EQ(cli_version_entry_build(devs[2], v("1.0.7"), f->version).state, CliDeviceState::ahead);
  // A pre-release of the target's numbers is behind it; the target's own pre-release is ahead of it.
  EXPECT_EQ(cli_version_entry_build(devs[1], v("1.2.3-beta.1"), v("1.2.3")).state, CliDeviceState::behind);
  EXPECT_EQ(cli_version_entry_build(devs[1], v("1.2.3"), v("1.2.3-beta.1")).state, CliDeviceState::ahead);
  // Readings without a version among them give no target at all.
  EXPECT_FALSE(cli_version_newest(std::nullopt, {NotInstalled{}, Unreachable{}}));
  EXPECT_EQ(cli_version_entry_build(devs[1], v("3.0.0"), std::nullopt).state, CliDeviceState::current);
}

}  // namespace
}  // namespace quorrin::cli_converge
