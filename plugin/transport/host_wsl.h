// What the transports need of the app's WSL distribution: the home folder of
// its user, the private folder of the app's ssh sockets, and how wsl.exe
// says that a distribution is missing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/transport/distro_home.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

// The home of the distribution's default user, remembered per distribution;
// "distroMissing" or "distroBroken".
std::expected<std::string, std::string> host_wsl_home(std::string_view distro);
// The same home with that user's XDG_DATA_HOME, read in one run there
// (`distro_home_read`) and remembered with it.
std::expected<DistroHome, std::string> host_wsl_home_read(std::string_view distro);
// The folder of the app's ssh sockets (masters, forwarded engine sockets)
// inside the distribution, remembered per distribution. A unix socket path
// holds 107 bytes, so the folder is short whatever the home: "quorrin-<uid>"
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, the first short enough,
// then a folder named by a hash of the distribution's home, so two homes of
// one user never share a socket. Both are made 0700 and used only when they
// are no link, this user's and 0700; else the refusal
// ("hostSocketUnavailable:...") says which is not.
std::expected<std::string, std::string> host_wsl_socket_dir(std::string_view distro);
// The longest socket folder: every master's control path in it fits (the
// alias, else ssh's "%C", else our 16-character hash), and so does the
// 29-byte name of a forwarded engine socket within its 100.
inline constexpr size_t kSocketDirMax = kControlPathMax - 1 - 16 - 5;
// The script that picks and checks that folder (its one answer line), the
// name of the home's folder in it, and the reader of the answer. The script
// is plain sh with GNU stat: a host's git sockets take the same road
// (`tag` the folder's name, `max` its longest path).
std::string host_wsl_socket_dir_script(std::string_view tag, size_t max = kSocketDirMax);
std::string host_wsl_socket_tag(std::string_view home);
std::expected<std::string, std::string> host_wsl_socket_dir_read(std::string_view out);
// "distroMissing" when the text says so (NUL characters of UTF-16 output
// removed first).
std::optional<std::string> host_wsl_distro_missing(std::string_view text);
// "distroMissing" for a missing distribution or wsl.exe, else "distroBroken".
std::string host_wsl_failure_word(std::string_view text);

// The distribution user's ed25519 key: made first when `generate` is set
// and no private key exists (an existing one is never replaced), then the
// first line of its .pub when that line begins with "ssh-".
struct DistroKey {
  bool present = false;
  std::optional<std::string> public_key;
};
std::string host_wsl_key_script(bool generate);
// The answer of the key script's output: the first "KEY " line decides.
DistroKey host_wsl_key_read(std::string_view out);
std::expected<DistroKey, std::string> host_wsl_key_generate(std::string_view distro, bool generate);
// Whether the distribution has the mosh client.
bool host_wsl_has_mosh(std::string_view distro);
// The spawn_timeline line of an operation on a host, while ssh runs in a
// distribution.
void host_spawn_timeline_log(std::string_view op, std::string_view host_id);

// What a distribution made or removed takes with it: the socket folders
// remembered (they lay in the old one's disk, so a folder remembered would
// name one the new distribution lacks), and where this PC's agents live
// (`this_pc_distro_forget`). The homes stay for the whole run: a
// distribution made again is made for the same user.
void host_wsl_forget();
// The homes too, for a process that meets other distributions under one
// name (a test's sandboxes).
void host_wsl_forget_all();

}  // namespace quorrin::transport
