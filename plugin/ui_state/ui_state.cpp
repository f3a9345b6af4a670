/*
 * Loads the UI state from JSON, merges patches into it and writes it back. Plain reads and patches
 * share ui_state_read_path, which sorts a file into missing, loaded or unparseable, or fails. A
 * plain read turns all but a loaded state into the default, while a patch takes the lock, moves an
 * unparseable file aside, merges, and replaces the file by way of a temporary one. A read_only
 * state ends a patch before anything is changed. After a successful replacement the fingerprint of
 * the written bytes goes into a shared last-write record.
 */
#include "plugin/ui_state/ui_state.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/save.h"

namespace quorrin::ui_state {

namespace {

namespace stdfs = std::filesystem;
using vuvudazid::os_failure;

// Process-wide: a newer file is said once a run, whichever folder it was read from.
std::atomic<bool> g_newer_logged{false};

// The first `max` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(const std::string& text, size_t max) {
  // A character takes at least one byte, so a text of at most max bytes needs no counting.
  if (text.size() <= max) return text;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted and the cut
    // falls in front of a whole character. With "aéb" (4 bytes) and max 2, the count is 2 when i
    // reaches 3, and the first 3 bytes are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// "ui-state.json" -> "ui-state.tmp<pid>".
stdfs::path temp_path_for(const stdfs::path& state_path) {
  // The temporary file sits beside the target, so the final rename stays within one folder; the
  // pid keeps the names of different processes apart.
  stdfs::path tmp = state_path;
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  return tmp;
}

// Moves the unparseable file to "<path>.corrupt-<seconds>[-n]", never over
// an existing file.
std::expected<stdfs::path, Failure> quarantine(const stdfs::path& path) {
  std::string base = path.string() + ".corrupt-" + std::to_string(vuvudazid::now_seconds());
  for (int n = 0; n < 1000; ++n) {
    stdfs::path candidate = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    // lstat also counts a dangling symlink as a taken name. Only ENOENT means the name is free;
    // any other error ends the search.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(os_failure("probe quarantine " + candidate.string(), os::errno_code()));
    // The kernel refuses to replace a name that appeared since the check.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EEXIST) continue;
    // EINVAL comes from filesystems without support for the flag and ENOSYS from kernels without
    // the call; the plain rename then relies on the lstat above.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(path.c_str(), candidate.c_str());
    if (rc != 0)
      return std::unexpected(os_failure("quarantine unparseable " + path.string() + " to " + candidate.string(),
                                        os::errno_code()));
    log::warn("ui_state.quarantined").kv("path", path.string()).kv("to", candidate.string());
    return candidate;
  }
  return std::unexpected(Failure("quarantine unparseable " + path.string() + ": 1000 names taken"));
}

// The caller must hold the lock from the read to the replacement. Two patches that started from
// the same state would otherwise each write the whole file, and the later one would drop the
// changes of the earlier.
std::expected<UiState, Failure> patch_locked(const stdfs::path& path, const UiStatePatch& patch) {
  auto read = ui_state_read_path(path);
  if (!read) return std::unexpected(std::move(read.error()));
  UiState state = ui_state_default();
  if (read->kind == UiStateReadKind::Unparseable) {
    // If the corrupt file cannot be moved aside the patch stops here, because the replacement
    // below would destroy its content.
    if (auto q = quarantine(path); !q) return std::unexpected(std::move(q.error()));
  } else if (read->kind == UiStateReadKind::Loaded) {
    state = std::move(read->state);
  }
  // Covers both the placeholder for a newer schema and a file that sets readOnly itself. It has to
  // come before the version is stamped and written, or the empty placeholder would replace the
  // newer file.
  if (state.read_only) return state;
  ui_state_merge(state, patch);
  state.schema_version = UI_STATE_SCHEMA_VERSION;
  if (auto ec = vuvudazid::make_dirs(path.parent_path()); ec) return std::unexpected(os_failure("create ui-state dir", ec));
  std::string bytes = ui_state_serialize(state);
  stdfs::path tmp = temp_path_for(path);
  if (auto w = vuvudazid::replace_file_synced(path, tmp, bytes); !w) {
    if (w.error().step == vuvudazid::ReplaceFailure::write_tmp)
      return std::unexpected(os_failure("write " + tmp.string(), w.error().error));
    ::unlink(tmp.c_str());
    // The error was saved in w before the unlink, so a change of errno there cannot alter the
    // message.
    return std::unexpected(os_failure("rename " + tmp.string() + " into place", w.error().error));
  }
  // Set only once the file is in place, and computed from the very bytes that were written.
  vuvudazid::ui_state_last_write().set(vuvudazid::vuvudazid_fingerprint(bytes));
  return state;
}

}  // namespace

std::string ui_state_serialize(const UiState& s) { return json::to_text(s); }

UiState ui_state_default() { return UiState{}; }

std::expected<UiStatePatch, std::string> ui_state_patch_read(const boost::json::value& patch) {
  auto p = json::from_value<UiStatePatch>(patch);
  if (!p) return std::unexpected(p.error().message());
  return std::move(*p);
}

// Keys the patch does not mention stay as they are. A saved-drafts list replaces the stored list
// for its key; it is not appended.
void ui_state_merge(UiState& state, const UiStatePatch& patch) {
  if (patch.active_agent_id.state == PatchText::null) state.active_agent_id.reset();
  else if (patch.active_agent_id.state == PatchText::set) state.active_agent_id = patch.active_agent_id.value;
  if (patch.composer_drafts) {
    for (const auto& [key, draft] : *patch.composer_drafts) {
      if (!draft || draft->empty()) state.composer_drafts.erase(key);
      else state.composer_drafts[key] = first_chars(*draft, kComposerDraftMaxChars);
    }
  }
  if (patch.saved_drafts) {
    for (const auto& [key, drafts] : *patch.saved_drafts) {
      if (!drafts || drafts->empty()) {
        state.saved_drafts.erase(key);
        continue;
      }
      // Keeps the end of the list: with 25 entries and a limit of 20, skip is 5 and entries 5 to
      // 24 remain.
      size_t skip = drafts->size() > kSavedDraftsMax ? drafts->size() - kSavedDraftsMax : 0;
      std::vector<std::string> kept;
      for (size_t i = skip; i < drafts->size(); ++i) kept.push_back(first_chars((*drafts)[i], kSavedDraftMaxChars));
      state.saved_drafts[key] = std::move(kept);
    }
  }
}

std::expected<UiStateReadOutcome, Failure> ui_state_read_path(const stdfs::path& path) {
  std::string unreadable = "ui-state file is unreadable: " + path.string();
  auto text = fs::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return UiStateReadOutcome{UiStateReadKind::Missing, {}};
    return std::unexpected(os_failure(unreadable, text.error()));
  }
  // A failure rather than Unparseable, so a patch gives up and the file is neither moved nor
  // rewritten.
  if (!vuvudazid::valid_utf8(*text)) return std::unexpected(Failure(unreadable + " is not valid UTF-8"));

  // The version is read by itself first, since a newer schema may give the other fields shapes
  // this one rejects. A full read would then call the file unparseable, and a patch would move it
  // aside.
  static constexpr std::string_view probe_keys[] = {"schemaVersion"};
  if (auto probe = json::parse_tape(*text, json::ParseOptions{.root_keys = probe_keys});
      probe && probe->toks[0].k == json::Tk::object) {
    uint64_t version = 0;
    bool readable_probe = true;
    (void)json::TapeCursor(*probe, 0).each_member([&](std::string_view, const json::TapeCursor& v) -> json::Result {
      // A version past 32 bits is no schema's: the file reads as corrupt.
      if (v.kind() == json::Kind::u64 && v.u64() <= UINT32_MAX) version = v.u64();
      else readable_probe = false;
      return {};
    });
    if (readable_probe && version > UI_STATE_SCHEMA_VERSION) {
      // exchange returns the old value, so just one caller logs even when threads read at the same
      // time.
      if (!g_newer_logged.exchange(true))
        log::warn("ui_state.newer_schema").kv("found", version).kv("readable", UI_STATE_SCHEMA_VERSION);
      UiState placeholder;
      placeholder.schema_version = static_cast<uint32_t>(version);
      placeholder.read_only = true;
      return UiStateReadOutcome{UiStateReadKind::Loaded, std::move(placeholder)};
    }
  }

  auto tape = json::parse_tape(*text);
  UiState state;
  state.schema_version = 0;  // absent in a file means 0
  if (tape) {
    if (auto r = json::read_into(json::TapeCursor(*tape, 0), state)) return UiStateReadOutcome{UiStateReadKind::Loaded, std::move(state)};
  }
  log::warn("ui_state.unparseable").kv("path", path.string());
  return UiStateReadOutcome{UiStateReadKind::Unparseable, {}};
}

UiState ui_state_read_file(AppFolders& folders) {
  auto dir = folders.private_dir("agents");
  if (!dir) return ui_state_default();
  stdfs::path path = *dir / std::string(vuvudazid::kUiStateFile);
  auto read = ui_state_read_path(path);
  if (!read) {
    log::warn("ui_state.load_failed").kv("path", path.string()).kv("err", read.error().chain());
    return ui_state_default();
  }
  if (read->kind == UiStateReadKind::Loaded) return std::move(read->state);
  return ui_state_default();
}

std::expected<UiState, Failure> ui_state_apply_patch(AppFolders& folders, const UiStatePatch& patch) {
  auto dir = folders.private_dir("agents");
  if (!dir) return std::unexpected(std::move(dir.error()));
  stdfs::path path = *dir / std::string(vuvudazid::kUiStateFile);
  std::expected<UiState, Failure> result = std::unexpected(Failure());
  // The lock object stays in scope through the else branch, so patch_locked runs while it is held.
  if (auto lock = vuvudazid::vuvudazid_lock_acquire(vuvudazid::lock_path_for(path)); !lock) {
    result = std::unexpected(lock.error().within("acquire ui-state lock"));
  } else {
    result = patch_locked(path, patch);
  }
  if (!result) log::warn("ui_state.patch_failed").kv("path", path.string()).kv("err", result.error().chain());
  return result;
}

}  // namespace quorrin::ui_state
