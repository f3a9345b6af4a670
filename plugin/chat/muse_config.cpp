/*
 * Merges a set of dotted-key changes into a JSON settings file under the user's config folder,
 * keeping the members it was not asked to touch. muse_config_set_execute is the route for an
 * agent's changes: it refuses by place, then by key and value, before anything is touched on disk.
 * muse_config_write_profile swaps a single permission value and hands back the one it replaced.
 * Both end in muse_config_write, which holds a lock file while it reads, checks, merges and
 * replaces the file. A refusal at any step comes back as a Failure and leaves the settings as they
 * were.
 */
#include "plugin/chat/muse_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "platform/environment.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/harness/claude_config.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// 64 MiB, or 67108864 bytes; a file of exactly that size is still read.
constexpr uint64_t kMuseSettingsMax = 64ull << 20;
constexpr size_t kMuseChangesMax = 500;

// The dotted paths muse_config_set_execute accepts. permissions.default_profile is not among them,
// so that route refuses it; muse_config_write_profile sets it instead.
constexpr std::array<std::string_view, 18> kMuseKeys = {
    "model", "provider", "reasoning_effort", "tui.editor_mode", "tui.voice_enabled", "tui.voice_shortcut_mode",
    "tui.verbose_output", "tui.away_recap_enabled", "tui.copy_full_response", "tui.reasoning_summaries",
    "tui.prompt_hint_enabled", "tools.web_search.mode", "tools.web_fetch.enabled", "run.workflow_trigger_mode",
    "run.subagent_delegation_mode", "context.foreign_personal_rules", "context.foreign_personal_skills",
    "local_session_messaging.enabled"};

// "tui.editor_mode" has its dot at 3, which gives "tui", then "editor_mode" from 4 on. There is
// always at least one part, even for an empty key, so callers may use back() and size() - 1
// freely.
std::vector<std::string> muse_key_path(std::string_view key) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t dot = key.find('.', at);
    out.emplace_back(key.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// The number may be held as signed or unsigned, so both are tried; 1.0 and "1" do not count.
bool is_int_one(const bj::value& v) {
  return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1);
}

Failure muse_io_failure(const std::error_code& ec) {
  Failure f("configWriteFailed:" + std::string(fs::io_kind_name(fs::io_kind_of(ec))));
  f.code = ec;
  return f;
}

// The change set applied to the document, or why not; nothing is applied
// unless every path can be.
std::expected<bj::object, Failure> muse_config_merge(std::optional<bj::object> existing,
                                                         const std::map<std::string, bj::value>& changes) {
  bj::object doc = existing ? std::move(*existing) : bj::object{{"schema_version", 1}};
  // A document without the mark gets 1. One with any other value, null included, is refused, so a
  // layout this code does not know is never rewritten.
  if (auto* v = doc.if_contains("schema_version")) {
    if (!is_int_one(*v)) return std::unexpected(Failure("museSettingsSchema"));
  } else {
    doc["schema_version"] = 1;
  }
  // First pass, reading only: each parent on a path must be an object or absent. With {"tui": 3},
  // a change to tui.verbose_output is refused here instead of overwriting the 3. An absent parent
  // ends the walk, as nothing below it can clash.
  for (const auto& [key, value] : changes) {
    auto path = muse_key_path(key);
    const bj::object* at = &doc;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const bj::value* m = at->if_contains(path[i]);
      if (!m) break;
      if (!m->is_object()) return std::unexpected(Failure("museSettingsCorrupt"));
      at = &m->get_object();
    }
  }
  for (const auto& [key, value] : changes) {
    auto path = muse_key_path(key);
    bj::object* at = &doc;
    // Null means remove. The walk uses if_contains, so clearing a key whose parent is absent
    // creates no empty parent.
    if (value.is_null()) {
      for (size_t i = 0; at && i + 1 < path.size(); ++i) {
        bj::value* m = at->if_contains(path[i]);
        at = m && m->is_object() ? &m->get_object() : nullptr;
      }
      // Boost's plain erase moves the last member into the gap.
      if (at) at->stable_erase(path.back());
      continue;
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      bj::value& m = (*at)[path[i]];
      // operator[] has put a null in place of a missing parent; it becomes an object so the walk
      // can go on.
      if (!m.is_object()) m = bj::object{};
      at = &m.get_object();
    }
    (*at)[path.back()] = value;
  }
  return doc;
}

}  // namespace

std::string_view local_side_word(LocalSide s) {
  switch (s) {
    case LocalSide::native: return "native";
    case LocalSide::thisPc: return "thisPc";
    case LocalSide::notSetUp: return "notSetUp";
  }
  return "notSetUp";
}

LocalSide chat_local_side() {
  // This PC's side is set up once its distribution is known made, not merely
  // once wsl.exe can be run.
  if (!distro_created_known())
    return LocalSide::notSetUp;
  return LocalSide::thisPc;
}

// An empty variable counts as unset. XDG_CONFIG_HOME=/x gives /x/muse; with only HOME=/home/u it
// is /home/u/.config/muse.
std::expected<stdfs::path, Failure> muse_config_locate(bool remote) {
  const auto& env = platform::process_environment();
  auto xdg = env.get("XDG_CONFIG_HOME");
  auto home = env.get("HOME");
  if (remote) return std::unexpected(Failure("museSettingsRemote"));
  if (xdg && !xdg->empty()) return stdfs::path(*xdg) / "muse";
  if (home && !home->empty()) return stdfs::path(*home) / ".config/muse";
  return std::unexpected(Failure("configWriteFailed:NoHome"));
}

std::expected<void, Failure> muse_config_write(const stdfs::path& dir, const bj::object& changes,
                                               std::chrono::milliseconds lock_wait, const MuseConfigCheck& check) {
  // Nothing to change: no folder, lock or file is made.
  if (changes.empty()) return {};
  // Every refusal from here on is said once on the log, then returned.
  auto refused = [](Failure f) -> std::unexpected<Failure> {
    (void)harness::muse_config_write_refused(f.chain());
    return std::unexpected(std::move(f));
  };
  std::map<std::string, bj::value> sorted;
  // The map's order fixes the order in which new keys are appended and logged, whatever order the
  // caller used.
  for (const auto& kv : changes) sorted.emplace(std::string(kv.key()), kv.value());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return refused(muse_io_failure(ec));
  // The lock sits on a file of its own because settings.json is replaced, and a lock on the old
  // file would not hold back someone opening the new one. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and holding the lock on.
  int fd = ::open((dir / ".settings.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refused(muse_io_failure({errno, std::system_category()}));
  // Closing the descriptor drops the lock, so every return below releases it. The lock file itself
  // stays.
  struct LockFd {
    int fd;
    ~LockFd() { ::close(fd); }
  } hold{fd};
  // Another writer (this app or Rere Doru itself) has a moment to finish.
  for (auto end = std::chrono::steady_clock::now() + lock_wait; ::flock(fd, LOCK_EX | LOCK_NB) != 0;) {
    if (errno != EWOULDBLOCK) return refused(muse_io_failure({errno, std::system_category()}));
    // The lock is tried before the clock is read, so a wait of zero still gets one attempt. With
    // 120 ms, the tries fall at about 0, 50, 100 and 150 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= end) return refused(Failure("museSettingsBusy"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const stdfs::path file = dir / "settings.json";
  std::optional<bj::object> existing;
  auto st = stdfs::status(file, ec);
  if (!ec && st.type() != stdfs::file_type::not_found) {
    if (st.type() != stdfs::file_type::regular) return refused(Failure("museSettingsCorrupt"));
    if (stdfs::file_size(file, ec) > kMuseSettingsMax) return refused(Failure("museSettingsTooLarge"));
    auto text = fs::read_file(file);
    if (!text) return refused(muse_io_failure(text.error()));
    auto v = json::parse_value(*text, json::ParseOptions{.max_depth = 127});
    if (!v || !v->is_object()) return refused(Failure("museSettingsCorrupt"));
    existing = std::move(v->get_object());
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return refused(muse_io_failure(ec));
  }
  // Taken before the check runs, since the check may fill in a document where there was none.
  const bool created = !existing;
  // The check sees the document under the lock and may edit it; its edits are written along with
  // the merged changes.
  if (check)
    if (auto no = check(existing)) return refused(std::move(*no));
  auto merged = muse_config_merge(std::move(existing), sorted);
  if (!merged) return refused(std::move(merged.error()));
  std::string out = json::to_pretty_text(bj::value(std::move(*merged))) + "\n";
  // The harness's own file: replaced whole, never written in place.
  if (auto w = harness::claude_config_write_atomic(file, out); !w)
    return refused(Failure("configWriteFailed:" + w.error().message));
  // Key names only; the values stay out of the log.
  std::string keys;
  for (const auto& [k, v] : sorted) keys += (keys.empty() ? "" : ",") + k;
  kit::info("muse_config.write").kv("keys", keys).kv("created", created);
  return {};
}

// An empty profile removes the setting. The previous value is empty when none was set, and is
// returned only once the write has succeeded.
std::expected<std::optional<std::string>, Failure> muse_config_write_profile(
    const stdfs::path& dir, const std::optional<std::string>& profile, std::chrono::milliseconds lock_wait) {
  std::optional<std::string> previous;
  // The profile that stands is read under the same lock as the write, so
  // what is handed back is what this write replaced.
  auto check = [&](std::optional<bj::object>& doc) -> std::optional<Failure> {
    if (doc) {
      if (const auto* v = doc->if_contains("schema_version"); v && !is_int_one(*v)) return Failure("museSettingsSchema");
      if (const auto* perms = doc->if_contains("permissions")) {
        if (!perms->is_object()) return Failure("museSettingsCorrupt");
        const bj::object& po = perms->get_object();
        // Null is let through here, unlike in the outer mark, and is turned into 1 below.
        if (const auto* ps = po.if_contains("schema_version"); ps && !ps->is_null() && !is_int_one(*ps))
          return Failure("museSettingsSchema");
        if (const auto* d = po.if_contains("default_profile")) {
          if (!d->is_string()) return Failure("museSettingsProfile");
          previous = std::string(d->get_string());
        }
      }
    }
    if (profile && !harness::harness_permission_mode_name(*profile)) return Failure("harnessInvalidValue");
    // The profile's table carries its own schema mark, set before the
    // profile itself so a new table reads in that order.
    if (!doc) doc = bj::object{{"schema_version", 1}};
    if (!doc->contains("schema_version")) (*doc)["schema_version"] = 1;
    bj::value& perms = (*doc)["permissions"];
    // A permissions member that was already there has passed the object test above, so this only
    // fills a freshly inserted null.
    if (!perms.is_object()) perms = bj::object{};
    bj::value& ps = perms.get_object()["schema_version"];
    if (ps.is_null()) ps = 1;
    return std::nullopt;
  };
  bj::object changes;
  if (profile) changes["permissions.default_profile"] = *profile;
  else changes["permissions.default_profile"] = nullptr;
  if (auto w = muse_config_write(dir, changes, lock_wait, check); !w) return std::unexpected(w.error());
  return previous;
}

std::expected<void, Failure> muse_config_set_execute(AppState& st, const std::string& project_id,
                                                     const std::string& agent_id, const bj::object& changes,
                                                     const std::function<LocalSide()>& side) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const bool remote = ctx->agent.host_id.has_value();
  // A remote agent skips the local question and is refused by muse_config_locate with
  // museSettingsRemote.
  if (!remote) {
    LocalSide s = side();
    kit::info("claude_cli.local_side").kv("side", local_side_word(s));
    if (s != LocalSide::native) {
      kit::info("gui.muse_config_set").kv("agent", agent_id).kv("outcome", "refused").kv("reason", "thisPcOnly");
      return std::unexpected(Failure("thisPcOnly"));
    }
  }
  auto dir = muse_config_locate(remote);
  if (!dir) {
    kit::warn("gui.muse_config_set").kv("agent", agent_id).kv("outcome", "refused").kv("reason", dir.error().chain());
    return std::unexpected(dir.error());
  }
  auto invalid = [] { return std::unexpected(Failure(harness::muse_config_write_refused("harnessInvalidValue"))); };
  if (changes.size() > kMuseChangesMax) return invalid();
  std::map<std::string_view, const bj::value*> sorted;
  for (const auto& kv : changes) sorted.emplace(std::string_view(kv.key()), &kv.value());
  // Only listed keys with plain values pass; null does too, and clears its key. One bad entry
  // refuses the whole set.
  for (const auto& [k, v] : sorted) {
    if (std::find(kMuseKeys.begin(), kMuseKeys.end(), k) == kMuseKeys.end() || v->is_array() || v->is_object())
      return invalid();
  }
  if (changes.empty()) return {};
  return muse_config_write(*dir, changes);
}

}  // namespace quorrin::agents::chat
