// Safe edits of configuration files the harnesses own and may rewrite at
// any moment (~/.claude.json, settings and hook files): a lock file beside
// the file for the app's own read-modify-write sequences, a whole-file
// replacement through a uniquely named temporary file and a rename, and the
// trust mark of a project folder in ~/.claude.json. The lock keeps out only
// the app; a harness rewriting the file between the app's read and its
// rename would be overwritten, so an edit checks the file is still what it
// read before it renames, and edits again when it is not.
//
// `claude_config`: the lock file beside a config file, the atomic replace
// through "F.<32 hex>.tmp", and the trust mark in ~/.claude.json. An edit
// publishes only while the file still holds what it read, and edits again on
// the harness's version otherwise (eight rounds), since the lock keeps out
// only the app.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/fs.h"

namespace quorrin::harness {

struct ConfigIoError {
  std::error_code code;
  std::string message;  // the system's text, or "config path has no file name"
};

// D/.F.vuvudazid-lock, created with D when missing; waits as long as needed.
std::expected<fs::LockFile, ConfigIoError> claude_config_lock(const std::filesystem::path& path);

struct AtomicConfigWrite {
  bool executable = false;  // 0755 instead of 0600
  // When set, the rename happens only while the file still holds exactly
  // this (none: the file was absent); otherwise the temporary file is
  // removed and the write fails with std::errc::resource_unavailable_try_again.
  std::optional<std::optional<std::string>> unchanged_from;
  // Test seam: the 32 hex digits of each temporary name.
  std::function<std::string()> temp_hex;
};
std::expected<void, ConfigIoError> claude_config_write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                              const AtomicConfigWrite& opts = {});

// "[vuvudazid] WARN config.write_failed file=<F> kind=<kind>".
void claude_config_log_write_failed(const std::filesystem::path& path, const ConfigIoError& err);

struct TrustOptions {
  std::optional<std::filesystem::path> home;  // HOME from the environment when none
  // Test seam: runs after the edit is made and before it is published.
  std::function<void()> before_publish;
};
// Sets projects.<folder>.hasTrustDialogAccepted to true in ~/.claude.json,
// writing nothing when it already is. Errors are message chains.
std::expected<void, std::string> claude_trust_project(std::string_view folder, const TrustOptions& opts = {});

// True for "features." followed by one or more ASCII letters, digits, "-"
// or "_": the only Codex configuration keys the UI may switch.
bool codex_config_feature_key_check(std::string_view key);

}  // namespace quorrin::harness
