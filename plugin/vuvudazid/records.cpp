/*
 * Keeps a record's unknown members in a vector sorted by key, turns enumerations into words and
 * back, filters build-output paths out of baselines, and checks stored paths before a write. The
 * path checks descend from the document through projects to their agents, then through hosts, and
 * return at the first bad path, so its message reaches the caller unchanged. No state is held
 * between calls; the key lookups rely on `entries_` staying sorted.
 */
#include "plugin/vuvudazid/records.h"

#include <algorithm>
#include <array>

#include "plugin/vuvudazid/failure.h"

namespace quorrin::vuvudazid {

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
constexpr std::string_view kNulInPath = "path contains a NUL character";

// Compares an entry with a bare key, so a search builds no Entry. Insert, find and erase must
// share this order, or a bisection would miss keys that are present.
auto entry_less = [](const Extra::Entry& e, std::string_view key) { return std::string_view(e.k) < key; };

std::expected<void, std::string> path_ok(const stdfs::path& p) {
  // A NUL byte is well-formed UTF-8, so it needs a search of its own; a path with both faults
  // reports the encoding.
  if (!valid_utf8(p.native())) return std::unexpected(std::string(kInvalidPath));
  // The file system would read the path cut short at the NUL.
  if (p.native().find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  return {};
}

}  // namespace

void Extra::insert_or_assign(std::string_view key, boost::json::value v) {
  // Gives the first entry not less than the key: its match, or the place where it belongs. With
  // "B" and "_p" held, "b" lands at the end.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, entry_less);
  if (it != entries_.end() && it->k == key) {
    it->v = std::move(v);
    return;
  }
  entries_.insert(it, Entry{std::string(key), std::move(v)});
}

const boost::json::value* Extra::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, entry_less);
  return it != entries_.end() && it->k == key ? &it->v : nullptr;
}

boost::json::value* Extra::find(std::string_view key) {
  return const_cast<boost::json::value*>(std::as_const(*this).find(key));
}

bool Extra::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, entry_less);
  if (it == entries_.end() || it->k != key) return false;
  entries_.erase(it);
  return true;
}

namespace {

// A value outside its enumeration (none is made by the readers) is unknown.
template <class E, size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E e) {
  const auto i = static_cast<size_t>(e);
  return i < N ? words[i] : words[N - 1];
}

}  // namespace

std::string_view harness_kind_text(HarnessKind k) { return word_of(kHarnessKindWords, k); }

HarnessKind harness_kind_parse(std::string_view text) {
  if (text == "claude") return HarnessKind::claude;
  if (text == "muse") return HarnessKind::muse;
  if (text == "codex") return HarnessKind::codex;
  return HarnessKind::unknown;
}

std::string_view ui_mode_text(UiMode m) { return word_of(kUiModeWords, m); }

UiMode ui_mode_parse(std::string_view text) {
  if (text == "terminal") return UiMode::terminal;
  if (text == "gui") return UiMode::gui;
  return UiMode::unknown;
}

std::string_view task_status_text(TaskStatus s) { return word_of(kTaskStatusWords, s); }

TaskStatus task_status_parse(std::string_view text) {
  if (text == "todo" || text == "idea") return TaskStatus::todo;
  if (text == "inprogress") return TaskStatus::inprogress;
  return TaskStatus::unknown;
}

// Compares whole components: "src\.cache\z" splits into "src", ".cache" and "z" and fails at the
// second, while "out.txt" is not "out" and passes. A trailing separator adds one empty component,
// which matches nothing, and an empty path passes.
bool vuvudazid_path_outside_build_dirs(std::string_view path) {
  static constexpr std::array<std::string_view, 23> names = {
      "out",        "dist",        "build",        ".next",         ".venv",         ".nuxt",
      ".vite",      "target",      ".turbo",       ".cache",        ".build",        ".gradle",
      ".output",    "coverage",    ".wf-cache",    ".dart_tool",    "__pycache__",   ".mypy_cache",
      ".ruff_cache", ".svelte-kit", "node_modules", ".pytest_cache", ".parcel-cache",
  };
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A drive prefix ("C:") is no name; "." and ".." are never compared.
    bool drive = start == 0 && part.size() == 2 && part[1] == ':';
    if (!drive && part != "." && part != ".." && valid_utf8(part) &&
        std::find(names.begin(), names.end(), part) != names.end())
      return false;
    start = end + 1;
  }
  return true;
}

BaselineFingerprint BaselineFingerprint::kept() const {
  BaselineFingerprint out;
  // The cap counts kept entries, so dropped build-output paths use up none of it. Keys arrive in
  // ascending order, which makes the end the right hint for each insertion.
  for (const auto& [path, hash] : *this) {
    if (out.size() == cap) break;
    if (vuvudazid_path_outside_build_dirs(path)) out.emplace_hint(out.end(), path, hash);
  }
  return out;
}

std::expected<void, std::string> check_paths(const Agent& a) {
  if (a.clone_path) return path_ok(*a.clone_path);
  return {};
}

std::expected<void, std::string> check_paths(const Project& p) {
  if (auto r = path_ok(p.path); !r) return r;
  for (const auto& a : p.agents) {
    if (auto r = check_paths(a); !r) return r;
  }
  return {};
}

std::expected<void, std::string> check_paths(const Host& h) {
  if (h.remote_base_root) {
    if (auto r = path_ok(*h.remote_base_root); !r) return r;
  }
  for (const auto& c : h.orphaned_clones) {
    if (auto r = path_ok(c); !r) return r;
  }
  return {};
}

// Visits members of type stdfs::path; attachment paths are plain strings and are not looked at
// here.
std::expected<void, std::string> check_paths(const Vuvudazid& doc) {
  for (const auto& p : doc.projects) {
    if (auto r = check_paths(p); !r) return r;
  }
  for (const auto& h : doc.hosts) {
    if (auto r = check_paths(h); !r) return r;
  }
  return {};
}

}  // namespace quorrin::vuvudazid
