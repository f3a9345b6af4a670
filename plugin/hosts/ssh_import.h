// The import of the user's Windows SSH setup into the app's distribution,
// where every ssh of the app runs: the Windows `config` (its Include files
// inlined, translated for Linux) as one managed block at the end of the
// distribution's ~/.ssh/config, its `known_hosts` merged in (the file only
// grows) and the private keys the user chose (600, under a 700 folder; a
// name already holding another key gets "-windows"). Windows is read only
// through an `SshImportSource` rooted at the Windows SSH folder (the
// QUORRIN_SSH_IMPORT_DIR override, else the user's profile's .ssh: Windows'
// USERPROFILE, on this Linux stand-in the user's own $HOME); the
// distribution is read and written only through an `SshImportTarget`, all
// files in one final write, each replaced by a rename so nobody sees half
// a key. The page reaches it by `ssh_import_windows_scan` (what there is to
// copy) and `ssh_import_windows` (the copy), both on the blocking pool.
//
// One safe-name rule (`ssh_import_key_name_quote`) decides which keys are
// offered and which the writer takes, so an offered key can always be
// written; a key whose target is no safe name, or whose target another key
// already takes, is skipped, never reported as copied. A name the import
// writes itself or ssh reads as policy (config, known_hosts, known_hosts2,
// authorized_keys, authorized_keys2, rc, environment) is never offered as a
// key, even when an IdentityFile line names it, and counts as skipped. A
// Windows line that reads as one of the managed block's markers is turned
// into a comment inside the block, so the block always ends at its own.
//
// Configuration is taken only where ssh itself would read it: the SSH
// folder, each folder on the way to a file and the file itself (the config
// and every inlined Include file) must belong to this user or root and be
// writable by nobody else. One that is not is left out, named in the
// result and counted as skipped; its Host blocks never reach the
// distribution, whose own config ssh trusts. What is judged is what is
// read: the walk opens the SSH folder, then each folder with `openat` from
// the descriptor already judged (a link followed, as ssh follows it, and
// the folder it leads to judged by its own descriptor), and the file's
// bytes come from the descriptor its judgement looked at, so nobody can
// swap another folder or file in between. An Include glob whose folder
// cannot be listed leaves out that Include alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents::ssh_import {

namespace fs = std::filesystem;

// An I/O failure of the Windows side: the kind's name as the log says it
// ("InvalidInput", "InvalidData", "PermissionDenied", "Other") and a message.
struct IoError {
  std::string kind;
  std::string message;
};

// The most a file of either side may hold.
inline constexpr size_t kFileCap = 4194304;

// A file or folder of the SSH folder that ssh would not read configuration
// from, and why: "notYours" (neither this user's nor root's) or
// "othersCanWrite" (group or others may write it). The folder itself is ".".
struct Refusal {
  std::string name;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};
// Why ssh would refuse a file or folder of this status, if it would.
std::optional<std::string> ownership_refusal(unsigned owner, unsigned mode);
// The summary's words for a refusal (its name shown as `shown_name` shows it).
std::string refusal_words(const Refusal& r);

// A file read as configuration: refused (see the top of this file) and not
// read, or its bytes (none when there is no such file: missing, a folder,
// a link).
struct ConfigFile {
  std::optional<Refusal> refused;
  std::optional<std::string> bytes;
};

class SshImportSource {
 public:
  virtual ~SshImportSource() = default;
  // The file's bytes; none for a missing file, a folder or a link.
  virtual std::expected<std::optional<std::string>, IoError> read(std::string_view rel) = 0;
  // The plain files of a folder (no folders, no links, UTF-8 names), in
  // byte order; a missing folder is empty.
  virtual std::expected<std::vector<std::string>, IoError> list(std::string_view rel) = 0;
  // `rel` judged and, when ssh would read it, read, both at once.
  virtual std::expected<ConfigFile, IoError> read_config(std::string_view rel) = 0;
};

class FolderSource final : public SshImportSource {
 public:
  explicit FolderSource(fs::path folder) : folder_(std::move(folder)) {}
  std::expected<std::optional<std::string>, IoError> read(std::string_view rel) override;
  std::expected<std::vector<std::string>, IoError> list(std::string_view rel) override;
  std::expected<ConfigFile, IoError> read_config(std::string_view rel) override;

 private:
  // The file `rel` read from the descriptor it was judged on (`judge`:
  // the folders on the way and the file as configuration).
  std::expected<ConfigFile, IoError> open_read(std::string_view rel, bool judge);
  fs::path folder_;
};

struct DistroState {
  std::optional<std::string> config, known_hosts;
  std::map<std::string, std::string> keys;  // name -> sha256, lower-case hex
};
struct SshImportFile {
  std::string name;
  std::string bytes;
};

class SshImportTarget {
 public:
  virtual ~SshImportTarget() = default;
  virtual std::expected<DistroState, std::string> inspect(const std::vector<std::string>& names) = 0;
  virtual std::expected<void, std::string> put(const std::vector<SshImportFile>& files) = 0;
};

// The app's distribution, through the distribution's script runner.
class DistroTarget final : public SshImportTarget {
 public:
  explicit DistroTarget(std::string distro) : distro_(std::move(distro)) {}
  std::expected<DistroState, std::string> inspect(const std::vector<std::string>& names) override;
  std::expected<void, std::string> put(const std::vector<SshImportFile>& files) override;

 private:
  std::string distro_;
};

std::string inspect_script(const std::vector<std::string>& names);
std::expected<DistroState, std::string> inspect_parse(std::string_view out);
std::string put_script(const std::vector<SshImportFile>& files);
// Whether the put script's output says it wrote `expected` files.
bool put_confirmed(std::string_view out, size_t expected);

// ---- reading the Windows configuration

std::optional<std::string> include_relpath(std::string_view value);
std::vector<std::string> match_criteria(std::string_view keyword, std::string_view value);

struct InlineState {
  explicit InlineState(SshImportSource& s) : source(&s) {}
  std::vector<std::string> lines;
  std::optional<std::string> current;
  std::set<std::string> seen;
  std::vector<Refusal> refused;
  // Files an Include named that were not read, past a limit below (each
  // once, also in `past_seen`).
  std::vector<std::string> past_files, past_depth;
  std::set<std::string> past_seen;
  size_t files = 0;
  SshImportSource* source;
};
inline constexpr int kInlineDepth = 16;
inline constexpr size_t kInlineFiles = 128;
// True when read (or seen already), false when absent, refused or past a
// limit; an error text ("sshConfigUnreadable") ends the whole read. Where
// an Include's files were left out at a limit, a comment line says how
// many and why.
std::expected<bool, std::string> config_inline(InlineState& st, const std::string& rel, int depth,
                                               const std::optional<std::string>& enclosing);
// What the read left out: as ssh would refuse it, and past its limits.
struct LeftOut {
  std::vector<Refusal> refused;
  std::vector<std::string> past_files, past_depth;
};
// A name of the SSH folder as the summary, the answer and the managed
// block show it: its control characters and direction overrides escaped
// (a file's name may hold a line break, and so a line of its own).
std::string shown_name(std::string_view name);
// What was left out, as the answer lists it: the refused, then the files
// past the limits, each a shown name.
std::vector<std::string> left_out_names(const LeftOut& left_out);
// The flattened `config`, none when the folder has none or ssh would
// refuse it; what was left out goes to `left_out`.
std::expected<std::optional<std::vector<std::string>>, std::string> read_config(SshImportSource& s,
                                                                                LeftOut* left_out = nullptr);
// A read whose I/O error is logged and becomes "sshConfigUnreadable".
std::expected<std::optional<std::string>, std::string> read_file(SshImportSource& s, std::string_view rel);
// Today in UTC, YYYY-MM-DD.
std::string date_stamp();

// ---- translation and keys

std::optional<std::string> identity_name(std::string_view path, const std::set<std::string>& names);
std::pair<std::vector<std::string>, std::set<std::string>> key_candidates(const std::vector<std::string>& lines,
                                                                          const std::set<std::string>& names);
std::pair<std::vector<std::string>, uint32_t> translate_config(const std::vector<std::string>& lines,
                                                               const std::set<std::string>& names,
                                                               const std::map<std::string, std::string>& targets);

// ---- the distribution's new texts

inline constexpr std::string_view kBlockOpen = "# quorrin: imported from Windows";
inline constexpr std::string_view kBlockClose = "# quorrin: end of import from Windows";
std::string config_block(const std::optional<std::string>& existing, std::string_view body, std::string_view date);
std::string merge_known_hosts(const std::optional<std::string>& existing, std::string_view windows);

// ---- the outcome

struct Report {
  std::vector<std::string> keys_copied_names;
  LeftOut left_out;
  std::string summary;
  uint32_t keys_copied = 0, keys_skipped = 0, windows_programs = 0;
  bool config_absent = false, known_hosts_absent = false;
};
Report report(bool config_absent, bool known_hosts_absent, const std::vector<std::pair<std::string, std::string>>& copied,
              uint32_t skipped, uint32_t windows_programs, const LeftOut& left_out = {});

struct KeyChoice {
  std::string name;
  bool copy = false;
};
std::expected<Report, std::string> apply(bool windows, SshImportSource& source, SshImportTarget& target,
                                         const std::vector<KeyChoice>& choices, std::string_view date);

struct Scan {
  bool config = false, known_hosts = false;
  std::vector<std::string> keys;
};
constexpr auto json_record(std::type_identity<Scan>) {
  return json::record<Scan>("ssh scan", json::field("config", &Scan::config),
                            json::field("knownHosts", &Scan::known_hosts), json::field("keys", &Scan::keys));
}
std::expected<Scan, std::string> scan_files(bool windows, SshImportSource& source);

}  // namespace quorrin::agents::ssh_import

namespace quorrin::agents {
void ssh_import_commands_install(Dispatcher& d);
}  // namespace quorrin::agents
