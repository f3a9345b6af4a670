// An agent's HTML page with 50 sub-resources on the loopback sshd, served by
// the app's HTML server (the grant, then every file over HTTP, each read on
// the host by the checking script through the host's transport), against
// what a user would otherwise run: 51 bare `ssh -S <master> host cat` of
// the same files over the same master. Taken in turn, one round each, two
// ways: one file after another, and the sub-resources six at once as a
// browser loads them (the page first in both). Goal: the served page's
// p50 at most 1.3x the bare cats'. Then one round six at once beside eight
// connections whose heads announce a body that never comes.
//
//   html_serve_bench [rounds]      (default 15)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench.h"
#include "base/testing/temp_dir.h"
#include "plugin/desktop/html_serve.h"
#include "plugin/kernel/app_state.h"
#include "plugin/transport/transport.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ssh_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
namespace ts = quorrin::test_support;
using namespace quorrin::bench;

constexpr int kSubResources = 50;
constexpr int kAtOnce = 6;

std::string sub_name(int i) { return "assets/part" + std::to_string(i) + (i % 2 ? ".css" : ".js"); }

// The ssh master the transport left for the host: a socket whose name holds
// the alias, under the sandbox.
std::optional<stdfs::path> master_socket_find(const std::vector<stdfs::path>& roots, const std::string& alias) {
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          it->path().filename().string().find(alias) != std::string::npos)
        return it->path();
    }
  }
  return std::nullopt;
}

// Runs `work(i)` for i in [0, n), `width` at a time; false when one failed.
template <class F>
bool run_wide(int n, int width, F work) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < width; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;)
        if (!work(i)) ok = false;
    });
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorrin;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;
  ts::WslSandbox wsl;
  ts::TempDir sshd_dir{"html-bench-sshd"};
  ts::LocalSshd sshd{sshd_dir.path()};
  stdfs::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"live"});
  const stdfs::path base = sshd_dir.path() / "base";
  const stdfs::path clone = base / "clones/p1/far";
  stdfs::create_directories(clone / "assets");
  std::string page = "<!doctype html><title>bench</title>\n";
  for (int i = 0; i < kSubResources; ++i) {
    // Sizes of a small site's files: 2 to 24 KiB.
    std::ofstream(clone / sub_name(i)) << std::string(2048 + (i % 12) * 2048, static_cast<char>('a' + i % 26));
    page += i % 2 ? "<link rel=stylesheet href=\"" + sub_name(i) + "\">\n" : "<script src=\"" + sub_name(i) + "\"></script>\n";
  }
  std::ofstream(clone / "index.html") << page;

  agents::AppState st;
  {
    vz::Project p;
    p.id = "p1";
    p.path = sshd_dir.path();
    vz::Agent far;
    far.id = "far";
    far.host_id = "h1";
    far.clone_path = clone;
    p.agents = {far};
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    h.remote_base_root = base;
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  auto url = agents::desktop::html_serve_grant(st, "p1", "far", "index.html");
  if (!url) {
    std::fprintf(stderr, "grant refused: %s\n", url.error().c_str());
    return 1;
  }
  // "http://127.0.0.1:<port>/<key>/index.html"
  const std::string rest = url->substr(std::string("http://127.0.0.1:").size());
  const std::string host_port = "127.0.0.1:" + rest.substr(0, rest.find('/'));
  const uint16_t port = static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
  const std::string prefix = rest.substr(rest.find('/'), rest.find("/index.html") - rest.find('/') + 1);
  auto get = [&](const std::string& rel) {
    std::string got = ts::round_trip(port, "GET " + prefix + rel + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n");
    return got.starts_with("HTTP/1.1 200 ");
  };
  auto master = master_socket_find({wsl.root(), wsl.runtime_dir()}, "live");
  if (!get("index.html") || !master) {
    std::fprintf(stderr, "set-up failed: %s\n", master ? "the page was not served" : "no ssh master found");
    return 1;
  }
  const std::string config = (wsl.home() / ".ssh/config").string();
  auto cat = [&](const std::string& rel) {
    auto r = ts::run_program({"ssh", "-F", config, "-S", master->string(), "live", "cat", (clone / rel).string()});
    return r.code == 0 && !r.out.empty();
  };
  if (!cat("index.html")) {
    std::fprintf(stderr, "the bare cat failed\n");
    return 1;
  }
  // Where the time goes: the checking script itself over the bare master,
  // one file after another.
  auto script = [&](const std::string& rel) {
    const auto q = [](const std::string& w) { return transport::transport_shell_quote(w); };
    auto r = ts::run_program({"ssh", "-F", config, "-S", master->string(), "live",
                              "bash -c " + q(std::string(agents::desktop::html_serve_script())) + " vuvudazid-serve-html " +
                                  q(clone.string()) + " " + q(rel) + " cat 33554432"});
    return r.code == 0 && !r.out.empty();
  };
  std::vector<double> served_seq, bare_seq, served_wide, bare_wide, script_seq;
  const std::string load_before = loadavg();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    bool ok = get("index.html");
    for (int i = 0; ok && i < kSubResources; ++i) ok = get(sub_name(i));
    served_seq.push_back(ms_since(t0));
    t0 = Clock::now();
    ok = ok && cat("index.html");
    for (int i = 0; ok && i < kSubResources; ++i) ok = cat(sub_name(i));
    bare_seq.push_back(ms_since(t0));
    t0 = Clock::now();
    ok = ok && script("index.html");
    for (int i = 0; ok && i < kSubResources; ++i) ok = script(sub_name(i));
    script_seq.push_back(ms_since(t0));
    t0 = Clock::now();
    ok = ok && get("index.html") && run_wide(kSubResources, kAtOnce, [&](int i) { return get(sub_name(i)); });
    served_wide.push_back(ms_since(t0));
    t0 = Clock::now();
    ok = ok && cat("index.html") && run_wide(kSubResources, kAtOnce, [&](int i) { return cat(sub_name(i)); });
    bare_wide.push_back(ms_since(t0));
    if (!ok) {
      std::fprintf(stderr, "round %d: a file was not read\n", r);
      return 1;
    }
  }
  // The page as a browser loads it while eight connections hold heads that
  // announce bodies never sent: one round, each request given up to 60 s.
  double held_ms = 0;
  int held_unserved = 0;
  {
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
      int fd = ts::loopback_connect(port, std::chrono::seconds(60));
      if (fd < 0) continue;
      ts::send_all(fd, "GET " + prefix + "index.html HTTP/1.1\r\nHost: " + host_port + "\r\nContent-Length: 100\r\n\r\n");
      silent.push_back(fd);
    }
    auto patient = [&](const std::string& rel) {
      int fd = ts::loopback_connect(port, std::chrono::seconds(60));
      if (fd < 0) return false;
      ts::send_all(fd, "GET " + prefix + rel + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n");
      const bool served = ts::recv_to_end(fd).starts_with("HTTP/1.1 200 ");
      ::close(fd);
      return served;
    };
    std::atomic<int> unserved{0};
    auto t0 = Clock::now();
    if (!patient("index.html")) ++unserved;
    (void)run_wide(kSubResources, kAtOnce, [&](int i) {
      if (!patient(sub_name(i))) ++unserved;
      return true;
    });
    held_ms = ms_since(t0);
    held_unserved = unserved.load();
    for (int fd : silent) ::close(fd);
  }
  std::printf("html_serve_bench: %d rounds, a page and %d sub-resources over the loopback sshd, load %s before, %s after\n",
              rounds, kSubResources, load_before.c_str(), loadavg().c_str());
  auto line = [](const char* what, const std::vector<double>& ours, const std::vector<double>& bare) {
    const double ratio = p50(ours) / p50(bare);
    std::printf("  %s: served p50 %.1f ms (spread %.1f), bare ssh -S cat p50 %.1f ms (spread %.1f): %.2fx (goal <= 1.3x) %s\n",
                what, p50(ours), spread(ours), p50(bare), spread(bare), ratio, ratio <= 1.3 ? "met" : "MISSED");
  };
  line("one after another", served_seq, bare_seq);
  line("six at once", served_wide, bare_wide);
  std::printf("  the checking script alone over the bare master, one after another: p50 %.1f ms (%.2fx the bare cats)\n",
              p50(script_seq), p50(script_seq) / p50(bare_seq));
  std::printf("  six at once beside 8 held heads whose bodies never come: %.1f ms, %d of %d not served\n", held_ms,
              held_unserved, kSubResources + 1);
  return 0;
}
