// How seeding works on an SSH host: a runner over the host's transport that
// runs scripts and copies files there, so the seeding steps never build ssh
// command lines themselves. Every run is bounded and never retried; exit
// code 255 (ssh itself failed) of a script or command is the only one that
// is an error here (not of `ThisPcRunner::run_with_input`, whose callers get
// every code), the callers read the others from the output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

// `s` single-quoted for a POSIX shell.
inline std::string sq(std::string_view s) { return transport::transport_shell_quote(s); }

struct ScriptOutput {
  std::string out;
  std::optional<int32_t> code;
  std::string err;  // in its log-safe form
};

// How long each kind of run may take; tests shorten them.
struct SeedTimings {
  std::chrono::seconds script{1800};       // run_script
  std::chrono::seconds host_command{120};  // run_command on an SSH host
  std::chrono::seconds files{600};         // copy_files_up
  std::chrono::seconds tree{1800};         // copy_tree_up, and run_command in this PC's distribution
};
SeedTimings& seed_timings();

// The operations seeding works through on one host: an SSH host
// (`RemoteSeedRunner`) or this PC's distribution (`ThisPcRunner`).
class SeedRunner {
 public:
  explicit SeedRunner(transport::HostTransport t) : t_(std::move(t)) {}
  virtual ~SeedRunner() = default;
  // The script on `bash -s`; 1800 s.
  virtual std::expected<ScriptOutput, std::string> run_script(std::string_view script) const = 0;
  // `bash -c script` with bytes on its stdin; standard output.
  // `timeout_secs` 0: the runner's own command time.
  virtual std::expected<std::string, std::string> run_command(std::string_view script, std::string_view input,
                                                              uint64_t timeout_secs = 0) const = 0;
  // The listed files below `root` into `dest` on the host, keeping their
  // relative paths; unsafe paths are left out and no file is written
  // through a link on its way. Answers how many were refused there.
  virtual std::expected<uint64_t, std::string> copy_files_up(const std::filesystem::path& root,
                                                             const std::vector<std::string>& rels,
                                                             std::string_view dest) const = 0;
  // The whole tree of `local` into `dest`, build output and desktop junk
  // left out.
  virtual std::expected<void, std::string> copy_tree_up(const std::filesystem::path& local,
                                                        std::string_view dest) const = 0;
  const transport::HostTransport& transport() const { return t_; }

 protected:
  transport::HostTransport t_;
};

// On an SSH host: a command may run 120 s; files go as a tar made here
// with links followed, unpacked there into a private folder beside the
// destination and each file renamed into place, never through a link on
// its way; a tree goes by rsync, nothing on the host deleted.
class RemoteSeedRunner : public SeedRunner {
 public:
  using SeedRunner::SeedRunner;
  std::expected<ScriptOutput, std::string> run_script(std::string_view script) const override;
  std::expected<std::string, std::string> run_command(std::string_view script, std::string_view input,
                                                      uint64_t timeout_secs = 0) const override;
  std::expected<uint64_t, std::string> copy_files_up(const std::filesystem::path& root,
                                                     const std::vector<std::string>& rels,
                                                     std::string_view dest) const override;
  std::expected<void, std::string> copy_tree_up(const std::filesystem::path& local, std::string_view dest) const override;
};

// The same operations inside this PC's distribution (the app's own): every
// script and command starts in the distribution user's home folder, a
// command may run 1800 s; copies go through the record stream
// (`plugin/remote_seed/tree_copy`).
class ThisPcRunner : public SeedRunner {
 public:
  using SeedRunner::SeedRunner;
  std::expected<ScriptOutput, std::string> run_script(std::string_view script) const override;
  std::expected<std::string, std::string> run_command(std::string_view script, std::string_view input,
                                                      uint64_t timeout_secs = 0) const override;
  // A failure is logged ("remote_seed.copy this_pc copy_up") and returned.
  std::expected<uint64_t, std::string> copy_files_up(const std::filesystem::path& root,
                                                     const std::vector<std::string>& rels,
                                                     std::string_view dest) const override;
  // Logs "remote.clone_copy dst=… cow=copy files= bytes= …" when done.
  std::expected<void, std::string> copy_tree_up(const std::filesystem::path& local, std::string_view dest) const override;
  // `bash -c script` with `input` on its stdin: output (its bytes as
  // printed) and exit code.
  std::expected<ScriptOutput, std::string> run_with_input(std::string_view script, std::string_view input,
                                                          uint64_t timeout_secs = 0) const;
  // The same reading its stdin from `stdin_fd` (the caller keeps it), for
  // a stream whose bytes are made while the command reads them.
  std::expected<ScriptOutput, std::string> run_with_input_fd(std::string_view script, int stdin_fd,
                                                             uint64_t timeout_secs = 0) const;
};

// The relpaths that may be sent: safe ones without a line break, in order;
// how many of each other kind were dropped goes to the log.
std::vector<std::string> seed_relpath_filter(const std::vector<std::string>& rels);

// rsync with `words` (its name first): started in the distribution when
// ssh runs there (`distro`), else here through the spawn gate.
platform::Command seed_rsync_command(const std::optional<std::string>& distro, const std::vector<std::string>& words);

// The tree copy's exclusions.
inline constexpr std::string_view kTreeExcludes[] = {"node_modules", "target", "dist", "build", ".next",
                                                      ".venv", "__pycache__", ".DS_Store", "Thumbs.db"};

}  // namespace quorrin::remote_seed
