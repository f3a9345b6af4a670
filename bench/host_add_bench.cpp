// A fresh SSH host made usable through the real quorrin, cold, against what
// a user would do by hand, interleaved in the same run:
// - the app: `host_add`, `host_probe`, then the host's first engine link
//   (an agent added on the host and its view subscribed) until the engine
//   is pushed; the time until the link is ready is shown beside it;
// - by hand: `ssh host true` plus `scp` of the same files (the engine
//   executable and its build id) onto the host.
// Every run gets hosts of its own (a new loopback sshd with an empty home
// for each side), so nothing is warm: no master, no engine, no cache.
// Goal: the app's road to "pushed" within 1.5x of the bare one.
//
//   host_add_bench [runs]      (default 5, at least 3, at most 8)
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "bench/support/bench.h"
#include "plugin/engine_link/probe.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
namespace bj = boost::json;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorrin::bench::ms;
const auto percentile = quorrin::bench::quantile_rank;

int bare_run(const std::vector<std::string>& argv) {
  platform::Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  if (!child) return -1;
  auto code = child->wait_for(std::chrono::seconds(120));
  return code && *code ? static_cast<int>(**code) : -1;
}

struct Sandbox : test_support::AppSandbox {
  test_support::TempDir hosts{"quorrin-bench-hosts"};
  uint32_t port_base = test_support::relay_port_base_free();
  stdfs::path dhome() const { return distro() / "home" / "quorrin"; }
  Sandbox() : AppSandbox("qr-hostadd") {
    distro_engine_place(TILLERD_BIN);
    stdfs::create_directories(distro() / "usr/local/bin");
    stdfs::create_directories(tmux_dir());
    stdfs::create_directories(dhome() / ".ssh");
    stdfs::permissions(dhome() / ".ssh", stdfs::perms::owner_all);
    std::ofstream(dhome() / ".ssh/config").flush();
    {
      std::ofstream w(distro() / "usr/local/bin/ssh");
      w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
    }
    stdfs::permissions(distro() / "usr/local/bin/ssh", stdfs::perms::owner_all);
    stdfs::create_directories(root / "src");
    test_support::write_file(
        doc(), bj::serialize(bj::object{{"schemaVersion", 1},
                                        {"projects", bj::array{bj::object{{"id", "p1"},
                                                                          {"name", "Alpha"},
                                                                          {"path", (root / "src").string()},
                                                                          {"agents", bj::array{}},
                                                                          {"createdAt", 1}}}},
                                        {"hosts", bj::array{}}}));
  }
  bool log_has(const std::string& needle) const { return log_text().find(needle) != std::string::npos; }
};

std::string str_of(const bj::value& v, std::string_view key) {
  const bj::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // Each host keeps a relay on one of the eight relay ports while the app runs.
  runs = std::clamp(runs, 3, 8);
  Sandbox s;
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  // No engine on this PC: each host's own is the one linked to.
  a.env.insert(a.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}, {"QUORRIN_PORT_BASE", std::to_string(s.port_base)}});
  auto app = test_support::app_start(a);
  if (!app) {
    std::fprintf(stderr, "quorrin: %s\n", app.error().c_str());
    return 1;
  }
  int rc = 0;
  std::vector<std::unique_ptr<test_support::LocalSshd>> sshds;
  std::vector<double> app_pushed, app_ready, add_ms, probe_ms, bare;
  const std::string config = (s.dhome() / ".ssh/config").string();
  const stdfs::path buildid = s.hosts.path() / "quorrin-engine.buildid";
  std::ofstream(buildid) << engine_link::engine_binary_build_id(TILLERD_BIN).value_or("unknown");
  {
    test_support::Page p = test_support::page_ready(s.url_file());
    auto fail = [&](const char* what, const std::string& detail) {
      std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
      rc = 1;
    };
    for (int i = 0; i < runs && rc == 0; ++i) {
      const std::string cold = "cold" + std::to_string(i), by_hand = "bare" + std::to_string(i);
      sshds.push_back(std::make_unique<test_support::LocalSshd>(s.hosts.path() / cold));
      sshds.back()->append_client_config(s.dhome(), {cold});
      sshds.push_back(std::make_unique<test_support::LocalSshd>(s.hosts.path() / by_hand));
      sshds.back()->append_client_config(s.dhome(), {by_hand});
      const stdfs::path bare_home = s.hosts.path() / by_hand / "home";
      auto by_hand_run = [&] {
        auto t0 = Clock::now();
        if (bare_run({"ssh", "-F", config, by_hand, "true"}) != 0) return fail("ssh true", by_hand);
        if (bare_run({"scp", "-O", "-F", config, "-q", TILLERD_BIN, buildid.string(), by_hand + ":" + bare_home.string() + "/"}) != 0)
          return fail("scp", by_hand);
        bare.push_back(ms(Clock::now() - t0));
      };
      auto app_run = [&] {
        auto t0 = Clock::now();
        auto added = test_support::agents_call(p, "host_add", {{"alias", cold}});
        if (added.first != "ok") return fail("host_add", added.second);
        const std::string id = str_of(bj::parse(added.second), "id");
        auto t1 = Clock::now();
        auto probed = test_support::agents_call(p, "host_probe", {{"hostId", id}}, 120s);
        if (probed.first != "ok" || bj::parse(probed.second).at("reachable") != true)
          return fail("host_probe", probed.second);
        auto t2 = Clock::now();
        auto agent = test_support::agents_call(p, "agent_add_remote", {{"projectId", "p1"}, {"hostId", id}});
        if (agent.first != "ok") return fail("agent_add_remote", agent.second);
        auto sub = test_support::agents_call(p, "gui_subscribe", {{"agentId", str_of(bj::parse(agent.second), "id")}});
        if (sub.first != "ok") return fail("gui_subscribe", sub.second);
        const std::string pushed = "tillerd.remote_ensure host_id=" + id + " outcome=pushed";
        const std::string ready = "tillerd.remote_status host_id=" + id + " kind=ready";
        auto deadline = Clock::now() + 120s;
        std::optional<Clock::time_point> at_pushed, at_ready;
        while ((!at_pushed || !at_ready) && Clock::now() < deadline) {
          const std::string text = s.log_text();
          if (!at_pushed && text.find(pushed) != std::string::npos) at_pushed = Clock::now();
          if (!at_ready && text.find(ready) != std::string::npos) at_ready = Clock::now();
          std::this_thread::sleep_for(5ms);
        }
        if (!at_pushed || !at_ready) return fail("link", id + (at_pushed ? ": not ready" : ": not pushed"));
        add_ms.push_back(ms(t1 - t0));
        probe_ms.push_back(ms(t2 - t1));
        app_pushed.push_back(ms(*at_pushed - t0));
        app_ready.push_back(ms(*at_ready - t0));
      };
      // Which road goes first alternates, so neither always meets a
      // quieter machine.
      if (i % 2 == 0) {
        app_run();
        if (rc == 0) by_hand_run();
      } else {
        by_hand_run();
        if (rc == 0) app_run();
      }
    }
  }
  ::kill(app->pid(), SIGTERM);
  if (auto r = app->wait_for(15s); !r || !*r) {
    ::kill(app->pid(), SIGKILL);
    (void)app->wait_for(10s);
  }
  test_support::app_names_remove(s.run());
  // What the app left on the hosts and in the distribution ends with the bench.
  for (int i = 0; i < static_cast<int>(sshds.size()) / 2; ++i) {
    (void)bare_run({"ssh", "-F", config, "-O", "exit", "-o",
                    "ControlPath=" + (s.dhome() / ".quorrin/ssh" / ("cold" + std::to_string(i) + ".sock")).string(),
                    "cold" + std::to_string(i)});
    (void)bare_run({"env", "TMUX_TMPDIR=" + sshds[2 * i]->tmux_dir().string(), "tmux", "-L", "quorrin", "kill-server"});
  }
  if (rc != 0 || app_pushed.empty()) {
    std::fprintf(stderr, "%s", s.log_text().c_str());
    return rc ? rc : 1;
  }
  auto line = [](const char* name, const std::vector<double>& v) {
    std::printf("%-34s p50=%8.1f ms (min %8.1f max %8.1f)\n", name, percentile(v, 0.5),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("runs=%d exe_bytes=%llu (cold hosts, one app)\n", runs,
              static_cast<unsigned long long>(stdfs::file_size(TILLERD_BIN)));
  line("host_add", add_ms);
  line("host_probe", probe_ms);
  line("add + probe + deploy until pushed", app_pushed);
  line("ssh host true + scp of the files", bare);
  const double ratio = percentile(app_pushed, 0.5) / percentile(bare, 0.5);
  std::printf("ratio %.2fx (goal <= 1.5x): %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
  line("until the link is ready (figure)", app_ready);
  std::ifstream load("/proc/loadavg");
  std::string l;
  std::getline(load, l);
  std::printf("load average: %s\n", l.c_str());
  return 0;
}
