/*
 * Changes the permission mode of a Rere Doru agent, whose posture lives in three places: the
 * settings file's default profile, the session's journal and the agent's record.
 * gui_muse_permission_switch writes the file first, releases a running child, has switch_commit
 * resume the session until its journal shows the new profile, and then edits the record and
 * respawns the child. The profile that muse_default_profile_write returns is what a failed release
 * or commit puts back. While the child is down, the agent stays in the link's internal_switch set.
 */
#include "plugin/gui/muse_switch.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/release.h"
#include "plugin/gui/gui_spawn.h"
#include "plugin/gui/muse_pty.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/terminal.h"

namespace quorrin::agents::gui {

namespace bj = boost::json;

// Sets the default profile, or removes it when none is given, and returns the one named before.
// Passing that result back in undoes the change, also when the file had named no profile.
std::expected<std::optional<std::string>, std::string> muse_default_profile_write(const MuseRunPlace& place,
                                                                                 const std::optional<std::string>& profile) {
  auto opened = harness::remote_settings_open(harness::settings_transport_runner(place.transport));
  if (!opened) return std::unexpected(opened.error());
  harness::RemoteSettingsStore& box = *opened;
  const std::string file = box.join(box.home(), {".config", "muse", "settings.json"});
  if (auto r = box.prefetch({file}); !r) return std::unexpected(r.error());
  const harness::SettingsBaseline state = std::as_const(box).read(file);
  // What a missing file starts from. An existing file replaces it whole, so its other keys survive
  // the rewrite, and one without a schema_version does not gain one.
  bj::object doc{{"schema_version", 1}};
  std::optional<std::string> previous;
  if (const auto* t = std::get_if<vz::SettingsText>(&state)) {
    if (t->text.size() > harness::kRemoteSettingsMaxFile) return std::unexpected(std::string("museSettingsTooLarge"));
    auto v = json::parse_value(t->text, json::ParseOptions{.max_depth = 127});
    if (!v || !v->is_object()) return std::unexpected(std::string("museSettingsCorrupt"));
    doc = std::move(v->get_object());
    // A missing version is accepted; one that is there must be the integer 1, signed or unsigned.
    // So 2, "1" and 1.0 are all refused, before anything is written.
    if (const auto* sv = doc.if_contains("schema_version");
        sv && !((sv->is_int64() && sv->get_int64() == 1) || (sv->is_uint64() && sv->get_uint64() == 1)))
      return std::unexpected(std::string("museSettingsSchema"));
    // A missing or non-text profile leaves this none, and a later restore then erases the key.
    if (const auto* perms = doc.if_contains("permissions"); perms && perms->is_object())
      if (const auto* p = perms->get_object().if_contains("default_profile"); p && p->is_string())
        previous = std::string(p->get_string());
  } else if (std::holds_alternative<vz::SettingsUnreadable>(state)) {
    return std::unexpected(std::string("museSettingsUnreadable"));
  }
  // Indexing adds a null when the key is absent, and the next line turns that, or any other
  // non-object, into an empty object. Without it get_object below would throw.
  bj::value& perms = doc["permissions"];
  if (!perms.is_object()) perms = bj::object();
  if (profile) perms.get_object()["default_profile"] = *profile;
  else perms.get_object().erase("default_profile");
  auto w = box.write(file, json::to_pretty_text(bj::value(std::move(doc))) + "\n");
  // Another writer holds the file's lock: the word Rere Doru's own settings
  // writes use.
  if (!w) return std::unexpected(w.error() == "remoteSettingsBusy" ? std::string("museSettingsBusy") : w.error());
  return previous;
}

namespace {

// A failed read and a journal without a commit both give none, so one bad read while polling does
// not end the wait.
std::optional<CommittedProfile> switch_committed_now(const transport::HostTransport& t, std::string_view session) {
  auto r = muse_session_committed(t, session);
  if (!r || !*r) return std::nullopt;
  return CommittedProfile{(*r)->profile, (*r)->epoch};
}

// The session resumed on a pseudo-terminal where Rere Doru runs, with the
// profile, until its journal records the profile committed.
std::expected<uint64_t, std::string> switch_commit(const MuseRunPlace& place, const GuiAgentContext& ctx,
                                                   const std::string& session, const std::string& profile) {
  if (!place.executable) return std::unexpected(std::string("harnessNotInstalled"));
  auto folder = gui_check_project_folder(ctx);
  if (!folder) return std::unexpected(folder.error());
  // Read before the terminal starts, so a commit the session already had can be told from the new
  // one. Unlike in the polling above, a failed read here ends the switch.
  auto before = muse_session_committed(place.transport, session);
  if (!before) return std::unexpected(before.error());
  std::optional<CommittedProfile> was;
  if (*before) was = CommittedProfile{(*before)->profile, (*before)->epoch};
  transport::PtyCommand c = transport::transport_interactive_command(
      place.transport,
      {"bash", "-c", muse_host_resume_script(folder->string(), *place.executable, muse_launch_args(profile, session))});
  platform::PtySpawn spawn{c.program, c.args, c.env_set, c.env_remove, std::nullopt};
  // The polling function keeps its own copy of the transport and the session, so it does not
  // depend on the caller's objects.
  const transport::HostTransport t = place.transport;
  return muse_permission_drive(spawn, [t, session] { return switch_committed_now(t, session); }, profile, was,
                               100'000'000);
}

int64_t switch_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::expected<vz::Agent, std::string> gui_muse_permission_switch(AppState& st, const GuiAgentContext& ctx,
                                                                 el::EngineClient* link, const std::string& to) {
  const auto t0 = std::chrono::steady_clock::now();
  const vz::Agent& a = ctx.agent;
  const std::string& agent_id = a.id;
  const harness::HarnessDescriptor& d = harness::descriptor_for(a.kind);
  auto modes = d.permission_modes();
  // A stored mode the harness does not list counts as its fallback mode, both in the log and in
  // the comparison with the new mode below.
  const std::string from = std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == a.permission_mode; })
                               ? a.permission_mode
                               : std::string(d.fallback_mode());
  auto suffix = harness::harness_permission_suffix(to);
  if (!suffix) return std::unexpected(std::string("harnessInvalidValue"));
  const std::string profile(*suffix);
  auto failed = [&](const std::string& reason) {
    kit::warn("gui.permission_switch").kv("agent", agent_id).kv("from", from).kv("to", to).kv("epoch", "-")
        .kv("dur_ms", switch_ms(t0)).kv("outcome", "failed").text(" reason=" + reason);
  };
  auto switched = [&](const std::string& epoch, const std::string& outcome) {
    kit::info("gui.permission_switch").kv("agent", agent_id).kv("from", from).kv("to", to).kv("epoch", epoch)
        .kv("dur_ms", switch_ms(t0)).text(" outcome=" + outcome);
  };
  auto place = muse_run_place(st, a);
  if (!place) {
    failed(place.error());
    return std::unexpected(place.error());
  }
  // Written before the child is touched, so a busy or corrupt settings file refuses the switch
  // while the old session runs on undisturbed.
  auto previous = muse_default_profile_write(*place, profile);
  if (!previous) {
    failed(previous.error());
    return std::unexpected(previous.error());
  }
  // Puts back the profile read by the write above. A failure is only logged, so the caller still
  // gets the error that led here.
  auto restore = [&] {
    if (auto r = muse_default_profile_write(*place, *previous); !r)
      kit::warn("gui.permission_switch_restore").kv("agent", agent_id).kv("reason", r.error());
  };
  auto record = [&] {
    return gui_project_agent_edit(st, ctx.project_id, agent_id, [&](vz::Agent& rec) { rec.permission_mode = to; });
  };
  // Tested after the write, so choosing the current mode again still brings the settings file in
  // line with it.
  if (from == to) {
    switched("-", "unchanged");
    return a;
  }
  // With no session there is no journal to commit to: the file and the record are enough.
  if (!a.claude_session_id) {
    auto stored = record();
    if (!stored) return stored;
    switched("-", "recorded");
    return stored;
  }
  // The child's exit and respawn are this switch's own: the link keeps
  // them from the page.
  auto mark = [&](bool on) {
    // Without a link there is no page to keep anything from. Once set, the mark must be cleared on
    // every way out, or later exits of this agent would stay hidden too.
    if (!link) return;
    link->internal_switch.with([&](auto& set) {
      if (on) set.insert(agent_id);
      else set.erase(agent_id);
    });
  };
  mark(true);
  // No link counts as not served, so the link is dereferenced below only when there is one.
  const auto launch = link ? el::engine_link_launch_mode(*link, agent_id) : el::LaunchMode::NotServed;
  const bool had_child = launch != el::LaunchMode::NotServed;
  // The child must be confirmed gone before the session is resumed on a terminal, or two processes
  // could run the same session. On a timeout the file is put back and the record stays as it was.
  if (had_child &&
      el::engine_link_agent_release(*link, agent_id, gui_timings().release_wait) == el::ReleaseOutcome::Timeout) {
    mark(false);
    restore();
    failed("release_timeout");
    return std::unexpected(std::string("childReleaseUnconfirmed"));
  }
  auto epoch = switch_commit(*place, ctx, *a.claude_session_id, profile);
  // Holds an empty error until the commit succeeds, so the record never names a mode the journal
  // has not taken.
  std::expected<vz::Agent, std::string> stored = std::unexpected(std::string());
  if (epoch) stored = record();
  if (had_child) {
    // Runs after a failed commit too, so an agent that had a child gets one back. It follows the
    // record because the spawn loads the agent anew, and it takes the agent's locks itself. A
    // refusal is only logged and does not change the switch's result.
    auto r = gui_spawn_admit(st, ctx.project_id, agent_id);
    if (r) kit::info("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", "permission_switch").kv("outcome", "spawned");
    else
      kit::warn("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", "permission_switch").kv("outcome", "failed")
          .kv("err", r.error());
  }
  // Cleared only after the respawn, which belongs to the switch as much as the exit does.
  mark(false);
  if (!epoch) {
    restore();
    failed(epoch.error());
    return std::unexpected(std::string("musePermissionSwitchFailed"));
  }
  // The journal already has the new profile here, so the file is not restored; the caller gets the
  // record's error.
  if (!stored) {
    switched(std::to_string(*epoch), "failed reason=record:" + stored.error());
    return stored;
  }
  switched(std::to_string(*epoch), "switched");
  return stored;
}

}  // namespace quorrin::agents::gui
