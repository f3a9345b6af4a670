/*
 * Checks the state machine, its JSON values and the settings lookup by calling them directly. The
 * records are parsed from JSON literals and the current time is passed in as a number, so arming
 * is tested without waiting or running a timer. Each test builds its own state, and the lookup
 * test works on files in a temporary directory.
 */
#include "engine/harness/claude/auto_continue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/testing/temp_dir.h"

namespace quorrin::claude {
namespace {

namespace bj = boost::json;

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
bj::value parsed(std::string_view t) { return *json::parse_value(t); }

const bj::value kLimited = parsed(R"({"type":"assistant","error":"rate_limit"})");
const bj::value kResult = parsed(R"({"type":"result"})");
// The argument is pasted in as raw JSON, which lets a test pass a negative number, a fraction or a
// quoted string.
bj::value rejected(std::string_view resets_at) {
  return parsed(std::string(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)") +
           std::string(resets_at) + "}}");
}

TEST(AutoContinue, ArmsAfterTheLimitedTurnAndItsReset) {
  // N lies 120 s before the reset, so reset plus 60 s is later than now plus 60 s and decides the
  // fire time.
  const uint64_t R = 2'000'000'000, N = R * 1000 - 120'000;
  AutoContinueState s;
  EXPECT_EQ(auto_continue_observe(s, kLimited, N).kind, Observation::Kind::nothing);
  EXPECT_EQ(auto_continue_observe(s, rejected(std::to_string(R)), N).kind, Observation::Kind::nothing);
  Observation o = auto_continue_observe(s, kResult, N);
  ASSERT_EQ(o.kind, Observation::Kind::armed);
  EXPECT_EQ(o.timer.resets_at_ms, R * 1000);
  EXPECT_EQ(o.timer.fire_at_ms, R * 1000 + 60000);
  EXPECT_EQ(o.timer.generation, 1u);

  // Result first: it waits for the reset time, which then arms.
  AutoContinueState w;
  auto_continue_observe(w, kLimited, N);
  EXPECT_EQ(auto_continue_observe(w, kResult, N).kind, Observation::Kind::nothing);
  EXPECT_TRUE(w.result_waiting);
  // The fraction makes the number a double: 2000000000.5 s becomes 2000000000500 ms, which shows
  // that the half second is kept.
  EXPECT_EQ(auto_continue_observe(w, rejected(std::to_string(R) + ".5"), N).kind, Observation::Kind::armed);
  EXPECT_EQ(w.armed_timer->resets_at_ms, R * 1000 + 500);

  // A reset already past fires after the minimum delay from now.
  AutoContinueState p;
  // A reset at 1000 s gives 1,060,000 ms with the delay, far before N, so N + 60000 wins. The
  // reset time also comes ahead of the limit error here, an order that must arm as well.
  auto_continue_observe(p, rejected("1000"), N);
  auto_continue_observe(p, kLimited, N);
  EXPECT_EQ(auto_continue_observe(p, kResult, N).timer.fire_at_ms, N + 60000);
}

TEST(AutoContinue, UnusableResetTimesAndNormalTurns) {
  // Zero and the negative value fail the test for a positive time, and the quoted 7 is no JSON
  // number. The limited result then keeps waiting for a usable time.
  for (auto bad : {"0", "-5", "\"7\""}) {
    AutoContinueState s;
    auto_continue_observe(s, rejected(bad), 1);
    EXPECT_FALSE(s.resets_at_ms) << bad;
    auto_continue_observe(s, kLimited, 1);
    EXPECT_EQ(auto_continue_observe(s, kResult, 1).kind, Observation::Kind::nothing);
    EXPECT_TRUE(s.result_waiting);
  }
  AutoContinueState s;
  auto_continue_observe(s, rejected("5"), 1);
  auto_continue_observe(s, parsed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})"), 1);
  EXPECT_FALSE(s.resets_at_ms);
  // No limit error precedes this result, so it counts as a normal turn and clears the count of 3.
  s.consecutive = 3;
  auto_continue_observe(s, kResult, 1);
  EXPECT_EQ(s.consecutive, 0u);
  EXPECT_FALSE(s.armed_timer);
}

TEST(AutoContinue, GivesUpAfterFiveUnlessMessagesWait) {
  AutoContinueState s;
  // Five equals the limit, so with nothing deferred the next limited result gives up instead of
  // arming.
  s.consecutive = 5;
  auto_continue_observe(s, rejected("5"), 1);
  auto_continue_observe(s, kLimited, 1);
  EXPECT_EQ(auto_continue_observe(s, kResult, 1).kind, Observation::Kind::gave_up);
  s.deferred.push_back({"u", "l", "t", std::nullopt, 1});
  // The first result consumed the limit flag, so it has to be set again; the stored reset time is
  // still there and needs no second event.
  auto_continue_observe(s, kLimited, 1);
  EXPECT_EQ(auto_continue_observe(s, kResult, 1).kind, Observation::Kind::armed);
}

TEST(AutoContinue, EnvironmentSettings) {
  // Zero is a valid delay, unlike the texts that fall back to 60000. The last value is larger than
  // a uint64_t can hold and counts as unparsable rather than being clamped.
  struct Case {
    const char* value;
    uint64_t delay;
  } cases[] = {{" 5000 ", 5000}, {"+7", 7}, {"0", 0}, {"-5", 60000}, {"5s", 60000}, {"", 60000}, {"+", 60000},
               {"99999999999999999999", 60000}};
  for (const auto& c : cases) {
    auto s = auto_continue_new({{"QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS", c.value}});
    EXPECT_EQ(s.delay_after_reset_ms, c.delay) << c.value;
    EXPECT_EQ(s.min_delay_ms, c.delay) << c.value;
  }
  EXPECT_EQ(auto_continue_new({{"QUORRIN_TILLERD_AUTO_RESUME", " 1"}}).setting, AutoResumeSetting::on);
  EXPECT_EQ(auto_continue_new({{"QUORRIN_TILLERD_AUTO_RESUME", "false"}}).setting, AutoResumeSetting::off);
  EXPECT_EQ(auto_continue_new({{"QUORRIN_TILLERD_AUTO_RESUME", "yes"}}).setting, AutoResumeSetting::unset);
}

TEST(AutoContinue, StatusValues) {
  AutoContinueState s;
  // The comparison is on text, so the order in which the members are inserted is part of what
  // these expectations fix.
  EXPECT_EQ(json::to_text(auto_continue_status_event(s)), R"({"type":"vuvudazid_auto_continue","state":"idle"})");
  s.armed_timer = ArmedTimer{9, 8, 1};
  s.deferred.push_back({"u1", "line", "hi", std::string("m1"), 3});
  s.deferred.push_back({"u2", "line", "yo", std::nullopt, 4});
  s.resumes = false;
  EXPECT_EQ(json::to_text(auto_continue_status_event(s)),
            R"({"type":"vuvudazid_auto_continue","state":"armed","fireAtMs":9,"resetsAt":8,"deferred":[)"
            R"({"uuid":"u1","messageId":"m1","text":"hi","atMs":3},{"uuid":"u2","messageId":null,"text":"yo","atMs":4}],)"
            R"("autoResume":false})");
  // Holds through the two deferred messages alone, because resumes was set to false above.
  EXPECT_TRUE(auto_continue_pending(s));
  EXPECT_EQ(json::to_text(auto_continue_idle_value({"a"}, {})),
            R"({"type":"vuvudazid_auto_continue","state":"idle","sent":["a"]})");
}

TEST(AutoContinue, DeferralHoldsFiftyThenRefuses) {
  child::Cell<AutoContinueState> cell;
  // Nothing armed: the user's turn is counted instead.
  cell.with([](AutoContinueState& s) { s.consecutive = 4; });
  // The empty message is not stored: with no timer armed the call clears the count of 4 and moves
  // arm_seq from 0 to 1.
  EXPECT_EQ(auto_continue_defer_or_count(cell, {}).outcome, DeferOutcome::not_armed);
  EXPECT_EQ(cell.get().consecutive, 0u);
  EXPECT_EQ(cell.get().arm_seq, 1u);
  // Sets the timer by hand, with no coroutine behind it, so nothing drains the list while it
  // fills.
  cell.with([](AutoContinueState& s) { s.armed_timer = ArmedTimer{1, 1, 1}; });
  for (size_t i = 1; i <= 50; ++i) {
    DeferResult r = auto_continue_defer_or_count(cell, {"u" + std::to_string(i), "l", "t", std::nullopt, 0});
    ASSERT_EQ(r.outcome, DeferOutcome::deferred);
    EXPECT_EQ(r.count, i);
    EXPECT_TRUE(r.status);
  }
  EXPECT_EQ(auto_continue_defer_or_count(cell, {}).outcome, DeferOutcome::full);
}

TEST(AutoContinue, SettingsFilesDecideInOrder) {
  test_support::TempDir tmp;
  auto write = [](const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  auto managed = tmp.path() / "etc/managed-settings.json";
  auto cwd = tmp.path() / "proj";
  auto config = tmp.path() / "config";
  std::filesystem::create_directories(cwd);
  // None of the files exists yet, so the default of true applies.
  EXPECT_TRUE(claude_settings_auto_continue(managed, cwd, config));
  write(config / "settings.json", R"({"autoContinueAtUsageLimit":true})");
  write(cwd / ".claude/settings.local.json", R"({"autoContinueAtUsageLimit":false})");
  EXPECT_FALSE(claude_settings_auto_continue(managed, cwd, config));
  // Broken JSON in the local file is skipped, so the project file's false decides and still beats
  // the true in the user file.
  write(cwd / ".claude/settings.local.json", "{not json");
  write(cwd / ".claude/settings.json", R"({"autoContinueAtUsageLimit":false})");
  EXPECT_FALSE(claude_settings_auto_continue(managed, cwd, config));
  // The quoted "false" is a string, not a boolean, so the managed file decides nothing despite
  // being first. The check after the project file is removed proves it: the user file's true comes
  // through.
  write(managed, R"({"autoContinueAtUsageLimit":"false"})");
  EXPECT_FALSE(claude_settings_auto_continue(managed, cwd, config));
  std::filesystem::remove(cwd / ".claude/settings.json");
  EXPECT_TRUE(claude_settings_auto_continue(managed, cwd, config));
  EXPECT_TRUE(claude_settings_auto_continue(managed, cwd, std::nullopt));
  write(managed, R"({"autoContinueAtUsageLimit":false})");
  EXPECT_FALSE(claude_settings_auto_continue(managed, cwd, config));

  // An explicit setting wins without reading any file.
  AutoContinueContext ctx;
  // The managed file now says false, so a true result below can come from nowhere but the explicit
  // setting; back at unset, the same file gives false. The other members of the context stay empty
  // because the lookup does not touch them.
  ctx.timings.managed_settings = managed;
  ctx.cwd = cwd;
  ctx.auto_continue = child::make_cell<AutoContinueState>();
  ctx.auto_continue->with([](AutoContinueState& s) { s.setting = AutoResumeSetting::on; });
  EXPECT_TRUE(auto_continue_enabled(ctx));
  ctx.auto_continue->with([](AutoContinueState& s) { s.setting = AutoResumeSetting::unset; });
  EXPECT_FALSE(auto_continue_enabled(ctx));
}

}  // namespace
}  // namespace quorrin::claude
