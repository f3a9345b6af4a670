// Removing clone folders on this PC. A clone is a large tree and a held
// file can make its deletion fail half-way, so the folder is first renamed
// to a ".trash-" sibling (its path is free at once) and the sibling is then
// deleted with retries. Trash left by an earlier attempt, of this process
// or another, is swept on the way.
//
// Every delete of a clone or a folder like one on this PC goes through the
// guarded remove (`clone_remove_within`, `plugin/clone/remove`;
// `clone_remove_dir` is it inside this PC's trees, `clone_local_trees`:
// "$HOME/.quorrin/projects" and the distribution's ".quorrin/clones" and
// ".quorrin/base"): the path must be absolute with no "." or "..", strictly
// below a tree as written, and is reached from the tree (opened as the system
// resolves it, so a home reached through a link works) one folder at a time
// with `openat(O_NOFOLLOW|O_DIRECTORY)`; a link on the way refuses
// `rootEscapes` ("rootEscapes: <path>", logged `clone.remove_refused`), a
// link at the path itself is unlinked as a link. A folder is renamed to a
// ".trash-<name>-<pid>-<n>" sibling in the folder held, deleted through
// descriptors (a link inside goes as a link, a folder its owner may not write
// is opened up through its descriptor) with three attempts (0, 200, 1000 ms),
// and the trash siblings of the same name swept; `RemoveMode::if_empty` takes
// only a folder empty but for a ".DS_Store". Its roads: agent removal bare
// (the cleanup below) and not (asked before the record goes: a refusal
// refuses the removal, logged `agent_remove.refused reason=rootEscapes`), the
// target change's teardown (`gui.target_clone_kept
// reason=outsideClonesRoot`), the distribution's agent clones
// (`this_pc_clone_remove`), orphan removal and baseline resolution (only a
// clone folder of "$HOME/.quorrin/projects" or of the distribution's
// ".quorrin/clones", `clone_agent_tree_of`, never the project folder; a
// record naming anything else keeps the folder, logs, and drops the record),
// the clone sweep and build-cache eviction of both trees, spare discards and
// half-built folders. The
// orphan registry (`LifecycleState::orphan_clones`) is filled by the start-up clone
// sweep (`plugin/lifecycle/clone_gc`); tests that need paths the sweep never
// lists name them through `QUORRIN_TEST_ORPHAN_CLONES`, which stands the
// sweep down.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorrin::clone {

// The folder name a sibling work name was made for: `prefix` + base + "-"
// + pid + "-" + counter gives base; anything else gives none.
std::optional<std::string> sibling_name_base(std::string_view name, std::string_view prefix);

// Every delete the app makes of a clone or a folder like one goes through
// the guarded remove below: the path must lie strictly inside one of the
// trees it is allowed in, and it is reached from that tree one folder at a
// time without following a link, so a link planted on the way (a group
// folder linked to the user's own files) cannot lead the delete elsewhere.
// The tree itself is reached as the system resolves it (a home that is a
// link stays usable). Inside the target nothing is followed either: the
// walk works on open folders, and a link meets unlink, never its target.

// The refusal word of a path outside its trees or behind a link.
inline constexpr std::string_view kRootEscapes = "rootEscapes";

// The trees this PC's clones live in: the app home's "projects" and the
// distribution's ".quorrin/clones" and ".quorrin/base" (when its home is
// known).
std::vector<std::filesystem::path> clone_local_trees();

// The distribution's folder of this PC's clones ("<home>/.quorrin/clones",
// as the distribution names it), while this PC's agents live there
// (`transport::this_pc_distro_home`).
std::optional<std::filesystem::path> clone_distro_clones_tree();

// `path` as the app opens it: one of the distribution's files (below its
// home, as it and the document name them) through the platform's mapping
// of the distribution's paths, any other as it is. Every road that looks
// into the distribution's trees from here lists and reads through it; the
// guarded remove below takes paths as named and maps them itself.
std::filesystem::path clone_path_for_app(const std::filesystem::path& path);

// The tree of this PC's agent clones that holds `path` as one clone folder:
// "$HOME/.quorrin/projects/<group>/<clone>" or the distribution's
// ".quorrin/clones/<project>/<agent>", as written (absolute, no "." or
// ".."). None for anything else: a group folder, a deeper path, the base
// checkouts. The distribution is asked for its home only for a path outside
// the projects folder.
std::optional<std::filesystem::path> clone_agent_tree_of(const std::filesystem::path& path);

// Why `path` may not be removed inside `trees`: absolute with no "." or
// "..", strictly below a tree as written, and no folder between the tree
// and it a link (the path itself may be one: it goes as a link). None, or
// "rootEscapes: <path>".
std::optional<std::string> clone_remove_refusal(const std::vector<std::filesystem::path>& trees,
                                                const std::filesystem::path& path);

enum class RemoveMode : uint8_t {
  tree,      // the folder and everything in it, through a ".trash-" sibling
  if_empty,  // only a folder that is empty or holds just a ".DS_Store"
};

// The guarded remove, on trees and a path as the document names them (a
// distribution's reached through `clone_path_for_app`). A path that does
// not exist is a success. Errors:
// the refusal above; "remove trashed clone dir <trash>: <cause>", "remove
// clone dir <path>: <cause>"; for if_empty "remove clone parent dir
// <path>: <cause>". With `removed_bytes`, the sizes of the regular files
// it unlinked (each as its lstat said just before) are added there. With
// `cause`, a failure's system error is put there (empty for a refusal).
std::expected<void, std::string> clone_remove_within(const std::vector<std::filesystem::path>& trees,
                                                     const std::filesystem::path& path,
                                                     RemoveMode mode = RemoveMode::tree,
                                                     uint64_t* removed_bytes = nullptr,
                                                     std::error_code* cause = nullptr);

// The guarded remove inside this PC's trees (clone_local_trees; the
// distribution is asked for its home only for a path outside the app
// home's projects folder). With `cause`, a failure's system error is put
// there (empty for a refusal, which has none).
std::expected<void, std::string> clone_remove_dir(const std::filesystem::path& path, std::error_code* cause = nullptr);

// Removes a clone group folder left empty (a lone ".DS_Store" file is
// deleted with it), inside this PC's trees. Error "remove clone parent dir
// <path>: <cause>" when anything else is in it; a folder that is not there
// is a success.
std::expected<void, std::string> clone_dir_remove_if_empty(const std::filesystem::path& dir);

}  // namespace quorrin::clone
