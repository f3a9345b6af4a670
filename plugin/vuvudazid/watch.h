// Outside changes of the agents data folder: classifying the folder
// watcher's events, reloading `agents.json` when the change is not the app's
// own write, telling the UI of outside `ui-state.json` edits, asking the
// store backend to decide again when the file shows a cutover made
// elsewhere; and the project-folder watcher's event handler.
//
// The file-change watcher itself (inotify behind a small interface) belongs
// to the housekeeping threads; they hand its results here as `WatchResult`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/vuvudazid/access.h"

namespace quorrin::vuvudazid {

struct WatchEvent {
  enum class Kind : uint8_t {
    access_open,         // a file was opened
    access_read,         // read
    access_close_nowrite,
    close_write,         // closed after writing
    create,
    modify,
    rename,
    remove,
    other,
  };
  Kind kind = Kind::other;
  std::vector<std::filesystem::path> paths;
};
// A watcher result: an event, or the watcher's error text.
using WatchResult = std::expected<WatchEvent, std::string>;

struct WatchFlags {
  bool agents_changed = false;
  bool ui_state_changed = false;
};

// Sets the flags an event stands for; true when this result set one.
bool vuvudazid_watch_classify(const WatchResult& result, std::string_view watched_name, WatchFlags& flags);

// Handles one settled batch.
void vuvudazid_watch_handle(const VuvudazidContext& ctx, AppEvents& events, WatchFlags flags);

// Reloads `agents.json` into the in-memory document unless it holds what the
// document already matches, or the document moved meanwhile.
void vuvudazid_watch_reload(const VuvudazidAccess& access);

// The folders the project watcher watches, shared with its task. Folders
// compare component by component: "/a//b/" and "/a/b" are one folder.
class ProjectWatchShared {
 public:
  void set_folders(const std::vector<std::filesystem::path>& folders);
  std::set<std::filesystem::path> folders() const;
  bool contains(const std::filesystem::path& folder) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
};

// Kicks the project watch task once when a changed entry's parent folder is
// one of the watched folders ("/private" in front of it is ignored).
void project_watch_event(const WatchResult& result, ProjectWatchShared& shared, const std::function<void()>& kick);

// A bounded channel of watcher results between the watcher's thread and a
// watch task. When the reader falls behind, the oldest results give way and
// the reader is handed one `other` event naming every path dropped, so no
// changed name is lost; once the reader is gone, results are dropped. Once
// the sending side is closed (the watcher ended, or the app tears down),
// the reader takes what is queued and then learns it is closed.
class WatchChannel {
 public:
  explicit WatchChannel(size_t capacity = 1024) : capacity_(capacity) {}
  void send(WatchResult r);
  // Waits up to `timeout` for a result.
  std::optional<WatchResult> receive(std::chrono::milliseconds timeout);
  enum class Next : uint8_t { message, timed_out, closed };
  // Waits for a result, up to `timeout` when one is given.
  Next next(WatchResult& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void close_receiver();
  void close_sender();

 private:
  bool take(WatchResult& out);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchResult> queue_;
  std::vector<std::filesystem::path> dropped_;
  size_t capacity_;
  bool closed_ = false;
  bool sender_closed_ = false;
};

// How a burst of changes is gathered: it ends at the first pause of
// `quiet` between relevant messages, and at the latest `cap` after the
// first one was taken.
struct WatchBurst {
  std::chrono::milliseconds quiet{150};
  std::chrono::milliseconds cap{1000};
};
// Collects the burst that follows a first relevant message the caller has
// taken: every message is handed to `classify`, which records what it saw
// and answers whether it was relevant; only relevant ones move the quiet
// deadline.
void watch_burst_collect(WatchChannel& rx, const std::function<bool(const WatchResult&)>& classify,
                         WatchBurst burst = {});

// The forwarding handler of the app's folder watchers.
inline void watch_event_forward(WatchChannel& channel, WatchResult r) { channel.send(std::move(r)); }

}  // namespace quorrin::vuvudazid
