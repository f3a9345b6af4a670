/*
 * Sorts relative paths into usable and refused ones, decides which entries of a clone listing are
 * kept, and runs cp for a tree copy. The listing filters build on each other:
 * `candidate_path_keep` and `seed_path_filter` share `junk_or_matched`, which ends in
 * `path_matches_patterns`, and differ in how they treat build-output names. The path functions
 * work on text alone and keep the input order. No state is kept between calls, but the functions
 * that return string views point into their argument, which must outlive the result.
 */
#include "plugin/clone/relpaths.h"

#include <chrono>

#include "base/text/utf8.h"
#include "platform/process.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/presets.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool has_line_break(std::string_view rel) {
  return rel.find('\n') != std::string_view::npos || rel.find('\r') != std::string_view::npos;
}

// Equal part by part, so "a/b" and "a//b/" name one folder.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  // The comparison is lexical: links are not resolved. Normalizing "/p/a/" leaves an empty last
  // element that "/p/a" lacks, so empty elements are skipped on both sides before each step.
  auto na = a.lexically_normal(), nb = b.lexically_normal();
  auto ia = na.begin(), ib = nb.begin();
  for (;; ++ia, ++ib) {
    while (ia != na.end() && ia->empty()) ++ia;
    while (ib != nb.end() && ib->empty()) ++ib;
    // The paths are equal only if both run out together; "/p/a" against "/p/a/b" ends on one side
    // and is unequal.
    if (ia == na.end() || ib == nb.end()) return ia == na.end() && ib == nb.end();
    if (*ia != *ib) return false;
  }
}

}  // namespace

// Empty parts are dropped, unlike in `promote_split`: "a//b\c/" gives "a", "b", "c". The loop goes
// one past the end so that the last part is also taken.
std::vector<std::string_view> relpath_parts_any_slash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t a = 0;
  for (size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (i > a) out.push_back(p.substr(a, i - a));
      a = i + 1;
    }
  return out;
}

// Only "/" separates here, so "a\b" is one piece, and a path ending in "/" has an empty last
// piece.
std::string_view relpath_last_piece(std::string_view p) {
  auto at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

bool relpath_line_safe(std::string_view rel) { return agents::relpath_is_safe(rel) && !has_line_break(rel); }

std::vector<std::string> relpath_filter_refusing(const std::vector<std::string>& rels,
                                                 std::vector<RelpathOutcome>& refused) {
  std::vector<std::string> out;
  for (const auto& r : rels) {
    // The reason word is looked up by the enum's value, so `kContainedWriteReasons` must stay in
    // the order of `ContainedWriteKind`.
    if (relpath_line_safe(r) && relpath_components_safe(r)) out.push_back(r);
    else refused.push_back({r, std::string(kContainedWriteReasons[static_cast<size_t>(ContainedWriteKind::UnsafeRelpath)]), false});
  }
  return out;
}

// The counters are added to, never reset, so one pair can total several lists. Git folder names
// are not tested here, as they are in `relpath_filter_refusing`.
std::vector<std::string> relpath_filter_counting(const std::vector<std::string>& rels, uint64_t& unsafe,
                                                 uint64_t& line_breaks) {
  std::vector<std::string> out;
  for (const auto& r : rels) {
    if (!agents::relpath_is_safe(r)) ++unsafe;
    else if (has_line_break(r)) ++line_breaks;
    else out.push_back(r);
  }
  return out;
}

// Unsafe members are dropped without being reported.
std::vector<std::string> relpath_set_difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& r : a)
    if (!b.contains(r) && relpath_line_safe(r)) out.push_back(r);
  return out;
}

std::vector<stdfs::path> sibling_candidate_filter(const std::vector<stdfs::path>& candidates,
                                                  const std::optional<stdfs::path>& own) {
  std::vector<stdfs::path> out;
  for (const auto& c : candidates) {
    if (own && same_path(c, *own)) continue;
    if (path_outside_local_projects(c)) continue;
    out.push_back(c);
  }
  return out;
}

// The kind of pattern is chosen in a fixed order: a trailing slash first, then a star, then an
// inner slash, then a bare name. One match is enough.
bool path_matches_patterns(std::string_view rel, const std::vector<std::string>& patterns) {
  const auto last = relpath_last_piece(rel);
  for (std::string_view p : patterns) {
    if (p.empty() || p == "/") continue;
    if (p.ends_with('/')) {
      // Anchored at the start of the path: "gen/" covers "gen" and "gen/a.c", but neither
      // "src/gen/a.c" nor "gen2/a.c".
      if (rel == p.substr(0, p.size() - 1) || rel.starts_with(p)) return true;
    } else if (p.find('*') != std::string_view::npos) {
      if (p.front() == '*') {
        // "*.log" matches "x/y.log" through its last part "y.log"; folder names are not tried.
        if (last.ends_with(p.substr(1))) return true;
      } else if (p.back() == '*') {
        if (last.starts_with(p.substr(0, p.size() - 1))) return true;
      } else if (last == p) {
        return true;
      }
    } else if (p.find('/') != std::string_view::npos) {
      if (rel == p) return true;
    } else {
      // A bare "tmp" matches "x/tmp/y" but not "x/tmp2/y", since whole parts are compared.
      for (auto part : relpath_parts_any_slash(rel))
        if (part == p) return true;
    }
  }
  return false;
}

const std::array<std::string_view, 23>& build_output_names() {
  static constexpr std::array<std::string_view, 23> kNames{
      "out",      "dist",      "build",      ".next",       ".venv",       ".nuxt",       ".vite",         "target",
      ".turbo",   ".cache",    ".build",     ".gradle",     ".output",     "coverage",    ".wf-cache",     ".dart_tool",
      "__pycache__", ".mypy_cache", ".ruff_cache", ".svelte-kit", "node_modules", ".pytest_cache", ".parcel-cache"};
  return kNames;
}

bool build_output_name(std::string_view n) {
  for (std::string_view b : build_output_names())
    if (n == b) return true;
  return false;
}

bool has_build_output_part(std::string_view rel) {
  for (auto part : relpath_parts_any_slash(rel))
    if (build_output_name(part)) return true;
  return false;
}

namespace {

// The rules both listings share, build output aside.
bool junk_or_matched(std::string_view rel, const std::vector<std::string>& patterns) {
  // Split at "/" only and with empty parts kept, so the pair below must be truly adjacent. It
  // matches at any depth, for example in "x/.claude-plugin/types/a.d.ts".
  std::vector<std::string_view> parts;
  size_t a = 0;
  for (size_t i = 0; i <= rel.size(); ++i)
    if (i == rel.size() || rel[i] == '/') {
      parts.push_back(rel.substr(a, i - a));
      a = i + 1;
    }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == ".claude-plugin" && parts[i + 1] == "types") return true;
  const auto last = relpath_last_piece(rel);
  if (last == ".DS_Store" || last == "Thumbs.db") return true;
  return path_matches_patterns(rel, patterns);
}

}  // namespace

bool candidate_path_keep(std::string_view rel, const std::vector<std::string>& patterns) {
  if (rel.empty() || has_build_output_part(rel)) return false;
  return !junk_or_matched(rel, patterns);
}

std::vector<std::string> seed_path_filter(const std::vector<std::string>& paths, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool build = false;
    // "out" alone is exempt, not what lies below it: "out/a.js" is kept, while "out/dist/a.js" is
    // dropped for its "dist" part.
    for (auto part : relpath_parts_any_slash(p)) build = build || (part != "out" && build_output_name(part));
    if (!build && !junk_or_matched(p, patterns)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> ignored_paths_filter(const std::set<std::string>& entries,
                                              const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (candidate_path_keep(e, patterns)) out.push_back(e);
  return out;
}

// The paths are passed as arguments of their own, with no shell between, so spaces and quotes in
// them need no escaping.
std::expected<void, std::string> clone_cp_run(const std::vector<std::string>& flags, const stdfs::path& source,
                                              const stdfs::path& dest) {
  platform::Command c = transport::spawn_gate_check("cp");
  c.args = flags;
  c.args.push_back(source.string());
  c.args.push_back(dest.string());
  // cp says what went wrong on the app's own standard error, its log.
  auto child = platform::Child::spawn(c, platform::Stdio::inherit(), platform::Stdio::inherit(), platform::Stdio::inherit());
  if (!child) return std::unexpected("invoke cp to clone " + source.string() + ": " + child.error().message());
  for (;;) {
    auto code = child->wait_for(std::chrono::hours(1));
    if (!code) return std::unexpected("invoke cp to clone " + source.string() + ": " + code.error().message());
    // An empty result means the hour passed with cp still running, so the wait starts again; the
    // hour is not a limit on the copy.
    if (!*code) continue;
    if (**code != 0) return std::unexpected("cp failed to clone " + source.string() + " -> " + dest.string());
    return {};
  }
}

}  // namespace quorrin::clone
