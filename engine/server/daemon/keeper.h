// When and how the engine ends: the launchd keeper entry that keeps an
// engine alive on a macOS host (and that the engine removes when it ends
// for good), the self-removal when every program that may launch it has
// been gone for a day, and the process exit status and last log line from
// the reason it stops for.
//
// launchd exists only on macOS hosts. Here the keeper is reached through
// the `launchctl` path of its entry ("/bin/launchctl" in production), which
// tests point at a fake program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/server/daemon/cli.h"

namespace quorrin::server {

namespace stdfs = std::filesystem;

struct ServerState;

enum class ExitReason : uint8_t { retire, retireNow, abandoned, binaryGone, noLauncher, signal };
std::string_view exit_reason_word(ExitReason r);

inline constexpr std::string_view kKeeperLabelPrefix = "com.quorrin.engine.";

struct KeeperEntry {
  std::string label;
  stdfs::path plist;
  std::string domain;  // "gui/" + uid
  stdfs::path launchctl = "/bin/launchctl";
  stdfs::path engine_dir;
};

bool keeper_label_valid(std::string_view label);
std::optional<KeeperEntry> keeper_entry_from_args(ArgList args, const std::optional<stdfs::path>& engine_dir);

// The launcher registrations and the missing-launcher marker are
// engine/fleet/launchers.h, over the engine directory.
inline constexpr uint64_t kLauncherGraceMs = 86'400'000;  // 24 hours

struct KeeperCheck {
  enum class Outcome : uint8_t { nothing, cleared, waiting, removed };
  Outcome outcome = Outcome::nothing;
  std::string_view reason;  // firstMissing, tooSoon, busy for waiting
};
KeeperCheck keeper_self_remove_check(ServerState& state, uint64_t now_ms);

struct KeeperRemoval {
  std::string_view plist;    // removed, absent, failed
  std::string_view bootout;  // requested, failed
};
KeeperRemoval keeper_entry_remove(const KeeperEntry& entry);

// Logs the exit line (and removes the keeper entry when the reason asks
// for it); the process exit status, 0 or 1.
int engine_exit_code(ServerState& state);

uint64_t wall_ms();

}  // namespace quorrin::server
