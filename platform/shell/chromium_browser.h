// One headless Chromium driven over the DevTools pipe: started with its
// user-data folder, fds 3 and 4 as the pipe pair (no debugging port is
// opened), a process group of its own, and an environment of only the
// names a browser needs (no secret of the app's reaches it). Ended with
// Browser.close and, after a grace time, the whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shell/devtools_pipe.h"

namespace quorrin::platform::shell {

struct ChromiumLaunch {
  std::filesystem::path chromium = "/usr/bin/chromium";
  std::filesystem::path user_data_dir;
  std::vector<std::string> extra_args;
};

// The command line the browser is started with (without the program).
std::vector<std::string> chromium_args(const ChromiumLaunch& l);

// The longest temporary folder Chromium can start in: it binds its
// single-instance socket at "<TMPDIR>/org.chromium.Chromium.XXXXXX/
// SingletonSocket" and aborts at start when that path is longer than a
// socket's 107 bytes.
inline constexpr size_t kChromiumTempDirMax = 107 - 45;
// The TMPDIR a browser the app starts is given: the app's own when it fits,
// else the first of $XDG_RUNTIME_DIR and /tmp that fits and is a folder
// (Chromium makes its own 0700 folder in it). Every browser of the app (the
// window and the webviews) is started with it.
std::string chromium_temp_dir();

class ChromiumProcess {
 public:
  // Starts the browser; the pipe is not started yet (the caller gives it its
  // handlers).
  static std::expected<std::unique_ptr<ChromiumProcess>, std::string> launch(const ChromiumLaunch& l);
  ~ChromiumProcess();

  pid_t pid() const { return pid_; }
  DevToolsPipe& pipe() { return *pipe_; }

  // Ends the browser: Browser.close, up to `grace` for it to go, then the
  // process group. Answers how it ended ("exit <n>", "signal <n>").
  std::string end(std::chrono::milliseconds grace);
  // Once the pipe closed by itself: ends what is left of the group and
  // reaps the browser; how it ended.
  std::string reap(std::chrono::milliseconds grace);

 private:
  ChromiumProcess() = default;
  std::string finish(std::chrono::milliseconds grace);

  std::mutex mu_;
  std::optional<Child> child_;
  pid_t pid_ = -1;
  bool done_ = false;
  std::string how_;
  std::unique_ptr<DevToolsPipe> pipe_;
};

}  // namespace quorrin::platform::shell
