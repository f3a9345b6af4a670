// Lists of relative paths from outside a clone, split into the ones that
// may be written below a root and the ones that may not; the small
// matching rules of clone listings; and the copy of a file tree with cp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/agents/filters.h"
#include "plugin/clone/contained.h"

namespace quorrin::clone {

// A safe relative path with neither a line feed nor a carriage return.
bool relpath_line_safe(std::string_view rel);

// The paths that are safe, hold no line break and name no git folder, in
// order; each other one is added to `refused` with reason "unsafeRelpath".
std::vector<std::string> relpath_filter_refusing(const std::vector<std::string>& rels,
                                                 std::vector<RelpathOutcome>& refused);

// The safe paths without a line break, in order. An unsafe path adds one to
// `unsafe`; a safe one with a line break adds one to `line_breaks`.
std::vector<std::string> relpath_filter_counting(const std::vector<std::string>& rels, uint64_t& unsafe,
                                                 uint64_t& line_breaks);

// The members of `a`, in order, that are not in `b` and are safe without a
// line break.
std::vector<std::string> relpath_set_difference(const std::set<std::string>& a, const std::set<std::string>& b);

// The sibling clone folders worth reading for a seed: not the clone itself
// (compared part by part) and not outside this PC's projects folder. When
// the app's home folder is unknown, every candidate is kept.
std::vector<std::filesystem::path> sibling_candidate_filter(const std::vector<std::filesystem::path>& candidates,
                                                            const std::optional<std::filesystem::path>& own);

// The entries whose name (`name_of`) is one of `wanted`, byte for byte, in
// order; an empty `wanted` keeps nothing.
template <class Entry, class NameOf>
std::vector<Entry> named_entry_select(const std::vector<Entry>& entries, const std::vector<std::string>& wanted,
                                      NameOf name_of) {
  std::vector<Entry> out;
  for (const auto& e : entries) {
    const std::string_view name = name_of(e);
    for (const auto& w : wanted)
      if (name == w) {
        out.push_back(e);
        break;
      }
  }
  return out;
}
// The (name, value) pairs whose name is one of `wanted`.
inline std::vector<std::pair<std::string, std::string>> named_entry_select(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<std::string>& wanted) {
  return named_entry_select(pairs, wanted, [](const auto& p) -> std::string_view { return p.first; });
}

// The ignore-pattern match of clone listings: "dir/" covers the folder and
// everything below it; "*x" and "x*" test the last part's end or start; a
// pattern with "/" is the whole path; a bare name is any part of the path
// (split at "/" and "\"). Empty and "/" match nothing.
bool path_matches_patterns(std::string_view rel, const std::vector<std::string>& patterns);

// A path's parts split at "/" and "\", as a path of either kind would be;
// and its last part after the final "/".
std::vector<std::string_view> relpath_parts_any_slash(std::string_view p);
std::string_view relpath_last_piece(std::string_view p);

// The 23 build-output and cache folder names that clone listings leave
// out, each compared with a whole path component, case-sensitive.
const std::array<std::string_view, 23>& build_output_names();
bool build_output_name(std::string_view name);
// Whether a part of the path (split at "/" and "\") is such a name: the
// names that keep a path out of a listing.
bool has_build_output_part(std::string_view rel);

// The keys of a sorted listing keyed by relative path (a map, or a set of
// the paths alone), without desktop junk (`agents::is_os_junk`), as a
// sorted set.
template <class Listing>
std::set<std::string> junk_free_keys(const Listing& listing) {
  std::set<std::string> out;
  for (const auto& entry : listing) {
    const std::string& rel = [&]() -> const std::string& {
      if constexpr (requires { entry.first; }) return entry.first;
      else return entry;
    }();
    if (!agents::is_os_junk(rel)) out.insert(out.end(), rel);
  }
  return out;
}

// Whether a relative path of a clone's untracked or ignored files stays a
// candidate: not empty, no part that is build output or a cache, not the
// type stubs below ".claude-plugin/types", not desktop junk, and no pattern
// matches it.
bool candidate_path_keep(std::string_view rel, const std::vector<std::string>& patterns);

// The same rules for a baseline's listing of a clone's files, in order,
// with every build-output name but "out".
std::vector<std::string> seed_path_filter(const std::vector<std::string>& paths, const std::vector<std::string>& patterns);

// The entries of a listing for which candidate_path_keep holds, in order.
std::vector<std::string> ignored_paths_filter(const std::set<std::string>& entries,
                                              const std::vector<std::string>& patterns);

// Runs cp with `flags`, the source and the destination as separate
// arguments, on the app's own standard streams, and waits for it however
// long it takes. Fails when cp cannot start ("invoke cp to clone <src>") or
// exits non-zero ("cp failed to clone <src> -> <dst>"; what cp said is in
// the app's log). Leaves what it copied before failing.
std::expected<void, std::string> clone_cp_run(const std::vector<std::string>& flags,
                                              const std::filesystem::path& source,
                                              const std::filesystem::path& dest);

}  // namespace quorrin::clone
