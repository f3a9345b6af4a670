#include "plugin/core/startup.h"

#include <pthread.h>

#include <thread>

#include "kit/log.h"
#include "plugin/vuvudazid/save.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;

ThreadSeam ThreadSeam::system() {
  return ThreadSeam{[](const std::string& name, std::function<void()> body) {
    try {
      std::thread([name, body = std::move(body)] {
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }};
}

bool ThreadSeam::start_unbuilt(const std::string& name, const std::string& what) {
  return spawn(name, [name, what] {
    kit::info("startup.thread").kv("name", name.empty() ? what : name).kv("outcome", "notAvailable");
  });
}

namespace {

// Runs `fn` on the document under its mutex unless a failed holder left it
// poisoned; a failure inside `fn` poisons it in turn.
template <class F>
bool with_document(AppState& st, F&& fn) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return false;
  try {
    fn(cell.doc);
  } catch (...) {
    cell.poisoned.store(true);
    throw;
  }
  return true;
}

}  // namespace

void plugin_startup_first(AppState& st, ThreadSeam& seam) {
  // Load and install the document.
  if (!st.folders) {
    kit::warn("vuvudazid load failed: app folders unavailable");
  } else if (auto loaded = vz::vuvudazid_file_load(*st.folders, st.vuvudazid, st.notifier); !loaded) {
    kit::warn("vuvudazid load failed: " + loaded.error().chain());
  } else {
    size_t preserved = 0;
    for (const auto& p : loaded->document.projects)
      for (const auto& a : p.agents) preserved += a.preserved ? 1 : 0;
    if (preserved != 0)
      kit::info(std::to_string(preserved) +
                " preserved agent clone(s) from the old close model remain on disk and are hidden from the UI. They "
                "are never auto-deleted; run scripts/reset to reclaim that space.");
    if (loaded->newer_schema) st.newer_schema_found().exchange(*loaded->newer_schema);
    if (!with_document(st, [&](vz::Vuvudazid& d) { d = std::move(loaded->document); }))
      kit::warn("vuvudazid mutex poisoned at startup");
  }
  // The base refresh of every available project, in the background.
  std::vector<std::string> paths;
  if (!with_document(st, [&](vz::Vuvudazid& d) {
        for (const auto& p : d.projects)
          if (p.available) paths.push_back(p.path.string());
      })) {
    kit::warn("startup base refresh skipped: vuvudazid mutex poisoned");
  } else if (!paths.empty()) {
    seam.start_unbuilt("", "base-refresh");
  }
  // The thread audit over a copy of the document.
  if (!with_document(st, [](vz::Vuvudazid&) {})) {
    kit::warn("startup thread audit skipped: vuvudazid mutex poisoned");
  } else if (!seam.start_unbuilt("vuvudazid-thread-audit", "thread-audit")) {
    kit::warn("audit.threads_failed").kv("err", "threadSpawnFailed");
  }
}

std::optional<uint64_t> reap_sweep_secs_parse(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

void plugin_startup_second(AppState& st, ThreadSeam& seam, std::optional<std::string> reap_sweep_secs,
                           std::optional<std::string> home) {
  for (const char* task : {"tailnet_refresh_task", "effort_defaults_fetch_task", "claude_cli_sync_task",
                           "cli_converge_sync_task codex", "cli_converge_sync_task muse", "reap_sweep_task"})
    seam.start_unbuilt("", task);
  if (reap_sweep_secs && reap_sweep_secs_parse(*reap_sweep_secs)) seam.start_unbuilt("", "reap_sweep_extra_task");
  for (const char* task : {"vuvudazid_watch_task", "project_watch_task", "mod_status_watch_task", "cleanup_resume_task",
                           "thread_requests_watch_task"})
    seam.start_unbuilt("", task);
  // The Muse provider check; the install itself belongs to the harness
  // catalogue, which this build does not carry.
  kit::info("local claude check skipped: Windows uses This PC's engine");
  if (home && !home->empty()) {
    if (!with_document(st, [](vz::Vuvudazid&) {}))
      kit::warn("provider.startup_check_skipped").kv("provider", "muse").kv("reason", "mutex");
    else
      seam.start_unbuilt("", "provider_install muse");
  }
  seam.start_unbuilt("", "engine_link_spawn_connection");
  seam.start_unbuilt("", "distro_startup_check_task");
  seam.start_unbuilt("", "attachments_sweep_task");
}

}  // namespace quorrin::agents
