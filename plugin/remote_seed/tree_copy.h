// Files of this PC's side into a folder of the app's distribution, with no
// shared mount: a stream of records ("F <size> <mode> <relpath>\0" and the
// bytes, "M 0 <mode> <relpath>\0" for a folder, or "D 0 0 <relpath>\0"),
// each carrying the source's permission bits (a folder keeps its owner's
// access), read by a small Perl unpacker in one command per
// batch of up to 32 MiB. The stream is made while the command reads it:
// each file is opened when its record is sent and copied in 1 MiB pieces,
// so a file of any size costs the app one piece of memory, not the file.
//
// The unpacker writes each file beside its target (".qr-part", owner-only
// until its mode is set) and renames it into place. It refuses, with "qr-unpack: bad record", a relpath that
// is empty, absolute, holds a ".." or empty component, or reaches its place
// through a folder inside the destination that is a symbolic link: a link
// planted in the destination ("a" -> ~/.ssh) never gets a byte written, or
// a file removed, through it. A link at the record's own place is
// replaced, never followed.
//
// The tree copy (`this_pc_clone_copy`) keeps a copy of a folder there up
// to date: it walks the folder (links never followed, build output and
// desktop junk left out), compares it with the manifest the last copy left
// in "<dst>/.git/quorrin-tree-manifest" (size, mtime in nanoseconds and
// permission bits of each file and folder; one of an older form sends all),
// sends only new and changed files and deletions, turns CRLF endings of
// files git stores with LF back into LF (recorded in
// ".git/quorrin-eol-normalized") so git there sees them unchanged, repairs
// a git folder copied without its empty folders, and stores the new
// manifest. An unchanged tree costs one walk and one short script.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "plugin/remote_seed/manifest.h"
#include "plugin/remote_seed/runner.h"

namespace quorrin::remote_seed {

inline constexpr uint64_t kStreamBatchLimit = 32ull << 20;

// One record waiting to be sent. A file's bytes are read from `local` when
// the batch goes, its size then is the one the record declares.
struct StreamRecord {
  enum class Kind : uint8_t { File, Delete, Folder };
  Kind kind = Kind::File;
  std::string relpath;
  std::filesystem::path local;
  // What a file that cannot be opened when sent becomes: left out
  // (`Skip`), the end of the copy (`Fail`), or, when it no longer exists,
  // a deletion when the destination had it (`delete_if_gone`).
  enum class OnUnreadable : uint8_t { Skip, Fail };
  OnUnreadable on_unreadable = OnUnreadable::Skip;
  bool delete_if_gone = false;
  uint32_t mode = 0;  // a folder's permission bits (a file's are read when sent)
};

struct StreamBatch {
  std::vector<StreamRecord> records;
  uint64_t bytes = 0;  // the file sizes counted toward the limit
  bool empty() const { return records.empty(); }
};

// What a batch did beside the records it applied.
struct StreamSent {
  uint64_t files = 0, bytes = 0;
  // Files that were gone when read: left out of what was sent.
  std::vector<std::string> vanished;
  uint64_t vanished_deleted = 0;  // of those, the deletions sent instead
};

// "F <size> <mode> <relpath>\0", "M 0 <mode> <relpath>\0" (a folder),
// "D 0 0 <relpath>\0"; the mode is the permission bits in octal.
std::string stream_file_header(uint64_t size, uint32_t mode, std::string_view relpath);
std::string stream_folder_header(uint32_t mode, std::string_view relpath);
std::string stream_delete_header(std::string_view relpath);

void stream_push_file(StreamBatch& b, std::string relpath, std::filesystem::path local, uint64_t size,
                      StreamRecord::OnUnreadable on_unreadable = StreamRecord::OnUnreadable::Skip,
                      bool delete_if_gone = false);
void stream_push_delete(StreamBatch& b, std::string relpath);
void stream_push_folder(StreamBatch& b, std::string relpath, uint32_t mode);

// The unpack command for a destination: it makes the destination and reads
// the stream on its stdin.
std::string stream_unpack_script(std::string_view dest);

// Sends one batch. "stream into the distro failed (code Some(n))" when the
// unpacker stopped, "read failed: <reason>" when a file of a `Fail` record
// could not be read; the runner's errors unchanged.
std::expected<StreamSent, std::string> this_pc_stream_unpack(const ThisPcRunner& runner, std::string_view dest,
                                                             const StreamBatch& batch);

// The listed files of `local` into `dest`: unsafe paths, paths with a line
// break and files that cannot be read are left out; nothing is deleted.
// The number of files sent.
std::expected<uint64_t, std::string> this_pc_copy_up(const ThisPcRunner& runner, const std::filesystem::path& local,
                                                     const std::vector<std::string>& relpaths, std::string_view dest);

std::filesystem::path local_path_join_relpath(const std::filesystem::path& folder, std::string_view relpath);

// A "/"-separated name below `folder`, refusing ("bad path", invalid
// input) any piece that is "." or ".." or holds ":" or "\\", so no name
// leaves the folder or reads as a drive or device path on Windows; empty
// pieces are skipped. For the import of the user's Windows SSH folder.
std::expected<std::filesystem::path, std::error_code> relative_name_join(const std::filesystem::path& folder,
                                                                        std::string_view name);

// Names the tree copy never copies (a file's or folder's own name).
bool tree_copy_excluded_name(std::string_view name);

// The shell function `qr_git_dirs` and the line that reports a repair of
// the folder held in `var` ("QUORRIN_GIT_REPAIRED=<label>:<dirs>" ended by
// `terminator`, the two characters \n or \0).
std::string qr_git_dirs_definition();
std::string qr_git_dirs_report_line(std::string_view var, std::string_view label, std::string_view terminator);

// The repair lines of a script's output (framed by LF or NUL), each logged
// as "<event> where= dirs=".
struct GitRepair {
  std::string where, dirs;
};
std::vector<GitRepair> repaired_git_parse(std::string_view output, std::string_view event);

// One entry of a walk: a file (size, mtime in nanoseconds) or a folder,
// with its permission bits.
struct TreeEntry {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;
  bool dir = false;
  bool operator==(const TreeEntry&) const = default;
};
// relpath -> entry; a folder's relpath ends with "/".
using TreeManifest = std::map<std::string, TreeEntry>;

// A linked worktree's git folders: its own (`priv`, named by its `.git`
// file) and the repository's shared one (`common`, named by "commondir").
struct LinkedGitDirs {
  std::filesystem::path priv;
  std::filesystem::path common;
};
// None when `source/.git` is no such pointer (a folder, absent, unreadable).
std::optional<LinkedGitDirs> linked_git_dirs(const std::filesystem::path& source);

// The walk of a source folder. A linked worktree's `.git` is walked as the
// repository it points to, so the copy's `.git` is a repository of its own.
std::expected<TreeManifest, std::string> tree_manifest_local(const std::filesystem::path& source);
// Where a relpath of that walk is read from.
std::filesystem::path tree_source_path(const std::filesystem::path& source, const std::optional<LinkedGitDirs>& linked,
                                       std::string_view rel);
// "#tree 2", then "<f|d>\t<size>\t<mtime>\t<mode in octal>\t<relpath>" lines.
std::string tree_manifest_text(const TreeManifest& m);
// The manifest between the read's marker lines: none when absent, of an
// older form or unreadable.
std::optional<TreeManifest> tree_manifest_parse(std::string_view output);

std::string tree_manifest_write_script(std::string_view dest);

struct TreeCopyOutcome {
  uint64_t files = 0, bytes = 0, deleted = 0;
  bool unchanged = false;
};
// A digest of a walk (every relpath with its size and time).
std::string tree_manifest_digest(const TreeManifest& m);
// The digest of the walk the last tree copy of `source` into `dest` in this
// run stored there as its manifest; none when it failed or none ran.
std::optional<std::string> tree_copy_walk_digest(const std::filesystem::path& source, std::string_view dest);
std::expected<TreeCopyOutcome, std::string> this_pc_clone_copy(const ThisPcRunner& runner,
                                                               const std::filesystem::path& source,
                                                               std::string_view dest);

// Some(n) or None, as the error texts of scripts that ran show a code.
std::string code_text(const std::optional<int32_t>& code);

}  // namespace quorrin::remote_seed
