// A sign-in's start as the user waits for it: `claude_login_begin` over the
// page's IPC of the real quorrin until its answer carries the sign-in URL,
// for a bare agent whose sign-in runs on this PC. Baseline, same run: the
// same sign-in stand-in started the same way (`bash -lc`) under a bare
// pseudo-terminal (`script`), read until its URL is whole. Goal: <= 1.3x.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/app.h"
#include "bench/support/bench.h"
#include "platform/process.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace quorrin;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 15;

// `script` running the stand-in; the time until its output holds the URL
// and the white space after it.
double baseline_once(const stdfs::path& home, const std::string& path) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  platform::Command c{"script", {"-qfc", "bash -lc 'claude auth login --claudeai'", "/dev/null"}};
  c.env = {{"HOME", home.string()}, {"PATH", path}, {"TERM", "xterm-256color"}};
  auto t = bench::Clock::now();
  auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::from_fd(p[1]), platform::Stdio::null());
  ::close(p[1]);
  if (!child) return -1;
  std::string out;
  char buf[4096];
  double took = -1;
  while (true) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t at = out.find("https://");
    if (at != std::string::npos && out.find_first_of(" \r\n\x1b", at) != std::string::npos) {
      took = bench::ms_since(t);
      break;
    }
  }
  child->terminate();
  (void)child->wait_for(5s);
  ::close(p[0]);
  return took;
}

}  // namespace

int main() {
  test_support::AppSandbox s("quorrin-signin-bench");
  stdfs::path bin = s.root / "bin";
  stdfs::create_directories(bin);
  stdfs::copy_file(QUORRIN_SIGNIN_STANDIN, bin / "claude", stdfs::copy_options::overwrite_existing);
  ::chmod((bin / "claude").c_str(), 0755);
  test_support::write_file(s.home() / ".profile", "PATH='" + bin.string() + "':\"$PATH\"\n");
  bj::object agent{{"id", "b1"}, {"kind", "claude"}, {"label", "b1"}, {"createdAt", 1}, {"uiMode", "gui"}, {"bare", true}};
  bj::object project{{"id", "p1"}, {"name", "A"}, {"path", s.root.path().string()}, {"agents", bj::array{agent}}, {"createdAt", 1}};
  stdfs::create_directories(s.doc().parent_path());
  std::ofstream(s.doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project}}, {"hosts", bj::array{}}});
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = {{"PATH", path}, {"SHELL", "/bin/bash"}};
  auto app = test_support::app_start(a);
  if (!app) {
    std::fprintf(stderr, "signin_bench: quorrin did not start: %s\n", app.error().c_str());
    return 1;
  }
  auto page = test_support::page_ready(s.url_file());
  const std::string body = R"({"projectId":"p1","agentId":"b1"})";
  std::vector<double> app_ms, base_ms;
  for (int i = 0; i < kRounds + 1; ++i) {
    auto t = bench::Clock::now();
    auto [ok, answer] = bench::invoke(page, "plugin:agents|claude_login_begin", body);
    double took = bench::ms_since(t);
    if (!ok || answer.find("https://claude.test/") == std::string::npos) {
      std::fprintf(stderr, "signin_bench: claude_login_begin answered %s\n", answer.c_str());
      ::kill(app->pid(), SIGKILL);
      return 1;
    }
    (void)bench::invoke(page, "plugin:agents|claude_login_cancel", R"({"agentId":"b1"})");
    double b = baseline_once(s.home(), path);
    if (i == 0) continue;  // the first round warms both
    app_ms.push_back(took);
    base_ms.push_back(b);
  }
  ::kill(app->pid(), SIGKILL);
  (void)app->wait_for(10s);
  double r = bench::p50(app_ms) / bench::p50(base_ms);
  std::printf("%-44s %9.1f ms (spread %.1f)  baseline %9.1f ms (spread %.1f)  ratio %.2fx  goal <= 1.3x %s\n",
              "claude_login_begin until its URL", bench::p50(app_ms), bench::spread(app_ms), bench::p50(base_ms),
              bench::spread(base_ms), r, r <= 1.3 ? "met" : "MISSED");
  std::printf("signin_bench: medians of %d rounds, load average %s\n", kRounds, bench::loadavg().c_str());
  return 0;
}
