// Rere Doru's own settings file (settings.json in its configuration folder)
// as the chat pane changes it: a fixed list of keys, scalar values, null
// to remove; written on this PC under the file's lock, read-merge-write,
// every other member kept where it was.
//
// `gui_muse_config_set` (`muse_config`): the local side of this build is
// never native (wsl.exe on PATH: `thisPc`, else `notSetUp`), so a local agent
// is refused `thisPcOnly` and a host agent `museSettingsRemote`; on the
// native side (tests name it) the 18 listed keys with scalar values (at most
// 500) are merged into `settings.json` of `$XDG_CONFIG_HOME/muse` (or
// `~/.config/muse`) under `.settings.json.lock` (2 s, then
// `museSettingsBusy`), `schema_version` must be the integer 1, every other
// member keeps its place, the file is replaced atomically.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

// Where this PC's harnesses run: in the app's own environment (native),
// inside the app's Linux distribution (thisPc), or nowhere yet (notSetUp).
enum class LocalSide : uint8_t { native, thisPc, notSetUp };
std::string_view local_side_word(LocalSide s);
// This build's resolution: the distribution once it exists and its
// transport can be formed (wsl.exe on PATH), else notSetUp. Never native.
LocalSide chat_local_side();

// The Muse configuration folder on this PC: `museSettingsRemote` for an
// agent on a host, "configWriteFailed:NoHome" without XDG_CONFIG_HOME or HOME.
std::expected<std::filesystem::path, Failure> muse_config_locate(bool remote);

inline constexpr std::chrono::milliseconds kMuseLockWait{2000};
// The locked read-merge-write of settings.json in `dir`: `museSettingsBusy`,
// `museSettingsTooLarge`, `museSettingsCorrupt`, `museSettingsSchema`, or
// "configWriteFailed:<kind>".
// `check`, when given, sees the document read under the lock (none when
// the file is new) before the merge; it may adjust it, or refuse with a
// word that is logged and returned, and then nothing is written.
using MuseConfigCheck = std::function<std::optional<Failure>(std::optional<boost::json::object>&)>;
std::expected<void, Failure> muse_config_write(const std::filesystem::path& dir, const boost::json::object& changes,
                                               std::chrono::milliseconds lock_wait = kMuseLockWait,
                                               const MuseConfigCheck& check = {});
// Sets (none removes) `permissions.default_profile` of settings.json in
// `dir` and answers the profile that stood there before, read under the
// same lock. Refusals: those of the write, "museSettingsProfile" for a
// standing profile that is not text, "harnessInvalidValue" for a profile
// that is none of the four; nothing is written after any of them.
std::expected<std::optional<std::string>, Failure> muse_config_write_profile(
    const std::filesystem::path& dir, const std::optional<std::string>& profile,
    std::chrono::milliseconds lock_wait = kMuseLockWait);

// The command's body: the agent's context, the local side (`thisPcOnly`
// unless native), the folder, the key list ("harnessInvalidValue"), then
// the write. `side` lets a caller name the side.
std::expected<void, Failure> muse_config_set_execute(AppState& st, const std::string& project_id,
                                                     const std::string& agent_id, const boost::json::object& changes,
                                                     const std::function<LocalSide()>& side = chat_local_side);

}  // namespace quorrin::agents::chat
