// The self-updater against a feed of the test's own: its rules as tables,
// the signature cases with real minisign signatures, and the download's
// failures, each of which must leave nothing ready and no file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "app/app_internal.h"
#include "app/context.h"
#include "app/updater.h"
#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "tests/fakes/update_feed.h"
#include "tests/support/quorrin_app.h"

namespace quorrin::app {
namespace {

namespace bj = boost::json;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::UpdateFeed;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Build metadata takes part in this order, although SemVer precedence ignores it. That is why
// "1.4.0+2" is judged newer than "1.4.0" further down and is offered as an update.
TEST(UpdateRules, SemVerOrderAndTheCheckJudgement) {
  // Both parses are dereferenced unchecked, so only texts that semver_parse accepts may be passed
  // here. A negative result means that `a` is the older one.
  auto order = [](std::string_view a, std::string_view b) { return semver_order(*semver_parse(a), *semver_parse(b)); };
  // Numeric identifiers compare as numbers: 2 comes before 10, while as text "10" would sort first
  // and the tenth nightly would look older than the second.
  EXPECT_LT(order("0.12.0-nightly.2", "0.12.0-nightly.10"), 0);
  EXPECT_LT(order("0.12.0-nightly.10", "0.12.0"), 0);
  EXPECT_LT(order("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  // An identifier of digits alone ranks below one with letters, whatever its value; the build
  // metadata follows the same rule with "+9" and "+a" below.
  EXPECT_LT(order("1.0.0-1", "1.0.0-a"), 0);
  EXPECT_LT(order("1.4.0", "1.4.0+2"), 0);
  EXPECT_LT(order("1.4.0+2", "1.4.0+10"), 0);
  // Equal numbers still need a definite order: 7 and 007 have the same value, and the spelling
  // with the leading zeros ranks higher.
  EXPECT_LT(order("1.4.0+7", "1.4.0+007"), 0);
  EXPECT_LT(order("1.4.0+a", "1.4.0+a.b"), 0);
  EXPECT_LT(order("1.4.0+9", "1.4.0+a"), 0);
  // Strict parsing: no "v" prefix, no missing part, no leading zero in the core or in a numeric
  // prerelease identifier, no empty identifier, no surrounding space, no "_".
  for (auto bad : {"v1.5.0", "1.4", "01.4.0", "1.4.0-01", "1.4.0-a..b", " 1.4.0", "1.4.0-", "1.4.0+", "1.4.0-a_b"})
    EXPECT_FALSE(semver_parse(bad)) << bad;
  // Leading zeros are refused in "1.4.0-01" but allowed after "+", as SemVer has it.
  EXPECT_TRUE(semver_parse("1.4.0+007"));

  struct Case {
    std::string_view running, offered;
    UpdateEventKind kind;
  };
  // The running version picks the rule. A stable one (1.4.0) fails on an offer that is a
  // prerelease or does not parse; a nightly takes even the unparsable "v1.5.0" as available. Build
  // metadata does not make an offer unstable. The last row shows that two equal texts mean up to
  // date even when neither is SemVer.
  const Case cases[] = {
      {"0.12.0-nightly.2", "0.12.0-nightly.10", UpdateEventKind::available},
      {"0.12.0-nightly.2", "0.12.0-nightly.2", UpdateEventKind::up_to_date},
      {"0.12.0-nightly.2", "0.11.9", UpdateEventKind::up_to_date},
      {"1.4.0", "1.5.0-beta.1", UpdateEventKind::failed},
      {"1.4.0", "v1.5.0", UpdateEventKind::failed},
      {"0.12.0-nightly.2", "v1.5.0", UpdateEventKind::available},
      {"1.4.0", "1.4.0+2", UpdateEventKind::available},
      {"1.4.0", "1.4.0", UpdateEventKind::up_to_date},
      {"1.4", "1.4", UpdateEventKind::up_to_date},
  };
  for (const auto& c : cases) {
    auto ev = update_version_compare(c.running, "T", UpdateOffer{std::string(c.offered), "n", std::nullopt});
    EXPECT_EQ(ev.kind, c.kind) << c.running << " vs " << c.offered;
    if (ev.kind == UpdateEventKind::failed) {
      EXPECT_EQ(ev.reason, "wrongChannel");
      EXPECT_EQ(ev.stage, "check");
      // The check's time travels in failed_checked_at here, while an up_to_date event carries it
      // in checked_at.
      EXPECT_EQ(ev.failed_checked_at, "T");
      EXPECT_EQ(ev.message, "the feed offered " + std::string(c.offered) + ", which is not a stable release");
    }
  }
  // A feed with nothing to offer ends the check the same way as one that offers the running
  // version.
  EXPECT_EQ(update_version_compare("1.4.0", "T", std::nullopt).kind, UpdateEventKind::up_to_date);
}

TEST(UpdateRules, CheckTimesInstallModesAndThePeriodicChecker) {
  using namespace std::chrono;
  // Builds a time from whole seconds plus ticks of 100 ns, so 5000000 ticks are half a second and
  // 1 tick is the seventh decimal place.
  auto at = [](int64_t secs, int64_t ticks) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + duration<int64_t, std::ratio<1, 10000000>>(ticks)));
  };
  EXPECT_EQ(update_rfc3339(at(1767225600, 0)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(update_rfc3339(at(1767225600, 5000000)), "2026-01-01T00:00:00.5Z");
  // 1230000 ticks are .1230000 s; the four trailing zeros go and ".123" stays.
  EXPECT_EQ(update_rfc3339(at(1767225600, 1230000)), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(update_rfc3339(at(1767225600, 1)), "2026-01-01T00:00:00.0000001Z");

  EXPECT_EQ(update_install_mode(bj::parse(R"({"windows":{"installMode":"quiet"}})")), "quiet");
  EXPECT_EQ(update_install_mode(bj::parse(R"({"windows":{"installMode":"basicUi"}})")), "basicUi");
  // The match is case-sensitive. A string outside the three modes gives "unknown", whereas a
  // missing or non-string value falls back to "passive", as the next two checks show.
  EXPECT_EQ(update_install_mode(bj::parse(R"({"windows":{"installMode":"Quiet"}})")), "unknown");
  EXPECT_EQ(update_install_mode(bj::parse(R"({"windows":{"installMode":3}})")), "passive");
  EXPECT_EQ(update_install_mode(bj::parse(R"({})")), "passive");
  // The line break in `from` becomes a space, so the record stays on one log line; with the
  // separator after it, that makes the two spaces before "to=".
  EXPECT_EQ(update_log_install_mode("quiet", "1.0.0\n", "1.1.0"),
            "[vuvudazid] INFO update.windows install_mode=quiet from=1.0.0  to=1.1.0");
  // The same "Quiet" that update_install_mode merely names "unknown" makes the whole configuration
  // unreadable to the parser that the download relies on.
  EXPECT_FALSE(shell::updater_config_parse(bj::parse(R"({"windows":{"installMode":"Quiet"}})")));

  // A fake clock: the first check 60 s after the start, then 4 h after the last.
  Timings t;
  // All the times are arguments, so both sides of a boundary can be tried to the second without
  // waiting.
  auto t0 = Clock::time_point(1000h);
  EXPECT_FALSE(update_check_due(t0 + 59s, t0, std::nullopt, t));
  EXPECT_TRUE(update_check_due(t0 + 60s, t0, std::nullopt, t));
  // The last check counts whoever asked for it: after one at minute 30 the next periodic check is
  // due 4 h 30 min after the start, not at 4 h 1 min.
  auto last = t0 + 30min;  // a manual check at minute 30
  EXPECT_FALSE(update_check_due(last + 4h - 1s, t0, last, t));
  EXPECT_TRUE(update_check_due(last + 4h, t0, last, t));
  EXPECT_FALSE(update_check_due(t0 - 1s, t0, std::nullopt, t));  // a clock that ran back
}

// A Runtime whose updater names the feed; its files in `dir`.
struct Updater : ::testing::Test {
  // Serves as the configuration folder, where update-pending.json is written. It is declared
  // before `rt`, so it is destroyed after it, and the Runtime's config_dir callback, which
  // captures `this`, does not outlive the folder.
  TempDir dir;
  LogCapture logs;
  UpdateFeed feed;
  std::unique_ptr<Runtime> rt;
  void SetUp() override {
    auto c = app_context_create();
    c.open_browser = false;
    rt = std::make_unique<Runtime>(std::move(c));
    rt->config_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
    // The waits are shortened but keep their relation: the total must exceed the idle wait, so
    // that a slow but steady download can pass the idle limit and still run into the total one.
    rt->timings.update_idle = 1500ms;
    rt->timings.update_total = 4000ms;
    rt->timings.update_check_wait = 3000ms;
    // Guards the updates fields set below and is held to the end of SetUp.
    std::lock_guard lk(rt->updates.mu);
    rt->updates.current = "0.12.0-nightly.2";
    rt->updates.enabled = true;
    rt->updates.config = feed.config();
    rt->updates.status = UpdateIdle{rt->updates.current};
  }
  // Takes updates.mu itself, so it must be called without that lock held.
  void config(const std::function<void(bj::object&)>& change) {
    std::lock_guard lk(rt->updates.mu);
    change(rt->updates.config.as_object());
  }
  // One check run to its end; the status it left.
  bj::object check() {
    {
      std::lock_guard lk(rt->updates.mu);
      // The start is refused while an update is ready, so a test that calls check() again must
      // first have left that state.
      EXPECT_TRUE(update_check_start_locked(*rt));
    }
    // Runs the check and, if there is an offer, the download and its verification on this thread,
    // so the status read next is the final one. The lock is released first, because the task takes
    // it for its own state changes.
    update_download_task(*rt);
    return update_status_json(update_status_get(*rt));
  }
  // An archive at `path` (a small installer), signed with `comment`.
  std::string archive(std::string_view path, std::string_view version, size_t size = 4096) {
    // The leading "MZ" marks a Windows executable; the install looks at the archive's content and
    // refuses one that is neither an executable nor an installer package.
    std::string bytes = "MZ\nquorrin-test-build version=" + std::string(version) + "\n";
    // Pads with "x", but would also cut: a `size` below the header's length loses part of the
    // version text.
    bytes.resize(size, 'x');
    // The bytes must be at `path` before feed.sign is called for it. Putting other bytes there
    // afterwards is how the table below makes a tampered archive.
    feed.put(path, bytes);
    return bytes;
  }
};

TEST_F(Updater, ANewerNightlyIsDownloadedVerifiedAndReady) {
  // The offer equals the running version, so no download starts and the empty signature is not
  // looked at.
  feed.latest("0.12.0-nightly.2", "/a.exe", "");
  EXPECT_EQ(check().at("state"), "upToDate");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.up_to_date current=0.12.0-nightly.2 checked_at="));
  // A feed that answers 204 offers nothing.
  feed.faults({{"/nightly/linux-x86_64/latest.json", bj::object{{"status", 204}}}});
  EXPECT_EQ(check().at("state"), "upToDate");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update endpoint returned 204 No Content"));
  // Lifts the 204, which would otherwise answer the next check too.
  feed.faults({});

  auto bytes = archive("/b.exe", "0.12.0-nightly.10", 200000);
  // The signed comment holds tab-separated fields, and its version field has to match the version
  // the feed announces.
  feed.latest("0.12.0-nightly.10", "/b.exe", feed.sign("/b.exe", "timestamp:1\tversion:0.12.0-nightly.10"), "notes\nhere");
  auto st = check();
  EXPECT_EQ(bj::serialize(st), R"({"state":"ready","current":"0.12.0-nightly.2","version":"0.12.0-nightly.10","notes":"notes\nhere","pubDate":"2026-12-01T10:00:00Z"})");
  // Held to the end of the test, as update_check_start_locked below needs its caller to have the
  // lock.
  std::lock_guard lk(rt->updates.mu);
  EXPECT_EQ(rt->updates.ready_archive, bytes);
  EXPECT_TRUE(rt->updates.pending_update);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.available version=0.12.0-nightly.10"));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.download_finished version=0.12.0-nightly.10 bytes=200000 duration_ms="));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.ready version=0.12.0-nightly.10"));
  // A check asked for while ready starts nothing and keeps the archive.
  EXPECT_FALSE(update_check_start_locked(*rt));
  EXPECT_TRUE(rt->updates.ready_archive);
}

TEST_F(Updater, ProgressAtMostTwiceASecondFirstPieceAlways) {
  // 1 MiB in 16 pieces 100 ms apart spreads the transfer over about 1.5 s, long enough for several
  // reports at the 500 ms spacing.
  auto bytes = archive("/p.exe", "1", 1 << 20);
  feed.faults(bj::object{{"/p.exe", bj::object{{"pieces", 16}, {"pieceMs", 100}}}});
  // Calls the fetch directly, without a check or a signature; only the address and the feed's CA
  // file are needed.
  shell::Update u;
  u.url = feed.url("/p.exe");
  u.ca_file = feed.ca_file().string();
  std::vector<std::pair<Clock::time_point, uint64_t>> reports;
  auto got = update_fetch_archive(u, {}, rt->timings, [&](uint64_t done, std::optional<uint64_t> total) {
    reports.emplace_back(Clock::now(), done);
    // The total comes from the declared length and is known from the first report on.
    EXPECT_EQ(total, bytes.size());
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
  ASSERT_GE(reports.size(), 2u);
  // With at least 500 ms between reports, 1.5 s has room for those at about 0, 0.5, 1.0 and 1.5 s,
  // hence four at most.
  EXPECT_LE(reports.size(), 4u);  // 1.5 s of pieces
  // The first report must come while the body is still arriving; a single report at the end would
  // carry the full size.
  EXPECT_LT(reports.front().second, bytes.size());
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first - reports[i - 1].first, 500ms);
}

// The cap is the largest archive taken: one of exactly 64 MiB, its length
// declared, is downloaded, verified and ready (one byte more is refused in
// the table below).
TEST_F(Updater, AnArchiveOfExactlyTheCapIsReady) {
  const std::string v = "0.12.0-nightly.10";
  // 67108864 is 64 * 1048576, the value of kUpdateMaxBytes, so the size test has to be "greater
  // than", not "at least".
  auto bytes = archive("/cap.exe", v, 67108864);
  feed.latest(v, "/cap.exe", feed.sign("/cap.exe", "timestamp:1\tversion:" + v));
  auto st = check();
  EXPECT_EQ(st.at("state"), "ready") << bj::serialize(st);
  // Taken only after check() has returned, since check() locks the same mutex.
  std::lock_guard lk(rt->updates.mu);
  ASSERT_TRUE(rt->updates.ready_archive);
  EXPECT_EQ(rt->updates.ready_archive->size(), 67108864u);
}

// Every failure: the status it ends in, and no archive ready, no file.
TEST_F(Updater, FailuresLeaveNothingReady) {
  const std::string v = "0.12.0-nightly.10";
  archive("/ok.exe", v);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string stage, message;
    // None means that the status must show a null reason, not that the reason goes unchecked.
    std::optional<std::string> reason;
  };
  // The feed always announces `v`; a case varies just the path and the signature.
  auto serve = [&](std::string path, std::string sig) { feed.latest(v, path, sig); };
  // Signs the bytes at /ok.exe at the time of the call, so it has to run inside `arrange`, after
  // the loop has restored the archive.
  auto signed_ok = [&](std::string comment) { return feed.sign("/ok.exe", comment); };
  // Signature "x" marks cases that end before verification. 67108865 is the cap plus one and is
  // refused on the declared length; the generated body declares none, so the count of received
  // bytes must stop it. For the total time-out, 8 pieces 700 ms apart need at least 4.9 s: each
  // gap is below the 1.5 s idle wait, but the sum passes the 4 s total.
  std::vector<Case> cases = {
      {"declared over the cap", [&] { feed.faults({{"/big", bj::object{{"length", 67108865}}}}); serve("/big", "x"); },
       "download", "update archive advertised 67108865 bytes, over the size cap", "tooLarge"},
      {"no length, past the cap", [&] { feed.faults({{"/gen", bj::object{{"generate", 67108864 + 70000}}}}); serve("/gen", "x"); },
       "download", "", "tooLarge"},
      {"idle stall", [&] { feed.faults({{"/ok.exe", bj::object{{"stallAfter", 100}}}}); serve("/ok.exe", "x"); },
       "download", "timed out", "timeout"},
      {"total time-out", [&] { feed.faults({{"/ok.exe", bj::object{{"pieces", 8}, {"pieceMs", 700}}}}); serve("/ok.exe", "x"); },
       "download", "timed out", "timeout"},
      {"304", [&] { feed.faults({{"/nm", bj::object{{"status", 304}}}}); serve("/nm", "x"); },
       "download", "download request failed with status 304", std::nullopt},
      {"404", [&] { serve("/gone", "x"); }, "download", "download request failed with status 404", std::nullopt},
      {"tampered", [&] { auto s = signed_ok("version:" + v); archive("/ok.exe", v + "!"); serve("/ok.exe", s); },
       "download", "signature verification failed: the signature does not match the update", std::nullopt},
      {"other key", [&] { serve("/ok.exe", feed.sign("/ok.exe", "version:" + v, false, "other")); },
       "download", "signature verification failed: the signature was made with another key", std::nullopt},
      {"legacy, tampered", [&] { auto s = feed.sign("/ok.exe", "version:" + v, true); archive("/ok.exe", v + "!"); serve("/ok.exe", s); },
       "download", "signature verification failed: the signature does not match the update", std::nullopt},
      // The install mode is not the check's: the download's reading of the
      // configuration refuses it.
      {"install mode the facility cannot take", [&] {
         // Lasts for this case only, because the loop sets the configuration again from
         // feed.config().
         config([](bj::object& c) { c["windows"] = bj::object{{"installMode", "Quiet"}}; });
         serve("/ok.exe", signed_ok("version:" + v));
       },
       "download", "updater config unreadable: unknown variant in `installMode`, expected one of `passive`, `basicUi`, `quiet`",
       std::nullopt},
      {"no version", [&] { serve("/ok.exe", signed_ok("timestamp:1\tfile:ok.exe")); },
       "download", "signature verification failed: the signature carries no version", std::nullopt},
      {"build metadata", [&] { serve("/ok.exe", signed_ok("version:" + v + "+build.7")); },
       "download", "signature verification failed: signed for " + v + "+build.7, announced as " + v, std::nullopt},
      {"capital Version", [&] { serve("/ok.exe", signed_ok("Version:" + v)); },
       "download", "signature verification failed: the signature carries no version", std::nullopt},
      {"wrong channel", [&] {
         // Safe to take here because the loop's own lock has ended before `arrange` runs, and
         // serve() touches nothing but the feed.
         std::lock_guard lk(rt->updates.mu);
         // A stable running version turns the nightly offer into a wrongChannel failure in the
         // check itself, before any download.
         rt->updates.current = "0.11.0";
         serve("/ok.exe", signed_ok("version:" + v));
       },
       "check", "the feed offered " + v + ", which is not a stable release", "wrongChannel"},
      {"check stall", [&] { feed.faults({{"/nightly/linux-x86_64/latest.json", bj::object{{"stallAfter", 5}}}}); serve("/ok.exe", "x"); },
       "check", "timed out", "timeout"},
      {"feed 404", [&] { feed.put("/nightly/linux-x86_64/latest.json", ""); std::filesystem::remove(feed.root() / "nightly/linux-x86_64/latest.json"); },
       "check", "update endpoint did not respond with a successful status code", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.faults({});
    // The tampered cases leave altered bytes at this path, so the archive is put back each round.
    archive("/ok.exe", v);
    {
      std::lock_guard lk(rt->updates.mu);
      rt->updates.config = feed.config();
      rt->updates.current = "0.12.0-nightly.2";
      rt->updates.status = UpdateIdle{rt->updates.current};
    }
    // Must follow the resets above, or they would wipe out the fault, configuration or version
    // that the case sets up.
    c.arrange();
    auto st = check();
    EXPECT_EQ(st.at("state"), "failed");
    EXPECT_EQ(st.at("stage"), bj::value(c.stage));
    // The empty message belongs to the body without a length: its text ends in a byte count, so
    // the log is searched for the fixed part after the loop.
    if (!c.message.empty()) {
      EXPECT_EQ(st.at("message"), bj::value(c.message));
    }
    EXPECT_EQ(st.at("reason"), c.reason ? bj::value(*c.reason) : bj::value(nullptr));
    // A failed download still shows when its check was made; a failed install has null there.
    EXPECT_TRUE(st.at("checkedAt").is_string());
    {
      std::lock_guard lk(rt->updates.mu);
      EXPECT_FALSE(rt->updates.ready_archive);
      EXPECT_FALSE(rt->updates.pending_update);
    }
    // The configuration folder stays empty, so no pending-install record was written either.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // With nothing ready, the install gives its text back before it does anything else.
    EXPECT_EQ(update_install(*rt), "no update is ready");
  }
  auto passed = logs.matching("update.download_failed reason=tooLarge err=update archive passed the size cap after ");
  // Exactly one: the archive refused on its declared length has a different message.
  ASSERT_EQ(passed.size(), 1u);
}

TEST_F(Updater, SignatureTextsAndVersionMatching) {
  const std::string v = "1.4.0";
  auto bytes = archive("/s.exe", v);
  auto key = feed.pubkey();
  // Signs the same bytes with a new comment each time, so the outcome depends on the version rule
  // alone.
  auto verify = [&](std::string comment, std::string announced, bool require = true) {
    auto r = update_signature_verify(bytes, feed.sign("/s.exe", comment), key, announced, require);
    return r ? std::string("ok") : r.error();
  };
  // A leading "v" in the signed version does not prevent a match: v1.4.0 stands for 1.4.0, and
  // vv1.4.0 for v1.4.0.
  EXPECT_EQ(verify("version:v1.4.0", "1.4.0"), "ok");
  EXPECT_EQ(verify("version:vv1.4.0", "v1.4.0"), "ok");
  EXPECT_EQ(verify("version:1.4.0-beta.2", "1.4.0-beta.2"), "ok");
  // Versions need not be SemVer to match, but nothing is filled in: 1.4 matches 1.4 and, on the
  // next line, not 1.4.0.
  EXPECT_EQ(verify("version:1.4", "1.4"), "ok");
  EXPECT_EQ(verify("version:1.4", "1.4.0"), "signature verification failed: signed for 1.4, announced as 1.4.0");
  // The first version field counts and a later one is ignored; were the last one used, 9.9.9 would
  // fail against 1.4.0.
  EXPECT_EQ(verify("a\tversion:1.4.0\tversion:9.9.9", "1.4.0"), "ok");
  // With require_signed_version false, a comment without a version field is accepted.
  EXPECT_EQ(verify("no version here", "1.4.0", false), "ok");
  // A legacy signature (over the archive itself) is taken like a prehashed one.
  auto legacy = feed.sign("/s.exe", "version:1.4.0", true);
  EXPECT_TRUE(update_signature_verify(bytes, legacy, key, v, true));
  EXPECT_EQ(update_signature_verify(bytes + "!", legacy, key, v, true).error(),
            "signature verification failed: the signature does not match the update");
  // The legacy form is held to the same version rule as the prehashed one.
  EXPECT_EQ(update_signature_verify(bytes, feed.sign("/s.exe", "version:1.5.0", true), key, v, true).error(),
            "signature verification failed: signed for 1.5.0, announced as 1.4.0");
  // Only the prefix is compared, as the rest depends on how the decoding failed.
  EXPECT_EQ(update_signature_verify(bytes, "not base64!", key, v, true).error().rfind("signature verification failed: ", 0), 0u);
  // The key is base64 text whose decoded content must be UTF-8, which the bytes FF FE are not.
  // Signature and version are right, so the key alone causes the failure.
  EXPECT_EQ(update_signature_verify(bytes, feed.sign("/s.exe", "version:1.4.0"), UpdateFeed::base64("\xff\xfe"), v, true).error(),
            "signature verification failed: key or signature is not UTF-8");
  // Not canonical: the padding's spare bits set.
  EXPECT_FALSE(base64_decode_strict("QR=="));
  // Q is 16, or 010000, so "QQ" gives 01000001, which is "A", and leaves four spare bits at zero.
  // R is 17, or 010001, so "QR" sets a spare bit and is refused, although a lax decoder would also
  // read it as "A".
  EXPECT_EQ(base64_decode_strict("QQ=="), "A");
  EXPECT_FALSE(base64_decode_strict("QQ"));
}

// A server's message that is not UTF-8 reaches the page as its bytes, not
// as a null status.
TEST_F(Updater, AFailureMessageThatIsNotUtf8IsKeptAsItStands) {
  std::lock_guard lk(rt->updates.mu);
  // Applies the event directly, without a check; update_emit_state expects its caller to hold the
  // lock, as here.
  update_emit_state(*rt, update_failed("check", "bad \xff byte"));
  const bj::object st = update_status_json(rt->updates.status);
  EXPECT_EQ(st.at("state"), "failed");
  EXPECT_EQ(st.at("message"), "bad \xff byte");
}

TEST_F(Updater, StateMachineKeepsDisabledAndDropsTheArchiveOnFailure) {
  std::lock_guard lk(rt->updates.mu);
  // The status says that "1" is running, unlike updates.current. The JSON expected below shows
  // 0.12.0-nightly.2, so a new status takes its version from updates.current and not from the
  // status before it.
  rt->updates.status = UpdateReady{"1", "2", "", std::nullopt};
  rt->updates.ready_archive = "MZ";
  UpdateEvent up;
  up.kind = UpdateEventKind::up_to_date;
  up.checked_at = "T";
  update_emit_state(*rt, up);
  EXPECT_EQ(bj::serialize(update_status_json(rt->updates.status)), R"({"state":"upToDate","current":"0.12.0-nightly.2","checkedAt":"T"})");
  // An up_to_date event changes the status but keeps the archive; only the failure below drops it.
  EXPECT_TRUE(rt->updates.ready_archive);
  update_emit_state(*rt, update_failed("install", "line one\nline two"));
  // The status keeps the message's line break, while the log line checked below has a space in its
  // place.
  EXPECT_EQ(bj::serialize(update_status_json(rt->updates.status)),
            R"({"state":"failed","current":"0.12.0-nightly.2","stage":"install","message":"line one\nline two","checkedAt":null,"reason":null})");
  EXPECT_FALSE(rt->updates.ready_archive);
  EXPECT_TRUE(logs.has("[vuvudazid] ERROR update.install_failed err=line one line two"));
  rt->updates.status = UpdateDisabled{"1"};
  update_emit_state(*rt, update_failed("check", "x"));
  // A default UpdateEvent is check_started, so neither a failure nor a new check leads out of the
  // disabled state.
  update_emit_state(*rt, UpdateEvent{});
  EXPECT_EQ(update_state_word(rt->updates.status), "disabled");
}


TEST_F(Updater, InstallHandsTheVerifiedBytesToTheInstallerOnce) {
  const std::string v = "0.12.0-nightly.10";
  auto bytes = archive("/i.exe", v);
  feed.latest(v, "/i.exe", feed.sign("/i.exe", "version:" + v));
  TempDir tmp;
  // The test installer writes its arguments and byte count to this file. The variable naming it is
  // set before the install, so that the installer's process inherits it.
  auto record = tmp / "installer.json";
  ::setenv("QUORRIN_TEST_INSTALLER_RECORD", record.c_str(), 1);
  config([](bj::object& c) { c["installer"] = QUORRIN_INSTALLER_STANDIN; });
  int exits = 0;
  // Takes the place of ending the process, which would end the test run too, and counts the calls.
  rt->updates.install_seams.exit_process = [&] { ++exits; };
  rt->updates.install_seams.temp_root = tmp.path().string();
  rt->updates.install_seams.relaunch = "/bin/true";
  ASSERT_EQ(check().at("state"), "ready");
  std::optional<std::string> first, second;
  // Two callers compete for one ready archive; whichever takes it first leaves nothing for the
  // other, so the installer cannot be started twice.
  std::thread a([&] { first = update_install(*rt); });
  std::thread b([&] { second = update_install(*rt); });
  a.join();
  b.join();
  // A value is an error text, so a sum of 1 means one success and one refusal, whichever thread
  // won.
  EXPECT_EQ(first.has_value() + second.has_value(), 1);
  EXPECT_EQ(first.value_or(second.value_or("")), "no update is ready");
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exit_in_progress().load());
  // The flag is shared by the whole process, and later tests expect it to be false.
  exit_in_progress().store(false);
  EXPECT_EQ(update_state_word(update_status_get(*rt)), "installing");
  // After a successful start the record stays, naming both versions; a failed install removes it.
  EXPECT_EQ(fs::read_file(dir / "update-pending.json"), R"({"from":"0.12.0-nightly.2","to":"0.12.0-nightly.10"})");
  auto lines = logs.lines();
  // Gives the index of the first log line containing `text`, or the number of lines when there is
  // none, so that positions can be compared.
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) - lines.begin();
  };
  EXPECT_LT(at("INFO update.install_started version=0.12.0-nightly.10"),
            at("INFO update.windows install_mode=quiet from=0.12.0-nightly.2 to=0.12.0-nightly.10"));
  // The installer is a process of its own and may write its record after update_install has
  // returned.
  ASSERT_TRUE(test_support::wait_for([&] { return fs::read_file(record).has_value(); }));
  auto rec = bj::parse(*fs::read_file(record));
  auto args = rec.at("args").as_array();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_TRUE(std::string_view(args[0].as_string()).ends_with("/installer.exe"));
  EXPECT_EQ(args[1], "/S");
  EXPECT_EQ(args[2], "/UPDATE");
  EXPECT_EQ(args[3], "AUTOLAUNCHAPP=True");
  EXPECT_EQ(args[4], "LAUNCHAPP=/bin/true");
  // The count equals the archive's size, so the installer was given the whole file.
  EXPECT_EQ(rec.at("bytes"), bytes.size());
  ::unsetenv("QUORRIN_TEST_INSTALLER_RECORD");
}

TEST_F(Updater, AFailedInstallWithdrawsTheRecordAndReportsTheText) {
  const std::string v = "0.12.0-nightly.10";
  // The bytes are properly signed and announced, so the check ends in "ready" and the refusal
  // comes from the install, which finds a zip header.
  feed.put("/z.zip", "PK\x03\x04 not an installer");
  feed.latest(v, "/z.zip", feed.sign("/z.zip", "version:" + v));
  TempDir tmp;
  // The process must not end when no installer was started; reaching this seam fails the test.
  rt->updates.install_seams.exit_process = [] { ADD_FAILURE() << "the process would have ended"; };
  rt->updates.install_seams.temp_root = tmp.path().string();
  ASSERT_EQ(check().at("state"), "ready");
  auto err = update_install(*rt);
  const std::string text = "the update is neither an installer executable nor an installer package";
  EXPECT_EQ(err, text);
  EXPECT_FALSE(exit_in_progress().load());
  EXPECT_FALSE(std::filesystem::exists(dir / "update-pending.json"));
  EXPECT_EQ(bj::serialize(update_status_json(update_status_get(*rt))),
            R"({"state":"failed","current":"0.12.0-nightly.2","stage":"install","message":")" + text + R"(","checkedAt":null,"reason":null})");
  EXPECT_TRUE(logs.has("[vuvudazid] ERROR update.install_failed err=" + text));
  // The failure dropped the archive, so another attempt needs a new check first.
  EXPECT_EQ(update_install(*rt), "no update is ready");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // A record that cannot be written does not stop the install; its failure
  // then has nothing to withdraw.
  ASSERT_TRUE(fs::atomic_write(dir / "not-a-folder", "x"));
  // The configuration folder is now a regular file, so creating update-pending.json beneath it
  // fails with "not a directory".
  rt->config_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir / "not-a-folder"; };
  ASSERT_EQ(check().at("state"), "ready");
  EXPECT_EQ(update_install(*rt), text);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN update.windows pending_write_failed err=not a directory"));
  // Withdrawing the record must not remove or change what stands at the folder's path.
  EXPECT_EQ(fs::read_file(dir / "not-a-folder"), "x");
  EXPECT_EQ(update_state_word(update_status_get(*rt)), "failed");
  EXPECT_FALSE(exit_in_progress().load());
}

// The install job failing abruptly (here its last step) takes the failure
// path too: the app goes on, status failed, the record withdrawn.
TEST_F(Updater, AnInstallThatFailsAbruptlyIsAFailedInstall) {
  const std::string v = "0.12.0-nightly.10";
  archive("/t.exe", v);
  feed.latest(v, "/t.exe", feed.sign("/t.exe", "version:" + v));
  TempDir tmp;
  // Starts and ends at once, so the steps before the exit succeed and the failure comes from the
  // exit step alone.
  config([](bj::object& c) { c["installer"] = "/bin/true"; });
  // The exception must not escape update_install; its text becomes the end of the reported
  // message.
  rt->updates.install_seams.exit_process = [] { throw std::runtime_error("out of memory"); };
  rt->updates.install_seams.temp_root = tmp.path().string();
  ASSERT_EQ(check().at("state"), "ready");
  const std::string text = "the install failed abruptly: out of memory";
  EXPECT_EQ(update_install(*rt), text);
  // Were the flag left set, the app would go on running while counting as about to end.
  EXPECT_FALSE(exit_in_progress().load());
  EXPECT_FALSE(std::filesystem::exists(dir / "update-pending.json"));
  auto st = update_status_json(update_status_get(*rt));
  EXPECT_EQ(st.at("stage"), "install");
  EXPECT_EQ(st.at("message"), bj::value(text));
  EXPECT_EQ(update_install(*rt), "no update is ready");
}

// A run ended while it writes its installer (here by the file size limit,
// whose signal ends it as a kill would) leaves no file under the
// installer's name; the next start's sweep removes that folder, and every
// other one an earlier run left, but never one a run or its installer
// still holds, a link, a folder holding anything else or another name.
TEST(UpdaterLeftovers, AKilledWriteLeavesNoInstallerAndTheSweepTakesOnlyWhatNoOneHolds) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  shell::Update update;
  update.installer = "/bin/true";
  std::string bytes = "MZ";
  // 1 MiB is eight times the 128 KiB limit set in the child, so the write cannot complete.
  bytes.resize(1 << 20, 'x');
  // The limit and the signal's action are set in a child process, so the test process keeps its
  // own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // 128 << 10 is 131072 bytes. Writing beyond it raises SIGXFSZ, whose default action, restored
    // above, ends the process in the middle of the write.
    const rlimit cap{128 << 10, 128 << 10};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    shell::InstallSeams seams;
    seams.temp_root = root;
    // Does nothing, so an install that got through would reach _exit(0) and fail the WIFSIGNALED
    // check in the parent.
    seams.exit_process = [] {};
    (void)shell::updater_install(update, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), seams);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(left[0] / "installer.exe"));
  // The bytes go to a ".part" name first and fill it exactly to the limit. The final name appears
  // only for a whole file, so a cut-off installer cannot be taken for a finished one.
  EXPECT_EQ(std::filesystem::file_size(left[0] / "installer.exe.part"), 128u << 10);
  const auto killed = left[0].filename().string();

  auto folder = [&](const std::string& name, const std::string& file) {
    std::filesystem::create_directories(tmp / name);
    std::filesystem::permissions(tmp / name, std::filesystem::perms(0700));
    if (!file.empty()) {
      // A failed ASSERT leaves just this lambda, not the test around it.
      ASSERT_TRUE(fs::atomic_write(tmp / name / file, std::string(131072, 'x')));
    }
  };
  folder("quorrin-update-Old1ex", "installer.exe");    // an earlier version's half-written installer
  folder("quorrin-update-Done01", "installer.msi");    // an installer that has finished
  folder("quorrin-update-Held01", "installer.exe");    // one whose installer still runs
  folder("quorrin-update-Mine01", "notes.txt");         // not what a run puts there
  // Seven characters follow the prefix here, where the folders above have six.
  folder("quorrin-update-toolong", "installer.exe");   // another name
  folder("elsewhere", "installer.exe");
  // The link has a well-formed name and leads to a folder holding an installer, so being a link is
  // the one thing that keeps it.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "quorrin-update-Link01");
  const int held = ::open((tmp / "quorrin-update-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, not to the process, so the sweep's own attempt on
  // this folder conflicts even though it runs in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // The three are the killed run's folder, Old1ex and Done01. The dead child no longer holds a
  // lock, so its folder is free to go.
  EXPECT_EQ(shell::updater_leftovers_remove(root), 3u);
  EXPECT_FALSE(std::filesystem::exists(tmp / killed));
  EXPECT_FALSE(std::filesystem::exists(tmp / "quorrin-update-Old1ex"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "quorrin-update-Done01"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "quorrin-update-Held01" / "installer.exe"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "quorrin-update-Mine01" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "quorrin-update-toolong" / "installer.exe"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "quorrin-update-Link01"));
  // Removing through the link would have emptied this folder, so the link's target is checked as
  // well as the link.
  EXPECT_TRUE(std::filesystem::exists(tmp / "elsewhere" / "installer.exe"));
  ::close(held);
  // Closing the descriptor released the lock, so Held01 is now the one folder left to remove; the
  // others stay for their names, their content or being a link.
  EXPECT_EQ(shell::updater_leftovers_remove(root), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "quorrin-update-Held01"));
}

}  // namespace
}  // namespace quorrin::app
