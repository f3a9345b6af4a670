// Test fixtures of the child layer: an io_context on a few threads, a
// collector of child events, a capture of log lines, bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/write.h"
#include "base/log/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/child/child_events.h"
#include "engine/child/child_spawn.h"

namespace quorrin::child::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;  // upper bound of every wait; never reached when things work

struct IoThreads {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit IoThreads(int n = 3) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Waits until `pred` holds, re-checking whenever the condition is notified.
template <class Pred>
bool wait_until(std::mutex& mu, std::condition_variable& cv, Pred pred, std::chrono::nanoseconds limit = kWait) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

// Polls `pred` until it holds, for state that has no notification.
template <class Pred>
bool eventually(Pred pred, std::chrono::nanoseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct EventLog {
  // The child's watchers may still send (the end of its events) after the
  // test has ended: what they send into outlives the log.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ChildEvent> events;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex& mu = shared->mu;
  std::condition_variable& cv = shared->cv;
  std::vector<ChildEvent>& events = shared->events;

  EventSender sender() {
    return EventSender([sh = shared](ChildEvent ev) {
      std::lock_guard lk(sh->mu);
      sh->events.push_back(std::move(ev));
      sh->cv.notify_all();
    });
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  template <class T>
  size_t count() {
    return all<T>().size();
  }
  template <class T>
  bool wait_count(size_t n, std::chrono::nanoseconds limit = kWait) {
    return wait_until(mu, cv, [&] {
      size_t k = 0;
      for (auto& e : events) k += std::holds_alternative<T>(e);
      return k >= n;
    }, limit);
  }
  bool wait_exit() { return wait_count<ChildExit>(1); }
};

using test_support::LogCapture;
using test_support::TempDir;

// DEBUG lines on while it lives.
struct DebugLines {
  bool was = log::debug_enabled();
  DebugLines() { log::set_debug(true); }
  ~DebugLines() { log::set_debug(was); }
};

// Waits until a captured line contains `needle`.
inline bool wait_for_line(const LogCapture& logs, std::string_view needle) {
  return eventually([&] { return logs.has(needle); });
}

// A spawn of the fake harness with a scenario given inline.
inline ChildSpawn fake_spawn(std::string agent, std::string script, std::vector<std::string> extra_args = {}) {
  ChildSpawn s;
  s.agent_id = std::move(agent);
  s.argv = {QUORRIN_FAKE_HARNESS, "--script", std::move(script)};
  s.argv.insert(s.argv.end(), extra_args.begin(), extra_args.end());
  s.cwd = "/tmp";
  s.options.drain_timeout = 2s;
  return s;
}

inline std::string record_text(const StdoutRecord& r) { return json::to_text(*r.payload); }

}  // namespace quorrin::child::testing
