// After a chat agent's harness starts afresh, the mods of its working folder
// have a while to report that they loaded; one that stays silent gets a
// "notLoaded" status written for it, so the page still shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/chat/event_handlers.h"
#include "plugin/vuvudazid/watch.h"

namespace quorrin::agents::chat {

// A Claude Code plugin kept under the working folder's .claude/skills: a
// folder with hooks/hooks.json and a named .claude-plugin/plugin.json.
struct ProjectMod {
  std::string name;
  std::filesystem::path dir;
  bool operator==(const ProjectMod&) const = default;
};
// Sorted by name (then folder), the first of equal names kept.
std::vector<ProjectMod> mod_status_scan(const std::filesystem::path& folder);

// An RFC 3339 date-time ("2026-05-01T12:00:00+02:00", "...00.987Z") as
// seconds since 1970; none when it does not read as one.
std::optional<int64_t> mod_status_parse_time(std::string_view text);
// "2026-05-01T10:00:00.042Z".
std::string mod_status_time_text(std::chrono::system_clock::time_point t);

// How long the mods of a launch have to report (20 s; tests shorten it
// with QUORRIN_TEST_MODS_CHECK_WAIT_MS).
std::chrono::milliseconds mods_check_wait();

struct ModsCheck {
  std::weak_ptr<AppState> app;
  std::string agent_id;
  std::filesystem::path folder;     // the working folder at the launch
  std::vector<std::string> mods;    // names, in scan order
  int64_t launch_s = 0;             // seconds since 1970 when the launch was reported
};
// Waits, then writes a notLoaded record for every mod with no status of
// this launch or later; ends quietly when the agent has gone or moved.
void mod_status_check_task(const ModsCheck& check, std::chrono::milliseconds wait);

// The engine reported a spawn: unless it reused a running child, starts the
// check on a thread of its own when the agent's folder has mods.
void chat_event_mods_check(const EngineEventContext& ctx, std::string_view agent_id, bool reused);

// What the mod-status watch gathers of one burst of changes.
struct ModBurst {
  std::set<std::string> names;  // byte order
  bool rescan = false;
};
// Takes one watcher result into the burst; true when there is something to
// read.
bool mod_status_watch_event(const vuvudazid::WatchResult& r, ModBurst& burst);

// The mods' status folder, watched for the life of the app: each new or
// changed record found there goes to the page as "agents:mod-status". The
// records already there at start are not sent (the page asks for them).
void mod_status_watch_task(AppState& st);

}  // namespace quorrin::agents::chat
