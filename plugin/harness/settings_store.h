// One interface over the harnesses' JSON settings files, wherever they
// live: on this PC (the local file system, a lock file for read-change-write
// and an atomic replace) or on a Linux machine reached by shell scripts.
// The remote store cannot hold a lock across calls, so each write replaces
// the file only while it still holds exactly what was read before (its
// baseline), under a flock on the machine, and is refused otherwise.
//
// `settings_store`: `SettingsFileStore` on this PC and over a script runner
// (20 s: `ssh_script_run` on an SSH host, `transport_run_script_bytes` in
// the distribution; the output as printed, since it carries file bytes and a
// distribution's CR LF must survive) on a Linux machine; remote baselines in `vuvudazid::RemoteSettingsSnapshot`; each
// remote write is one script that takes a flock (2 s), compares the file with
// its baseline and renames a temporary copy over it (mode and owner of the
// old file). The baseline and the new bytes follow the script on standard
// input, counted, so no shell parses them and no delimiter can collide: where
// the machine has perl, one `perl` process does the whole write (bash reading
// a script from a pipe takes it a byte at a time, and seven small process
// starts made the write 2.2x bare ssh); without perl the same steps run in
// the shell with `head -c` reading the counted bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/subprocess.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/remote_settings.h"

namespace quorrin::harness {

using SettingsBaseline = vuvudazid::SettingsFileState;
using SettingsLock = std::shared_ptr<void>;  // held until dropped

class SettingsFileStore {
 public:
  virtual ~SettingsFileStore() = default;
  virtual SettingsBaseline read(const std::string& path) const = 0;
  virtual std::expected<void, std::string> write(const std::string& path, std::string_view content) = 0;
  virtual std::expected<SettingsLock, std::string> lock(const std::string& path) = 0;
  virtual std::expected<void, std::string> prefetch(const std::vector<std::string>& paths) = 0;
  virtual std::string join(const std::string& base, const std::vector<std::string>& parts) const = 0;
};

// One "bash -s" script on the host, fed on standard input, bounded by
// `timeout_secs`: its output and exit code, or why ssh gave none: "could not
// start ssh: " and the cause, "host is unreachable over SSH" for a run past
// its time-out or ssh's own exit 255, "ssh failed: " and the cause. The
// app's distribution keeps the transport's own words, 255 aside.
std::expected<kit::RunOutput, std::string> ssh_script_run(const transport::HostTransport& t, std::string_view script,
                                                         uint64_t timeout_secs);

// Runs one script on the machine: its standard output, or why it could not.
using SettingsScriptRunner = std::function<std::expected<std::string, std::string>(const std::string& script)>;
// "bash -s" through the host's transport with a 20-second time-out
// (`ssh_script_run` for an SSH host).
SettingsScriptRunner settings_transport_runner(transport::HostTransport target);

inline constexpr size_t kRemoteSettingsMaxFile = 16u << 20;
inline constexpr size_t kThisPcSettingsMaxFile = 64u << 20;
// Rere Doru's settings.json on a Linux machine: read up to the same 64 MiB
// as on this PC.
inline constexpr size_t kMuseSettingsMaxFile = 64u << 20;

struct RemoteSettingsOpened;

class RemoteSettingsStore final : public SettingsFileStore {
 public:
  SettingsBaseline read(const std::string& path) const override;
  std::expected<void, std::string> write(const std::string& path, std::string_view content) override;
  std::expected<SettingsLock, std::string> lock(const std::string& path) override;
  std::expected<void, std::string> prefetch(const std::vector<std::string>& paths) override;
  std::string join(const std::string& base, const std::vector<std::string>& parts) const override;
  const std::string& home() const { return home_; }
  // Whether the last read found the path's file larger than the store
  // reads (it then reads as unreadable).
  bool too_large(const std::string& path) const;

 private:
  friend std::expected<RemoteSettingsStore, std::string> remote_settings_open(SettingsScriptRunner runner);
  friend std::expected<RemoteSettingsOpened, std::string> remote_settings_open_reading(SettingsScriptRunner runner,
                                                                                             std::string_view shell_path,
                                                                                             size_t max_file);
  RemoteSettingsStore(std::string home, SettingsScriptRunner runner, size_t max_file = kRemoteSettingsMaxFile)
      : home_(std::move(home)), runner_(std::move(runner)), max_file_(max_file) {}
  std::string home_;
  SettingsScriptRunner runner_;
  size_t max_file_;  // a larger file reads as unreadable (too large)
  // Behind a pointer: the snapshot holds its own mutex, the store moves.
  std::unique_ptr<vuvudazid::RemoteSettingsSnapshot> baselines_ = std::make_unique<vuvudazid::RemoteSettingsSnapshot>();
  std::set<std::string> too_large_;
};

// Resolves the machine's $HOME: "remoteHomeUnknown" when it is not absolute.
std::expected<RemoteSettingsStore, std::string> remote_settings_open(SettingsScriptRunner runner);

// The same, and in the same round trip the read of one file whose path the
// machine's shell makes of `shell_path` (shell text of the caller's own,
// such as "${XDG_CONFIG_HOME:-$HOME/.config}/x"; a relative result is taken
// from the machine's $HOME). The store holds that file's baseline; `path`
// is the file's absolute path on the machine.
struct RemoteSettingsOpened {
  RemoteSettingsStore store;
  std::string path;
};
std::expected<RemoteSettingsOpened, std::string> remote_settings_open_reading(SettingsScriptRunner runner,
                                                                            std::string_view shell_path,
                                                                            size_t max_file = kRemoteSettingsMaxFile);

// The conditional write of `path` in one round trip, with no read before it:
// only while the machine's shell still makes `path` of `shell_path` and the
// file still holds `baseline` ("remoteSettingsChanged" otherwise, and
// nothing written), under the same lock as the store's own write.
std::expected<void, std::string> remote_settings_write_unread(const SettingsScriptRunner& runner,
                                                              std::string_view shell_path, const std::string& path,
                                                              const SettingsBaseline& baseline,
                                                              std::string_view content);

class ThisPcSettingsStore final : public SettingsFileStore {
 public:
  SettingsBaseline read(const std::string& path) const override;
  std::expected<void, std::string> write(const std::string& path, std::string_view content) override;
  std::expected<SettingsLock, std::string> lock(const std::string& path) override;
  std::expected<void, std::string> prefetch(const std::vector<std::string>& paths) override;
  std::string join(const std::string& base, const std::vector<std::string>& parts) const override;
};

// The scripts, for the tests and the benchmark.
std::string remote_settings_read_script(const std::vector<std::string>& paths,
                                        size_t max_file = kRemoteSettingsMaxFile);
std::string remote_settings_open_reading_script(std::string_view shell_path, size_t max_file = kRemoteSettingsMaxFile);
std::string remote_settings_write_script(const std::string& path, const SettingsBaseline& baseline,
                                         std::string_view content);

// Logs "muse_config.write_refused file=settings.json reason=<reason>" and
// gives the reason back.
std::string muse_config_write_refused(std::string reason);

}  // namespace quorrin::harness
