/*
 * Ties the engine's end to its launchd job through two things ServerState carries, the keeper
 * entry and the exit reason. A check made with the caller's clock looks for launchers, and after a
 * full grace period without one it records a reason and starts the retirement. The exit step later
 * turns that reason into a log line, a status and, for some reasons, the removal of the entry. The
 * time a launcher was first missed is kept under the engine directory, not in ServerState.
 */
#include "engine/server/daemon/keeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "engine/fleet/launchers.h"
#include "engine/fleet/spawn.h"
#include "engine/fleet/text.h"
#include "engine/server/daemon/retire.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

std::string_view exit_reason_word(ExitReason r) {
  switch (r) {
    case ExitReason::retire: return "retire";
    case ExitReason::retireNow: return "retireNow";
    case ExitReason::abandoned: return "abandoned";
    case ExitReason::binaryGone: return "binaryGone";
    case ExitReason::noLauncher: return "noLauncher";
    case ExitReason::signal: return "signal";
  }
  // Reached only for a value outside the enumerators.
  return "signal";
}

uint64_t wall_ms() { return unix_ms_now(); }

bool keeper_label_valid(std::string_view label) {
  if (!label.starts_with(kKeeperLabelPrefix)) return false;
  // For "com.quorrin.engine.box-1.a" this leaves "box-1.a": slot 'a', id "box-1". The length test
  // below comes first so that size() - 2 cannot wrap and the id is never empty, which all_of would
  // accept.
  std::string_view rest = label.substr(kKeeperLabelPrefix.size());
  // <id>.<slot>: the id one or more of [A-Za-z0-9-], the slot "a" or "b".
  if (rest.size() < 3 || rest[rest.size() - 2] != '.') return false;
  char slot = rest.back();
  if (slot != 'a' && slot != 'b') return false;
  std::string_view id = rest.substr(0, rest.size() - 2);
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<KeeperEntry> keeper_entry_from_args(ArgList args, const std::optional<stdfs::path>& engine_dir) {
  auto label = option_value(args, "--keeper-label");
  if (!label || label->empty() || !keeper_label_valid(*label)) return std::nullopt;
  auto plist = option_value(args, "--keeper-plist");
  // Label, plist and engine directory are needed together; without one of them there is no entry.
  if (!plist || plist->empty() || !engine_dir) return std::nullopt;
  KeeperEntry e;
  e.label = *label;
  e.plist = *plist;
  e.domain = "gui/" + std::to_string(::getuid());
  e.engine_dir = *engine_dir;
  return e;
}

KeeperCheck keeper_self_remove_check(ServerState& state, uint64_t now_ms) {
  const KeeperEntry* keeper = state.keeper.get();
  if (!keeper) return {};
  auto candidates = fleet::launchers_list(keeper->engine_dir);
  if (state.launcher) candidates.emplace_back(*state.launcher);
  // With nothing registered and no launcher given, nothing can be missing, so that counts as
  // present.
  bool present = candidates.empty();
  for (const auto& c : candidates) {
    std::error_code ec;
    present = present || stdfs::exists(c, ec);
  }
  auto marker = fleet::launcher_missing_read(keeper->engine_dir);
  auto waiting = [&](std::string_view reason) {
    log::info("tillerd.keeper_self_remove").kv("outcome", "waiting").kv("label", keeper->label).kv("reason", reason);
    return KeeperCheck{KeeperCheck::Outcome::waiting, reason};
  };
  if (present) {
    if (!marker) return {};
    fleet::launcher_missing_clear(keeper->engine_dir);
    log::info("tillerd.keeper_self_remove")
        .kv("outcome", "cleared")
        .kv("label", keeper->label)
        .kv("reason", "launcherPresent");
    return {KeeperCheck::Outcome::cleared, "launcherPresent"};
  }
  if (!marker) {
    // A failed write is only logged: the next check finds no marker and starts the wait again.
    if (auto w = fleet::launcher_missing_write(keeper->engine_dir, now_ms); !w) {
      log::warn("tillerd.keeper_self_remove_mark").kv("err", fs::error_kind_text(w.error()));
    }
    return waiting("firstMissing");
  }
  // A clock set back before the marker gives 0 instead of wrapping to a huge age. With a marker of
  // 36,000,000, a check at 122,400,000 gives exactly 86,400,000, which is enough.
  uint64_t since = now_ms > *marker ? now_ms - *marker : 0;
  if (since < kLauncherGraceMs) return waiting("tooSoon");
  // The marker stays while agents are busy, so the grace period is not waited out a second time.
  if (agents_busy(state)) return waiting("busy");
  log::warn("tillerd.keeper_self_remove").kv("outcome", "removed").kv("label", keeper->label).kv("reason", "noLauncher");
  fleet::launcher_missing_clear(keeper->engine_dir);
  // Recorded before the retirement starts, because the first reason is the one that stays.
  state.record_exit_reason(ExitReason::noLauncher);
  server_begin_retire(state);
  return {KeeperCheck::Outcome::removed, "noLauncher"};
}

KeeperRemoval keeper_entry_remove(const KeeperEntry& entry) {
  KeeperRemoval r;
  // The plist goes before the bootout, since booting out a launchd job also ends its process,
  // which may be this one.
  if (::unlink(entry.plist.c_str()) == 0) {
    r.plist = "removed";
  } else {
    r.plist = errno == ENOENT ? "absent" : "failed";
  }
  fleet::ProcCommand cmd;
  cmd.program = entry.launchctl.string();
  cmd.args = {"bootout", entry.domain + "/" + entry.label};
  cmd.in = cmd.out = cmd.err = fleet::Stdio::null;
  auto child = fleet::proc_spawn_locked(cmd);
  // The child is not waited for, so "requested" says only that launchctl was started.
  r.bootout = child ? "requested" : "failed";
  return r;
}

int engine_exit_code(ServerState& state) {
  auto reason = state.exit_reason();
  if (!reason) {
    log::warn("tillerd.exit_unexpected").kv("code", 1);
    return 1;
  }
  const KeeperEntry* keeper = state.keeper.get();
  // binaryGone and signal leave the entry in place.
  bool removes = *reason == ExitReason::retire || *reason == ExitReason::retireNow ||
                 *reason == ExitReason::abandoned || *reason == ExitReason::noLauncher;
  if (keeper && removes) {
    KeeperRemoval r = keeper_entry_remove(*keeper);
    log::info("tillerd.keeper_entry_removed")
        .kv("label", keeper->label)
        .kv("reason", exit_reason_word(*reason))
        .kv("plist", r.plist)
        .kv("bootout", r.bootout);
  }
  log::info("tillerd.exit_deliberate").kv("reason", exit_reason_word(*reason)).kv("code", 0);
  return 0;
}

}  // namespace quorrin::server
