// The self-updater's state: its status, the periodic check and its task.
#include "app/lib.h"

#include <boost/json.hpp>

#include "app/app_internal.h"
#include "kit/log.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

bj::object update_status(std::string_view state, std::string_view current) {
  return bj::object{{"state", bj::string_view(state.data(), state.size())},
                    {"current", bj::string_view(current.data(), current.size())}};
}

void update_emit(Runtime& rt, bj::object status) {
  rt.updates.status = std::move(status);
  (void)rt.app.emit("shell:update-state", rt.updates.status);
}

// The check-and-download task: the self-updater is not part of this build,
// so every check ends failed with a message saying so.
void update_download_task(Runtime& rt) {
  std::lock_guard lk(rt.updates.mu);
  auto st = update_status("failed", rt.updates.current);
  st["stage"] = "check";
  st["message"] = "the self-updater is not part of this build";
  st["checkedAt"] = nullptr;
  st["reason"] = nullptr;
  update_emit(rt, std::move(st));
}

// Starts a check when the status allows one; the caller holds the lock.
bool update_check_start_locked(Runtime& rt) {
  auto state = rt.updates.status["state"].as_string();
  if (state != "idle" && state != "upToDate" && state != "failed") return false;
  rt.updates.last_check = std::chrono::steady_clock::now();
  kit::info("update.check_started").kv("current", app_one_line(rt.updates.current));
  update_emit(rt, update_status("checking", rt.updates.current));
  return true;
}

// `every` is read by the caller: this thread may first run after the
// Runtime has begun to go, and touches it only under the stop flag's lock.
void update_startup_pending(Runtime& rt, std::shared_ptr<StopFlag> stop, std::chrono::milliseconds every) {
  while (stop->after(every, [&] {
    bool start = false;
    {
      std::lock_guard lk(rt.updates.mu);
      auto now = std::chrono::steady_clock::now();
      bool due = rt.updates.last_check ? now - *rt.updates.last_check >= 14400s : now - rt.updates.created >= 60s;
      if (due) start = update_check_start_locked(rt);
    }
    if (start) update_download_task(rt);
  })) {
  }
}

}  // namespace quorrin::app
