// A file-change watcher over inotify: folders are watched one by one,
// non-recursively, and every change of an entry directly inside one (made,
// removed, renamed either way, written, its metadata changed) reaches the
// handler on the watcher's own thread as a `WatchResult` naming the entry.
// A watched folder that is itself deleted or moved is reported by its own
// path. A queue overflow is reported as an error result.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/vuvudazid/watch.h"

namespace quorrin::vuvudazid {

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

}  // namespace quorrin::vuvudazid
