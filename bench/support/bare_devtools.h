// The browser benches' baseline: a bare DevTools client on its own headless
// Chromium over the same pipe the app's webviews use, loading one page per
// round until `Page.loadEventFired`: in a new target each round
// (`Target.createTarget`, attach, `Page.enable`, `Page.navigate`; the target
// closed after the round's time is taken), or, at its best, with one page
// made and attached beforehand that each round only navigates.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench.h"
#include "platform/shell/chromium_browser.h"

namespace quorrin::bench {

struct BareLoads {
  bool new_target = true;  // false: one page, made before the first round
  std::chrono::milliseconds pause{0};  // untimed, before each round
};

// Milliseconds of each of `runs` loads of `url` after `warm` untimed ones.
inline std::expected<std::vector<double>, std::string> bare_devtools_loads(const std::filesystem::path& user_data_dir,
                                                                           const std::string& url, int warm, int runs,
                                                                           BareLoads how = {}) {
  namespace sh = platform::shell;
  using namespace std::chrono_literals;
  sh::ChromiumLaunch launch;
  launch.user_data_dir = user_data_dir;
  auto proc = sh::ChromiumProcess::launch(launch);
  if (!proc) return std::unexpected("launch: " + proc.error());
  auto& pipe = (*proc)->pipe();
  std::mutex mu;
  std::condition_variable cv;
  std::string session;
  bool loaded = false;
  pipe.start(
      [&](sh::DevToolsEvent& e) {
        if (e.method != "Page.loadEventFired") return;
        std::lock_guard lk(mu);
        if (e.session == session) {
          loaded = true;
          cv.notify_all();
        }
      },
      [](const std::string&) {});
  std::vector<double> out;
  std::string failed;
  std::string kept;  // the one page's target, when it is kept
  auto page_new = [&]() -> std::expected<std::string, std::string> {
    auto target = pipe.call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, 10s);
    if (!target) return std::unexpected(target.error());
    std::string id(target->at("targetId").as_string());
    auto attached = pipe.call_wait("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, {}, 10s);
    if (!attached) return std::unexpected(attached.error());
    {
      std::lock_guard lk(mu);
      session = std::string(attached->at("sessionId").as_string());
    }
    (void)pipe.call_wait("Page.enable", {}, session, 10s);
    return id;
  };
  if (!how.new_target) {
    auto id = page_new();
    if (!id) failed = id.error();
    else kept = *id;
  }
  for (int i = 0; i < warm + runs && failed.empty(); ++i) {
    std::this_thread::sleep_for(how.pause);
    auto t0 = Clock::now();
    std::string id = kept;
    if (how.new_target) {
      auto made = page_new();
      if (!made) {
        failed = made.error();
        break;
      }
      id = *made;
    }
    {
      std::lock_guard lk(mu);
      loaded = false;
    }
    (void)pipe.call_wait("Page.navigate", {{"url", url}}, session, 10s);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 15s, [&] { return loaded; })) {
      failed = "no load event";
      break;
    }
    lk.unlock();
    if (i >= warm) out.push_back(ms_since(t0));
    if (how.new_target) (void)pipe.call_wait("Target.closeTarget", {{"targetId", id}}, {}, 10s);
  }
  (*proc)->end(2000ms);
  if (!failed.empty()) return std::unexpected(failed);
  return out;
}

}  // namespace quorrin::bench
