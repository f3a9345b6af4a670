// Files dragged over and dropped on the app's window. A page's own drop
// events carry no paths, so the shell tells every page itself, as the event
// "shell:drag-drop" with {type, paths, position}: type "enter", "over",
// "drop" or "leave"; paths the files' paths on this PC (empty for "leave");
// position {x, y} in the window's CSS pixels.
//
// The Linux stand-in has no native drag source to follow. A test (or a
// script) makes one happen from outside the page: QUORRIN_TEST_DROP names a
// file the shell watches; each JSON line put there (written whole, then
// renamed into place) is one such event, and the file is taken away once
// read. Lines that are not a valid event are logged and skipped; a file
// that is not this user's own plain file, or is over 1 MiB, is refused.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorrin::platform::shell {

inline constexpr std::string_view kDragDropEvent = "shell:drag-drop";
inline constexpr size_t kDragDropMaxPaths = 1000;
inline constexpr size_t kDropHookMaxBytes = 1 << 20;

// One event from its JSON text: the payload the page gets, or why not.
std::expected<boost::json::object, std::string> drag_drop_parse(std::string_view line);

// Watches the hook file and hands each event it finds to `sink`, in order,
// from its own thread.
class DropHookWatcher {
 public:
  using Sink = std::function<void(boost::json::object)>;
  DropHookWatcher(std::filesystem::path file, Sink sink,
                  std::chrono::milliseconds every = std::chrono::milliseconds(40));
  ~DropHookWatcher();
  DropHookWatcher(const DropHookWatcher&) = delete;
  DropHookWatcher& operator=(const DropHookWatcher&) = delete;

 private:
  void run();
  void take();

  std::filesystem::path file_;
  Sink sink_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorrin::platform::shell
