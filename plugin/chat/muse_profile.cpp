/*
 * Reads and writes the default permission profile in a settings JSON file, to match an agent's
 * posture before a spawn or to swap the profile on request. The seed reads the file natively or
 * through a remote settings store, hands the result to a decision function without side effects,
 * and writes only when that names a posture. The remote write merges the profile into the parsed
 * document and replaces the file only if it still holds the text merged from. The text last
 * written is kept per transport in ChatState::muse_written, under its lock, so that the next write
 * can skip the read.
 */
#include "plugin/chat/muse_profile.h"

#include <boost/json/object.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/chat/chat_state.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// 64 MiB, or 67108864 bytes. The size test is for more than this, so a file of exactly that size
// is still read.
constexpr uint64_t kMuseLocalMax = 64ull << 20;

// Rere Doru's settings on a Linux machine: its shell says where, from the
// machine's own XDG_CONFIG_HOME (its ~/.config when that is unset or empty).
constexpr std::string_view kMuseMachineSettings = "\"${XDG_CONFIG_HOME:-$HOME/.config}/muse/settings.json\"";

// The parser keeps integers and doubles apart, so 1 passes while 1.0, "1" and null do not. Callers
// test for the member first, so a file without the mark is accepted.
bool muse_schema_one(const bj::value& v) {
  return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1);
}

}  // namespace

std::string muse_posture_of(std::string_view mode) {
  for (std::string_view w : {"auto", "askMe", "readOnly", "unrestricted"})
    if (mode == w) return std::string(w);
  // A mode outside the four falls back to asking: "plan" gives "askMe".
  return "askMe";
}

// An empty result means the file is sound but names no profile, which the seed treats differently
// from an error. Checks run from the outside in, so a wrong top-level schema is reported before
// anything about the permissions table.
MuseProfileRead muse_profile_from_text(std::string_view settings) {
  auto v = json::parse_value(settings, json::ParseOptions{.max_depth = 127});
  if (!v || !v->is_object()) return std::unexpected(Failure("museSettingsCorrupt"));
  const bj::object& doc = v->get_object();
  if (const auto* s = doc.if_contains("schema_version"); s && !muse_schema_one(*s))
    return std::unexpected(Failure("museSettingsSchema"));
  const auto* perms = doc.if_contains("permissions");
  if (!perms) return std::optional<std::string>();
  if (!perms->is_object()) return std::unexpected(Failure("museSettingsCorrupt"));
  if (const auto* ps = perms->get_object().if_contains("schema_version"); ps && !muse_schema_one(*ps))
    return std::unexpected(Failure("museSettingsSchema"));
  const auto* profile = perms->get_object().if_contains("default_profile");
  if (!profile) return std::optional<std::string>();
  if (!profile->is_string()) return std::unexpected(Failure("museSettingsProfile"));
  // Maps the file's spelling to the posture name: ":read-only" gives "readOnly", while "read-only"
  // without the colon is unknown and refused.
  auto name = harness::harness_permission_mode_name(std::string_view(profile->get_string()));
  if (!name) return std::unexpected(Failure("museSettingsProfile"));
  return std::optional<std::string>(std::string(*name));
}

// Sorts errors by their message text, so renaming one of these words elsewhere would turn a
// refusal into an unjudged spawn. "museSettingsUnreadable" is deliberately absent from the list
// and gives none, as transport failures do.
std::optional<MuseProfileRead> muse_settings_read_judge(MuseProfileRead read) {
  if (read) return read;
  const std::string& e = read.error().message;
  if (e == "museSettingsSchema" || e == "museSettingsTooLarge" || e == "museSettingsCorrupt" ||
      e == "museSettingsProfile")
    return read;
  return std::nullopt;
}

std::expected<std::optional<std::string>, Failure> muse_profile_seed_decide(const ChatAgentContext& ctx,
                                                                            const MuseProfileRead& current,
                                                                            bool auto_review_available) {
  const vz::Agent& a = ctx.agent;
  if (a.kind != vz::HarnessKind::muse) return std::optional<std::string>();
  // Tested before the session check, so a resumed agent is refused too when its settings cannot be
  // judged.
  if (!current) return std::unexpected(current.error());
  // A resumed session gets no seed, whatever profile the file names.
  if (a.claude_session_id) return std::optional<std::string>();
  const std::string posture = muse_posture_of(a.permission_mode);
  if (posture == "auto" && !auto_review_available) return std::unexpected(Failure("museAutoReviewUnavailable"));
  if (*current) {
    if (**current == posture) return std::optional<std::string>();
    return std::optional<std::string>(posture);
  }
  // A file without a profile counts as already matching "unrestricted", so only the other three
  // postures are written into it.
  if (posture == "unrestricted") return std::optional<std::string>();
  return std::optional<std::string>(posture);
}

std::optional<Failure> muse_profile_seed(AppState& st, const ChatAgentContext& ctx, const MuseSeedSeam& seam) {
  const vz::Agent& a = ctx.agent;
  // A host agent's side is its transport and working folder, never a named
  // settings folder of Rere Doru: nothing of the host's is seeded here.
  if (a.kind != vz::HarnessKind::muse || a.host_id) return std::nullopt;
  const std::string posture = muse_posture_of(a.permission_mode);
  const LocalSide side = seam.side();
  // Logs and lets the spawn go on: the empty result means no refusal, not that the file was found
  // to match.
  auto unread = [&] {
    kit::warn("gui.muse_box_settings_unread").kv("agent", a.id).kv("action", "spawn_unjudged");
    return std::nullopt;
  };
  if (side == LocalSide::notSetUp) return unread();
  // The short circuit keeps the reviewer probe, which may be slow, to the "auto" posture; the
  // others count as satisfied without asking.
  const bool auto_ok = posture != "auto" || seam.auto_review(st);

  // The file on the side where Rere Doru runs, and how a profile is
  // written back into it.
  MuseProfileRead current = std::optional<std::string>();
  // Stays empty when the native folder cannot be located. That is sound because current then holds
  // an error, and the decision below returns before write is called.
  std::function<std::expected<void, Failure>(std::string_view)> write;
  std::unique_ptr<harness::RemoteSettingsStore> box;
  std::string box_file;
  // Captures current by reference, so it must be called after the read has filled it in; it logs
  // nothing for a good read.
  auto profile_refused_log = [&] {
    if (!current) kit::warn("muse_config.profile_refused").kv("file", "settings.json").kv("reason", current.error().chain());
  };
  if (side == LocalSide::native) {
    auto dir = muse_config_locate(false);
    if (!dir) {
      current = std::unexpected(dir.error());
    } else {
      const stdfs::path file = *dir / "settings.json";
      std::error_code ec;
      // A missing file leaves current at its starting value, no profile, and the write below can
      // then create it.
      if (stdfs::exists(file, ec)) {
        // On failure file_size returns the largest uintmax_t value, so a path whose size cannot be
        // had, such as a directory, is also refused as too large.
        if (stdfs::file_size(file, ec) > kMuseLocalMax)
          current = std::unexpected(Failure("museSettingsTooLarge"));
        else if (auto text = fs::read_file(file))
          current = muse_profile_from_text(*text);
        else
          current = std::unexpected(Failure("museSettingsCorrupt"));
        profile_refused_log();
      }
      // Takes its own copy of the folder, because dir goes out of scope before write is called.
      write = [d = *dir](std::string_view suffix) -> std::expected<void, Failure> {
        auto r = muse_config_write_profile(d, std::string(suffix));
        if (!r) return std::unexpected(r.error());
        return {};
      };
    }
  } else {
    auto opened = harness::remote_settings_open_reading(
        harness::settings_transport_runner(transport::transport_this_pc_wsl()), kMuseMachineSettings,
        harness::kMuseSettingsMaxFile);
    // A distribution that cannot be reached does not block the spawn; only a file that was reached
    // and judged bad does.
    if (!opened) return unread();
    box = std::make_unique<harness::RemoteSettingsStore>(std::move(opened->store));
    box_file = std::move(opened->path);
    const harness::SettingsBaseline state = std::as_const(*box).read(box_file);
    // A state that is neither text nor unreadable leaves current as no profile, the same as a
    // missing file on the native side.
    if (const auto* t = std::get_if<vz::SettingsText>(&state)) {
      current = t->text.size() > harness::kMuseSettingsMaxFile ? MuseProfileRead(std::unexpected(Failure("museSettingsTooLarge")))
                                                                  : muse_profile_from_text(t->text);
    } else if (std::holds_alternative<vz::SettingsUnreadable>(state)) {
      current = std::unexpected(Failure(box->too_large(box_file) ? "museSettingsTooLarge" : "museSettingsUnreadable"));
    }
    // Logged before the judgement, so an unreadable file leaves this line even though the spawn
    // then goes on.
    profile_refused_log();
    // Only whether a verdict came back matters here; the decision below still works from current.
    auto judged = muse_settings_read_judge(current);
    if (!judged) return unread();
    write = [&st](std::string_view suffix) -> std::expected<void, Failure> {
      auto r = muse_box_write_profile(st, transport::transport_this_pc_wsl(), "muse", "this-pc", std::string(suffix));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  }

  auto decided = muse_profile_seed_decide(ctx, current, auto_ok);
  if (!decided) {
    kit::info("gui.spawn_refused").kv("agent", a.id).kv("reason", decided.error().chain());
    return decided.error();
  }
  if (!*decided) return std::nullopt;
  // Back to the file's spelling, "readOnly" to ":read-only", since the write functions take that
  // form and not the posture name.
  auto suffix = harness::harness_permission_suffix(**decided);
  if (!suffix) return Failure("harnessInvalidValue");
  // A failed write refuses the spawn, because the session would otherwise start under whatever
  // profile the file still names.
  if (auto r = write(*suffix); !r) {
    kit::warn("gui.muse_profile_seed").kv("agent", a.id).kv("posture", **decided).kv("outcome", "failed")
        .kv("reason", r.error().chain());
    return r.error();
  }
  kit::info("gui.muse_profile_seed").kv("agent", a.id).kv("posture", **decided).kv("outcome", "written");
  return std::nullopt;
}

namespace {

// The standing settings merged with the profile: the text to write and the
// profile the file held before.
using MuseMerged = std::pair<std::string, std::optional<std::string>>;
// Touches neither the machine nor shared state, so it can run on remembered text as well as on
// text just read. The standing file is checked in full before anything is changed.
std::expected<MuseMerged, Failure> muse_profile_merge(const harness::SettingsBaseline& state, bool too_large,
                                                     const std::optional<std::string>& profile) {
  // The starting document for a file that does not exist yet; standing text replaces it whole.
  bj::object doc{{"schema_version", 1}};
  std::optional<std::string> previous;
  if (const auto* text = std::get_if<vz::SettingsText>(&state)) {
    if (text->text.size() > harness::kMuseSettingsMaxFile) return std::unexpected(Failure("museSettingsTooLarge"));
    auto v = json::parse_value(text->text, json::ParseOptions{.max_depth = 127});
    if (!v || !v->is_object()) return std::unexpected(Failure("museSettingsCorrupt"));
    doc = std::move(v->get_object());
    if (const auto* sv = doc.if_contains("schema_version"); sv && !muse_schema_one(*sv))
      return std::unexpected(Failure("museSettingsSchema"));
    if (const auto* perms = doc.if_contains("permissions")) {
      if (!perms->is_object()) return std::unexpected(Failure("museSettingsCorrupt"));
      // The profile standing there is read as a read of it reads it: a
      // schema mark that is not 1 (null too) is not this app's to rewrite.
      if (const auto* ps = perms->get_object().if_contains("schema_version"); ps && !muse_schema_one(*ps))
        return std::unexpected(Failure("museSettingsSchema"));
      if (const auto* p = perms->get_object().if_contains("default_profile")) {
        if (!p->is_string()) return std::unexpected(Failure("museSettingsProfile"));
        // Handed back exactly as the file spells it. An unknown name such as ":custom" can
        // therefore be replaced here, though muse_profile_from_text refuses it.
        previous = std::string(p->get_string());
      }
    }
  } else if (std::holds_alternative<vz::SettingsUnreadable>(state)) {
    return std::unexpected(Failure(too_large ? "museSettingsTooLarge" : "museSettingsUnreadable"));
  }
  // The standing file is read first: an unreadable one is what is said.
  if (profile && !harness::harness_permission_mode_name(*profile)) return std::unexpected(Failure("harnessInvalidValue"));
  // A missing mark is added after the standing members: {"theme":"dark"} becomes theme,
  // schema_version, then permissions.
  if (!doc.contains("schema_version")) doc["schema_version"] = 1;
  // The profile's table carries its own schema mark, ahead of the profile
  // in a new table.
  bj::value& perms = doc["permissions"];
  if (!perms.is_object()) perms = bj::object();
  // A standing null mark was refused above, so null here means the lookup has just added the
  // member.
  if (bj::value& ps = perms.get_object()["schema_version"]; ps.is_null()) ps = 1;
  // stable_erase keeps the order of the remaining members, where a plain erase would move the last
  // one into the gap. Removing from a file without permissions still leaves a table there,
  // {"schema_version":1}.
  if (profile) perms.get_object()["default_profile"] = *profile;
  else perms.get_object().stable_erase("default_profile");
  return MuseMerged{json::to_pretty_text(bj::value(std::move(doc))) + "\n", std::move(previous)};
}

using MuseWritten = ChatState::MuseWritten;

// Names the machine a remembered text belongs to. The leading word keeps an SSH target apart from
// a distribution of the same name, and a transport of another kind gets no key, so nothing is
// remembered for it.
std::optional<std::string> muse_road_key(const transport::HostTransport& t) {
  if (const auto* s = std::get_if<transport::Ssh>(&t)) return "ssh\n" + s->target + "\n" + s->control_path;
  if (const auto* w = std::get_if<transport::Wsl>(&t)) return "wsl\n" + w->distro;
  return std::nullopt;
}

// Stores the entry, or erases it when w is none; without a key it does nothing.
void muse_written_set(AppState& st, const std::optional<std::string>& key, std::optional<MuseWritten> w) {
  if (!key) return;
  auto written = st.get<ChatState>().muse_written.lock();
  if (w) (*written)[*key] = std::move(*w);
  else written->erase(*key);
}

}  // namespace

std::expected<std::optional<std::string>, Failure> muse_box_write_profile(AppState& st, const transport::HostTransport& t,
                                                                         std::string_view, std::string_view label,
                                                                         const std::optional<std::string>& profile) {
  const auto key = muse_road_key(t);
  // The file as this app last wrote it: merged and written in one round
  // trip, which writes nothing when the file or its place changed since.
  std::optional<MuseWritten> last;
  // Copies the entry out and releases the lock at the end of this block. It must not be held over
  // the round trip, and muse_written_set takes the same lock later.
  if (key) {
    auto written = st.get<ChatState>().muse_written.lock();
    if (auto it = written->find(*key); it != written->end()) last = it->second;
  }
  if (last) {
    // Merges into the remembered text without reading the file. If that merge fails, for instance
    // on an unknown profile, the entry is dropped and the full read below decides which error is
    // reported.
    if (auto merged = muse_profile_merge(vz::SettingsText{last->text}, false, profile)) {
      auto w = harness::remote_settings_write_unread(harness::settings_transport_runner(t), kMuseMachineSettings,
                                                     last->path, vz::SettingsText{last->text}, merged->first);
      if (w) {
        muse_written_set(st, key, MuseWritten{last->path, std::move(merged->first)});
        kit::info("muse_box.write_profile").kv("host_id", label).kv("outcome", "written");
        // The previous profile comes from the remembered text, which is right because the write
        // went through only if the file still held it.
        return std::move(merged->second);
      }
      // Forgotten on any failure, since the text can no longer be relied on to match the file.
      // Only "remoteSettingsChanged" goes on to the full read; other errors end the call.
      muse_written_set(st, key, std::nullopt);
      if (w.error() == "remoteSettingsBusy") return std::unexpected(Failure("museSettingsBusy"));
      if (w.error() != "remoteSettingsChanged") return std::unexpected(Failure(w.error()));
    } else {
      muse_written_set(st, key, std::nullopt);
    }
  }
  // The machine's home, where its settings are and what they hold, in one
  // round trip; the write is the second.
  auto opened = harness::remote_settings_open_reading(harness::settings_transport_runner(t), kMuseMachineSettings,
                                                     harness::kMuseSettingsMaxFile);
  if (!opened) return std::unexpected(Failure(opened.error()));
  harness::RemoteSettingsStore& box = opened->store;
  const std::string& file = opened->path;
  // One read, merge and conditional write; none when the file changed on
  // the host between the read and the write.
  using Outcome = std::expected<std::optional<std::string>, Failure>;
  // The opening round trip has already fetched the file, so the first attempt uses that copy and
  // only the second fetches again.
  bool fresh = true;
  // Has three results: none means the file changed and another try is worthwhile, an inner error
  // is final, and an inner value is the previous profile.
  auto attempt = [&]() -> std::optional<Outcome> {
    if (!std::exchange(fresh, false))
      if (auto r = box.prefetch({file}); !r) return std::unexpected(Failure(r.error()));
    auto merged = muse_profile_merge(std::as_const(box).read(file), box.too_large(file), profile);
    if (!merged) return std::unexpected(merged.error());
    // The write replaces the file only while it still holds what was read.
    auto w = box.write(file, merged->first);
    if (w) {
      // Remembers the exact bytes sent, trailing newline included, because the next write compares
      // the file with them.
      muse_written_set(st, key, MuseWritten{file, std::move(merged->first)});
      return Outcome(std::move(merged->second));
    }
    if (w.error() == "remoteSettingsBusy") return std::unexpected(Failure("museSettingsBusy"));
    if (w.error() == "remoteSettingsChanged") return std::nullopt;
    return std::unexpected(Failure(w.error()));
  };
  // A change on the host is read and merged again once; a second one means
  // someone keeps writing it.
  for (int run = 0; run < 2; ++run) {
    auto r = attempt();
    if (!r) continue;
    if (!*r) return std::unexpected(r->error());
    kit::info("muse_box.write_profile").kv("host_id", label).kv("outcome", "written");
    return **r;
  }
  // Reached when both attempts found the file changed. With a remembered text, three changes in a
  // row end here: one at the write without a read, then one at each attempt.
  return std::unexpected(Failure("museSettingsBusy"));
}

std::expected<std::optional<std::string>, Failure> chat_muse_profile(AppState& st, std::string_view agent_id,
                                                                   const std::optional<std::string>& profile,
                                                                   const std::function<LocalSide()>& side) {
  auto agent = chat_agent_find(st, agent_id);
  if (!agent) return std::unexpected(Failure("noVuvudazid"));
  auto where = muse_harness_side(st, *agent, side);
  if (!where) return std::unexpected(Failure(where.error()));
  // An empty side means the agent runs natively on this PC, so the local file is written under its
  // lock; otherwise the target names the machine to reach.
  if (!*where) {
    auto dir = muse_config_locate(false);
    if (!dir) return std::unexpected(dir.error());
    return muse_config_write_profile(*dir, profile);
  }
  const MuseTarget& box = **where;
  // The executable is passed on but not used by the write, whose parameter for it is unnamed; the
  // host id serves as the log label.
  return muse_box_write_profile(st, box.transport, box.executable.value_or("muse"), box.host_id, profile);
}

}  // namespace quorrin::agents::chat
