// A file-change watcher over inotify: folders are watched one by one,
// non-recursively, and every change of an entry directly inside one (made,
// removed, renamed either way, written, its metadata changed) reaches the
// handler on the watcher's own thread as a `WatchResult` naming the entry.
// A watched folder that is itself deleted or moved is reported by its own
// path. A queue overflow (changes were lost) is reported as the error
// `kWatchQueueOverflowed`: the folder is to be read again whole.
//
// `folder_watch_start` is what every folder watch of the app starts with:
// the folder made, a watcher whose results all go, unchanged, into a
// `WatchChannel`, one folder watched. When the watcher ends (its reading
// failed, or it is dropped), the channel's sending side closes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugin/vuvudazid/watch.h"

namespace quorrin::vuvudazid {

inline constexpr std::string_view kWatchQueueOverflowed = "event queue overflowed";

class FolderWatcher {
 public:
  using Handler = std::function<void(WatchResult)>;
  // Starts the reading thread; fails with the system's error text.
  static std::expected<std::unique_ptr<FolderWatcher>, std::string> start(Handler handler);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  std::expected<void, std::string> watch(const std::filesystem::path& folder);
  void unwatch(const std::filesystem::path& folder);
  // False once the folder's watch is gone (the folder was removed).
  bool watching(const std::filesystem::path& folder);

 private:
  FolderWatcher(int fd, int wake, Handler h) : fd_(fd), wake_(wake), handler_(std::move(h)) {}
  void run();
  int fd_;
  int wake_;
  Handler handler_;
  std::mutex mu_;
  std::map<int, std::filesystem::path> by_wd_;
  std::map<std::filesystem::path, int> by_path_;
  std::thread thread_;
};

struct FolderWatch {
  std::shared_ptr<WatchChannel> channel;
  std::unique_ptr<FolderWatcher> watcher;
};
// Creates the folder and its missing parents, then watches it
// non-recursively; fails with the error's text.
std::expected<FolderWatch, std::string> folder_watch_start(const std::filesystem::path& folder);

class AppFolders;
// The watch of the folder that holds agents.json and ui-state.json: each
// burst of changes naming either (a write, a rename onto it, a removal)
// reaches `handle` once, with the flags of that burst. Temporary files,
// lock files and reads do not count.
struct FileWatchRun {
  AppFolders* folders = nullptr;
  std::function<void(WatchFlags)> handle;
  // Told the channel once the watch runs, so a teardown can close it.
  std::function<void(const std::shared_ptr<WatchChannel>&)> started = {};
  // True when the app tears down: the end is then not reported.
  std::function<bool()> stopping = {};
  WatchBurst burst = {};
};
// The thread's body: logs "vuvudazid.watch started" and runs until the
// channel closes; a failed start is logged once and ends it.
void vuvudazid_file_watch(const FileWatchRun& run);

}  // namespace quorrin::vuvudazid
