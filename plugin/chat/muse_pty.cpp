/*
 * Resumes a session of the `muse` program in a pseudo-terminal under a wanted permission profile,
 * and judges the result by the session's journal rather than by the screen. chat_spawn_muse_pty
 * finds the project and the side to run on, then the native or the transport spawner reads the
 * newest commit as a baseline, builds the command and passes both to muse_permission_drive. The
 * baseline has to be read before the spawn, because only a higher epoch counts as the answer.
 * Success is the committed epoch; failure is a short code such as "timeout".
 */
#include "plugin/chat/muse_pty.h"

#include <cstdlib>

#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <thread>

#include "base/fs/fs.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "engine/harness/muse/journal.h"
#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCommittedType = "runtime.session.permission_profile_committed";
// JSON text nested in strings is walked this deep at most.
constexpr int kCommittedDepth = 64;

// Depth-first search that keeps the highest epoch in best, the later record winning a tie. One
// depth count covers both real nesting and JSON decoded out of strings, so text within text can't
// restart the limit.
void committed_walk(const bj::value& v, std::optional<CommittedProfile>& best, int depth) {
  if (depth > kCommittedDepth) return;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) committed_walk(e, best, depth + 1);
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    const bj::value* t = o.if_contains("payload_type");
    if (t && t->is_string() && t->as_string() == kCommittedType) {
      const bj::value* e = o.if_contains("permission_epoch");
      // Without a non-negative integer epoch a record can't be ordered, so it is dropped, and its
      // members aren't searched either.
      if (!e) return;
      std::optional<uint64_t> epoch;
      // Boost.JSON parses an integer that fits as int64 and uses uint64 only above that, so an
      // ordinary epoch such as 7 comes through the signed branch.
      if (e->is_uint64()) epoch = e->as_uint64();
      else if (e->is_int64() && e->as_int64() >= 0) epoch = static_cast<uint64_t>(e->as_int64());
      if (!epoch) return;
      CommittedProfile rec;
      rec.epoch = *epoch;
      // A record with no source id still counts: profile stays at its default and the epoch is
      // compared as usual.
      if (const bj::value* s = o.if_contains("source"); s && s->is_object())
        if (const bj::value* id = s->as_object().if_contains("id"); id && id->is_string())
          rec.profile = std::string(id->as_string());
      if (!best || rec.epoch >= best->epoch) best = std::move(rec);
      return;
    }
    for (const auto& m : o) committed_walk(m.value(), best, depth + 1);
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    // Cheap tests before a second parse. The type name has no characters that JSON must escape, so
    // it stays findable however many times the text was wrapped in strings.
    if (s.empty() || s.front() != '{' || s.find(kCommittedType) == std::string_view::npos) return;
    boost::system::error_code ec;
    bj::parse_options po;
    po.max_depth = kCommittedDepth;
    bj::value inner = bj::parse(s, ec, {}, po);
    if (!ec) committed_walk(inner, best, depth + 1);
  }
}

}  // namespace

// Each element is one plain argument with no shell quoting; muse_host_resume_script adds that
// where a shell will read them.
std::vector<std::string> muse_launch_args(std::string_view profile, std::string_view session_id) {
  return {"--trust-vuvudazid", "--permission-profile", std::string(profile), "resume", std::string(session_id)};
}

std::optional<CommittedProfile> muse_journal_committed_parse(std::string_view line) {
  // This is a part of kCommittedType, so lines that spell the type out pass, and the rest of the
  // journal is skipped without a JSON parse.
  if (line.find("permission_profile_committed") == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  bj::parse_options po;
  po.max_depth = kCommittedDepth;
  bj::value v = bj::parse(line, ec, {}, po);
  // The error code overload reports malformed text here instead of throwing, so a last line that
  // is only half written just yields no record.
  if (ec) return std::nullopt;
  std::optional<CommittedProfile> best;
  committed_walk(v, best, 0);
  return best;
}

// Reads the whole file on each call. An unreadable journal looks the same as one with no commit,
// so a polling caller simply tries again.
std::optional<CommittedProfile> muse_permission_read_committed(const std::filesystem::path& journal) {
  auto text = fs::read_file(journal);
  if (!text) return std::nullopt;
  return muse_journal_committed_newest(*text);
}

// Ties go to the later line: with epochs 3, 5, 5, 4 the second 5 is returned.
std::optional<CommittedProfile> muse_journal_committed_newest(std::string_view lines) {
  std::optional<CommittedProfile> best;
  std::string_view rest = lines;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A trailing newline leaves rest empty and ends the loop; a last line without one is still
    // parsed.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto rec = muse_journal_committed_parse(line); rec && (!best || rec->epoch >= best->epoch)) best = std::move(rec);
  }
  return best;
}

// One shared, mutable instance: the environment is read on the first call only, and a change made
// through the reference applies to later reads.
MuseDriveTimings& muse_drive_timings() {
  static MuseDriveTimings t = [] {
    MuseDriveTimings m;
    // Tests of the whole app shorten the wait for a commit that never lands.
    if (const char* v = std::getenv("QUORRIN_TEST_MUSE_COMMIT_WAIT_MS")) m.commit_wait = std::chrono::milliseconds(std::atoll(v));
    return m;
  }();
  return t;
}

// Blocks the calling thread until the child is gone. The error is "spawn", "mismatch", "exited" or
// "timeout", and a poll_ns of 0 means 100 ms.
std::expected<uint64_t, std::string> muse_permission_drive(
    const platform::PtySpawn& cmd, const std::function<std::optional<CommittedProfile>()>& read_committed,
    std::string_view wanted, const std::optional<CommittedProfile>& before, uint64_t poll_ns) {
  auto pair = platform::PtyPair::open(platform::PtySize{.rows = 40, .cols = 120});
  if (!pair) return std::unexpected(std::string("spawn"));
  auto child = pair->spawn(kit::spawn_gate_check_pty(cmd));
  // Closed in the parent whether or not the spawn worked; a copy left open here would keep the
  // master from seeing a hangup when the child ends.
  pair->close_slave();
  if (!child) return std::unexpected(std::string("spawn"));
  const int master = pair->master_fd();
  // What the program writes is drained, so it never blocks on a full
  // terminal; nothing of it is kept.
  auto drain = [&] {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // The zero timeout takes only what is ready, and read runs only after POLLIN, so draining
    // doesn't stall the loop.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      if (::read(master, buf, sizeof buf) <= 0) break;
    }
  };
  const auto poll = std::chrono::nanoseconds(poll_ns ? poll_ns : 100'000'000);
  const auto end = Clock::now() + muse_drive_timings().commit_wait;
  std::optional<uint64_t> epoch;
  std::string why;
  for (;;) {
    // The journal is checked before the child's exit, so a child that committed and quit between
    // two rounds still counts as a success.
    drain();
    // A newer commit settles it: the wanted profile, or another one.
    if (auto now = read_committed(); now && (!before || now->epoch > before->epoch)) {
      // With a baseline epoch of 4, a record at 4 is ignored and one at 5 settles it; with no
      // baseline the first record found does.
      if (now->profile == std::string(wanted)) epoch = now->epoch;
      else why = "mismatch";
      break;
    }
    // A failure to ask about the child is no answer; the clock still runs.
    if (auto exited = child.value()->try_wait(); exited && *exited) {
      why = "exited";
      break;
    }
    // Tested last, so even a wait of zero gets one full round of checks.
    if (Clock::now() >= end) {
      why = "timeout";
      break;
    }
    // The sleep is cut at the deadline: with a 400 ms poll and 150 ms left it sleeps 150 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, end - Clock::now()));
  }
  // After a commit it is asked to quit as a user would: the command, then
  // a return for the command menu and one to run it. Whatever is still
  // running then (or after any other outcome) is killed.
  if (epoch) {
    auto type = [&](std::string_view keys) {
      (void)::write(master, keys.data(), keys.size());
      drain();
    };
    type("/quit");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type("\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type("\r");
    const auto quit_end = Clock::now() + muse_drive_timings().quit_wait;
    for (;;) {
      drain();
      auto exited = child.value()->try_wait();
      // A failed query ends the wait too, and the step below then treats the child as still
      // running.
      if (!exited || *exited || Clock::now() >= quit_end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (auto exited = child.value()->try_wait(); !exited || !*exited) child.value()->kill();
  (void)child.value()->wait();
  // How the quit went doesn't matter here: once the commit was seen, a child that had to be killed
  // still returns its epoch.
  if (!epoch) return std::unexpected(why);
  return *epoch;
}

// Builds one shell line. Each word is quoted on its own, so a folder or argument with spaces stays
// whole; && stops the launch if cd fails, and exec replaces the shell with the program.
std::string muse_host_resume_script(std::string_view folder, std::string_view exe, const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += transport::transport_shell_quote(a);
  }
  return "cd " + transport::transport_shell_quote(folder) +
         " && export TERM=xterm-256color MUSE_NO_AUTO_UPDATE=1 && exec " + transport::transport_shell_quote(exe) + " " +
         joined;
}

std::expected<uint64_t, std::string> muse_spawn_pty_native(const std::filesystem::path& folder,
                                                           std::string_view session_id, std::string_view profile) {
  const auto env = ::quorrin::muse::muse_child_env({});
  auto data = ::quorrin::muse::muse_data_dir(env);
  if (!data) return std::unexpected(std::string("noJournal"));
  auto journal = ::quorrin::muse::muse_journal_find(*data, session_id);
  if (!journal) return std::unexpected(std::string("noJournal"));
  auto before = muse_permission_read_committed(*journal);
  platform::PtySpawn cmd;
  // The user's own install, else whatever "muse" the search path finds.
  cmd.program = "muse";
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code ec;
    const auto own = std::filesystem::path(home) / ".local/bin/muse";
    // The error code overload keeps a path that can't be examined from throwing; the bare name
    // then stays in place.
    if (std::filesystem::is_regular_file(own, ec)) cmd.program = own.string();
  }
  cmd.args = muse_launch_args(profile, session_id);
  cmd.cwd = folder;
  cmd.env_set = {{"TERM", "xterm-256color"}, {"MUSE_NO_AUTO_UPDATE", "1"}};
  const std::filesystem::path path = *journal;
  return muse_permission_drive(cmd, [path] { return muse_permission_read_committed(path); }, profile, before,
                               100'000'000);
}

std::expected<uint64_t, std::string> muse_spawn_pty_over(const transport::HostTransport& t,
                                                         const std::optional<std::string>& exe,
                                                         const std::optional<std::string>& folder,
                                                         std::string_view session_id, std::string_view profile) {
  if (!exe) return std::unexpected(std::string("harnessNotInstalled"));
  if (!folder) return std::unexpected(std::string("noVuvudazid"));
  std::optional<CommittedProfile> before;
  // Unlike the native path, a journal not found is accepted here and leaves no baseline, so any
  // commit will count. Other errors stop before anything is launched.
  if (auto j = muse_journal_committed_over(t, session_id)) before = *j;
  else if (j.error() != "noJournal") return std::unexpected(j.error());
  const std::string script = muse_host_resume_script(*folder, *exe, muse_launch_args(profile, session_id));
  transport::PtyCommand pc = transport::transport_interactive_command(t, {"bash", "-lc", script});
  platform::PtySpawn cmd;
  cmd.program = pc.program;
  cmd.args = pc.args;
  cmd.env_set = pc.env_set;
  cmd.env_remove = pc.env_remove;
  const std::string session(session_id);
  // A failed read counts as no commit yet, so one lost poll costs a round and a lasting failure
  // ends as "timeout".
  auto read = [t, session]() -> std::optional<CommittedProfile> {
    auto j = muse_journal_committed_over(t, session);
    return j ? *j : std::nullopt;
  };
  return muse_permission_drive(cmd, read, profile, before, 400'000'000);
}

// Three outcomes: a target to run through, an empty optional for a native run, or an error code.
// side is called only for an agent without a host_id.
std::expected<std::optional<MuseTarget>, std::string> muse_harness_side(AppState& st, const vz::Agent& a,
                                                                       const std::function<LocalSide()>& side) {
  if (a.host_id) {
    auto t = muse_cli_target(st, a);
    if (!t) return std::unexpected(t.error());
    return std::optional<MuseTarget>(std::move(*t));
  }
  const LocalSide s = side();
  kit::info("claude_cli.local_side").kv("side", local_side_word(s));
  if (s == LocalSide::native) return std::optional<MuseTarget>();
  if (s == LocalSide::notSetUp) return std::unexpected(std::string("thisPcOnly"));
  auto t = muse_cli_target_local(st);
  if (!t) return std::unexpected(t.error());
  return std::optional<MuseTarget>(std::move(*t));
}

std::expected<uint64_t, std::string> chat_spawn_muse_pty(AppState& st, std::string_view agent_id,
                                                        std::string_view session_id, std::string_view profile,
                                                        const std::function<LocalSide()>& side) {
  auto project_id = chat_agent_project_id(st, agent_id);
  if (!project_id) return std::unexpected(std::string("noVuvudazid"));
  auto ctx = chat_agent_context_load(st, *project_id, agent_id);
  if (!ctx) return std::unexpected(std::string("noVuvudazid"));
  auto where = muse_harness_side(st, ctx->agent, side);
  if (!where) return std::unexpected(where.error());
  if (!*where) {
    // The folder check's own refusal is not what the caller needs to hear.
    auto folder = chat_check_project_folder(*ctx);
    if (!folder) return std::unexpected(std::string("noVuvudazid"));
    return muse_spawn_pty_native(*folder, session_id, profile);
  }
  // The first * unwraps the expected, the second the optional, which the branch above has shown to
  // be filled. The reference points into where.
  const MuseTarget& target = **where;
  std::optional<std::string> folder;
  // A folder left empty here isn't refused yet; muse_spawn_pty_over does that after its check for
  // the executable, so "harnessNotInstalled" comes first when both are missing.
  if (ctx->agent.host_id) {
    if (ctx->agent.clone_path) folder = ctx->agent.clone_path->string();
  } else if (auto f = chat_check_project_folder(*ctx)) {
    folder = f->string();
  }
  return muse_spawn_pty_over(target.transport, target.executable, folder, session_id, profile);
}

}  // namespace quorrin::agents::chat
