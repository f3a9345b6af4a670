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

}  // namespace quorrin::agents
