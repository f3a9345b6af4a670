/*
 * Builds the words, paths and quoted texts that carry a command to a host, mostly without I/O. A
 * host record is checked and given a control path, which then passes through the ssh option
 * builders; rsync and git get the same path as text, each with its own outer quoting. Quoting is
 * layered: ssh's own syntax goes on first, the shell's or rsync's around it, and the order cannot
 * be swapped. Ordinary wsl.exe commands start from the spawn gate's answer, so a refusal travels
 * in the command until something tries to start it.
 */
#include "plugin/transport/transport.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/text/shown.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace stdfs = std::filesystem;

std::string host_socket_refusal(std::string_view why) {
  std::string word(kHostSocketUnavailable);
  word += ':';
  word.append(why);
  return word;
}

std::string_view transport_label(const HostTransport& t) {
  // The numbers follow the order of the alternatives in HostTransport; reordering the variant
  // without changing them would give wrong labels.
  switch (t.index()) {
    case 0: return "local";
    case 1: return "ssh";
    default: return "wsl";
  }
}

std::string distro_name() { return "Quorrin"; }

HostTransport transport_this_pc_wsl() { return Wsl{distro_name()}; }

std::optional<std::string> transport_ssh_distro() {
  HostTransport t = transport_this_pc_wsl();
  if (const auto* w = std::get_if<Wsl>(&t)) return w->distro;
  return std::nullopt;
}

// The length is counted in bytes, not characters: 255 pass, 256 do not. An empty alias and a
// leading "-" are left to host_target_resolve.
std::optional<std::string> host_alias_unusable(std::string_view alias) {
  if (text::shown_unsafe_find(alias)) return std::string("host alias cannot contain control characters");
  if (alias.size() > kHostAliasMax)
    return "host alias cannot be longer than " + std::to_string(kHostAliasMax) + " bytes";
  return std::nullopt;
}

// All alias checks come before the control path is asked for, because that step can create
// folders. The empty check must also come first of all, since front() needs a character.
std::expected<HostTarget, std::string> host_target_resolve(const vuvudazid::Host& host) {
  // The alias is ssh's destination and stands before "--": one that begins
  // with "-" would be read as an option.
  if (host.alias.empty()) return std::unexpected("host alias is empty");
  if (host.alias.front() == '-') return std::unexpected("host alias must not begin with '-'");
  // A record written before host_add refused these, or by another hand.
  if (auto bad = host_alias_unusable(host.alias)) return std::unexpected(*bad);
  auto path = transport_ssh_control_dir(host.alias);
  if (!path) return std::unexpected(path.error());
  HostTarget t;
  t.host_id = host.id;
  t.ssh = Ssh{host.alias, *path};
  if (host.remote_base_root) t.remote_base_root = host.remote_base_root->string();
  t.mosh_server_path = host.remote_mosh_server_path;
  t.mosh_reachable = host.mosh_reachable;
  return t;
}

namespace {

// An alias that can stand as a file name as it is, and needs neither ssh's
// "%" expansion nor quoting: no separators, no white space, no traversal.
bool alias_is_plain_file_name(std::string_view alias) {
  // The allowed set is spelled out in ASCII, so the locale has no say, and any byte of a
  // multi-byte character fails the test.
  if (alias.empty() || alias == "." || alias == "..") return false;
  for (char c : alias) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+' || c == '@' || c == ',';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// With the folder "/home/me/.quorrin/ssh" the base is 22 bytes, so a plain alias of up to 63 bytes
// keeps its name (22 + 63 + 5 = 90). A longer one, or one that is not plain, gets "%C".
std::string transport_control_path_in(std::string_view folder, std::string_view alias) {
  std::string base(folder);
  base += '/';
  std::string plain = base + std::string(alias) + ".sock";
  if (alias_is_plain_file_name(alias) && plain.size() <= kControlPathMax) return plain;
  // The token is two characters here but 40 once ssh expands it, so the expanded length is what
  // must fit: a base of up to 50 bytes.
  if (base.size() + kPercentCLength <= kControlPathMax) return base + "%C";
  // Too deep even for ssh's own hash: 16 hexadecimal characters of the
  // alias's SHA-256 keep hosts apart in a fraction of the room.
  std::string h = crypto::hex_lower(crypto::sha256(alias)).substr(0, 16);
  return base + h + ".sock";
}

std::expected<std::string, std::string> transport_ssh_control_dir(std::string_view alias) {
  if (auto distro = transport_ssh_distro()) {
    // Not under the distribution's home, which can lie deep enough for ssh
    // to refuse the path ("ControlPath too long").
    auto folder = host_wsl_socket_dir(*distro);
    if (!folder) return std::unexpected(folder.error());
    return transport_control_path_in(*folder, alias);
  }
  // Reached only when there is no distribution for ssh; the socket then goes under this side's
  // home.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("HOME environment variable is not set");
  auto p = transport_control_dir_windows(home, alias);
  if (!p) return std::unexpected(p.error());
  return p->string();
}

std::expected<stdfs::path, std::string> transport_control_dir_windows(const stdfs::path& home, std::string_view alias) {
  stdfs::path folder = home / kAppDirName / kSocketDirName;
  stdfs::path p = transport_control_path_in(folder.string(), alias);
  // Checked before the folder is made, so a refused path leaves nothing behind. A "%C" path cannot
  // fail here, because its expanded length was already counted when that form was chosen.
  if (p.native().size() > kControlPathMax)
    return std::unexpected(host_socket_refusal("the ssh control socket path " + p.string() + " is " +
                                               std::to_string(p.native().size()) + " bytes long; ssh binds at most " +
                                               std::to_string(kControlPathMax)));
  if (auto c = transport_control_dir_create(p); !c) return std::unexpected(c.error());
  return p;
}

// Makes the folders above the socket, not the socket itself. Folders that already exist are no
// error, and a bare file name has no parent to make.
std::expected<void, std::string> transport_control_dir_create(const stdfs::path& socket_path) {
  stdfs::path parent = socket_path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected("create ControlMaster socket dir " + parent.string() + ": " + ec.message());
  return {};
}

// Takes a final "%C" off first and puts it back untouched, otherwise the loop would double its "%"
// and ssh would see a literal "%C". Thus "/h/50%/%C" becomes "/h/50%%/%C".
std::string ssh_option_path(std::string_view path) {
  std::string_view token;
  if (path.ends_with("%C")) {
    token = "%C";
    path.remove_suffix(2);
  }
  std::string escaped;
  bool quote = false;
  for (char c : path) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    // A single quote calls for the double quotes but needs no backslash inside them; a double
    // quote and a backslash need both.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'' ||
        c == '\\')
      quote = true;
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  escaped += token;
  if (!quote) return escaped;
  return "\"" + escaped + "\"";
}

// The keep-alive pair gives up on a silent connection after about 45 seconds (3 times 15). The
// master stays for 600 seconds after its last session, so later commands skip the login.
std::vector<std::string> transport_ssh_master_options(std::string_view control_path) {
  return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + ssh_option_path(control_path), "-o",
          "ControlPersist=600", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
}

// For runs where nobody can answer: ssh fails instead of asking for a password, and stops
// connecting after 5 seconds.
std::vector<std::string> transport_ssh_options(std::string_view control_path) {
  auto w = transport_ssh_master_options(control_path);
  for (const char* s : {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"}) w.emplace_back(s);
  return w;
}

std::vector<std::string> transport_wsl_args(std::string_view distro, std::optional<std::string_view> user,
                                            const std::vector<std::string>& words) {
  std::vector<std::string> a{"-d", std::string(distro)};
  if (user) {
    a.emplace_back("-u");
    a.emplace_back(*user);
  }
  // These must come after the user and before the command: whatever follows "-e" belongs to the
  // program, so an option placed later would be handed to it.
  for (const char* s : {"--cd", "~", "-e"}) a.emplace_back(s);
  a.insert(a.end(), words.begin(), words.end());
  return a;
}

// WSL_UTF8 makes wsl.exe write its own messages as UTF-8 instead of UTF-16; transport_wsl_outcome
// looks for plain byte strings in them and would otherwise find none. A refusal from the gate
// stays in the command, args and all.
platform::Command transport_wsl_command(std::string_view distro, const std::vector<std::string>& words) {
  platform::Command c = spawn_gate_check("wsl.exe");
  c.args = transport_wsl_args(distro, std::nullopt, words);
  c.env.emplace_back("WSL_UTF8", "1");
  return c;
}

PtyCommand transport_wsl_pty_command(std::string_view distro, const std::vector<std::string>& words) {
  return PtyCommand{"wsl.exe", transport_wsl_args(distro, std::nullopt, words), {{"WSL_UTF8", "1"}}, {}};
}

// Inside single quotes the shell leaves every character alone but the quote itself, so each quote
// closes the text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Empty text
// becomes '', which keeps it a word.
std::string transport_shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

// Compares raw UTF-8 bytes. The lead bytes tested cannot occur inside another valid character, so
// going byte by byte gives no false match, and each look ahead is bounded for text that breaks
// off.
bool has_unicode_space_or_quote(std::string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(w[i]);
    if (c == '\'' || c == '"' || c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    // Unicode white space beyond ASCII: U+0085, U+00A0, U+1680, U+2000-200A,
    // U+2028, U+2029, U+202F, U+205F, U+3000.
    if (c == 0xc2 && i + 1 < w.size()) {
      unsigned char d = static_cast<unsigned char>(w[i + 1]);
      if (d == 0x85 || d == 0xa0) return true;
    }
    if (c == 0xe1 && i + 2 < w.size() && static_cast<unsigned char>(w[i + 1]) == 0x9a &&
        static_cast<unsigned char>(w[i + 2]) == 0x80)
      return true;
    if (c == 0xe2 && i + 2 < w.size()) {
      unsigned char d = static_cast<unsigned char>(w[i + 1]), e = static_cast<unsigned char>(w[i + 2]);
      if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return true;
      if (d == 0x81 && e == 0x9f) return true;
    }
    if (c == 0xe3 && i + 2 < w.size() && static_cast<unsigned char>(w[i + 1]) == 0x80 &&
        static_cast<unsigned char>(w[i + 2]) == 0x80)
      return true;
  }
  return false;
}

// Uses no backslash: runs of single quotes go in double quotes and all other text in single
// quotes, and the pieces touch, so they read as one word. For example a b'c becomes 'a b'"'"'c'.
// Each pass takes at least one character, so the loop ends.
std::string rsync_word(std::string_view w) {
  if (w.empty()) return "''";
  if (!has_unicode_space_or_quote(w)) return std::string(w);
  std::string out;
  size_t i = 0;
  while (i < w.size()) {
    size_t j = i;
    if (w[i] == '\'') {
      while (j < w.size() && w[j] == '\'') ++j;
      out += '"';
      out += w.substr(i, j - i);
      out += '"';
    } else {
      while (j < w.size() && w[j] != '\'') ++j;
      out += '\'';
      out += w.substr(i, j - i);
      out += '\'';
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string transport_rsync_rsh(std::string_view control_path) {
  std::string out = "ssh";
  for (const auto& w : transport_ssh_options(control_path)) {
    out += ' ';
    out += rsync_word(w);
  }
  return out;
}

// The inner quoting is for ssh's option parser, the outer for sh, which strips its layer before
// ssh sees the word.
std::string transport_git_ssh_options(std::string_view control_path) {
  return "-o ControlMaster=auto -o " + transport_shell_quote("ControlPath=" + ssh_option_path(control_path)) +
         " -o ControlPersist=600";
}

// The exit code decides first: a run that ended with 0 is "ok" even if its output holds the error
// name.
std::string transport_wsl_outcome(int32_t exit_code, std::string_view output) {
  if (exit_code == 0) return "ok";
  if (output.find("WSL_E_DISTRO_NOT_FOUND") != std::string_view::npos ||
      output.find("DISTRO_NOT_FOUND") != std::string_view::npos)
    return "distroMissing";
  return "exit:" + std::to_string(exit_code);
}

// A socket that is already gone counts as removed, so callers need not look first; a folder with
// something in it is an error.
std::expected<void, std::string> transport_remove_stale_socket(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("remove stale tillerd socket " + path.string() + ": " + ec.message());
  return {};
}

platform::Command spawn_gate_check(kit::SpawnGate& gate, std::string_view program) {
  platform::Command c{.program = std::string(program), .creation_flags = platform::kCreateNoWindow};
  auto reason = kit::spawn_gate_refusal(gate, program);
  if (!reason) return c;
  // Only the last part of the path is kept, so "/usr/bin/wsl.exe" gives "wsl.exe"; a path that
  // ends in "/" has no last part and is kept whole.
  std::string name = std::filesystem::path(program).filename().string();
  if (name.empty()) name = std::string(program);
  // The refusal travels with the command and the start path checks it
  // before any fork; the program text, which holds a NUL, could not start
  // under any name either.
  c.program = std::string("spawn-refused-session-ending") + '\0' + name;
  c.refused = std::string(*reason);
  return c;
}

platform::Command spawn_gate_check(std::string_view program) { return spawn_gate_check(kit::spawn_gate(), program); }

std::string some_code(int32_t code) { return "Some(" + std::to_string(code) + ")"; }

}  // namespace quorrin::transport
