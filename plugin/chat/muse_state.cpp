// What the chat pane reads of Rere Doru: its own settings file, and the
// permission profile a session committed meanwhile, adopted into the
// agent's record.
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include <chrono>
#include <cstdio>
#include "kit/log.h"
#include "plugin/agents/filters.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/muse_config.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/chat/muse_switch.h"
#include "plugin/chat/muse_pty.h"
#include "plugin/chat/side_commands.h"
#include "plugin/harness/house_rules.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// Answers the entries found for `keys`. Only a failed context load is an error: a file that is
// missing, refused or not JSON leaves `doc` as the empty object, and the lookup then runs against
// that, so the caller can't tell these cases apart from the answer; the refusals show in the log.
std::expected<std::vector<SettingEntry>, Failure> muse_config_read_execute(
    AppState& st, const std::string& project_id, const std::string& agent_id, const std::vector<std::string>& keys,
    const std::function<LocalSide()>& side) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  bool remote = ctx->agent.host_id.has_value();
  if (!remote) {
    // `side` is asked only for an agent without a host, and each answer other than native counts
    // as remote.
    LocalSide s = side();
    kit::info("claude_cli.local_side").kv("side", local_side_word(s));
    remote = s != LocalSide::native;
  }
  auto dir = muse_config_locate(remote);
  // A folder that can't be located is answered as an empty list with a debug line, so the pane
  // gets no error for it.
  if (!dir) {
    kit::debug("gui.muse_config").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", dir.error().chain());
    return std::vector<SettingEntry>{};
  }
  constexpr uintmax_t kMuseReadMax = 64ull << 20;
  const stdfs::path file = *dir / "settings.json";
  bj::value doc = bj::object{};
  auto refused = [](std::string_view reason) {
    kit::warn("muse_config.read_refused").kv("file", "settings.json").kv("reason", reason);
  };
  // An I/O failure is said by its kind's name, as the write says it.
  auto io = [](const std::error_code& e) { return "io:" + std::string(fs::io_kind_name(fs::io_kind_of(e))); };
  std::error_code ec;
  // The link itself is looked at, not what it points to, so a symlink in this place is refused
  // below as not being a regular file. A missing file may come back with `ec` set or as
  // `not_found`; both pass without a warning.
  auto status = stdfs::symlink_status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    refused(io(ec));
  } else if (!ec && status.type() != stdfs::file_type::not_found) {
    if (status.type() != stdfs::file_type::regular) {
      refused("museSettingsCorrupt");
    } else if (stdfs::file_size(file, ec) > kMuseReadMax || ec) {
      refused(ec ? io(ec) : std::string("museSettingsTooLarge"));
    } else if (auto text = fs::read_file(file); !text) {
      refused(io(text.error()));
    } else {
      boost::system::error_code jec;
      bj::value v = bj::parse(*text, jec);
      if (jec) refused("museSettingsCorrupt");
      else doc = std::move(v);
    }
  }
  // At most the first 500 keys are looked up; with 501 the last one is dropped without a word.
  std::vector<std::string> first(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(keys.size(), 500)));
  auto entries = user_setting_lookup(doc, first);
  kit::debug("muse_config.read").kv("keys", first.size()).kv("found", entries.size());
  return entries;
}

// ---- the committed permission profile ----

namespace {

// "sessions/YYYY/MM/DD/<id>/session.jsonl" for the UTC day held in a
// version-7 session id, the day before and the day after; none for an id
// that is not a hyphenated 36-character UUID.
std::optional<std::vector<std::string>> muse_journal_candidates_of(std::string_view id) {
  // Only hex digits and the four hyphens get past these checks, so the id can add no slash or dot
  // to the paths built below. The version digit is not tested: another UUID's first 48 bits are
  // read as a time too.
  if (id.size() != 36) return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return std::nullopt;
    // The cast matters: `isxdigit` is undefined for a negative `char`, which a non-ASCII byte can
    // be.
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return std::nullopt;
  }
  std::string hex = std::string(id.substr(0, 8)) + std::string(id.substr(9, 4));
  // The first 12 hex digits are milliseconds since 1970. For 0190f5a2-7c3e-... that is
  // 0x0190f5a27c3e = 1722107984958, which falls in day 19931, so days 19931, 19930 and 19932 are
  // listed in that order. The checks above keep `stoull` from throwing, and 48 bits always fit the
  // signed cast.
  uint64_t ms = std::stoull(hex, nullptr, 16);
  using namespace std::chrono;
  sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(static_cast<int64_t>(ms))));
  std::vector<std::string> out;
  // The id's own day comes first because the reading script stops at the first file that exists.
  for (sys_days d : {day, day - days(1), day + days(1)}) {
    year_month_day ymd(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    out.push_back("sessions/" + std::string(buf) + "/" + std::string(id) + "/session.jsonl");
  }
  return out;
}

// The newest committed profile of a session on a Linux machine, read by one
// script: "noJournal", "journalUnreadable" or the transport's failure.
std::expected<std::optional<CommittedProfile>, std::string> muse_journal_read(const transport::HostTransport& t,
                                                                              std::string_view session_id) {
  // One script tries the candidate paths and prints a marker line, then the journal lines that
  // mention a commit. The marker keeps "no such journal" apart from a journal without commits,
  // which is a success holding none.
  auto candidates = muse_journal_candidates_of(session_id);
  if (!candidates || candidates->empty()) return std::unexpected(std::string("noJournal"));
  std::string script = "set -u\nr=\"${XDG_DATA_HOME:-$HOME/.local/share}/muse\"\n";
  for (const auto& c : *candidates) {
    std::string q = transport::transport_shell_quote(c);
    // `$r` stays in double quotes so that the shell expands it, while the relative path is quoted
    // as a literal word. The `exit 0` stops at the first journal found and also hides grep's
    // status 1 when no line matches, so an uncommitted session doesn't look like a failed script.
    script += "if [ -f \"$r\"/" + q + " ]; then echo WS_JOURNAL; grep -F permission_profile_committed \"$r\"/" + q +
              "; exit 0; fi\n";
  }
  script += "echo WS_NO_JOURNAL\n";
  auto out = transport::transport_run_script(t, script, 10);
  if (!out) return std::unexpected(out.error());
  std::string_view rest = *out;
  size_t nl = rest.find('\n');
  // Without a newline `nl` is `npos` and the whole output is taken as the marker.
  std::string_view first = rest.substr(0, nl);
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  if (first == "WS_NO_JOURNAL") return std::unexpected(std::string("noJournal"));
  // Empty output, or other text printed ahead of the marker, ends up here.
  if (first != "WS_JOURNAL") return std::unexpected(std::string("journalUnreadable"));
  // The `npos` case needs its own branch: `npos + 1` wraps to 0, and the marker line itself would
  // be passed on as journal text.
  return muse_journal_committed_newest(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
}

}  // namespace

std::expected<std::optional<chat::CommittedProfile>, std::string> muse_journal_committed_over(
    const transport::HostTransport& t, std::string_view session_id) {
  return muse_journal_read(t, session_id);
}

// The executable is the bare name, left to the search path of the distribution. "this-pc" stands
// where a host's id would, and so is also the host half of the reviewer cache's key.
std::expected<MuseTarget, std::string> muse_cli_target_local(AppState& st) {
  if (deploy::distro_ready_check(*st.get<EnginesState>().removals).state != "ready") return std::unexpected(std::string("thisPcOnly"));
  return MuseTarget{"this-pc", std::string("muse"), transport::transport_this_pc_wsl()};
}

// The host is copied out under the document's lock, and its target is resolved after the lock is
// released. Should two hosts share the id, the later one is used.
std::expected<MuseTarget, std::string> muse_cli_target(AppState& st, const vz::Agent& a) {
  if (!a.host_id) return muse_cli_target_local(st);
  std::optional<vz::Host> host;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& h : cell.doc.hosts)
      if (h.id == *a.host_id) host = h;
  }
  if (!host) return std::unexpected(std::string("host not found"));
  auto target = transport::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  // `remote_muse_path` may be none; this is still a target, since reading the journal needs only
  // the transport. Callers that start the program must check `executable` first.
  return MuseTarget{host->id, host->remote_muse_path, transport::HostTransport{target->ssh}};
}

namespace {

// ---- the automated reviewer ----

enum class ReviewVerdict : uint8_t { available, unavailable, none };
std::string_view review_verdict_word(ReviewVerdict v) {
  return v == ReviewVerdict::available ? "available" : v == ReviewVerdict::unavailable ? "unavailable" : "none";
}

// A result holding a session means the reviewer is there; an error counts as unavailable only when
// its message has the exact phrase. Another error, such as an unknown model, says nothing about
// the reviewer and gives `none`, which the probe does not keep.
ReviewVerdict muse_review_verdict(const bj::value& answer) {
  if (!answer.is_object()) return ReviewVerdict::none;
  const auto& o = answer.get_object();
  if (const auto* r = o.if_contains("result"); r && r->is_object() && r->get_object().contains("session"))
    return ReviewVerdict::available;
  if (const auto* e = o.if_contains("error"); e && e->is_object())
    if (const auto* m = e->get_object().if_contains("message");
        m && m->is_string() && std::string_view(m->get_string()).find("automated reviewer is unavailable") != std::string_view::npos)
      return ReviewVerdict::unavailable;
  return ReviewVerdict::none;
}

// Definite verdicts per (host id, Rere Doru version), for the life of the
// process: a probe starts Rere Doru for up to 20 seconds.
struct AutoReviewCache {
  // Guards `verdicts`; it is held for a lookup or a store, not while a probe runs.
  std::mutex mu;
  // True means available. A `none` verdict is never stored.
  std::map<std::pair<std::string, std::string>, bool> verdicts;
};
AutoReviewCache& muse_auto_review_cache() {
  // Allocated once and never freed, so a thread still probing while the process exits does not
  // touch a destroyed map.
  static AutoReviewCache* c = new AutoReviewCache();
  return *c;
}

}  // namespace

std::string_view muse_review_verdict_word(const bj::value& answer) {
  return review_verdict_word(muse_review_verdict(answer));
}

namespace {

// Builds a script that starts a throwaway server with the default profile ":auto-review", asks it
// for one session and prints the line answering "probe-start". Config, data, state and cache all
// point into a temporary folder, so the user's own settings and sessions stay out of it.
std::string muse_probe_script(const std::string& muse) {
  auto q = [](std::string_view t) { return transport::transport_shell_quote(t); };
  const std::string settings = R"({"schema_version":1,"permissions":{"schema_version":1,"default_profile":":auto-review"}})";
  const std::string init =
      R"({"jsonrpc":"2.0","id":"probe-init","method":"initialize","params":{"clientInfo":{"name":"tillerd","version":"probe","title":"Quorrin"},"capabilities":{}}})";
  const std::string inited = R"({"jsonrpc":"2.0","method":"initialized"})";
  // The quotes carry backslashes because this text goes inside a double-quoted shell string, where
  // `$t` must expand to the temporary folder. The two messages above hold no variable and are
  // single words quoted by `q`.
  const std::string start =
      R"({\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"method\":\"session/start\",\"params\":{\"commandId\":\"01a10000-0000-7000-8000-000000000001\",\"vuvudazidRoot\":\"$t/ws\",\"modelId\":\"echo\"}})";
  std::string s;
  s += "set -u\n";
  // The word printed here has no "probe-start" in it, so the caller finds no answer line and
  // reports false.
  s += "t=$(mktemp -d 2>/dev/null) || { echo WS_NO_PROBE; exit 0; }\n";
  s += "mkdir -p \"$t/cfg/muse\" \"$t/ws\"\n";
  s += "printf '%s' " + q(settings) + " > \"$t/cfg/muse/settings.json\"\n";
  s += "start=\"" + start + "\"\n";
  s += "cd \"$t/ws\" || exit 0\n";
  // The trailing sleep keeps the server's input open for 22 s, longer than its 20 s limit; without
  // it the input would end right after the third message, perhaps before the answer.
  s += "( printf '%s\\n' " + q(init) + " " + q(inited) +
       " \"$start\"; sleep 22 ) </dev/null 2>/dev/null | XDG_CONFIG_HOME=\"$t/cfg\" XDG_DATA_HOME=\"$t/data\" "
       "XDG_STATE_HOME=\"$t/state\" XDG_CACHE_HOME=\"$t/cache\" MUSE_NO_AUTO_UPDATE=1 timeout 20 " +
       q(muse) + " serve --provider echo --no-session-log > \"$t/out\" 2>/dev/null &\n";
  s += "p=$!\n";
  s += "i=0\n";
  // 100 turns of 0.2 s make about 20 s, the server's own limit; an earlier answer ends the wait at
  // once.
  s += "while [ $i -lt 100 ]; do grep -q -F '\"probe-start\"' \"$t/out\" 2>/dev/null && break; sleep 0.2; i=$((i+1)); done\n";
  s += "grep -m 1 -F '\"probe-start\"' \"$t/out\" 2>/dev/null\n";
  // The job by its last process: "kill %1" in a shell without job control
  // spins at once in bash, and the probe would hang until its time-out.
  s += "kill \"$p\" 2>/dev/null\n";
  // The shell leaves the folder before removing it, as it has been standing in "ws" since the
  // start.
  s += "cd / && rm -rf \"$t\"\n";
  return s;
}

}  // namespace

// Whether the reviewer is there for the machine's Rere Doru: its version
// first, a kept verdict for it, else one probe session under ":auto-review".
bool muse_permission_probe_auto_review(const transport::HostTransport& t, const std::string& host_id,
                                       const std::string& muse) {
  // A Rere Doru that never answers would hold the spawn that asks: the host
  // ends it after 10 s itself (ending the shell from here would leave it
  // running there), and the run's own limit only backs that up.
  auto v = transport::transport_run_script(t,
                                           "MUSE_NO_AUTO_UPDATE=1 timeout -k 1 10 " + transport::transport_shell_quote(muse) +
                                               " --version 2>/dev/null </dev/null | head -n 1",
                                           15);
  // False covers both a reviewer known to be missing and a question that could not be settled;
  // only the first is remembered.
  if (!v) return false;
  std::string_view version = *v;
  if (auto nl = version.find('\n'); nl != std::string_view::npos) version = version.substr(0, nl);
  while (!version.empty() && (version.back() == '\r' || version.back() == ' ' || version.back() == '\t')) version.remove_suffix(1);
  while (!version.empty() && (version.front() == ' ' || version.front() == '\t')) version.remove_prefix(1);
  // `head` ends the pipe, so a missing or timed-out program shows as empty output rather than as a
  // failed script.
  if (version.empty()) return false;
  auto& cache = muse_auto_review_cache();
  // With the version in the key, an updated program on the same host is probed afresh, while its
  // old verdict merely stays unused.
  const auto key = std::make_pair(host_id, std::string(version));
  {
    // The lock is dropped before the probe, so a slow host does not hold up lookups for others.
    // Two first callers for one key may therefore both probe, and the later store wins.
    std::lock_guard lk(cache.mu);
    if (auto it = cache.verdicts.find(key); it != cache.verdicts.end()) return it->second;
  }
  auto out = transport::transport_run_script(t, muse_probe_script(muse), 35);
  if (!out) return false;
  std::string_view rest = *out;
  std::optional<std::string_view> line;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (l.find("\"probe-start\"") != std::string_view::npos) {
      line = l;
      break;
    }
    // The last line may lack its newline. Going on would remove `npos + 1`, that is 0, characters
    // and loop forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!line) return false;
  boost::system::error_code ec;
  bj::value answer = bj::parse(*line, ec);
  if (ec) return false;
  const std::string_view verdict = muse_review_verdict_word(answer);
  kit::info("muse_permission.auto_review_probe").kv("host_id", host_id).kv("verdict", verdict);
  // Returning before the store lets the next call try again instead of fixing a passing trouble
  // for the life of the process.
  if (verdict == "none") return false;
  std::lock_guard lk(cache.mu);
  cache.verdicts[key] = verdict == "available";
  return verdict == "available";
}

// False also when the distribution is not ready, in which case nothing is started.
bool muse_auto_review_this_pc(AppState& st) {
  auto target = muse_cli_target_local(st);
  return target && target->executable &&
         muse_permission_probe_auto_review(target->transport, target->host_id, *target->executable);
}

namespace {

bj::value muse_state_answer(bool auto_review, std::optional<vz::Agent> agent) {
  return answer_value(MuseStateAnswer{auto_review, std::move(agent)});
}

}  // namespace

// Answers whether the reviewer is available and, only when the record was changed here, the
// updated agent. The journal wins over the record: if the session committed ":read-only" and that
// profile's mode differs from the stored one, the stored mode is replaced.
std::expected<bj::value, Failure> chat_muse_permission_state_run(AppState& st, const std::string& project_id,
                                                                const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  // Agents of another kind have no use for the probe; they get true and no record.
  if (ctx->agent.kind != vz::HarnessKind::muse) return muse_state_answer(true, std::nullopt);
  auto target = muse_cli_target(st, ctx->agent);
  // Rere Doru never runs on this PC's own system here, so the reviewer is
  // asked where it does run, before the agent's lock is taken.
  bool auto_review = false;
  if (target && target->executable)
    auto_review = muse_permission_probe_auto_review(target->transport, target->host_id, *target->executable);
  auto op = agent_gui_op_lock_for(st, agent_id);
  std::lock_guard held(*op);
  // The probe may have taken many seconds, so the agent is loaded again under its lock; deciding
  // from the first load could overwrite a mode or session changed meanwhile.
  auto again = chat_agent_context_load(st, project_id, agent_id);
  if (!again) return std::unexpected(Failure(again.error()));
  const vz::Agent& a = again->agent;
  // A target that can't be named is no error here: the reviewer is reported as absent and the
  // record stays as it is.
  if (!a.claude_session_id || !target) return muse_state_answer(auto_review, std::nullopt);
  // A journal that can't be read, holds no commit or whose newest commit lacks a source id all
  // leave the record alone.
  auto committed = muse_journal_read(target->transport, *a.claude_session_id);
  if (!committed || !*committed || !(*committed)->profile) return muse_state_answer(auto_review, std::nullopt);
  // A committed profile that matches no permission mode is not adopted either.
  auto mode = harness::harness_permission_mode_name(*(*committed)->profile);
  if (!mode || *mode == a.permission_mode) return muse_state_answer(auto_review, std::nullopt);
  const std::string from = a.permission_mode;
  const std::string to(*mode);
  // Only the mode is edited, on the stored record rather than on the copy loaded above, so other
  // fields keep their present values.
  auto stored = chat_project_agent_edit(st, project_id, agent_id, [&](vz::Agent& rec) { rec.permission_mode = to; });
  if (!stored) return std::unexpected(Failure(stored.error()));
  kit::info("gui.muse_profile_adopted").kv("agent", agent_id).kv("from", from).kv("to", to).kv("source", "journal")
      .kv("epoch", (*committed)->epoch);
  return muse_state_answer(auto_review, *stored);
}

namespace {

struct MuseConfigArgs {
  std::string project_id;
  std::string agent_id;
  std::vector<std::string> keys;
};
// The quoted names are what callers send, so changing one changes the command's interface, while
// the members can be renamed freely.
constexpr auto json_record(std::type_identity<MuseConfigArgs>) {
  return json::record<MuseConfigArgs>("gui_muse_config", json::field("projectId", &MuseConfigArgs::project_id),
                                      json::field("agentId", &MuseConfigArgs::agent_id),
                                      json::field("keys", &MuseConfigArgs::keys));
}

}  // namespace

void muse_side_install(Dispatcher& d) {
  // A settings file of up to 64 MiB is read: off the main thread.
  d.declare<MuseConfigArgs>(
      "gui_muse_config", RunOn::Main,
      [](const Call& c, MuseConfigArgs a) -> CommandResult {
        auto r = muse_config_read_execute(c.state, a.project_id, a.agent_id, a.keys, chat_local_side);
        if (!r) return std::unexpected(r.error().chain());
        auto text = setting_entries_to_json(*r);
        if (!text) return std::unexpected(text.error());
        boost::system::error_code ec;
        // The entries are written as JSON text first and parsed back, because a command answers
        // with a JSON value.
        return bj::parse(*text, ec);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<SettingEntry>>();
  // One call may wait for the version (15 s), the probe (35 s) and the journal (10 s) in turn, so
  // it has to stay off the main thread.
  d.declare<ProjectAgentArgs>(
      "gui_muse_permission_state", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        auto r = chat_muse_permission_state_run(c.state, a.project_id, a.agent_id);
        if (!r) return std::unexpected(r.error().chain());
        return std::move(*r);
      },
      Dispatcher::Body::Blocking)
      .returns<MuseStateAnswer>();
}

}  // namespace quorrin::agents::chat
