// The self-updater through the real quorrin: a check against a feed of the
// test's own, a newer nightly downloaded to "ready" with its progress on
// the page's event socket, the install handing it to the installer
// stand-in, the app's exit, and what the next start tells.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <boost/json.hpp>

#include "base/fs/fs.h"
#include "tests/fakes/update_feed.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"

namespace quorrin {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test_support::AppSandbox;
using test_support::UpdateFeed;
using test_support::wait_for;

std::string sha256_hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

struct UpdateE2e : ::testing::Test {
  AppSandbox box{"quorrin-update-e2e"};
  UpdateFeed feed;
  std::optional<platform::Child> app;
  std::vector<pid_t> others;  // builds the installer stand-in started

  // The app data folder (where the agents folder lies too).
  std::filesystem::path config_dir() const { return box.data() / "quorrin"; }
  std::filesystem::path record() const { return box.root / "installer.json"; }

  void start(std::string_view version) {
    auto cfg = feed.config();
    cfg["installer"] = STANDINS_DIR "/quorrin-installer";
    test_support::write_file(box.root / "updater.json", bj::serialize(cfg));
    std::filesystem::create_directories(box.root / "tmp");
    auto s = box.start_of(QUORRIN_BIN);
    s.env = {{"QUORRIN_TEST_UPDATER_CONFIG", (box.root / "updater.json").string()},
             {"QUORRIN_TEST_VERSION", std::string(version)},
             {"QUORRIN_TEST_INSTALLER_RECORD", record().string()},
             {"TMPDIR", (box.root / "tmp").string()}};
    auto child = test_support::app_start(s);
    ASSERT_TRUE(child) << child.error();
    app.emplace(std::move(*child));
  }
  std::pair<std::string, bj::value> call(const test_support::Page& p, std::string_view cmd) {
    auto [kind, body] = test_support::page_call(p, cmd, "{}");
    boost::system::error_code ec;
    auto v = bj::parse(body, ec);
    return {kind, ec ? bj::value(body) : v};
  }
  void TearDown() override {
    if (app && alive(app->pid())) {
      ::kill(app->pid(), SIGTERM);
      if (auto r = app->wait_for(10s); !r || !*r) ::kill(app->pid(), SIGKILL), (void)app->wait_for(10s);
    }
    for (pid_t pid : others) {
      if (!alive(pid)) continue;
      ::kill(pid, SIGTERM);
      if (!wait_for([&] { return !alive(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
  }
};

TEST_F(UpdateE2e, CheckDownloadInstallAndTheNextStartRelaunched) {
  const std::string from = "0.12.0-nightly.2", to = "0.12.0-nightly.10";
  feed.latest(from, "/none", "");
  start(from);
  auto page = test_support::page_ready(box.url_file());
  EXPECT_EQ(call(page, "shell_update_state").second, (bj::object{{"state", "idle"}, {"current", from}}));
  auto events = test_support::page_events(page);
  ASSERT_TRUE(events);
  EXPECT_EQ(call(page, "shell_update_check").second.at("state"), "checking");
  ASSERT_TRUE(wait_for([&] { return call(page, "shell_update_state").second.at("state") == "upToDate"; })) << box.log_text();

  std::string bytes = "MZ\nquorrin-test-build version=" + to + "\n";
  bytes.resize(3 << 20, 'x');
  feed.put("/b.exe", bytes);
  feed.faults({{"/b.exe", bj::object{{"pieces", 12}, {"pieceMs", 150}}}});
  feed.latest(to, "/b.exe", feed.sign("/b.exe", "timestamp:1\tversion:" + to), "fixes");
  EXPECT_EQ(call(page, "shell_update_check").second.at("state"), "checking");
  std::vector<std::pair<std::chrono::steady_clock::time_point, bj::value>> seen;
  auto ready = events->read_until(
      [&](const bj::value& f) {
        if (f.at("event") != "shell:update-state") return false;
        seen.emplace_back(std::chrono::steady_clock::now(), f.at("payload"));
        return f.at("payload").at("state") == "ready";
      },
      30s);
  ASSERT_TRUE(ready) << box.log_text();
  EXPECT_EQ(bj::serialize(ready->at("payload")),
            R"({"state":"ready","current":")" + from + R"(","version":")" + to + R"(","notes":"fixes","pubDate":"2026-12-01T10:00:00Z"})");
  std::vector<std::chrono::steady_clock::time_point> progress;
  for (const auto& [t, st] : seen)
    if (st.at("state") == "downloading" && st.at("downloaded").to_number<uint64_t>() > 0) progress.push_back(t);
  ASSERT_GE(progress.size(), 2u);
  // At most twice a second (the socket may bunch two reports a little).
  EXPECT_LE(progress.size(), 5u);

  // The install: the installer stand-in gets the verified bytes and the
  // mode's flags, the app ends with 0, the next build says it took.
  auto [kind, answer] = call(page, "shell_update_restart");
  (void)kind;
  (void)answer;
  auto code = app->wait_for(20s);
  ASSERT_TRUE(code && *code) << box.log_text();
  EXPECT_EQ(**code, 0u);
  ASSERT_TRUE(wait_for([&] { return fs::read_file(record()).has_value(); }));
  auto rec = bj::parse(*fs::read_file(record()));
  auto args = rec.at("args").as_array();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[1], "/S");
  EXPECT_EQ(args[2], "/UPDATE");
  EXPECT_EQ(args[3], "AUTOLAUNCHAPP=True");
  EXPECT_EQ(rec.at("sha256"), bj::value(sha256_hex(bytes)));
  pid_t next = static_cast<pid_t>(rec.at("pid").to_number<int64_t>());
  ASSERT_GT(next, 0);
  others.push_back(next);
  std::string log;
  EXPECT_TRUE(wait_for([&] {
    log = box.log_text();
    return log.find("INFO update.windows relaunched version=" + to) != std::string::npos;
  }, 30s)) << log;
  EXPECT_NE(log.find("INFO update.install_started version=" + to), std::string::npos);
  EXPECT_NE(log.find("INFO update.windows install_mode=quiet from=" + from + " to=" + to), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "update-pending.json"));
  EXPECT_TRUE(std::filesystem::is_empty(box.root / "tmp"));
}

TEST_F(UpdateE2e, AnInstallThatDidNotTakeStartsFailed) {
  const std::string from = "0.12.0-nightly.2", to = "0.12.0-nightly.10";
  test_support::write_file(config_dir() / "update-pending.json", R"({"from":")" + from + R"(","to":")" + to + R"("})");
  // The run killed while it wrote the installer left its folder with part
  // of the installer in it: this start removes it.
  const auto left = box.root / "tmp" / "quorrin-update-k1LLed";
  test_support::write_file(left / "installer.exe", std::string(131072, 'x'));
  std::filesystem::permissions(left, std::filesystem::perms(0700));
  feed.latest(to, "/none", "");
  start(from);
  auto page = test_support::page_ready(box.url_file());
  EXPECT_FALSE(std::filesystem::exists(left));
  auto st = call(page, "shell_update_state").second;
  EXPECT_EQ(bj::serialize(st), R"({"state":"failed","current":")" + from + R"(","stage":"install","message":"The update to )" + to +
                                   " was not installed; still on " + from +
                                   R"(. Close anything using the app and try again.","checkedAt":null,"reason":null})");
  EXPECT_NE(box.log_text().find("WARN update.windows install_failed from=" + from + " to=" + to + " reason=notInstalled"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "update-pending.json"));
  // Asked for, a check still runs.
  EXPECT_EQ(call(page, "shell_update_check").second.at("state"), "checking");
  EXPECT_EQ(call(page, "shell_update_restart").second, "no update is ready");
}

// What a start makes of the record an earlier install left: each row a
// start of its own on the same folders, with the updater configured.
TEST_F(UpdateE2e, EachStartReadsTheRecordOnce) {
  const std::string running = "0.12.0-nightly.2";
  feed.latest(running, "/none", "");
  struct Row {
    std::string name, record, line;  // line: the update.windows line the start writes, "" for none
    bool kept;
    std::string state;
  };
  const std::vector<Row> rows = {
      // Not text: no record; it is neither read nor removed.
      {"not UTF-8", "{\"from\":\"\xff\",\"to\":\"0.13.0\"}", "", true, "idle"},
      {"not a record", "{", "WARN update.windows pending_unreadable", false, "idle"},
      {"the two versions as an array", " [\"0.12.0-nightly.1\", \"" + running + "\"]\n",
       "INFO update.windows relaunched version=" + running, false, "idle"},
      {"from and to both the running version", "{\"from\":\"" + running + "\",\"to\":\"" + running + "\"}",
       "INFO update.windows relaunched version=" + running, false, "idle"},
      {"two other versions", "{\"from\":\"0.1.0\",\"to\":\"0.2.0\"}", "", false, "idle"},
      // The log line stays one line; the page's message keeps the text.
      {"not installed", "{\"from\":\"" + running + "\",\"to\":\"0.13.0\\r\\nx\"}",
       "WARN update.windows install_failed from=" + running + " to=0.13.0  x reason=notInstalled", false, "failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto pending = config_dir() / "update-pending.json";
    test_support::write_file(pending, r.record);
    const size_t from = box.log_text().size();
    start(running);
    auto page = test_support::page_ready(box.url_file());
    auto st = call(page, "shell_update_state").second;
    EXPECT_EQ(st.at("state"), bj::value(r.state)) << bj::serialize(st);
    if (r.state == "failed") {
      EXPECT_EQ(st.at("message"), bj::value("The update to 0.13.0\r\nx was not installed; still on " + running +
                                            ". Close anything using the app and try again."));
    }
    std::string log = box.log_text().substr(from);
    if (r.line.empty()) EXPECT_EQ(log.find("update.windows"), std::string::npos) << log;
    else EXPECT_NE(log.find("[vuvudazid] " + r.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::exists(pending), r.kept);
    std::error_code ec;
    std::filesystem::remove(pending, ec);
    if (app && app->pid() > 0) {
      ::kill(app->pid(), SIGTERM);
      if (auto w = app->wait_for(10s); !w || !*w) ::kill(app->pid(), SIGKILL), (void)app->wait_for(10s);
    }
    app.reset();
    test_support::app_names_remove(box.run());
    std::filesystem::remove(box.url_file(), ec);
  }
}

}  // namespace
}  // namespace quorrin
