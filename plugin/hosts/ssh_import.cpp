/*
 * Brings a Windows user's SSH configuration, known hosts and chosen keys into ~/.ssh of the
 * distribution ssh runs in. Scan and import both begin by listing the source folder and flattening
 * its config, with the files it includes, into one list of lines. The import then reads
 * known_hosts and the keys, inspects the target, settles each key's name there, rewrites the lines
 * to those names and hands everything over in one put. The order matters: naming and merging
 * depend on the inspection, and nothing is written before all reads have succeeded.
 */
#include "plugin/hosts/ssh_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "base/os/os.h"
#include "base/text/shown.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "platform/folders.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/agents/scans.h"
#include "plugin/engine_link/texts.h"
#include "plugin/hosts/host_commands.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/ssh_config/ssh_config.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "base/text/lines.h"

namespace quorrin::agents::ssh_import {

namespace {

// The code the page gets when the source cannot be listed or read; it carries neither the file's
// name nor the system's error.
constexpr std::string_view kUnreadable = "sshConfigUnreadable";

// The warnings below log the kind alone, so this split is what tells a denied access from other
// failures there.
IoError io_error_of(int err) {
  if (err == EACCES || err == EPERM) return {"PermissionDenied", std::strerror(err)};
  return {"Other", std::strerror(err)};
}

// A name passes exactly when it can be quoted for the scripts. The scripts skip names by the same
// function, so the count made with this test agrees with theirs.
bool safe_name(std::string_view n) { return ssh_import_key_name_quote(n).has_value(); }

// Files of ~/.ssh that are no key: what the import writes itself, and what
// ssh and sshd read as configuration or trust. An IdentityFile line naming
// one never makes it a key to copy over the distribution's own.
bool reserved_name(std::string_view n) {
  constexpr std::string_view kReserved[] = {"config",          "known_hosts",      "known_hosts2", "authorized_keys",
                                            "authorized_keys2", "rc",               "environment"};
  return std::ranges::find(kReserved, n) != std::end(kReserved);
}

// Changes A to Z alone, whatever the locale. The length stays the same, so an offset found in the
// result also fits the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Written out instead of calling isspace, which depends on the locale and is undefined for a
// negative char.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view lead_trimmed(std::string_view l) {
  // For a line of blanks alone the search gives npos; the min turns that into the line's size, so
  // substr returns an empty view instead of throwing.
  return l.substr(std::min(l.size(), l.find_first_not_of(" \t\r\n\f\v")));
}

// A line the distribution's next import reads as the end of its block:
// from the Windows text it would end the block early, and the rest of the
// block would stay behind as the user's own lines, once more per import.
bool closing_marker_line(std::string_view line) { return trim(line) == kBlockClose; }

// Lines ending at "\n", a "\r" before it dropped; no empty line after a
// final line end; a last line without one still counts.
std::vector<std::string> split_lines(std::string_view text) {
  // The lines are copies, so the text they came from may go away before they do.
  std::vector<std::string> out;
  for (auto line : text::lines(text)) out.emplace_back(line);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Two digits make one byte: "4f" is 4 << 4 | 15 = 79, the letter O. An odd length or a foreign
// character gives none, while empty input gives an empty string: a file that exists but holds
// nothing.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// The candidates an Include argument names, in reading order; none when
// its glob's folder cannot be listed.
std::optional<std::vector<std::string>> include_candidates(SshImportSource& src, std::string_view arg) {
  std::vector<std::string> out;
  auto mapped = include_relpath(arg);
  if (!mapped) return out;
  size_t slash = mapped->rfind('/');
  std::string folder = slash == std::string::npos ? "" : mapped->substr(0, slash);
  std::string name = slash == std::string::npos ? *mapped : mapped->substr(slash + 1);
  // Wildcards are expanded in the last part only; one in the folder part matches nothing.
  if (folder.find_first_of("*?") != std::string::npos) return out;
  if (name.find_first_of("*?") == std::string::npos) {
    // A plain name is passed on unchecked; if there is no such file, config_inline finds that out
    // and adds nothing.
    out.push_back(*mapped);
  } else {
    auto listed = src.list(folder);
    if (!listed) return std::nullopt;
    std::vector<std::string> hits;
    for (const auto& n : *listed)
      if (ssh_config::ssh_config_glob_match(name, n)) hits.push_back(n);
    // The order decides the meaning: for most options ssh keeps the first value it meets, so the
    // matches must come in the same order whatever order the folder lists them in.
    std::sort(hits.begin(), hits.end());
    for (auto& h : hits) out.push_back(folder.empty() ? h : folder + "/" + h);
  }
  // Private keys are never read as configuration.
  std::erase_if(out, [](const std::string& c) {
    // Judged by the last part of the path: conf.d/id_work is dropped, conf.d/id_work.pub stays.
    size_t s = c.rfind('/');
    std::string_view last = s == std::string::npos ? std::string_view(c) : std::string_view(c).substr(s + 1);
    return last.starts_with("id_") && !last.ends_with(".pub");
  });
  return out;
}

std::string lines_joined(const std::vector<std::string>& lines) { return join(lines, "\n"); }

// The errors that count as "nothing there" instead of a failed read. ELOOP belongs here because an
// open with O_NOFOLLOW gives it when the name is a link.
bool gone_errno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

// Why ssh would refuse what descriptor `fd` holds, named `name`.
std::optional<Refusal> refusal_of(int fd, std::string_view name) {
  // Asks the open descriptor, not the path, so a rename in between cannot swap what is judged for
  // something else.
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::nullopt;
  if (auto why = ownership_refusal(sb.st_uid, sb.st_mode)) return Refusal{std::string(name), *why};
  return std::nullopt;
}

// The folder `dir` below the SSH folder `top` (empty: `top` itself),
// opened one name at a time, each `openat` from the descriptor of the
// folder before it. A link on the way is followed, and the descriptor
// holds the folder it led to: that folder is judged (`judge`) and the next
// name opened from it, so what is judged is what is walked.
struct Walk {
  os::Fd fd;                       // none: no such folder
  bool not_folder = false;         // the last name is something else
  std::optional<Refusal> refused;  // the first folder ssh would refuse
};
// Checks no names itself: the callers pass theirs through source_path first. For "a/b" it opens
// and judges the top, then "a", then "a/b". At a refusal it returns with `fd` still empty, so a
// caller that judges must look at `refused` before it takes the empty descriptor for a missing
// folder.
std::expected<Walk, IoError> folder_walk(const fs::path& top, std::string_view dir, bool judge) {
  Walk w;
  os::Fd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (!gone_errno(errno)) return std::unexpected(io_error_of(errno));
    // The top is the last name only when `dir` is empty; otherwise what is missing is a folder on
    // the way.
    w.not_folder = errno == ENOTDIR && dir.empty();
    return w;
  }
  // The top folder is refused under the name ".", which refusal_words turns into "the SSH folder".
  if (judge && (w.refused = refusal_of(fd.get(), "."))) return w;
  for (size_t start = 0; start < dir.size();) {
    const size_t slash = dir.find('/', start);
    const size_t end = slash == std::string_view::npos ? dir.size() : slash;
    const std::string piece(dir.substr(start, end - start));
    os::Fd next(::openat(fd.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) {
      if (!gone_errno(errno)) return std::unexpected(io_error_of(errno));
      w.not_folder = errno == ENOTDIR && end == dir.size();
      return w;
    }
    // The parent's descriptor is let go only now, after the next folder has been opened from it.
    fd = std::move(next);
    if (judge && (w.refused = refusal_of(fd.get(), dir.substr(0, end)))) return w;
    start = end + 1;
  }
  w.fd = std::move(fd);
  return w;
}

// What the scan and the run read first: the folder's names and its
// flattened configuration (none without one).
struct FolderRead {
  std::set<std::string> names;
  std::optional<std::vector<std::string>> config;
  LeftOut left_out;
};
// Gives up when the listing or the configuration cannot be read. A missing SSH folder is no
// failure with FolderSource: it lists as empty and has no config, so the result is simply that
// there is nothing to import. The names are those of the top folder, so a key in a subfolder is
// never among them.
std::expected<FolderRead, std::string> folder_read(bool windows, SshImportSource& source) {
  if (!windows) return std::unexpected(std::string("notWindows"));
  auto listed = source.list("");
  if (!listed) return std::unexpected(std::string(kUnreadable));
  LeftOut left_out;
  auto cfg = read_config(source, &left_out);
  if (!cfg) return std::unexpected(cfg.error());
  return FolderRead{std::set<std::string>(listed->begin(), listed->end()), std::move(*cfg), std::move(left_out)};
}

std::string files_word(size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace

// A name the folder join refuses is "bad path", of kind InvalidInput.
std::expected<fs::path, IoError> source_path(const fs::path& folder, std::string_view rel) {
  auto p = remote_seed::relative_name_join(folder, rel);
  if (!p) return std::unexpected(IoError{"InvalidInput", "bad path"});
  return *p;
}

// Ends in bytes, a refusal or neither. Neither means there is nothing to read: the file or its
// folder is missing, or the name is a link or no regular file. A denied access, a failed read or a
// file above kFileCap is an error instead.
std::expected<ConfigFile, IoError> FolderSource::open_read(std::string_view rel, bool judge) {
  // The joined path serves only as the check of the name; the file is opened through the walked
  // folder's descriptor.
  auto p = source_path(folder_, rel);
  if (!p) return std::unexpected(p.error());
  const size_t slash = rel.rfind('/');
  // "conf.d/work" walks "conf.d" and then opens "work" in it; a name without a slash walks the top
  // alone.
  auto walked = folder_walk(folder_, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), judge);
  if (!walked) return std::unexpected(walked.error());
  ConfigFile out;
  if (walked->refused) {
    out.refused = std::move(walked->refused);
    return out;
  }
  if (!walked->fd) return out;
  // O_NOFOLLOW: the file itself is never a link; O_NONBLOCK: a fifo put
  // there does not hold the read.
  const std::string last(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  os::Fd fd(::openat(walked->fd.get(), last.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (gone_errno(errno)) return out;
    return std::unexpected(io_error_of(errno));
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return std::unexpected(io_error_of(errno));
  // Must follow the open: with O_NONBLOCK a fifo or device opens too, and is turned away here
  // before a read.
  if (!S_ISREG(sb.st_mode)) return out;
  if (judge)
    if (auto why = ownership_refusal(sb.st_uid, sb.st_mode)) {
      out.refused = Refusal{std::string(rel), *why};
      return out;
    }
  std::string bytes;
  char buf[65536];
  // Reads at most one byte past kFileCap. That byte is enough to prove the file too large, and the
  // bound holds even if the file grows meanwhile; a file of exactly kFileCap bytes passes.
  while (bytes.size() <= kFileCap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kFileCap + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_of(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.size() > kFileCap) return std::unexpected(IoError{"InvalidData", "too large"});
  out.bytes = std::move(bytes);
  return out;
}

// For known_hosts and keys, which are read without judging owner or mode. No refusal can come back
// from an unjudged read, so passing on the bytes alone loses nothing.
std::expected<std::optional<std::string>, IoError> FolderSource::read(std::string_view rel) {
  auto r = open_read(rel, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->bytes);
}

std::expected<ConfigFile, IoError> FolderSource::read_config(std::string_view rel) { return open_read(rel, true); }

// Root and the current user may own the file. 022 covers the write bits of group and others: 0644
// & 022 is 0 and passes, 0664 & 022 is 020 and is refused. The owner is tested first, so another
// user's writable file is "notYours".
std::optional<std::string> ownership_refusal(unsigned owner, unsigned mode) {
  if (owner != 0 && owner != ::getuid()) return std::string("notYours");
  if ((mode & 022) != 0) return std::string("othersCanWrite");
  return std::nullopt;
}

std::string shown_name(std::string_view name) { return text::shown_text_escaped(name); }

// Refused files come first, then those past the file limit, then those past the depth. The list's
// length is also the number of skipped files the page is told.
std::vector<std::string> left_out_names(const LeftOut& left_out) {
  std::vector<std::string> out;
  for (const auto& f : left_out.refused) out.push_back(shown_name(f.name));
  for (const auto* past : {&left_out.past_files, &left_out.past_depth})
    for (const auto& n : *past) out.push_back(shown_name(n));
  return out;
}

// Every reason but "notYours" is worded as others being able to write, so a further reason from
// ownership_refusal needs its own words here.
std::string refusal_words(const Refusal& r) {
  const std::string what = r.name == "." ? "the SSH folder" : shown_name(r.name);
  return what + (r.reason == "notYours" ? " (another user owns it)" : " (others can write it)");
}

// Does not judge the folder: read_config walks to each file again and judges the folders then.
std::expected<std::vector<std::string>, IoError> FolderSource::list(std::string_view rel) {
  auto p = source_path(folder_, rel);
  if (!p) return std::unexpected(p.error());
  auto walked = folder_walk(folder_, rel, false);
  if (!walked) return std::unexpected(walked.error());
  // A file where a folder was expected is an error, while a missing folder is an empty list; so an
  // Include of a missing folder's files counts as matching nothing, not as a failed listing.
  if (walked->not_folder) return std::unexpected(IoError{"Other", "not a folder"});
  if (!walked->fd) return std::vector<std::string>{};
  auto names = agents::folder_file_names(std::move(walked->fd));
  if (!names) return std::unexpected(io_error_of(names.error()));
  return std::move(*names);
}

// The script answers in lines: "CONFIG <hex>", "KNOWN <hex>", "KEY <name> <sha256>" and a last
// "END". Hex keeps whatever bytes a file holds on one line, so "Host" comes as 486f7374. A file
// that does not exist gives no line, and one above the cap gives TOOBIG instead of its content.
std::string inspect_script(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  // A name that cannot be quoted is left out of the script, so no KEY line comes back for it.
  for (const auto& n : names)
    if (auto q = ssh_import_key_name_quote(n)) quoted.push_back(*q);
  std::string s =
      "set -u\n"
      "d=\"$HOME/.ssh\"\n"
      "cap=4194304\n"
      "emit() {\n"
      "  if [ -f \"$2\" ]; then\n"
      "    n=$(wc -c < \"$2\" | tr -d ' ')\n"
      "    if [ \"$n\" -gt \"$cap\" ]; then echo \"$1 TOOBIG\"; else printf '%s ' \"$1\"; od -An -v -tx1 < \"$2\" | tr -d ' \\n'; echo; fi\n"
      "  fi\n"
      "}\n"
      "emit CONFIG \"$d/config\"\n"
      "emit KNOWN \"$d/known_hosts\"\n";
  if (!quoted.empty())
    s += "for n in " + join(quoted, " ") +
         "; do if [ -f \"$d/$n\" ]; then echo \"KEY $n $(sha256sum < \"$d/$n\" | cut -d' ' -f1)\"; fi; done\n";
  s += "echo END\n";
  return s;
}

// Reads what inspect_script prints. Lines that start with another word are passed over, so other
// output of the shell does no harm.
std::expected<DistroState, std::string> inspect_parse(std::string_view out) {
  DistroState st;
  bool end = false;
  for (const auto& line : split_lines(out)) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    size_t sp = l.find(' ');
    std::string_view word = l.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : l.substr(sp + 1);
    if (word == "CONFIG" || word == "KNOWN") {
      // An existing file too large to send cannot be merged, and a put would replace it, so the
      // whole import stops here.
      if (rest == "TOOBIG") return std::unexpected(std::string("sshImportTooLarge"));
      auto bytes = hex_decode(rest);
      if (!bytes) return std::unexpected(std::string("distroBroken"));
      (word == "CONFIG" ? st.config : st.known_hosts) = std::move(*bytes);
    } else if (word == "KEY") {
      size_t sp2 = rest.find(' ');
      if (sp2 == std::string_view::npos) continue;
      st.keys[std::string(rest.substr(0, sp2))] = std::string(trim(rest.substr(sp2 + 1)));
    } else if (word == "END") {
      end = true;
    }
  }
  // Without END the output was cut short. Taking it as it stands would make files that exist look
  // absent, and the merge would then replace them without their old content.
  if (!end) return std::unexpected(std::string("distroBroken"));
  return st;
}

// Each file travels as base64 in a here-document, is decoded into a temporary in ~/.ssh and
// renamed over its target, so a reader sees the old file or the new one, never half of it. With
// "set -e" a failing step ends the script before its WROTE line, which put_confirmed then misses.
std::string put_script(const std::vector<SshImportFile>& files) {
  size_t count = 0;
  std::string s =
      "set -eu\n"
      "umask 077\n"
      "d=\"$HOME/.ssh\"\n"
      "mkdir -p \"$d\"\n"
      "chmod 700 \"$d\"\n"
      // A run that is stopped leaves no half-written temporary behind.
      "t=\"$d/.quorrin-import.$$\"\n"
      "trap 'rm -f \"$t\"' EXIT\n"
      "trap 'exit 1' HUP INT TERM\n"
      "put() {\n"
      "  base64 -d > \"$t\"\n"
      "  chmod 600 \"$t\"\n"
      "  mv -f \"$t\" \"$d/$1\"\n"
      "}\n";
  for (const auto& f : files) {
    auto q = ssh_import_key_name_quote(f.name);
    // Neither written nor counted; DistroTarget::put leaves the same names out of the number it
    // expects.
    if (!q) continue;
    ++count;
    s += "put " + *q + " <<'QUORRIN_SSH_IMPORT_EOF'\n";
    const std::string b64 = base64_standard(f.bytes);
    // Lines of 76 characters: 200 characters become 76, 76 and 48. No line can be taken for the
    // end marker, since base64 has no underscore.
    for (size_t i = 0; i < b64.size(); i += 76) s += b64.substr(i, 76) + "\n";
    s += "QUORRIN_SSH_IMPORT_EOF\n";
  }
  s += "echo \"WROTE " + std::to_string(count) + "\"\n";
  return s;
}

// Compares whole lines: with 1 expected, "WROTE 12" does not pass. Other output around the line is
// allowed.
bool put_confirmed(std::string_view out, size_t expected) {
  const std::string want = "WROTE " + std::to_string(expected);
  for (const auto& line : split_lines(out))
    if (trim(line) == want) return true;
  return false;
}

std::expected<DistroState, std::string> DistroTarget::inspect(const std::vector<std::string>& names) {
  auto out = transport::host_distro_script_run(distro_, inspect_script(names));
  if (!out) return std::unexpected(out.error());
  return inspect_parse(*out);
}

std::expected<void, std::string> DistroTarget::put(const std::vector<SshImportFile>& files) {
  // Counted by the script's own rule for skipping, so a name it leaves out does not make the
  // numbers differ.
  size_t expected = 0;
  for (const auto& f : files) expected += safe_name(f.name) ? 1 : 0;
  auto out = transport::host_distro_script_run(distro_, put_script(files));
  if (!out) return std::unexpected(out.error());
  if (!put_confirmed(*out, expected)) return std::unexpected(std::string("distroBroken"));
  return {};
}

std::optional<std::string> include_relpath(std::string_view raw) {
  std::string v(raw);
  std::replace(v.begin(), v.end(), '\\', '/');
  std::optional<std::string> rel;
  auto after = [&](std::string_view prefix) -> std::optional<std::string> {
    // A prefix with nothing behind it names the folder itself, not a file in it, and gives none.
    if (!v.starts_with(prefix) || v.size() <= prefix.size()) return std::nullopt;
    return v.substr(prefix.size());
  };
  // Handled apart because the drive test below looks at the second character.
  if (v.size() == 1) {
    if (v == "/") return std::nullopt;
    rel = v;
  } else if (v.starts_with("~/")) {
    rel = after("~/.ssh/");
  } else if (v.size() >= 3 && v.starts_with("%d/")) {
    rel = after("%d/.ssh/");
  } else if (v.starts_with("/") ||
             (v.size() >= 2 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) && v[1] == ':')) {
    // The search ignores case, but the result is cut from the unchanged text, so the rest keeps
    // its spelling; 6 is the length of "/.ssh/".
    size_t at = ascii_lower(v).find("/.ssh/");
    if (at == std::string::npos || at + 6 >= v.size()) return std::nullopt;
    rel = v.substr(at + 6);
  } else {
    rel = v;
  }
  if (!rel || rel->empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t slash = rel->find('/', start);
    std::string_view piece = std::string_view(*rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses "a//b", "a/" and "a/../b" alike, so a mapped path names something below the folder
    // by plain parts alone.
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return rel;
}

// Turns a block header into criteria that can be joined with others in one Match line, where all
// must hold. "Host web db" becomes originalhost web,db; an empty result means that the header
// limits nothing.
std::vector<std::string> match_criteria(std::string_view keyword, std::string_view value) {
  auto args = ssh_config::ssh_config_split_args(value);
  std::vector<std::string> out;
  if (keyword == "host") {
    // "Host *" applies to every host, so it adds no criterion.
    if (!args.empty() && std::all_of(args.begin(), args.end(), [](const std::string& a) { return a == "*"; }))
      return out;
    out.push_back("originalhost");
    out.push_back(ssh_config::ssh_config_quote_value(join(args, ",")));
    return out;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view tok = args[i];
    std::string_view bare = tok;
    while (bare.starts_with('!')) bare.remove_prefix(1);
    const std::string word = ascii_lower(bare);
    // ssh accepts "all" only by itself or right after canonical or final, so it must not end up in
    // a joined line; leaving it out limits nothing.
    if (word == "all") continue;
    out.push_back(ssh_config::ssh_config_quote_value(tok));
    // These words take no argument of their own. Any other criterion takes the next word with it,
    // so in "user all" the "all" is a value and is not dropped as a criterion.
    if (word == "final" || word == "canonical" || word.find('=') != std::string::npos) continue;
    if (i + 1 < args.size()) out.push_back(ssh_config::ssh_config_quote_value(args[++i]));
  }
  return out;
}

// An inner empty result means there is no such file; the outer error means that it could not be
// read.
std::expected<std::optional<std::string>, std::string> read_file(SshImportSource& s, std::string_view rel) {
  auto r = s.read(rel);
  if (!r) {
    kit::warn("ssh_import.unreadable").kv("kind", r.error().kind);
    return std::unexpected(std::string(kUnreadable));
  }
  return std::move(*r);
}

// Adds one file's lines to `st`, calling itself for each Include. True means the file's lines are
// in, now or from earlier; false means it added no content (past a limit, refused or absent); an
// error ends the whole read. `enclosing` is the header of the block the Include sat in, and none
// for the top config.
std::expected<bool, std::string> config_inline(InlineState& st, const std::string& rel, int depth,
                                               const std::optional<std::string>& enclosing) {
  // Tested before `seen`, so a file met only past a limit is not marked as read, and a later
  // Include within the limits can still bring it in.
  if (depth > kInlineDepth || st.files >= kInlineFiles) {
    // Not read: counted once, so the answer and the block can say so.
    if (!st.seen.contains(rel) && st.past_seen.insert(rel).second)
      (depth > kInlineDepth ? st.past_depth : st.past_files).push_back(rel);
    return false;
  }
  // Marked before it is read, which ends a circle: if config includes a and a includes config, the
  // second visit to config returns here. A file named twice is inlined once, at its first place.
  if (!st.seen.insert(rel).second) return true;
  auto file = st.source->read_config(rel);
  if (!file) {
    kit::warn("ssh_import.unreadable").kv("kind", file.error().kind);
    return std::unexpected(std::string(kUnreadable));
  }
  if (auto& why = file->refused) {
    // An Include's file says where it was left out; the top config is
    // left out whole.
    if (depth > 0) st.lines.push_back("# quorrin: left out, as ssh would refuse to read it: " + refusal_words(*why));
    if (std::ranges::find(st.refused, *why) == st.refused.end()) st.refused.push_back(std::move(*why));
    return false;
  }
  if (!file->bytes) return false;
  // Counts only files that gave bytes; missing and refused ones use up nothing of the limit.
  ++st.files;
  const std::string text = ssh_config::ssh_import_text_from_bytes(*file->bytes);
  // ssh applies an Include inside a block only where that block matches. In the flat list a header
  // from the included file would end that block, so the enclosing criteria are added to each such
  // header.
  std::vector<std::string> enc_criteria;
  if (enclosing)
    if (auto kv = ssh_config::ssh_config_parse_line(*enclosing)) enc_criteria = match_criteria(kv->first, kv->second);
  for (const auto& line : split_lines(text)) {
    auto kv = ssh_config::ssh_config_parse_line(line);
    const std::string trimmed(trim(line));
    if (kv && (kv->first == "host" || kv->first == "match")) {
      std::string header = line;
      if (!enc_criteria.empty()) {
        st.lines.push_back("# " + trimmed + " (quorrin: scoped to the enclosing block)");
        auto own = match_criteria(kv->first, kv->second);
        std::vector<std::string> all = enc_criteria;
        all.insert(all.end(), own.begin(), own.end());
        // With "Include x" under "Host web", a "Host db" in x becomes "Match originalhost web
        // originalhost db". The criteria are not empty here, so the line has at least one. The
        // joined header also becomes `current`, so a deeper Include inherits the criteria of all
        // blocks around it.
        header = "Match " + join(all, " ");
      }
      st.lines.push_back(header);
      st.current = header;
    } else if (kv && kv->first == "include") {
      st.lines.push_back("# " + trimmed + " (quorrin: inlined)");
      // A copy, since the included files change st.current; each argument of this Include is read
      // under the same enclosing block.
      const std::optional<std::string> saved = st.current;
      for (const auto& arg : ssh_config::ssh_config_split_args(kv->second)) {
        auto cands = include_candidates(*st.source, arg);
        if (!cands) {
          st.lines.push_back("# quorrin: Include " + arg + " left out: its folder could not be listed");
          continue;
        }
        if (cands->empty()) {
          st.lines.push_back("# quorrin: Include " + arg + " matched no file");
          continue;
        }
        size_t past_files = 0, past_depth = 0;
        for (const auto& c : *cands) {
          // The sizes before the call tell which limit stopped the file. Only this candidate's own
          // omission counts here; one deeper down is noted at its own Include line.
          const size_t pf = st.past_files.size(), pd = st.past_depth.size();
          auto r = config_inline(st, c, depth + 1, saved);
          if (!r) return r;
          if (*r) continue;
          if (st.past_files.size() > pf) ++past_files;
          else if (st.past_depth.size() > pd) ++past_depth;
        }
        if (past_files > 0)
          st.lines.push_back("# quorrin: Include " + arg + ": " + files_word(past_files) +
                             " left out, past the import's limit of " + std::to_string(kInlineFiles) +
                             " configuration files");
        if (past_depth > 0)
          st.lines.push_back("# quorrin: Include " + arg + ": " + files_word(past_depth) +
                             " left out, nested more than " + std::to_string(kInlineDepth) + " Includes deep");
      }
      // The included file's last block is still open here. Without its old header repeated, the
      // lines after the Include would fall into that block; if the Include stood before any block,
      // a header for all hosts takes that place.
      if (st.current != saved) {
        st.lines.push_back("# quorrin: back to the block the Include sat in");
        st.lines.push_back(saved ? *saved : engine_link::ssh_config_all_hosts_header());
        st.current = saved;
      }
    } else {
      st.lines.push_back(line);
    }
  }
  return true;
}

// An empty result means no config or a refused one; `left_out` tells the two apart, which is why
// it is filled before that is decided.
std::expected<std::optional<std::vector<std::string>>, std::string> read_config(SshImportSource& s,
                                                                                LeftOut* left_out) {
  InlineState st(s);
  auto r = config_inline(st, "config", 0, std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (left_out) *left_out = LeftOut{std::move(st.refused), std::move(st.past_files), std::move(st.past_depth)};
  if (!*r) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(st.lines));
}

std::string date_stamp() {
  // The date is in UTC, so it can differ from the local day. It only labels the managed block, and
  // a clock that fails or stands before 1970 gives 1970-01-01.
  std::time_t now = std::time(nullptr);
  if (now < 0) now = 0;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Only a file directly in the SSH folder counts as a key: "~/.ssh/id_a" gives "id_a" if the
// listing has it, "~/.ssh/keys/id_a" gives none.
std::optional<std::string> identity_name(std::string_view path, const std::set<std::string>& names) {
  auto rel = include_relpath(path);
  if (!rel || rel->find('/') != std::string::npos) return std::nullopt;
  if (!names.contains(*rel)) return std::nullopt;
  return rel;
}

// Gives the keys on offer, those the configuration names first and in its order, then other id_
// files by name. The second result holds every listed file that an IdentityFile line names,
// including those not offered, because apply needs them for its count and for renamed keys.
std::pair<std::vector<std::string>, std::set<std::string>> key_candidates(const std::vector<std::string>& lines,
                                                                          const std::set<std::string>& names) {
  std::vector<std::string> list;
  std::set<std::string> referenced;
  for (const auto& line : lines) {
    auto kv = ssh_config::ssh_config_parse_line(line);
    if (!kv || kv->first != "identityfile") continue;
    auto args = ssh_config::ssh_config_split_args(kv->second);
    if (args.empty()) continue;
    auto name = identity_name(args.front(), names);
    if (!name) continue;
    // Noted before the tests below, so that a reserved name such as "config" is still known as
    // referenced.
    referenced.insert(*name);
    if (safe_name(*name) && !reserved_name(*name) && std::find(list.begin(), list.end(), *name) == list.end())
      list.push_back(*name);
  }
  // Files named id_... are offered even if no line names them, since ssh tries several such names
  // by itself.
  std::vector<std::string> defaults;
  for (const auto& n : names)
    if (n.size() > 2 && n.starts_with("id_") && !n.ends_with(".pub") && safe_name(n) &&
        std::find(list.begin(), list.end(), n) == list.end())
      defaults.push_back(n);
  list.insert(list.end(), defaults.begin(), defaults.end());
  // A public key named by an IdentityFile line got past the first loop; it leaves the offer here
  // but stays in `referenced`.
  std::erase_if(list, [](const std::string& n) { return n.ends_with(".pub"); });
  return {list, referenced};
}

// `targets` maps a key's Windows name to its name in the distribution. Only IdentityFile lines
// change; lines that cannot work there are kept as comments, so the user can see what was there.
// The second result counts ProxyCommand lines that name an .exe.
std::pair<std::vector<std::string>, uint32_t> translate_config(const std::vector<std::string>& lines,
                                                               const std::set<std::string>& names,
                                                               const std::map<std::string, std::string>& targets) {
  std::vector<std::string> out;
  uint32_t programs = 0;
  for (const auto& line : lines) {
    auto kv = ssh_config::ssh_config_parse_line(line);
    if (!kv || (kv->first != "identityfile" && kv->first != "proxycommand")) {
      out.push_back(line);
      continue;
    }
    // The indent is kept on rewritten lines; a parsed line has a character that is not blank, so
    // the search finds one.
    const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    const std::string trimmed(trim(line));
    if (kv->first == "proxycommand") {
      if (ascii_lower(kv->second).find(".exe") != std::string::npos) ++programs;
      out.push_back(line);
      continue;
    }
    auto args = ssh_config::ssh_config_split_args(kv->second);
    const std::string arg = args.empty() ? std::string() : args.front();
    auto name = identity_name(arg, names);
    if (name) {
      if (auto t = targets.find(*name); t != targets.end())
        out.push_back(indent + "IdentityFile ~/.ssh/" + t->second);
      else
        out.push_back(indent + "# " + trimmed + " (quorrin: key not copied)");
    } else if ((arg.size() >= 2 && ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) &&
                arg[1] == ':') ||
               arg.find('\\') != std::string::npos) {
      out.push_back(indent + "# " + trimmed + " (quorrin: Windows path)");
    } else {
      out.push_back(line);
    }
  }
  return {out, programs};
}

// Replaces the managed block and keeps the user's own lines. These always end up ahead of the new
// block, even if they stood behind the old one, so for options where ssh keeps the first value the
// user's settings win over the imported ones.
std::string config_block(const std::optional<std::string>& existing, std::string_view body, std::string_view date) {
  std::vector<std::string> kept;
  bool inside = false;
  if (existing)
    for (const auto& line : split_lines(*existing)) {
      std::string_view l = line;
      // The opening marker is matched by its start, because a date follows it; the closing one
      // must be the whole line.
      if (lead_trimmed(l).starts_with(kBlockOpen)) {
        inside = true;
        continue;
      }
      // A block without a closing line reaches to the end of the file.
      if (inside) {
        if (trim(l) == kBlockClose) inside = false;
        continue;
      }
      kept.push_back(line);
    }
  // Cutting the blanks at the end keeps repeated imports from piling up empty lines: the same body
  // and date give the same file again.
  std::string before = join(kept, "\n");
  while (!before.empty() && ascii_space(before.back())) before.pop_back();
  std::string_view b = body;
  while (b.ends_with('\n')) b.remove_suffix(1);
  std::vector<std::string> lines = split_lines(b);
  for (auto& line : lines)
    if (closing_marker_line(line)) {
      const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
      // The added words keep the line from equalling the closing marker when the next import looks
      // for it.
      line = indent + "# " + std::string(trim(line)) + " (quorrin: marker line from Windows)";
    }
  // "Host *" ends the user's last block; without it, imported options that stand before any header
  // would apply only to that block's hosts.
  std::string block = std::string(kBlockOpen) + " " + std::string(date) + "\nHost *\n";
  if (!b.empty()) block += lines_joined(lines) + "\n";
  block += std::string(kBlockClose) + "\n";
  return before.empty() ? block : before + "\n\n" + block;
}

// Keeps every existing line and adds the Windows lines not there yet. Lines are compared whole, so
// a host already known with one key gains a second line if Windows has another key for it.
std::string merge_known_hosts(const std::optional<std::string>& existing, std::string_view windows) {
  std::vector<std::string> lines = existing ? split_lines(*existing) : std::vector<std::string>{};
  std::set<std::string> seen(lines.begin(), lines.end());
  for (const auto& line : split_lines(windows)) {
    if (trim(line).empty()) continue;
    if (!seen.insert(line).second) continue;
    lines.push_back(line);
  }
  return join(lines, "\n") + "\n";
}

// Puts the outcome into numbers and words. All counts come from the caller; nothing is read or
// checked again here.
Report report(bool config_absent, bool known_hosts_absent, const std::vector<std::pair<std::string, std::string>>& copied,
              uint32_t skipped, uint32_t windows_programs, const LeftOut& left_out) {
  Report r;
  r.left_out = left_out;
  const std::vector<Refusal>& refused = left_out.refused;
  r.config_absent = config_absent;
  r.known_hosts_absent = known_hosts_absent;
  r.keys_copied = static_cast<uint32_t>(copied.size());
  r.keys_skipped = skipped;
  r.windows_programs = windows_programs;
  std::vector<std::string> labels;
  for (const auto& [name, target] : copied) {
    r.keys_copied_names.push_back(name);
    // A renamed key shows both names: "id_a as id_a-windows".
    labels.push_back(target == name ? name : name + " as " + target);
  }
  std::vector<std::string> parts;
  if (!config_absent) parts.push_back("config");
  if (!known_hosts_absent) parts.push_back("known_hosts");
  if (copied.size() == 1) parts.push_back("1 key (" + labels[0] + ")");
  else if (copied.size() > 1) parts.push_back(std::to_string(copied.size()) + " keys (" + join(labels, ", ") + ")");
  std::string s;
  // config, known_hosts and two keys read as "Copied config, known_hosts and 2 keys (id_a,
  // id_b).": commas between the first parts and "and" before the last.
  if (parts.size() == 1) {
    s = "Copied " + parts[0] + ".";
  } else if (parts.size() > 1) {
    std::vector<std::string> head(parts.begin(), parts.end() - 1);
    s = "Copied " + join(head, ", ") + " and " + parts.back() + ".";
  } else {
    // Tells an import with something to copy that was skipped or refused from one that found
    // nothing.
    s = skipped > 0 || !refused.empty() ? "Nothing was copied." : "No config, known_hosts or keys to copy.";
  }
  if (!copied.empty() || skipped > 0) {
    if (skipped == 1) s += " Skipped 1 key.";
    else if (skipped > 1) s += " Skipped " + std::to_string(skipped) + " keys.";
  } else if (!parts.empty()) {
    s += " No keys found.";
  }
  if (!refused.empty()) {
    std::vector<std::string> what;
    for (const auto& f : refused) what.push_back(refusal_words(f));
    s += "\nSkipped what ssh would refuse to read: " + join(what, ", ") + ".";
  }
  if (const auto& past = left_out.past_files; !past.empty())
    s += "\nStopped at " + std::to_string(kInlineFiles) + " configuration files: " + files_word(past.size()) +
         " that Include lines name were not read (the first: " + shown_name(past.front()) + ").";
  if (const auto& past = left_out.past_depth; !past.empty())
    s += "\nIncludes nested more than " + std::to_string(kInlineDepth) + " deep were not read: " +
         files_word(past.size()) + " (the first: " + shown_name(past.front()) + ").";
  if (windows_programs == 1) s += "\n1 entry uses a Windows program (ProxyCommand) and may not work from Linux";
  else if (windows_programs > 1)
    s += "\n" + std::to_string(windows_programs) + " entries use a Windows program (ProxyCommand) and may not work from Linux";
  r.summary = std::move(s);
  return r;
}

// Reads everything, then inspects, then writes once; an error at any step returns before the put.
// `choices` comes from the page and only narrows the offer: a name that is not among the
// candidates is ignored, so the page cannot have another file copied as a key.
std::expected<Report, std::string> apply(bool windows, SshImportSource& source, SshImportTarget& target,
                                         const std::vector<KeyChoice>& choices, std::string_view date) {
  auto folder = folder_read(windows, source);
  if (!folder) return std::unexpected(folder.error());
  const std::set<std::string>& names = folder->names;
  const auto& cfg = folder->config;
  const std::vector<std::string> cfg_lines = cfg.value_or(std::vector<std::string>{});
  auto [candidates, referenced] = key_candidates(cfg_lines, names);
  auto kh_bytes = read_file(source, "known_hosts");
  if (!kh_bytes) return std::unexpected(kh_bytes.error());
  std::optional<std::string> kh;
  if (*kh_bytes) kh = ssh_config::ssh_import_text_from_bytes(**kh_bytes);
  std::set<std::string> chosen;
  for (const auto& c : choices)
    if (c.copy) chosen.insert(c.name);
  std::vector<std::pair<std::string, std::string>> keys_read;
  if (!chosen.empty())
    for (const auto& c : candidates) {
      if (!chosen.contains(c)) continue;
      auto bytes = read_file(source, c);
      if (!bytes) return std::unexpected(bytes.error());
      // A key that went away since the listing is passed over; it still counts as skipped, because
      // it is among the candidates.
      if (!*bytes) continue;
      // The normalised text is what gets hashed and written, so a second import of the same key
      // compares equal to the copy from the first.
      keys_read.emplace_back(c, ssh_config::ssh_import_normalize_newlines(**bytes));
    }
  // With nothing to write, the distribution is not contacted at all.
  if (!cfg && !kh && keys_read.empty())
    return report(true, true, {}, static_cast<uint32_t>(candidates.size() - keys_read.size()), 0, folder->left_out);

  std::vector<std::string> read_names;
  for (const auto& k : keys_read) read_names.push_back(k.first);
  auto state = target.inspect(read_names);
  if (!state) return std::unexpected(state.error());

  // Each key's name in the distribution; a key whose name there would be
  // no safe name, or is another key's already, is not written.
  std::map<std::string, std::string> targets;
  std::set<std::string> taken;
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<std::pair<std::string, std::string>> copied;
  std::vector<const std::string*> contents;
  for (const auto& [name, content] : keys_read) {
    std::string to = name;
    // A key of that name with other content is kept, and the Windows one goes beside it as
    // "id_a-windows". With equal content the name stays. The hash is lower-case hex, as sha256sum
    // prints it.
    if (auto d = state->keys.find(name);
        d != state->keys.end() && crypto::hex_lower(crypto::sha256(content)) != d->second)
      to = name + "-windows";
    if (!safe_name(to) || !taken.insert(to).second) continue;
    targets[name] = to;
    copied.emplace_back(name, to);
    // Points into `keys_read`, which must not change until `files` is filled; `contents` and
    // `copied` grow together, so one index serves both.
    contents.push_back(&content);
    // A renamed key that no IdentityFile line names would never be tried by ssh, so it needs lines
    // of its own below.
    if (to != name && !referenced.contains(name)) extra.emplace_back(name, to);
  }
  // A file ssh reads as policy that an IdentityFile line names was never
  // offered: it counts as a key not copied.
  const auto refused = std::ranges::count_if(referenced, [](const std::string& n) { return reserved_name(n); });
  // Three candidates with two copied, plus an IdentityFile line that names known_hosts, give 3 - 2
  // + 1 = 2.
  const auto skipped = static_cast<uint32_t>(candidates.size() - copied.size() + static_cast<size_t>(refused));

  std::vector<SshImportFile> files;
  uint32_t programs = 0;
  // Without a Windows config a block is still written when a renamed key needs its IdentityFile
  // lines.
  if (cfg || !extra.empty()) {
    auto [lines, count] = translate_config(cfg_lines, names, targets);
    programs = count;
    if (!extra.empty()) {
      // Opens a block for all hosts, as the lines before may have ended inside one for a single
      // host.
      lines.push_back("Host *");
      for (const auto& [name, to] : extra) {
        // Both names are listed: once an IdentityFile is set, ssh no longer tries its default
        // names, so the distribution's own key would otherwise drop out.
        lines.push_back("    IdentityFile ~/.ssh/" + name);
        lines.push_back("    IdentityFile ~/.ssh/" + to);
      }
    }
    files.push_back({"config", config_block(state->config, lines_joined(lines), date)});
  }
  if (kh) files.push_back({"known_hosts", merge_known_hosts(state->known_hosts, *kh)});
  for (size_t i = 0; i < copied.size(); ++i) files.push_back({copied[i].second, *contents[i]});
  if (auto w = target.put(files); !w) return std::unexpected(w.error());
  return report(!cfg, !kh, copied, skipped, programs, folder->left_out);
}

// Looks without contacting the distribution. Keys and known_hosts are judged by name alone; only
// configuration files are opened.
std::expected<Scan, std::string> scan_files(bool windows, SshImportSource& source) {
  auto folder = folder_read(windows, source);
  if (!folder) return std::unexpected(folder.error());
  Scan s;
  s.config = folder->config.has_value();
  s.known_hosts = folder->names.contains("known_hosts");
  s.keys = key_candidates(folder->config.value_or(std::vector<std::string>{}), folder->names).first;
  return s;
}

}  // namespace quorrin::agents::ssh_import

namespace quorrin::agents {

namespace bj = boost::json;
namespace si = ssh_import;

namespace {

struct SshImportKeyChoiceArg {
  std::string name;
  // A choice does not copy unless it says so.
  bool copy = false;
};
constexpr auto json_record(std::type_identity<SshImportKeyChoiceArg>) {
  return json::record<SshImportKeyChoiceArg>("struct KeyChoice", json::field("name", &SshImportKeyChoiceArg::name),
                                             json::field("copy", &SshImportKeyChoiceArg::copy));
}
// Whether the import copied a file, found none to copy, or left it out as
// ssh would refuse to read it.
enum class ImportedFile : uint8_t { copied, absent, skipped };
// Indexed by the enum's value, so the words must stay in the order of ImportedFile.
constexpr std::array<std::string_view, 3> kImportedFileWords{"copied", "absent", "skipped"};
constexpr const auto& page_words(std::type_identity<ImportedFile>) { return kImportedFileWords; }
constexpr std::string_view imported_file_word(ImportedFile f) { return kImportedFileWords[static_cast<size_t>(f)]; }
template <class S>
void json_write(S& s, ImportedFile f) {
  json::write_string(s, imported_file_word(f));
}
// What the import did, as the wizard reports it.
struct SshImported {
  // ssh_import_windows fills this struct by position, so a member moved or added here must be
  // moved or added there too.
  ImportedFile config = ImportedFile::absent;
  ImportedFile known_hosts = ImportedFile::absent;
  uint32_t keys_copied = 0;
  uint32_t keys_skipped = 0;
  std::vector<std::string> keys_copied_names;
  uint32_t windows_programs = 0;
  // Configuration files and folders left out as ssh would refuse them,
  // then the files Include lines named past the read's limits.
  uint32_t files_skipped = 0;
  std::vector<std::string> files_skipped_names;
  std::string summary;
};
constexpr auto json_record(std::type_identity<SshImported>) {
  using json::field;
  return json::record<SshImported>("ssh imported", field("config", &SshImported::config),
                                   field("knownHosts", &SshImported::known_hosts),
                                   field("keysCopied", &SshImported::keys_copied),
                                   field("keysSkipped", &SshImported::keys_skipped),
                                   field("keysCopiedNames", &SshImported::keys_copied_names),
                                   field("windowsPrograms", &SshImported::windows_programs),
                                   field("filesSkipped", &SshImported::files_skipped),
                                   field("filesSkippedNames", &SshImported::files_skipped_names),
                                   field("summary", &SshImported::summary));
}

struct SshImportWindowsArgs {
  std::vector<SshImportKeyChoiceArg> keys;
};
constexpr auto json_record(std::type_identity<SshImportWindowsArgs>) {
  // Each choice an object or a [name, copy] pair: the record reader checks them.
  return json::record<SshImportWindowsArgs>("ssh_import_windows",
                                            arg_field(json::field("keys", &SshImportWindowsArgs::keys), ArgKind::Json));
}

struct SourceDir {
  std::filesystem::path folder;
  std::string distro;
};

// The Windows SSH folder and the distribution ssh runs in.
std::expected<SourceDir, std::string> ssh_import_source_dir() {
  auto distro = transport::transport_ssh_distro();
  if (!distro) return std::unexpected(std::string("notWindows"));
  // The setting replaces the profile's .ssh folder as the source; an empty value counts as not
  // set.
  if (auto o = kit::kit_env_var("SSH_IMPORT_DIR"); o && !o->empty()) return SourceDir{*o, *distro};
  auto profile = platform::user_profile_dir();
  if (!profile) return std::unexpected(std::string("sshConfigUnreadable"));
  return SourceDir{*profile / ".ssh", *distro};
}

// Reads the Windows side alone, so unlike the import it does not ask first whether the
// distribution is ready.
CommandResult ssh_import_windows_scan(const Call&) {
  auto dir = ssh_import_source_dir();
  if (!dir) return std::unexpected(dir.error());
  si::FolderSource src(dir->folder);
  auto scan = si::scan_files(true, src);
  if (!scan) {
    kit::warn("ssh_import.failed").kv("step", "scan").kv("code", scan.error());
    return std::unexpected(scan.error());
  }
  kit::info("ssh_import.scan")
      .kv("config", scan->config)
      .kv("known_hosts", scan->known_hosts)
      .kv("keys", scan->keys.size());
  return answer_value(*scan);
}

CommandResult ssh_import_windows(const Call&, SshImportWindowsArgs a) {
  auto dir = ssh_import_source_dir();
  if (!dir) return std::unexpected(dir.error());
  // Asked before any file is read, so a distribution that cannot run gives its own refusal instead
  // of a failure halfway through.
  if (auto bad = host_wsl_ready()) {
    kit::warn("ssh_import.failed").kv("step", "preflight").kv("code", *bad);
    return std::unexpected(*bad);
  }
  std::vector<si::KeyChoice> choices;
  for (auto& k : a.keys) choices.push_back({std::move(k.name), k.copy});
  si::FolderSource src(dir->folder);
  si::DistroTarget target(dir->distro);
  auto r = si::apply(true, src, target, choices, si::date_stamp());
  if (!r) {
    kit::warn("ssh_import.failed").kv("step", "import").kv("code", r.error());
    return std::unexpected(r.error());
  }
  // With no config read, a refusal can only be of the config itself.
  const ImportedFile config = !r->config_absent             ? ImportedFile::copied
                              : r->left_out.refused.empty() ? ImportedFile::absent
                                                            : ImportedFile::skipped;
  const ImportedFile known = r->known_hosts_absent ? ImportedFile::absent : ImportedFile::copied;
  // Holds the files past the read's limits as well as the refused ones, so the count can be above
  // zero even when ssh would refuse nothing.
  std::vector<std::string> skipped_names = si::left_out_names(r->left_out);
  kit::info("ssh_import.done")
      .kv("config", imported_file_word(config))
      .kv("known_hosts", imported_file_word(known))
      .kv("keys_copied", r->keys_copied)
      .kv("keys_skipped", r->keys_skipped)
      .kv("files_skipped", skipped_names.size());
  // Braced members are evaluated from left to right, so the size is taken before the names are
  // moved out.
  return answer_value(SshImported{config, known, r->keys_copied, r->keys_skipped, r->keys_copied_names,
                                    r->windows_programs, static_cast<uint32_t>(skipped_names.size()),
                                    std::move(skipped_names), r->summary});
}

}  // namespace

// Both commands read files, and the import also runs scripts in the distribution, so they belong
// on the blocking pool.
void ssh_import_commands_install(Dispatcher& d) {
  d.declare("ssh_import_windows_scan", RunOn::AsyncBlocking, {}, ssh_import_windows_scan, Dispatcher::Body::Blocking)
      .returns<si::Scan>();
  d.declare<SshImportWindowsArgs>("ssh_import_windows", RunOn::AsyncBlocking, ssh_import_windows,
                                  Dispatcher::Body::Blocking)
      .returns<SshImported>();
}

}  // namespace quorrin::agents
