// The engine's log file: a size-capped file that rotates into numbered
// copies (engine.log.1, ...), installed at most once per process as the
// destination of every log line, and from then on also the process's
// standard output and standard error. Lines are written straight to the
// descriptor under the sink's lock: a line is in the file when its caller
// goes on. Before a sink is installed, and when an append fails, lines go
// to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace quorrin::server {

namespace stdfs = std::filesystem;

inline constexpr uint64_t kLogSizeCap = 16ull * 1024 * 1024;

struct LogSinkConfig {
  stdfs::path path;
  uint64_t size_cap = kLogSizeCap;
  uint64_t kept = 1;  // 0 counts as 1
  bool announce_drops = false;
};

class LogSink {
 public:
  // Creates the parent folders (0777 before the umask) and opens the file
  // for appending (0666 before the umask); the size starts at its length.
  static std::expected<std::unique_ptr<LogSink>, std::error_code> open(LogSinkConfig config);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Appends `text` and "\n", rotating first when the file is not empty and
  // the line would take it past the cap.
  std::expected<void, std::error_code> append(std::string_view text);

  const stdfs::path& path() const { return config_.path; }
  uint64_t size() const;
  // From now on every new base file also becomes descriptors 1 and 2.
  void redirect_standard_streams();

 private:
  LogSink(LogSinkConfig config, int fd, uint64_t size) : config_(std::move(config)), fd_(fd), size_(size) {}
  std::expected<void, std::error_code> rotate();

  LogSinkConfig config_;
  mutable std::mutex mu_;
  int fd_;
  uint64_t size_;
  bool redirect_ = false;
};

// Copy n of a log file beside it: its file name + "." + n ("engine.log"
// when the name is not UTF-8).
stdfs::path log_file_name(const stdfs::path& log_path, uint64_t n);

// Makes `sink` the process's log destination and its standard streams.
// When a sink is installed already, the offered one is closed. Returns the
// installed sink's path.
stdfs::path log_sink_install(std::unique_ptr<LogSink> sink);
bool log_sink_installed();

// The size cap of the engine and host logs: 16 MiB, unless the test knob
// QUORRIN_TEST_LOG_SIZE_CAP (bytes, read here only) makes it smaller, so an
// end-to-end test can see a rotation.
uint64_t log_size_cap_setting();

// "engine.log" in the folder "logs" of the engine directory: 1 kept copy.
std::expected<stdfs::path, std::error_code> engine_log_init(const stdfs::path& engine_dir);
// The host log at `path`: 8 kept copies, drop notices on.
std::expected<stdfs::path, std::error_code> host_log_init(const stdfs::path& path);

}  // namespace quorrin::server
