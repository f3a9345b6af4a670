// The thread audit over real transcript folders: every reason word from a
// document and a home of files, the host probe's script run by a real sh
// and its lines read back, and the report file with its summary line.
#include "plugin/tasks/thread_audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
using test_support::LogCapture;
using test_support::TempDir;

// A transcript of a working folder under `root` (".claude/projects"), with
// its modification time and last entrypoint.
void transcript(const stdfs::path& root, const std::string& cwd, const std::string& session, int64_t mtime,
                const std::string& entrypoint = "cli") {
  // The folder name comes from the same function for a clone path here and in the cases below, so
  // a transcript belongs to an agent only if cwd equals that agent's clone path character for
  // character.
  auto dir = root / hydrate_project_dir_name(cwd);
  stdfs::create_directories(dir);
  auto file = dir / (session + ".jsonl");
  std::ofstream(file) << R"({"type":"user","sessionId":")" << session << R"(","entrypoint":")" << entrypoint << "\"}\n";
  // The stream above is a temporary, closed at the end of its statement, so the time is set on a
  // finished file. Were it still open, the later flush would put the present time back and the age
  // cases below would fail.
  struct utimbuf t {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
  ::utime(file.c_str(), &t);
}

// The default creation time of 1000 lies before the 2000 used for many transcripts below, so age
// plays no part unless a case passes its own time.
vz::Agent agent(std::string id, int64_t created = 1000) {
  vz::Agent a;
  a.id = id;
  a.label = "L " + id;
  a.created_at = created;
  return a;
}

// One document holds local and remote agents whose fields and files differ just enough to lead to
// different reasons. The rows come back in document order, so an agent added in the middle shifts
// both the expected list and the row numbers checked after it.
TEST(ThreadAudit, EveryReasonFromADocumentAndItsTranscripts) {
  TempDir dir{"quorrin-audit"};
  const auto home = dir.path() / "home";
  const auto root = home / ".claude/projects";
  // Kept outside home, so a transcript placed here is found only by way of bare_config_dir.
  const auto bare = dir.path() / "bare-claude";
  const std::string c = (dir.path() / "clones").string();
  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "shop";
  p.path = dir.path() / "project";
  // Copies the agent and gives it the clone path that the transcript calls repeat as c + "/" + id.
  auto with_clone = [&](vz::Agent a) {
    a.clone_path = c + "/" + a.id;
    return a;
  };
  // Neither has a clone; the activity time alone moves the second from neverUsed to atRisk.
  vz::Agent none = agent("none"), active_none = agent("active-none");
  active_none.last_active_at = 5;
  vz::Agent stash = with_clone(agent("stash"));
  stash.claude_session_id = "s-shared";
  transcript(root, c + "/stash", "s-shared", 2000);
  vz::Agent other_claims = with_clone(agent("claims"));
  other_claims.claude_session_id = "s-shared";  // claims the same session: still its stash
  transcript(root, c + "/claims", "s-shared", 2000);
  // Of its two files the one at 3500 is passed over because claimer holds that session, and the
  // one at 3000 is taken because a time equal to createdAt still counts. The result is
  // resumable:transcript.
  vz::Agent adopt = with_clone(agent("adopt", 3000));
  transcript(root, c + "/adopt", "s-claimed", 3500);  // newest, but another agent's
  transcript(root, c + "/adopt", "s-free", 3000);      // same second as createdAt: adoptable
  // A claim counts wherever the claiming agent lives: this one has no clone and ends as noClone
  // itself, yet it keeps s-claimed away from adopt.
  vz::Agent claimer = agent("claimer");
  claimer.claude_session_id = "s-claimed";
  vz::Agent early = with_clone(agent("early", 3000));
  transcript(root, c + "/early", "s-early", 2999);  // one second before createdAt
  // Its stored session has no file, while another transcript lies in the folder. At 100 that one
  // is also older than the agent's 3000, but the missing stash is the reason reported, not
  // noneAdoptable.
  vz::Agent missing = with_clone(agent("missing", 3000));
  missing.claude_session_id = "s-gone";
  transcript(root, c + "/missing", "s-old", 100);
  vz::Agent sdk = with_clone(agent("other-entry"));
  transcript(root, c + "/other-entry", "s-web", 2000, "web");  // not a cli transcript: not listed
  // No folder is written for used or unused. Activity at 7 makes the first atRisk, while the
  // second, with no activity, is neverUsed.
  vz::Agent used = with_clone(agent("used"));
  used.last_active_at = 7;
  vz::Agent unused = with_clone(agent("unused"));
  // It has no clone path, so its transcript is looked up under the project's own folder instead.
  vz::Agent in_place = agent("in-place");
  in_place.in_place = true;
  transcript(root, p.path.string(), "s-here", 2000);
  vz::Agent bare_agent = with_clone(agent("bare"));
  bare_agent.bare = true;
  transcript(bare / "projects", c + "/bare", "s-bare", 2000);
  p.agents = {none, active_none, stash, other_claims, adopt, claimer, early, missing, sdk, used, unused, in_place, bare_agent};
  doc.projects.push_back(p);

  // Remote agents: one host answers, one is unreachable, one has no base root.
  vz::Project rp;
  rp.id = "p2";
  rp.name = "api";
  // Only the presence of this clone path matters: the probe is later expected to get
  // /srv/base/clones/p2/r-found, built from the host's base root, and never "/whatever".
  auto on = [](vz::Agent a, std::string host, bool clone) {
    a.host_id = host;
    if (clone) a.clone_path = "/whatever";
    return a;
  };
  // The host answers for r-found and leaves r-quiet out. A stored session alone does not make an
  // agent atRisk: with no transcript and no activity it stays neverUsed.
  vz::Agent r_found = on(agent("r-found"), "h1", true), r_quiet = on(agent("r-quiet"), "h1", true);
  r_quiet.claude_session_id = "s-nowhere";
  // Both sit on the host that fails. The one without a clone is settled before the host's answer
  // matters, so it reads noClone and not hostUnreachable.
  vz::Agent r_down = on(agent("r-down"), "h2", true), r_down_noclone = on(agent("r-down-noclone"), "h2", false);
  // One host has no base root and the other id is not in the document. Both count as unreachable
  // without a probe, which the count of two probes confirms.
  vz::Agent r_nobase = on(agent("r-nobase"), "h3", true), r_nohost = on(agent("r-nohost"), "nope", true);
  rp.agents = {r_found, r_quiet, r_down, r_down_noclone, r_nobase, r_nohost};
  doc.projects.push_back(rp);
  for (const char* id : {"h1", "h2", "h3"}) {
    vz::Host h;
    h.id = id;
    if (std::string(id) != "h3") h.remote_base_root = "/srv/base";
    doc.hosts.push_back(h);
  }

  ThreadAuditContext ctx;
  ctx.home = home.string();
  ctx.bare_config_dir = bare;
  std::vector<std::pair<std::string, std::vector<ProbeEntry>>> probed;
  // The host's id doubles as the ssh target, which lets the probe stub below tell the hosts apart.
  ctx.host_target = [](const vz::Host& h) -> std::expected<transport::HostTarget, std::string> {
    transport::HostTarget t;
    t.host_id = h.id;
    t.ssh.target = h.id;
    return t;
  };
  // Records every call by reference into probed, then fails for h2 and answers for the rest. The
  // list must therefore outlive each audit run made with this context.
  ctx.host_probe = [&](const transport::HostTransport& t, const std::vector<ProbeEntry>& e)
      -> std::expected<HostTranscripts, std::string> {
    const std::string alias = std::get<transport::Ssh>(t).target;
    probed.emplace_back(alias, e);
    if (alias == "h2") return std::unexpected(std::string("hostUnreachable"));
    // The answer is keyed by agent id. A time of 5000 is later than the agent's 1000 and nobody
    // claims s-r, so r-found can adopt it.
    return HostTranscripts{{"r-found", {SessionFile{"s-r", {}, 5000}}}};
  };
  auto rows = audit_threads_rows(ctx, doc);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.agent_id + ":" + r.bucket + ":" + r.reason);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "none:neverUsed:noClone", "active-none:atRisk:noCloneButActive", "stash:resumable:stash",
                     "claims:resumable:stash", "adopt:resumable:transcript", "claimer:neverUsed:noClone",
                     "early:atRisk:noneAdoptable", "missing:atRisk:stashMissingOthersExist",
                     "other-entry:neverUsed:noTranscript", "used:atRisk:activeButNoTranscript",
                     "unused:neverUsed:noTranscript", "in-place:resumable:transcript", "bare:resumable:transcript",
                     "r-found:resumable:transcript", "r-quiet:neverUsed:noTranscript", "r-down:unknown:hostUnreachable",
                     "r-down-noclone:neverUsed:noClone", "r-nobase:unknown:hostUnreachable",
                     "r-nohost:unknown:hostUnreachable"}));
  // Row 13 is r-found, the first agent after the thirteen local ones.
  EXPECT_TRUE(rows[13].remote);
  EXPECT_EQ(rows[0].project_name, "shop");
  EXPECT_EQ(rows[0].label, "L none");
  // One probe per host with agents, each clone at its computed path.
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0].first, "h1");
  ASSERT_EQ(probed[0].second.size(), 2u);
  EXPECT_EQ(probed[0].second[0].clone_path, "/srv/base/clones/p2/r-found");

  // Without the bare folder a bare agent with a clone cannot be read.
  ctx.bare_config_dir = std::unexpected(std::string("no config"));
  rows = audit_threads_rows(ctx, doc);
  // Row 12 is the bare agent. Its transcript is still on disk, but with no folder to look in the
  // audit reports unknown and not a loss.
  EXPECT_EQ(rows[12].reason, "unreadable");
  EXPECT_EQ(rows[12].bucket, "unknown");
}

// The probe's script run by a real sh over a home of transcripts, and its
// line rules as a table.
TEST(ThreadAudit, TheHostProbeScriptAndItsLines) {
  // This folder serves as HOME for the script, which is why the transcripts go under its
  // .claude/projects.
  TempDir dir{"quorrin-audit-probe"};
  const auto root = dir.path() / ".claude/projects";
  transcript(root, "/srv/base/clones/p 1/a1", "s-1", 1700000000);
  transcript(root, "/srv/base/clones/p 1/a1", "s-2", 1700000100, "sdk-cli");
  transcript(root, "/srv/base/clones/p 1/a1", "s-3", 1700000200, "web");
  // A folder with punctuation, named the way the current CLI names it.
  {
    // Written out by hand, not through hydrate_project_dir_name: for /srv/base/clones/p_2/a+3 the
    // slashes, the underscore and the plus sign all become dashes.
    auto d = root / "-srv-base-clones-p-2-a-3";
    stdfs::create_directories(d);
    std::ofstream(d / "s-9.jsonl") << R"({"type":"user","sessionId":"s-9","entrypoint":"cli"})" << "\n";
    struct utimbuf t {1700000300, 1700000300};
    ::utime((d / "s-9.jsonl").c_str(), &t);
  }
  // The space in "p 1" and the quote in "a'2" test how the script quotes its values. The a'2 agent
  // has no transcript folder, so only two keys come back.
  auto script = audit_host_probe_script(
      {{"a1", "/srv/base/clones/p 1/a1"}, {"a'2", "/srv/base/clones/p 1/a2"}, {"a3", "/srv/base/clones/p_2/a+3"}});
  TempDir out_dir{"quorrin-audit-out"};
  const auto script_file = out_dir / "probe.sh";
  std::ofstream(script_file) << script;
  // The assignment before sh changes HOME for that one process, so the test's own environment
  // stays as it was.
  std::string cmd = "HOME='" + dir.path().string() + "' sh " + script_file.string();
  std::string out;
  // If the shell cannot be started, out stays empty and the size check below stops the test.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  auto res = audit_host_probe_read(out);
  ASSERT_EQ(res.size(), 2u) << out;
  ASSERT_EQ(res["a3"].size(), 1u) << out;
  EXPECT_EQ(res["a3"][0], (SessionFile{"s-9", {}, 1700000300}));
  ASSERT_EQ(res["a1"].size(), 2u) << out;
  // Newest first: 1700000100 comes before 1700000000. The sdk-cli transcript is kept beside the
  // cli one, while s-3, the newest of all, is dropped for its web entrypoint.
  EXPECT_EQ(res["a1"][0], (SessionFile{"s-2", {}, 1700000100}));
  EXPECT_EQ(res["a1"][1], (SessionFile{"s-1", {}, 1700000000}));

  const std::string id128(128, 'a'), id129(129, 'a');
  // A line is key, session id, time and entrypoint, parted by tabs. An empty entrypoint is
  // accepted, but its tab must be there: "k\ts\t10\t" is kept and "k\ts\t10" is not. The too large
  // time is 2 to the power of 64, one more than 64 unsigned bits can hold.
  struct Case {
    const char* name;
    std::string line;
    bool kept;
  } cases[] = {
      {"plain", "k\ts\t10\tcli", true},
      {"no entrypoint", "k\ts\t10\t", true},
      {"plus sign", "k\ts\t+10\t", true},
      {"crlf", "k\ts\t10\tcli\r", true},
      {"128 characters", "k\t" + id128 + "\t10\t", true},
      {"129 characters", "k\t" + id129 + "\t10\t", false},
      {"a dot in the id", "k\ts.jsonl\t10\t", false},
      {"minus", "k\ts\t-10\t", false},
      {"lone plus", "k\ts\t+\t", false},
      {"empty time", "k\ts\t\t", false},
      {"too large", "k\ts\t18446744073709551616\t", false},
      {"other entrypoint", "k\ts\t10\tweb", false},
      {"three fields", "k\ts\t10", false},
  };
  // Each line is read alone, so the number of keys tells the outcome: a rejected line must not
  // leave even an empty entry for k.
  for (const auto& c : cases) EXPECT_EQ(audit_host_probe_read(c.line + "\n").size(), c.kept ? 1u : 0u) << c.name;
  // Three lines give two sessions, because the repeated s counts once. The last line has no line
  // break and is still read.
  auto dup = audit_host_probe_read("k\ts\t10\t\nk\ts\t20\t\nk\tt\t20\t");
  ASSERT_EQ(dup["k"].size(), 2u);
  EXPECT_EQ(dup["k"][0].session_id, "t");
}

TEST(ThreadAudit, TheReportFileAndItsLines) {
  TempDir dir{"quorrin-audit-file"};
  ThreadAuditContext ctx;
  ctx.logs_dir = [&]() -> std::expected<stdfs::path, std::string> { return dir.path(); };
  // Created before the first run, so that the run's summary line is caught.
  LogCapture logs;
  // An empty document still produces a file, with zero totals and an empty agents list.
  audit_threads_run(ctx, vz::Vuvudazid{});
  // A missing file turns into empty text, so the checks below fail with a message.
  auto text = fs::read_file(dir / "thread-audit.json").value_or("");
  EXPECT_NE(text.find("\"flavor\": \"nightly\",\n  \"totals\": {\n    \"total\": 0,\n    \"resumable\": 0,"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  \"agents\": []\n}")) << text;
  // The text stops at dur_ms= because the duration differs from run to run.
  EXPECT_TRUE(logs.has("INFO audit.threads total=0 resumable=0 never_used=0 at_risk=0 unknown=0 dur_ms="));

  // No totals are set here, yet the expected text counts two agents, one resumable and one atRisk,
  // so they are derived from the list. The names check that quotes are escaped and that ö is
  // written as it is.
  ThreadAuditReport r;
  r.generated_at = 1767225600;
  r.flavor = "nightly";
  r.agents = {{"a-1", "shöp", "Agent \"1\"", false, "resumable", "transcript"},
              {"a-2", "shop", "Agent 2", true, "atRisk", "noneAdoptable"}};
  EXPECT_EQ(thread_audit_json(r),
            "{\n  \"generatedAt\": 1767225600,\n  \"flavor\": \"nightly\",\n  \"totals\": {\n    \"total\": 2,\n"
            "    \"resumable\": 1,\n    \"neverUsed\": 0,\n    \"atRisk\": 1,\n    \"unknown\": 0\n  },\n"
            "  \"agents\": [\n    {\n      \"agentId\": \"a-1\",\n      \"projectName\": \"shöp\",\n"
            "      \"label\": \"Agent \\\"1\\\"\",\n      \"remote\": false,\n      \"bucket\": \"resumable\",\n"
            "      \"reason\": \"transcript\"\n    },\n    {\n      \"agentId\": \"a-2\",\n      \"projectName\": \"shop\",\n"
            "      \"label\": \"Agent 2\",\n      \"remote\": true,\n      \"bucket\": \"atRisk\",\n"
            "      \"reason\": \"noneAdoptable\"\n    }\n  ]\n}");

  // No logs folder, and a target the rename cannot replace.
  ctx.logs_dir = []() -> std::expected<stdfs::path, std::string> { return std::unexpected(std::string("x")); };
  // The log carries the fixed word logDirUnavailable, not the "x" the callback returned.
  audit_threads_run(ctx, vz::Vuvudazid{});
  EXPECT_TRUE(logs.has("WARN audit.threads_failed err=logDirUnavailable"));
  // The audit does not create the logs folder, so writing into a missing one ends in NotFound and
  // a warning.
  ctx.logs_dir = [&]() -> std::expected<stdfs::path, std::string> { return dir.path() / "missing"; };
  audit_threads_run(ctx, vz::Vuvudazid{});
  EXPECT_TRUE(logs.has("WARN audit.threads_failed err=NotFound"));
}

}  // namespace
}  // namespace quorrin::agents
