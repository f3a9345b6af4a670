// The quota refresh with a recorded Linux side and request: the outcomes,
// their back-off, the status-line tracker's figures and the shared cache
// file; and the readers of curl's output and of the usage document.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/chat/quota_fetch.h"
#include "tests/support/https_files.h"

namespace quorrin::agents::chat {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test_support::LogCapture;

constexpr std::string_view kUsage =
    R"({"limits":[{"kind":"session","percent":12.5,"resets_at":"2026-12-27T20:00:00Z"},)"
    R"({"kind":"weekly_all","percent":40},{"kind":"weekly_scoped","percent":7,"scope":{"model":{"display_name":"Fable"}}}]})";

std::string creds(std::string_view token) {
  return bj::serialize(bj::object{{"claudeAiOauth", bj::object{{"accessToken", token}}}});
}

struct FetchRig {
  test_support::TempDir dir{"quorrin-quota-fetch"};
  QuotaTable table;
  uint64_t wall = 1'800'000'000'000;
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  // Files of the Linux side by (folder, name); the folder "" is the default.
  std::map<std::pair<std::string, std::string>, QuotaDistroFile> files;
  std::vector<std::string> tokens;                // what each request carried
  std::vector<std::optional<std::string>> answers;  // curl's output, in turn
  std::filesystem::path file() const { return dir.path() / "account.json"; }
  QuotaFetchDeps deps() {
    QuotaFetchDeps d;
    d.clock = QuotaClock{[this] { return wall; }, [this] { return mono; }};
    d.distro_read = [this](const std::optional<std::string>& folder, std::string_view name) -> std::optional<QuotaDistroFile> {
      auto it = files.find({folder.value_or(""), std::string(name)});
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    d.request = [this](std::string_view token) -> std::optional<std::string> {
      tokens.emplace_back(token);
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return d;
  }
  void fetch(std::optional<std::string> config = std::nullopt) {
    {
      std::lock_guard lk(table.mu);
      table.entries[config.value_or("")].refreshing = true;
    }
    quota_fetch(table, config.value_or(""), config, file(), deps());
  }
  QuotaState state(const std::string& key = "") {
    std::lock_guard lk(table.mu);
    return table.entries[key];
  }
  void advance(std::chrono::milliseconds d) {
    wall += static_cast<uint64_t>(d.count());
    mono += d;
  }
};

std::string answer(int status, std::string_view body) {
  return std::string(body) + "\nvuvudazid_http_status=" + std::to_string(status) + "\n";
}

TEST(QuotaFetch, EachOutcomeBacksOffByItsRuleAndASuccessClearsIt) {
  // The two ladders, and the exponent counting every failure in a row.
  std::vector<uint64_t> plain, refused;
  for (uint32_t n = 1; n <= 7; ++n) {
    plain.push_back(quota_backoff_s(n, false));
    refused.push_back(quota_backoff_s(n, true));
  }
  EXPECT_EQ(plain, (std::vector<uint64_t>{5, 10, 20, 40, 80, 120, 120}));
  EXPECT_EQ(refused, (std::vector<uint64_t>{60, 120, 240, 480, 900, 900, 900}));
  EXPECT_EQ(quota_backoff_s(UINT32_MAX, true), 900u);

  FetchRig r;
  LogCapture logs;
  // No credentials: curl is not run.
  r.fetch();
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO gui.quota outcome=no-token token=absent failures=1 retry_in_s=5"));
  auto s = r.state();
  EXPECT_FALSE(s.refreshing);
  EXPECT_EQ(s.retry_after, r.mono + 5s);
  EXPECT_EQ(s.retry_after_ms, r.wall + 5000);
  // A token of white space only is no token either.
  r.files[{"", ".credentials.json"}] = {1, creds(" \t\n")};
  r.fetch();
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(logs.has("outcome=no-token token=absent failures=2 retry_in_s=10"));
  // Unreachable twice more, then the service refuses: 60 x 2^3.
  r.files[{"", ".credentials.json"}] = {1, creds("  tok\"en\\1  ")};
  r.fetch();
  EXPECT_TRUE(logs.has("[vuvudazid] WARN gui.quota outcome=unreachable token=present failures=3 retry_in_s=20"));
  r.answers = {answer(429, R"({"error":"rate"})")};
  r.fetch();
  EXPECT_TRUE(logs.has("[vuvudazid] WARN gui.quota outcome=refused status=429 token=present failures=4 retry_in_s=480"));
  EXPECT_EQ(r.tokens.back(), "tok\"en\\1");  // trimmed, otherwise as it was
  EXPECT_FALSE(r.state().snapshot);
  // A success: the snapshot, no back-off, and the shared file says so.
  r.advance(1s);
  r.answers = {answer(200, kUsage)};
  r.fetch();
  s = r.state();
  ASSERT_TRUE(s.snapshot);
  EXPECT_EQ(s.snapshot->five_hour, (QuotaWindow{12.5, "2026-12-27T20:00:00Z", std::nullopt}));
  EXPECT_EQ(s.snapshot->scoped->label, "Fable");
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.retry_after || s.retry_after_ms);
  EXPECT_EQ(s.fetched, r.mono);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO gui.quota outcome=ok token=present five_hour=true seven_day=true scoped=true"));
  auto onfile = quota_cache_read(r.file());
  ASSERT_TRUE(onfile);
  EXPECT_EQ(onfile->fetched_at_ms, r.wall);
  EXPECT_EQ(onfile->snapshot, s.snapshot);
  EXPECT_EQ(onfile->failures, 0u);
  EXPECT_FALSE(onfile->retry_after_ms);
  EXPECT_TRUE(fs::read_file(r.file()).value().starts_with(R"({"fetchedAtMs":)" + std::to_string(r.wall) +
                                                          R"(,"retryAfterMs":null,"failures":0,"attemptedAtMs":)"))
      << fs::read_file(r.file()).value();
  // A 200 whose body is no usage document keeps the last good figures.
  r.advance(200s);
  r.answers = {answer(200, R"({"five_hour":3})")};
  r.fetch();
  EXPECT_TRUE(logs.has("WARN gui.quota outcome=unparsed token=present failures=1 retry_in_s=5"));
  EXPECT_EQ(r.state().snapshot, s.snapshot);
  EXPECT_EQ(quota_cache_read(r.file())->snapshot, s.snapshot);
  EXPECT_EQ(quota_cache_read(r.file())->failures, 1u);
  // No temporary file is left beside the cache.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(r.dir.path())) entries += e.path().filename() != "account.json";
  EXPECT_EQ(entries, 0u);
}

TEST(QuotaFetch, TheStatusLineTrackersFiguresAreAdoptedWhenYoungAndTheFileKeepsNewerAttempts) {
  FetchRig r;
  LogCapture logs;
  r.files[{"", ".credentials.json"}] = {1, creds("tok")};
  // Modified 30 s ago: taken, and no request is sent.
  r.files[{"", "claude_usage_tracker/oauth_usage.json"}] = {r.wall / 1000 - 30, std::string(kUsage)};
  r.fetch();
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO gui.quota outcome=adopted source=distro_statusline"));
  auto s = r.state();
  EXPECT_FALSE(s.refreshing);
  EXPECT_EQ(s.fetched, r.mono - 30s);
  EXPECT_EQ(s.snapshot->seven_day->percent, 40.0);
  // Three minutes later the tracker's figures are too old: the service is asked.
  r.advance(180s);
  r.answers = {answer(200, R"({"limits":[{"kind":"session","percent":99}]})")};
  r.fetch();
  EXPECT_EQ(r.tokens.size(), 1u);
  EXPECT_EQ(r.state().snapshot->five_hour->percent, 99.0);
  // An account of its own folder never looks at the tracker.
  r.files[{"/d", ".credentials.json"}] = {1, creds("other")};
  r.answers = {answer(200, kUsage)};
  r.fetch("/d");
  EXPECT_EQ(r.tokens.back(), "other");
  EXPECT_EQ(logs.matching("outcome=adopted").size(), 1u);

  // Another instance attempted later than this one: its attempt stays in
  // the file, this one's snapshot joins it.
  r.files.erase({"", "claude_usage_tracker/oauth_usage.json"});
  r.advance(130s);
  const uint64_t later = r.wall + 50'000;
  std::ofstream(r.file(), std::ios::trunc) << R"({"fetchedAtMs":null,"retryAfterMs":)" << later + 60'000
                                           << R"(,"failures":3,"attemptedAtMs":)" << later << R"(,"snapshot":null})";
  r.answers = {answer(200, kUsage)};
  r.fetch();
  auto onfile = quota_cache_read(r.file());
  ASSERT_TRUE(onfile);
  EXPECT_EQ(onfile->attempted_at_ms, later);
  EXPECT_EQ(onfile->failures, 3u);
  EXPECT_EQ(onfile->retry_after_ms, later + 60'000);
  EXPECT_EQ(onfile->fetched_at_ms, r.wall);
  EXPECT_EQ(onfile->snapshot, r.state().snapshot);
  EXPECT_EQ(r.state().failures, 0u);  // memory keeps its own
  // A file from 13 hours ago never replaces what is held.
  std::ofstream(r.file(), std::ios::trunc) << R"({"fetchedAtMs":)" << r.wall - 13ull * 3600 * 1000
                                           << R"(,"snapshot":{"fiveHour":{"percent":1}}})";
  QuotaState st = r.state();
  st.fetched_at_ms.reset();
  st.snapshot.reset();
  quota_state_merge(st, *quota_cache_read(r.file()), r.wall, r.mono);
  EXPECT_FALSE(st.snapshot);
}

// Two app processes share one account's file (one clock, one service): a
// back-off one of them met holds the other too, the count of failures goes
// on across them, and the figures one fetched are the other's without a
// request of its own.
TEST(QuotaFetch, TwoAppInstancesShareTheirBackOffAndTheirFigures) {
  FetchRig w;
  w.files[{"", ".credentials.json"}] = {1, creds("tok")};
  struct Instance final : QuotaRefresher {
    FetchRig& w;
    QuotaTable table;
    explicit Instance(FetchRig& rig) : w(rig) {}
    void run(QuotaTable& t, const std::string& key, const std::optional<std::string>& config_dir,
             const std::optional<std::filesystem::path>& cache_file) override {
      quota_fetch(t, key, config_dir, cache_file, w.deps());
    }
    bj::value call() {
      QuotaDeps d;
      d.table = &table;
      d.clock = QuotaClock{[this] { return w.wall; }, [this] { return w.mono; }};
      d.refresher = this;
      d.start = [](std::function<void()> body) {
        body();
        return true;
      };
      d.quota_dir = w.dir.path();
      return chat_quota_run(d, std::nullopt);
    }
  };
  Instance a(w), b(w);
  LogCapture logs;
  // A is refused: 60 s for both.
  w.answers = {answer(429, "{}")};
  EXPECT_EQ(a.call(), bj::value(nullptr));
  EXPECT_EQ(w.tokens.size(), 1u);
  w.advance(1s);
  EXPECT_EQ(b.call(), bj::value(nullptr));
  w.advance(58s);
  EXPECT_EQ(b.call(), bj::value(nullptr));
  EXPECT_EQ(w.tokens.size(), 1u) << "B asked inside A's back-off";
  // Past it B asks, is refused again, and counts on from A's failure.
  w.advance(2s);
  w.answers = {answer(429, "{}")};
  EXPECT_EQ(b.call(), bj::value(nullptr));
  EXPECT_EQ(w.tokens.size(), 2u);
  EXPECT_TRUE(logs.has("WARN gui.quota outcome=refused status=429 token=present failures=2 retry_in_s=120"));
  // A's own 60 s are over, but the file's 120 s hold it.
  w.advance(60s);
  EXPECT_EQ(a.call(), bj::value(nullptr));
  EXPECT_EQ(w.tokens.size(), 2u) << "A asked inside B's back-off";
  // Then A fetches the figures, and B shows them with their age, unasked.
  w.advance(61s);
  w.answers = {answer(200, kUsage)};
  ASSERT_TRUE(a.call().is_null());  // the answer of the call that started it
  EXPECT_EQ(w.tokens.size(), 3u);
  EXPECT_EQ(a.call().at("ageMs"), 0);
  w.advance(1500ms);
  const bj::value seen = b.call();
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen.at("ageMs"), 1500);
  EXPECT_EQ(seen.at("sevenDay").at("percent"), 40.0);
  EXPECT_EQ(w.tokens.size(), 3u) << "B asked for figures A had just fetched";
  EXPECT_EQ(b.table.entries[""].failures, 0u);
}

TEST(QuotaFetch, CurlsOutputTheUsageDocumentAndTheTokensEscape) {
  struct Case {
    std::string out;
    std::optional<uint16_t> status;
    std::string body;
  };
  const std::string m = "\nvuvudazid_http_status=";
  for (const Case& c : std::vector<Case>{
           {"{}" + m + "200\n", 200, "{}"},
           {"{}" + m + "200", 200, "{}"},
           {"{}" + m + "+429\n", 429, "{}"},
           {"{}" + m + "200x", std::nullopt, "{}" + m + "200x"},
           {"{}" + m + "70000\n", std::nullopt, "{}" + m + "70000\n"},
           {"a" + m + "1" + m + "204\n", 204, "a" + m + "1"},
           {R"({"limits":[]})", std::nullopt, R"({"limits":[]})"},
           {m.substr(1), std::nullopt, m.substr(1)},
       }) {
    QuotaAnswer a = quota_answer_split(c.out);
    EXPECT_EQ(a.status, c.status) << c.out;
    EXPECT_EQ(a.body, c.body) << c.out;
  }
  EXPECT_EQ(quota_curl_escape("a\\b\"c\nd\re"), "a\\\\b\\\"c\\nd\\re");

  auto p = quota_usage_parse(
      R"({"limits":[{"kind":"session","percent":1},{"kind":"session","percent":42},{"kind":"weekly_all","percent":"9"},)"
      R"({"kind":"weekly_scoped","percent":3},{"kind":"other","percent":5},7,{"percent":1}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->five_hour, (QuotaWindow{42.0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(p->seven_day);
  EXPECT_EQ(p->scoped, (QuotaWindow{3.0, std::nullopt, std::nullopt}));
  for (std::string_view bad : {"", "[]", R"({"limits":{}})", "not json", R"({"limit":[]})"})
    EXPECT_FALSE(quota_usage_parse(bad)) << bad;
  EXPECT_EQ(quota_usage_parse(R"({"limits":[]})"), QuotaSnapshot{});
}

// The real curl against a local HTTPS server, behind a wrapper that keeps
// what curl was handed: the token (with a quote, a backslash and a
// quote-like apostrophe) reaches the service as sent, and only through
// curl's standard input, never its arguments, its environment or a log.
TEST(QuotaFetch, TheTokenTravelsOnlyInCurlsConfigurationOnItsInput) {
  test_support::HttpsFiles server;
  test_support::TempDir rec{"quorrin-quota-curl"};
  server.put("/api/oauth/usage", kUsage);
  const std::string real_curl = [] {
    std::string out;
    if (FILE* f = ::popen("command -v curl", "r")) {
      char buf[512];
      while (size_t n = ::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  ASSERT_FALSE(real_curl.empty());
  const auto bin = rec / "bin";
  std::filesystem::create_directories(bin);
  const std::string r = rec.path().string();
  std::ofstream(bin / "curl") << "#!/bin/bash\n"
                                 "printf '%s\\n' \"$0\" \"$@\" > '" + r + "/argv'\n"
                                 "tr '\\0' '\\n' < /proc/$$/environ > '" + r + "/env'\n"
                                 "cat > '" + r + "/stdin'\n"
                                 "exec '" + real_curl + "' --trace-ascii '" + r + "/trace' \"$@\" < '" + r + "/stdin'\n";
  ::chmod((bin / "curl").c_str(), 0755);
  const std::string path_before = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", server.ca_file().c_str(), 1);

  const std::string token = "sk-ant-oat01-a\"b\\c'd";
  FetchRig rig;
  rig.files[{"", ".credentials.json"}] = {0, creds(token)};
  QuotaFetchDeps deps = rig.deps();
  deps.request = [&](std::string_view t) { return quota_usage_request(server.url("/"), t); };
  LogCapture logs;
  {
    std::lock_guard lk(rig.table.mu);
    rig.table.entries[""].refreshing = true;
  }
  quota_fetch(rig.table, "", std::nullopt, rig.file(), deps);
  ::setenv("PATH", path_before.c_str(), 1);

  const auto st = rig.state();
  ASSERT_TRUE(st.snapshot);
  EXPECT_EQ(st.snapshot->five_hour->percent, 12.5);
  EXPECT_NE(fs::read_file(rec / "trace").value_or("").find("Authorization: Bearer " + token + "\n"), std::string::npos);
  EXPECT_NE(fs::read_file(rec / "stdin").value_or("").find("Bearer sk-ant-oat01-a\\\"b\\\\c'd\""), std::string::npos);
  const std::string argv = fs::read_file(rec / "argv").value_or("");
  EXPECT_NE(argv.find("/api/oauth/usage"), std::string::npos);
  for (const std::string& where : {argv, fs::read_file(rec / "env").value_or("<none>")}) {
    EXPECT_EQ(where.find("sk-ant"), std::string::npos) << where;
    EXPECT_EQ(where.find("Bearer"), std::string::npos) << where;
  }
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("sk-ant"), std::string::npos) << l;
}

}  // namespace
}  // namespace quorrin::agents::chat
