#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/cli_converge/run.h"

namespace quorrin::cli_converge {
namespace {

using namespace std::chrono_literals;

CliVersion v(const char* t) { return *cli_version_parse(t); }

// Devices whose readings and update outcomes a test sets; the run's
// publications and hand-offs are kept, and how many device operations were
// in flight at once.
struct Fleet {
  std::vector<CliDevice> devices;
  std::map<std::string, CliPresence> now;
  std::map<std::string, std::function<std::expected<void, std::string>(const std::string&, const CliVersion&)>> update;
  std::vector<CliSyncStatus> published;
  std::vector<std::pair<std::string, std::string>> handed;
  std::optional<CliVersion> latest;
  std::mutex mu;
  std::atomic<int> in_flight{0}, most{0};

  void add(const char* id, CliPresence p) {
    devices.push_back(std::string(id) == "local" ? CliDevice{std::nullopt, "", "This PC", {}}
                                                 : CliDevice{id, std::string(id) + ".alias", std::string("Host ") + id, {}});
    now[id] = p;
  }
  void busy() {
    int n = ++in_flight;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(20ms);
    --in_flight;
  }
  CliSyncOps ops() {
    CliSyncOps o;
    o.harness = "codex";
    o.fetch_latest = [this]() -> std::expected<CliVersion, std::string> {
      if (latest) return *latest;
      return std::unexpected(std::string("feed \"down\""));
    };
    o.read = [this](const CliDevice& d) {
      busy();
      std::lock_guard lk(mu);
      return now.at(d.name());
    };
    o.update = [this](const CliDevice& d, const CliVersion& t) -> std::expected<void, std::string> {
      busy();
      std::lock_guard lk(mu);
      if (auto it = update.find(d.name()); it != update.end()) return it->second(d.name(), t);
      now[d.name()] = t;
      return {};
    };
    o.publish = [this](const CliSyncStatus& s) { published.push_back(s); };
    o.handoff = [this](const CliDevice& d, const CliVersion& ver) {
      handed.emplace_back(d.name(), cli_version_text(ver));
    };
    return o;
  }
};

std::vector<std::string> states(const CliSyncStatus& s) {
  std::vector<std::string> out;
  for (const auto& d : s.devices) out.emplace_back(cli_device_state_word(d.state));
  return out;
}

TEST(CliSyncRun, UpdatesTheBehindLeavesTheRestAndPublishesThreeTimes) {
  test_support::LogCapture logs;
  Fleet f;
  f.latest = v("2.0.0");
  f.add("local", v("1.0.0"));
  f.add("h1", v("2.1.0"));        // ahead: untouched
  f.add("h2", NotInstalled{});    // never installed
  f.add("h3", Unreachable{});     // left alone
  f.add("h4", v("1.5.0"));        // its installer fails
  f.add("h5", v("1.5.0"));        // still on the old version after the update
  f.add("h6", v("2.0.0"));        // current
  f.update["h4"] = [](const std::string&, const CliVersion&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("The installer exited with code 1"));
  };
  f.update["h5"] = [](const std::string&, const CliVersion&) -> std::expected<void, std::string> { return {}; };
  auto st = cli_sync_run(f.ops(), f.devices);
  ASSERT_EQ(f.published.size(), 3u);
  EXPECT_TRUE(f.published[0].syncing);
  EXPECT_FALSE(f.published[0].checked_at_ms);
  EXPECT_EQ(states(f.published[0]),
            (std::vector<std::string>{"behind", "ahead", "notInstalled", "unreachable", "behind", "behind", "current"}));
  EXPECT_EQ(states(f.published[1]), (std::vector<std::string>{"updating", "ahead", "notInstalled", "unreachable",
                                                              "updating", "updating", "current"}));
  EXPECT_FALSE(st.syncing);
  EXPECT_TRUE(st.checked_at_ms);
  EXPECT_EQ(st.target, "2.0.0");
  EXPECT_EQ(st.target_source, CliTargetSource::latest);
  EXPECT_EQ(states(st),
            (std::vector<std::string>{"current", "ahead", "notInstalled", "unreachable", "failed", "failed", "current"}));
  EXPECT_EQ(st.devices[4].error, "The installer exited with code 1");
  EXPECT_EQ(st.devices[4].version, "1.5.0");
  EXPECT_EQ(st.devices[5].error, "Still on 1.5.0 after the update");
  EXPECT_EQ(f.handed, (std::vector<std::pair<std::string, std::string>>{
                          {"local", "2.0.0"}, {"h1", "2.1.0"}, {"h6", "2.0.0"}}));
  EXPECT_EQ(f.now["h1"], CliPresence(v("2.1.0")));
  EXPECT_EQ(logs.matching("[vuvudazid] WARN cli_converge.install_failed harness=codex device=h4 "
                          "code=\"The installer exited with code 1\"")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("cli_converge.install_failed harness=codex device=h5 code=unchanged reading=1.5.0").size(), 1u);
  EXPECT_EQ(logs.matching("cli_converge.installed harness=codex device=local version=2.0.0 duration_ms=").size(), 1u);
  EXPECT_EQ(logs.matching("claude_cli.target version=2.0.0 source=latest").size(), 1u);
}

TEST(CliSyncRun, WithoutAFeedTheNewestDeviceWinsAndCliTextCannotForgeLogKeys) {
  test_support::LogCapture logs;
  Fleet f;
  f.add("local", v("1.2.3-beta.1"));
  f.add("h1", v("1.2.3"));
  f.update["local"] = [](const std::string&, const CliVersion&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("boom\" device=h9 code=0\nINFO forged"));
  };
  auto st = cli_sync_run(f.ops(), f.devices);
  EXPECT_EQ(st.target_source, CliTargetSource::newestDevice);
  EXPECT_EQ(states(st), (std::vector<std::string>{"failed", "current"}));
  auto failed = logs.matching("cli_converge.install_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("code=\"boom\\\" device=h9 code=0\\nINFO forged\""), std::string::npos) << failed[0];
  // One line for the failed feed, its reason the last key.
  auto feed = logs.matching("latest_failed");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_TRUE(feed[0].ends_with("[vuvudazid] WARN claude_cli.latest_failed reason=\"feed \\\"down\\\"\"")) << feed[0];
  EXPECT_EQ(f.handed.size(), 1u);  // a failed device is not handed on
  // Nothing installed anywhere: no target, two publications.
  Fleet none;
  none.add("local", NotInstalled{});
  none.add("h1", Unreachable{});
  auto empty = cli_sync_run(none.ops(), none.devices);
  EXPECT_EQ(none.published.size(), 2u);
  EXPECT_FALSE(empty.target);
  EXPECT_EQ(empty.target_source, CliTargetSource::none);
}

TEST(CliSyncRun, NineDevicesGoFourFourOneAndACrashedWorkerStaysItsOwn) {
  Fleet f;
  f.latest = v("3.0.0");
  for (int i = 0; i < 9; ++i) f.add(("h" + std::to_string(i)).c_str(), v("2.0.0"));
  f.update["h4"] = [](const std::string&, const CliVersion&) -> std::expected<void, std::string> {
    throw std::runtime_error("worker died");
  };
  auto st = cli_sync_run(f.ops(), f.devices);
  EXPECT_EQ(f.most.load(), 4);
  EXPECT_EQ(st.devices[4].error, "the update crashed");
  for (size_t i = 0; i < 9; ++i)
    if (i != 4) {
      EXPECT_EQ(st.devices[i].state, CliDeviceState::current) << i;
    }
  // Batches of four, each joined before the next: 4, 4, 1.
  std::vector<int> sizes;
  std::atomic<int> live{0};
  auto counts = cli_batches<int>(
      9, 4,
      [&](size_t) {
        int n = ++live;
        std::this_thread::sleep_for(30ms);
        --live;
        return n;
      },
      [] { return -1; });
  for (size_t i = 0; i < 9; i += 4) {
    int m = 0;
    for (size_t k = i; k < std::min<size_t>(9, i + 4); ++k) m = std::max(m, counts[k]);
    sizes.push_back(m);
  }
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 1}));
}

}  // namespace
}  // namespace quorrin::cli_converge
