// The self-updater's two costs against bare libcurl, in the same run,
// interleaved, against one feed server (tests/fakes/update_feed.mjs over
// HTTPS on 127.0.0.1, its CA and signatures made for the run):
//  - shell_update_check through the real quorrin's IPC until its
//    "upToDate" event arrives on the page's event socket, against a bare
//    libcurl GET of latest.json (a new handle each time, as the check
//    makes) (goal <= 1.5x at p50);
//  - one check-and-download task offered a 60 MiB archive, run until the
//    verified archive is "ready", against a bare libcurl GET of the same
//    archive into memory (goal <= 1.3x at p50).
//
//   update_bench [check runs] [download runs]     (defaults 40 and 8)
#include <curl/curl.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_internal.h"
#include "app/context.h"
#include "app/updater.h"
#include "bench/support/bench.h"
#include "tests/fakes/update_feed.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"

namespace {

using namespace quorrin;
namespace bj = boost::json;
using quorrin::bench::Clock;
using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;

size_t keep(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A plain GET into memory, sized from the declared length.
size_t bare_get(const std::string& url, const std::string& ca) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) != CURLE_OK) body.clear();
  curl_easy_cleanup(c);
  return body.size();
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& bare, double goal) {
  double ratio = p50(ours) / p50(bare);
  std::printf("%s: p50 %.2f ms (spread %.2f) against bare %.2f ms (spread %.2f): %.2fx (goal <= %.1fx) %s\n", what,
              p50(ours), spread(ours), p50(bare), spread(bare), ratio, goal, ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int check_runs = argc > 1 ? std::atoi(argv[1]) : 40;
  int download_runs = argc > 2 ? std::atoi(argv[2]) : 8;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test_support::UpdateFeed feed;
  const std::string current = "0.12.0-nightly.2", next = "0.12.0-nightly.10";
  const std::string ca = feed.ca_file().string();
  const std::string manifest = feed.url("/nightly/linux-x86_64/latest.json");
  feed.latest(current, "/none", "");

  // 1. The check through the real app.
  {
    test_support::AppSandbox box("quorrin-update-bench");
    test_support::write_file(box.root / "updater.json", bj::serialize(feed.config()));
    auto s = box.start_of(QUORRIN_BIN);
    s.env = {{"QUORRIN_TEST_UPDATER_CONFIG", (box.root / "updater.json").string()}, {"QUORRIN_TEST_VERSION", current}};
    auto app = test_support::app_start(s);
    if (!app) return std::fprintf(stderr, "quorrin did not start: %s\n", app.error().c_str()), 1;
    auto page = test_support::page_ready(box.url_file());
    auto events = test_support::page_events_open(page);
    if (!events) return std::fprintf(stderr, "no event socket\n"), 1;
    std::vector<double> ours, bare;
    for (int i = -3; i < check_runs; ++i) {
      auto t = Clock::now();
      test_support::page_call(page, "shell_update_check", "{}");
      auto got = (*events)->read_until(
          [](const bj::value& f) { return f.at("event") == "shell:update-state" && f.at("payload").at("state") == "upToDate"; },
          std::chrono::seconds(10));
      double a = ms(Clock::now() - t);
      if (!got) return std::fprintf(stderr, "no upToDate event\n"), 1;
      t = Clock::now();
      if (bare_get(manifest, ca) == 0) return std::fprintf(stderr, "the bare GET failed\n"), 1;
      double b = ms(Clock::now() - t);
      if (i >= 0) ours.push_back(a), bare.push_back(b);
    }
    report("shell_update_check to upToDate", ours, bare, 1.5);
    ::kill(app->pid(), SIGTERM);
    (void)app->wait_for(std::chrono::seconds(10));
  }

  // 2. A 60 MiB archive downloaded and verified to ready.
  {
    std::string bytes = "MZ\nquorrin-test-build version=" + next + "\n";
    bytes.resize(60u << 20, 'x');
    for (size_t i = 64; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i * 31);
    feed.put("/big.exe", bytes);
    feed.latest(next, "/big.exe", feed.sign("/big.exe", "version:" + next));
    auto c = app::app_context_create();
    c.open_browser = false;
    app::Runtime rt(std::move(c));
    {
      std::lock_guard lk(rt.updates.mu);
      rt.updates.current = current;
      rt.updates.config = feed.config();
    }
    std::vector<double> ours, bare;
    for (int i = -1; i < download_runs; ++i) {
      {
        std::lock_guard lk(rt.updates.mu);
        rt.updates.status = app::UpdateIdle{current};
        (void)app::update_check_start_locked(rt);
      }
      auto t = Clock::now();
      app::update_download_task(rt);
      double a = ms(Clock::now() - t);
      if (app::update_state_word(app::update_status_get(rt)) != "ready") return std::fprintf(stderr, "not ready\n"), 1;
      t = Clock::now();
      if (bare_get(feed.url("/big.exe"), ca) != bytes.size()) return std::fprintf(stderr, "the bare GET failed\n"), 1;
      double b = ms(Clock::now() - t);
      if (i >= 0) ours.push_back(a), bare.push_back(b);
    }
    report("60 MiB to ready (check, download, verify)", ours, bare, 1.3);
  }
  return 0;
}
