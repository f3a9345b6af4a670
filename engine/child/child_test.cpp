/*
 * Runs the fake harness as a real child process and checks what its spawn, readers and exit
 * watcher report. A test gives the child a small script, passes an EventLog's sender in the hooks,
 * waits with a bound for the events it needs and then judges the events, the captured log lines
 * and the record's state cells. The exit event follows the end or the cut of both output streams,
 * so tests that have waited for it can compare the output without further waits. The spawn's
 * helper steps and the wait status decoding are tested directly, without a child.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/json/tape.h"
#include "engine/child/child_spawn.h"
#include "engine/child/child_test_support.h"
#include "engine/child/exit_watcher.h"
#include "engine/fleet/proctree.h"

namespace quorrin::child {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// ---- Spawn steps

TEST(ChildSpawnSteps, CliVersionFromTheInstallPath) {
  // The program's own file name is the version here. It is reached through a link under another
  // name, so the lookup has to resolve links before it applies the version rule.
  TempDir d;
  auto make = [&](const stdfs::path& rel) {
    auto p = d.path() / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  };
  make("versions/2.1.4");
  stdfs::create_directories(d.path() / "bin");
  stdfs::create_symlink(d.path() / "versions/2.1.4", d.path() / "bin/claude");
  // The first PATH entry does not exist, so the search must go on to the second. There bin/claude
  // resolves to versions/2.1.4, whose last part is the answer.
  EXPECT_EQ(child_cli_version("claude", {{"PATH", (d.path() / "nothing").string() + ":" + (d.path() / "bin").string()}}),
            "2.1.4");
  // A program given with its folder is found without PATH, so the empty value does no harm.
  EXPECT_EQ(child_cli_version((d.path() / "bin/claude").string(), {{"PATH", ""}}), "2.1.4");
  // An empty PATH tries only the bare name, relative to the engine's own folder.
  EXPECT_EQ(child_cli_version("claude", {{"PATH", ""}}), std::nullopt);

  // The folder must be named exactly "versions". The name may hold a dash and letters, as in
  // 2.0.0-beta.1, but "v1.0" and the plus sign are refused. The length limit is 64 characters: "1"
  // with 63 zeros passes, with 64 zeros it is one too long.
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/versions/1.0.33", "1.0.33"},
      {"/x/versions/2.0.0-beta.1", "2.0.0-beta.1"},
      {"/x/versions/v1.0", std::nullopt},
      {"/x/version/1.0", std::nullopt},
      {"/x/versions/1.0+b", std::nullopt},
      {"/x/versions/1" + std::string(63, '0'), "1" + std::string(63, '0')},
      {"/x/versions/1" + std::string(64, '0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_version_of_path(c.path), c.want) << c.path;
}

TEST(ChildSpawnSteps, EnvLookup) {
  ::setenv("QUORRIN_TEST_CHILD_LOOKUP", "engine", 1);
  EXPECT_EQ(child_env_lookup({}, "QUORRIN_TEST_CHILD_LOOKUP"), "engine");
  // An empty override counts as not given and does not hide the engine's value.
  EXPECT_EQ(child_env_lookup({{"QUORRIN_TEST_CHILD_LOOKUP", ""}}, "QUORRIN_TEST_CHILD_LOOKUP"), "engine");
  EXPECT_EQ(child_env_lookup({{"QUORRIN_TEST_CHILD_LOOKUP", "req"}}, "QUORRIN_TEST_CHILD_LOOKUP"), "req");
  ::unsetenv("QUORRIN_TEST_CHILD_LOOKUP");
}

// ---- Spawn of a real child

// The core's own spawn: the engine's secrets never reach a child, the
// request's env and the extra env do (later entries winning), and the
// adapter's launch step, first requests and start hook run in that order.
TEST(ChildSpawn, EnvironmentAndTheAdapterSteps) {
  // Notes the order in which the spawn calls the adapter. first_requests leaves no note; its
  // effect shows in the child's second record.
  struct Steps : Harness {
    // Held by pointer so that launch, a const method, can still append to it.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    // Runs before the process exists, so what it changes in the plan reaches the child's arguments
    // and environment.
    void launch(LaunchPlan& plan) const override {
      seen->push_back("launch");
      plan.argv.push_back("--added");
      plan.env["ADDED"] = "by-adapter";
      plan.bypass_permissions = true;
    }
    // Records whether a pid is set, not the pid itself, so the expected text is the same in each
    // run.
    void attach(const AgentChild& c) override { seen->push_back("attach pid=" + std::to_string(c.pid != 0)); }
    // The script answers this very line with got_first, which proves that it was written to the
    // child's stdin.
    std::vector<std::string> first_requests(const AgentChild&) const override { return {R"({"first":1})"}; }
    void started(const std::shared_ptr<AgentChild>&) override { seen->push_back("started"); }
  };
  IoThreads io;
  EventLog ev;
  ::setenv("QUORRIN_TILLERD_TOKEN", "secret-token", 1);
  ::setenv("QUORRIN_TILLERD_TOKEN_FILE", "/secret/file", 1);
  // The child reports its own argv and environment as JSON, so the checks see what really reached
  // the process. A variable that is not set comes out as null.
  auto spawn = fake_spawn("env",
                          "start\n"
                          "  emit {\"argv\":${@argv},\"token\":${@env:QUORRIN_TILLERD_TOKEN},"
                          "\"file\":${@env:QUORRIN_TILLERD_TOKEN_FILE},\"added\":${@env:ADDED},"
                          "\"relay\":${@env:QUORRIN_BROWSER_MCP_TOKEN},\"mine\":${@env:MINE}}\n"
                          "on json first=1\n"
                          "  emit {\"got_first\":true}\n");
  // The same name stands in both maps with different values, so the value the child reports tells
  // which map won.
  spawn.env = {{"MINE", "mine"}, {"QUORRIN_BROWSER_MCP_TOKEN", "from-env"}};
  spawn.extra_env = {{"QUORRIN_BROWSER_MCP_TOKEN", "from-relay"}};
  auto steps = std::make_shared<Steps>();
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender(), .harness = steps});
  ::unsetenv("QUORRIN_TILLERD_TOKEN");
  ::unsetenv("QUORRIN_TILLERD_TOKEN_FILE");
  ASSERT_TRUE(child) << child.error().text();
  const AgentChild& c = **child;
  // The second record comes only after the child has read the adapter's first request.
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(2));
  auto recs = ev.all<StdoutRecord>();
  const auto& o = recs[0].payload->as_object();
  EXPECT_TRUE(o.at("token").is_null()) << "the engine's token never reaches a child";
  EXPECT_TRUE(o.at("file").is_null());
  EXPECT_EQ(o.at("added"), "by-adapter");
  EXPECT_EQ(o.at("relay"), "from-relay");
  EXPECT_EQ(o.at("mine"), "mine");
  // The adapter's argument comes after those of the request.
  EXPECT_EQ(o.at("argv").as_array().back(), "--added");
  EXPECT_EQ(record_text(recs[1]), R"({"got_first":true})");
  // "pid=1" is the printed result of the comparison with 0: at attach the process was already
  // started.
  EXPECT_EQ(*steps->seen, (std::vector<std::string>{"launch", "attach pid=1", "started"}));
  EXPECT_EQ(c.harness, steps);
  EXPECT_TRUE(c.bypass_launch);
  EXPECT_EQ(c.env.at("ADDED"), "by-adapter");
  EXPECT_EQ(c.env.at("QUORRIN_BROWSER_MCP_TOKEN"), "from-env") << "the relay's token is not kept in the record";
  // Control request ids carry the pid and start at 0; wire request ids leave it out and start at
  // 1. Both expectations hold only as long as nothing in the spawn has drawn an id before.
  EXPECT_EQ(c.next_control_request_id(), "vuvudazid-" + std::to_string(c.pid) + "-0");
  EXPECT_EQ(c.next_wire_request_id(), "vuvudazid-1");
  EXPECT_TRUE(c.alive->load());
  // The script has no exit step. The child ends because its stdin is closed, and without this the
  // wait below would run into its limit.
  child_stdin_close_request(*c.stdin_queue);
  ASSERT_TRUE(ev.wait_exit());
}

// A failed spawn returns an error and no record. Its text is the message, followed by a colon and
// the cause's own text where there is a cause.
TEST(ChildSpawn, FailuresCarryTheCause) {
  IoThreads io;
  auto bad = fake_spawn("agent-7", "start\n");
  // The program itself is there; the missing working folder alone makes the spawn fail, with the
  // system's "no such file" code.
  bad.cwd = "/nonexistent/quorrin-test";
  auto r = child_spawn(io.io, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "spawn claude for agent agent-7");
  EXPECT_EQ(r.error().cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().text(), "spawn claude for agent agent-7: No such file or directory");

  // Without a program there is nothing to start, so the text is the bare message with no system
  // cause.
  bad = fake_spawn("agent-8", "");
  bad.argv.clear();
  r = child_spawn(io.io, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty argv");
}

// ---- stdout

TEST(ChildStdout, RecordsUnparsedLinesAndOversize) {
  IoThreads io;
  EventLog ev;
  // The end-of-stream and unparsed-line entries checked below are logged at DEBUG level.
  DebugLines debug;
  LogCapture logs;
  // Covers a blank line, JSON that is not an object, an object ended by CR LF, broken JSON and a
  // record over the cap, with a good record last to show that reading goes on after all of them.
  auto spawn = fake_spawn("out",
                          "start\n"
                          "  raw \\x20\\t\\n\n"
                          "  raw [1,2]\\n\n"
                          "  raw  42 \\n\n"
                          "  raw {\"type\":\"x\",\"b\":1,\"a\":2}\\r\\n\n"
                          "  raw {not json\\n\n"
                          "  record 5000\n"
                          "  emit {\"after\":true}\n"
                          "  exit 0\n");
  // Lowered so that the script's record of 5000 is over the cap.
  spawn.options.record_cap = 4096;
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  auto recs = ev.all<StdoutRecord>();
  // Only objects become records: [1,2] and 42 are valid JSON but are reported as unparsed lines.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(record_text(recs[0]), R"({"type":"x","b":1,"a":2})") << "members keep their order";
  EXPECT_EQ(record_text(recs[1]), R"({"after":true})");
  std::vector<uint64_t> unparsed;
  for (auto& u : ev.all<UnparsedLine>()) unparsed.push_back(u.len);
  // "[1,2]" has 5 bytes, " 42 " has 4 with its spaces and "{not json" has 9. The blank line is
  // dropped without an event.
  EXPECT_EQ(unparsed, (std::vector<uint64_t>{5, 4, 9})) << "lengths as read, before trimming";
  auto errors = ev.all<ChildErrorEvent>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "oversizeRecord");
  EXPECT_EQ(errors[0].message, "an output record of more than 4096 bytes was dropped");
  EXPECT_EQ(logs.matching("WARN tillerd.child_oversize_record agent=out stream=stdout len=").size(), 1u);
  // The oversize record is reported as an error of its own and is not part of this total.
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_stdout_eof agent=out unparsed_total=3").size(), 1u);
  // The total runs along with the lines: the line of 4 bytes is the second of the three.
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_unparsed_line agent=out len=4 total=2").size(), 1u);

  // Events arrive in the order the child wrote them, the exit and the end
  // of the events last.
  ASSERT_TRUE(ev.wait_count<ChildEventsEnd>(1));
  // The events are read directly here, so the test takes the lock itself. Calling all() or count()
  // under it would deadlock, since they take the same mutex.
  std::lock_guard lk(ev.mu);
  // Guards the size() - 2 below, which would wrap around with fewer than two events.
  ASSERT_GE(ev.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ChildExit>(ev.events[ev.events.size() - 2]));
  EXPECT_TRUE(std::holds_alternative<ChildEventsEnd>(ev.events.back()));
}

// A custom handler (what the harness adapters plug in) sees every record and
// the end. A record it reads from its head has only the head's members until
// asked; one it does not is read whole at once. Records the one-pass head
// reader declines (an exponent, a key given twice deeper down, an escaped
// key) are judged the same through the tape; the text goes out as it came.
TEST(ChildStdout, HandlerHook) {
  // Static because head_keys returns a span over it, and the handler's classes could not use an
  // ordinary local of the test.
  static constexpr std::string_view kHead[] = {"a", "b"};
  struct Counting : StdoutHandler {
    std::shared_ptr<std::atomic<int>> records, ends;
    std::shared_ptr<std::vector<std::pair<bool, size_t>>> heads = std::make_shared<std::vector<std::pair<bool, size_t>>>();
    std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
    // The order matters: partial() and head() are noted before value() asks for the whole record.
    // The UnparsedLine event is only a carrier here, taking the full member count out to the test.
    void on_record(const StdoutContext& ctx, json::Sourced v) override {
      ++*records;
      heads->emplace_back(v.partial(), v.head().as_object().size());
      texts->emplace_back(v.text());
      ctx.events.send(UnparsedLine{v.value().as_object().size()});
    }
    std::span<const std::string_view> head_keys() const override { return kHead; }
    // A record with "b" in its head is left at its head; one without it is read whole before
    // on_record.
    bool head_only(const boost::json::value& head) const override { return head.as_object().contains("b"); }
    void on_end(const StdoutContext&) override { ++*ends; }
  };
  std::shared_ptr<std::vector<std::pair<bool, size_t>>> heads;
  std::shared_ptr<std::vector<std::string>> texts;
  IoThreads io;
  EventLog ev;
  auto records = std::make_shared<std::atomic<int>>(0), ends = std::make_shared<std::atomic<int>>(0);
  struct Adapter : Harness {
    std::shared_ptr<std::atomic<int>> records, ends;
    std::shared_ptr<AgentChild>* seen = nullptr;
    std::shared_ptr<std::vector<std::pair<bool, size_t>>>* heads = nullptr;
    std::shared_ptr<std::vector<std::string>>* texts = nullptr;
    // The handler is handed over to the child, so the test keeps shared handles to its lists and
    // counters to read them after the exit.
    std::unique_ptr<StdoutHandler> stdout_handler(const AgentChild&) override {
      auto h = std::make_unique<Counting>();
      h->records = records;
      h->ends = ends;
      *heads = h->heads;
      *texts = h->texts;
      return h;
    }
    void started(const std::shared_ptr<AgentChild>& c) override { *seen = c; }
  };
  std::shared_ptr<AgentChild> seen;
  auto adapter = std::make_shared<Adapter>();
  adapter->records = records;
  adapter->ends = ends;
  adapter->seen = &seen;
  adapter->heads = &heads;
  adapter->texts = &texts;
  // Records 1 and 2 are the plain cases with and without "b". Records 3 and 4 repeat them with an
  // exponent, record 5 has a key given twice in a nested object and record 6 has an escaped key.
  auto spawn = fake_spawn("hook",
                          "start\n"
                          "  emit {\"a\":1,\"b\":2,\"c\":[1]}\n"
                          "  emit {\"a\":0,\"c\":3}\n"
                          "  emit {\"a\":1,\"b\":2,\"c\":1e3}\n"
                          "  emit {\"a\":0,\"c\":1e3}\n"
                          "  emit {\"b\":2,\"c\":{\"d\":1,\"d\":2}}\n"
                          "  emit {\"a\":1,\"b\":2,\"\\u0063\":3}\n"
                          "  exit 0\n");
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender(), .harness = adapter});
  ASSERT_TRUE(child);
  // started has run by the time child_spawn returns, and it got the same record as the caller.
  EXPECT_EQ(seen, *child);
  ASSERT_TRUE(ev.wait_exit());
  EXPECT_EQ(*records, 6);
  EXPECT_EQ(*ends, 1);
  // The custom handler takes the place of the default one, so no record is passed on unless the
  // handler sends it.
  EXPECT_EQ(ev.count<StdoutRecord>(), 0u);
  ASSERT_TRUE(heads);
  // Each pair is "only the head so far" and the members seen at that point. Record 1 has three
  // members but shows {true, 2}, for a and b. Record 5 has "b" as well, yet its doubled key makes
  // it come whole.
  EXPECT_EQ(*heads,
            (std::vector<std::pair<bool, size_t>>{{true, 2}, {false, 2}, {true, 2}, {false, 2}, {false, 2}, {true, 2}}));
  EXPECT_EQ(*texts, (std::vector<std::string>{R"({"a":1,"b":2,"c":[1]})", R"({"a":0,"c":3})",
                                              R"({"a":1,"b":2,"c":1e3})", R"({"a":0,"c":1e3})", "",
                                              R"({"a":1,"b":2,"\u0063":3})"}))
      << "a record with a key given twice has no text";
  // These are the counts after value(): record 1 grows from 2 members to 3, while those already
  // read whole stay at 2.
  std::vector<uint64_t> sizes;
  for (auto& u : ev.all<UnparsedLine>()) sizes.push_back(u.len);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 2, 3, 2, 2, 3}));
}

// ---- stderr

TEST(ChildStderr, LinesAreCappedAndForwardedWithoutALabel) {
  IoThreads io;
  EventLog ev;
  LogCapture logs;
  // Two blank lines come first, then one with trailing spaces. In the next, the two-byte character
  // takes bytes 2000 and 2001, across the cap of 2000. The last two steps exceed the limits on
  // line length and line count.
  auto spawn = fake_spawn("err",
                          "start\n"
                          "  stderr   \n"
                          "  stderr \n"
                          "  stderr first line  \n"
                          "  stderr " + std::string(1999, 'b') + "\xC3\xA9" + "tail\n"
                          "  stderr " + std::string(70000, 'c') + "\n"
                          "  stderr-flood 250 more\n"
                          "  exit 0\n");
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  auto lines = ev.all<StderrLine>();
  // The cap counts forwarded lines, so the blank ones take no place: 3 lines and 197 of the
  // flood's 250 make 200, and the other 53 are not forwarded.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0].text, "first line");
  EXPECT_FALSE(lines[0].truncated);
  EXPECT_EQ(lines[1].text, std::string(1999, 'b')) << "cut on a character boundary";
  EXPECT_TRUE(lines[1].truncated);
  EXPECT_EQ(lines[2].text, std::string(2000, 'c'));
  EXPECT_TRUE(lines[2].truncated) << "an oversize line keeps its head";
  EXPECT_EQ(lines[3].text, "more");
  auto capped = logs.matching("tillerd.child_stderr_capped");
  // Reaching the cap is logged once, not for each line dropped after it.
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_THAT(capped[0], HasSubstr("INFO tillerd.child_stderr_capped agent=err lines=200"));
}

// An adapter with a stderr label: its child's lines become log lines.
struct Labelled : Harness {
  explicit Labelled(std::string l) : label(std::move(l)) {}
  std::string label;
  std::optional<std::string> stderr_label() const override { return label; }
};

// With a label the lines go to the log in place of the events. By default only their length is
// logged; the text appears only when the environment variable asks for it.
TEST(ChildStderr, LabelledChildrenLogUnderTheirLabel) {
  IoThreads io;
  EventLog ev;
  LogCapture logs;
  auto spawn = fake_spawn("cx", "start\n  stderr  warn: x \n  stderr \n  exit 0\n");
  auto child = child_spawn(io.io, spawn,
                           ChildHooks{.events = ev.sender(), .harness = std::make_shared<Labelled>("codex_stderr")});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  EXPECT_EQ(ev.count<StderrLine>(), 0u);
  auto lines = logs.matching("tillerd.codex_stderr");
  ASSERT_EQ(lines.size(), 1u);
  // The length is that of the untrimmed line: " warn: x " has 9 bytes with its three spaces. The
  // blank line is not logged at all.
  EXPECT_THAT(lines[0], HasSubstr("INFO tillerd.codex_stderr agent=cx len=9"));

  ::setenv("TILLERD_LOG_CHILD_STDERR", "1", 1);
  spawn.agent_id = "mu";
  child = child_spawn(io.io, spawn,
                      ChildHooks{.events = ev.sender(), .harness = std::make_shared<Labelled>("muse_stderr")});
  ::unsetenv("TILLERD_LOG_CHILD_STDERR");
  // The variable is already unset here while the child's lines may still be on their way, so the
  // test relies on the setting being read during the spawn.
  ASSERT_TRUE(child);
  // Both children report into the same log, so the second one's exit is the second event.
  ASSERT_TRUE(ev.wait_count<ChildExit>(2));
  lines = logs.matching("tillerd.muse_stderr");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INFO tillerd.muse_stderr agent=mu text=\" warn: x \""));
}

// ---- exit

TEST(ChildExitWatch, CodeSignalAndExpected) {
  IoThreads io;
  EventLog ev;
  LogCapture logs;
  auto three = child_spawn(io.io, fake_spawn("c3", "start\n  exit 3\n"), ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(three);
  ASSERT_TRUE(ev.wait_count<ChildExit>(1));
  auto exits = ev.all<ChildExit>();
  // An exit gives either a code or a signal. It is expected only if the record's releasing flag
  // was set by then, which nobody did for this child.
  EXPECT_EQ(exits[0].code, 3);
  EXPECT_EQ(exits[0].signal, std::nullopt);
  EXPECT_FALSE(exits[0].expected);
  // exit_watch rises just after the exit event.
  EXPECT_TRUE((*three)->exit_watch.wait_blocking(30s));
  EXPECT_FALSE((*three)->alive->load());
  EXPECT_TRUE((*three)->exited->get());
  EXPECT_THAT(logs.matching("tillerd.child_exit agent=c3").at(0), HasSubstr("INFO tillerd.child_exit agent=c3 code=3 signal=- expected=false"));
  // After the reap the system may give the pid to another process, so child_signal must refuse and
  // return false.
  EXPECT_FALSE(child_signal(**three, SIGTERM)) << "a reaped child is never signalled";

  // The signal hook is asked first and may hold a signal back.
  auto asked = std::make_shared<std::vector<int32_t>>();
  // This script has no exit step, so the child is still running when the signals are sent.
  auto k9 = fake_spawn("k9", "start\n  emit {\"up\":1}\n");
  // The hook gets the pid and the signal; returning false holds the signal back. This one lets all
  // but SIGTERM through.
  k9.options.signal_hook = std::make_shared<const SignalHook>([asked](uint32_t, int32_t sig) {
    asked->push_back(sig);
    return sig != SIGTERM;
  });
  auto killed = child_spawn(io.io, k9, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(killed);
  // The child is up. Setting releasing marks its coming end as intended, and the open permission
  // request is there for the exit to clear.
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(1));
  (*killed)->releasing->store(true);
  (*killed)->pending_permissions->set({PendingPermission{"req-1", boost::json::object{{"a", 1}}}});
  // True does not mean that the signal was delivered: a signal held back by the hook gives the
  // same answer.
  EXPECT_TRUE(child_signal(**killed, SIGTERM));  // held back by the hook
  EXPECT_TRUE(child_signal(**killed, SIGKILL));
  EXPECT_EQ(*asked, (std::vector<int32_t>{SIGTERM, SIGKILL}));
  ASSERT_TRUE(ev.wait_count<ChildExit>(2));
  exits = ev.all<ChildExit>();
  EXPECT_EQ(exits[1].code, std::nullopt);
  // Signal 9 and not 15 shows that the held-back SIGTERM did not end the child.
  EXPECT_EQ(exits[1].signal, 9);
  EXPECT_TRUE(exits[1].expected);
  // The watcher empties the list before it sends the exit event, so no further wait is needed.
  EXPECT_TRUE((*killed)->pending_permissions->get().empty());
  EXPECT_THAT(logs.matching("tillerd.child_exit agent=k9").at(0), HasSubstr("code=- signal=9 expected=true"));

  // Exactly one exit event per child, whatever happens later.
  (*three)->exit_watch.wait_blocking(1s);
  EXPECT_EQ(ev.count<ChildExit>(), 2u);
}

// Whoever reacts to the exit event finds every mark of the exit already set.
// The exit event follows the reap and the drain; `exit_watch` is raised
// after it, and the end of the events comes last.
TEST(ChildExitWatch, TheExitEventComesBeforeExitWatchAndTheEndLast) {
  IoThreads io;
  EventLog ev;
  // The sink has to exist before the child does, so it reaches the record through a slot that is
  // filled after the spawn.
  auto slot = std::make_shared<std::shared_ptr<AgentChild>>();
  std::mutex mu;
  std::vector<bool> seen;  // exit_watch, exited, !alive at the exit event; exit_watch at the end
  // Looks at the marks while each event is being delivered and only then passes it on to the log.
  // Once the log shows the end, all four values are in place.
  EventSender sink([&, slot](ChildEvent e) {
    if (std::holds_alternative<ChildExit>(e)) {
      std::lock_guard lk(mu);
      auto& c = *slot;
      seen = {c->exit_watch.raised(), c->exited->get(), !c->alive->load()};
    } else if (std::holds_alternative<ChildEventsEnd>(e)) {
      std::lock_guard lk(mu);
      seen.push_back((*slot)->exit_watch.raised());
    }
    ev.sender().send(std::move(e));
  });
  // The child waits for input before it exits. Otherwise the exit event could come while the slot
  // is still empty and the sink would follow a null pointer.
  auto child = child_spawn(io.io, fake_spawn("marks", "on any\n  exit 4\n"), ChildHooks{.events = sink});
  ASSERT_TRUE(child);
  *slot = *child;
  // Lets the child go on to its exit, now that the slot is filled.
  EXPECT_EQ(child_stdin_enqueue_lines(*(*child)->stdin_queue, {"{\"go\":1}"}, false), EnqueueResult::Queued);
  ASSERT_TRUE(ev.wait_exit());
  ASSERT_TRUE(ev.wait_count<ChildEventsEnd>(1));
  std::lock_guard lk(mu);
  // At the exit event exit_watch is still down, while exited is set and alive is cleared; at the
  // end of the events exit_watch is up.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, true}));
  slot->reset();  // the record's sender holds the slot: break the cycle
}

// The harness exits at once, but its grandchild keeps the output pipes open, so the readers see no
// end of file. Only the drain deadline lets the exit be reported.
TEST(ChildExitWatch, GrandchildHoldingStdoutIsCutAtTheDrainDeadline) {
  IoThreads io;
  EventLog ev;
  DebugLines debug;
  LogCapture logs;
  // The script emits the grandchild's pid so that the test can kill it at the end and leave no
  // process behind.
  auto spawn = fake_spawn("gc", "start\n  grandchild 30\n  emit {\"gc\":${@grandchild}}\n  exit 0\n");
  // Shorter than the 2 s that fake_spawn sets, since the test has to wait out the whole time.
  spawn.options.drain_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  auto took = std::chrono::steady_clock::now() - t0;
  // Reported any sooner, the exit would not have waited for the readers up to the deadline.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  auto recs = ev.all<StdoutRecord>();
  ASSERT_EQ(recs.size(), 1u) << "output before the exit is delivered before the exit";
  EXPECT_EQ(ev.all<ChildExit>().at(0).code, 0);
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_drain_timeout agent=gc stream=stdout").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_drain_timeout agent=gc stream=stderr").size(), 1u)
      << "stderr gets no time beyond the same deadline";
  ::kill(static_cast<pid_t>(recs[0].payload->as_object().at("gc").to_number<int64_t>()), SIGKILL);
}

TEST(ChildExitWatch, PollsWithoutAProcessDescriptor) {
  IoThreads io;
  EventLog ev;
  LogCapture logs;
  ChildHooks hooks{.events = ev.sender()};
  // Makes the watcher ignore the process descriptor and check the child every 100 ms instead.
  hooks.exit_listener = false;
  auto child = child_spawn(io.io, fake_spawn("poll", "after 50\n  exit 7\n"), hooks);
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_exit());
  EXPECT_EQ(ev.all<ChildExit>().at(0).code, 7);
  // The warning is logged once when the watcher starts, not at each poll.
  EXPECT_EQ(logs.matching("WARN tillerd.child_exit_listener_unavailable err=").size(), 1u);
  EXPECT_THAT(logs.matching("child_exit_listener_unavailable").at(0), HasSubstr("fallback_ms=100"));
}

TEST(ChildExitWatch, WaitStatusDecoding) {
  // 3 << 8 is 0x300: its low seven bits are 0, which means a normal exit, and the byte above them
  // holds the code 3.
  EXPECT_EQ(decode_wait_status(3 << 8).code, 3);
  // Low seven bits from 1 to 126 are the number of the signal that ended the child.
  EXPECT_EQ(decode_wait_status(9).signal, 9);
  // The low seven bits of 0x137f are 127, the mark of a stopped child. It has not ended, so
  // neither field is set, although the upper byte holds 0x13.
  auto stopped = decode_wait_status(0x137f);
  EXPECT_EQ(stopped.code, std::nullopt);
  EXPECT_EQ(stopped.signal, std::nullopt);
}

// The record outlives the registry's handle: its tasks finish on their cells.
TEST(ChildRecord, TasksOutliveTheRecord) {
  IoThreads io;
  EventLog ev;
  // Declared outside the block so that the exit can still be awaited after the record's handle is
  // gone.
  runtime::OnceFlag exit_watch;
  {
    auto child = child_spawn(io.io, fake_spawn("drop", "on any\n  echo\neof\n  exit 5\n"), ChildHooks{.events = ev.sender()});
    ASSERT_TRUE(child);
    // The copy shares its state with the record's flag, so the watcher's raise reaches it.
    exit_watch = (*child)->exit_watch;
    // The line is still in the queue or on its way when the block ends and drops the handle.
    EXPECT_EQ(child_stdin_enqueue_lines(*(*child)->stdin_queue, {"{\"x\":1}"}, true), EnqueueResult::Queued);
  }
  // The last queue handle went with the record: the writer writes what was
  // queued, closes stdin, and the harness ends.
  ASSERT_TRUE(exit_watch.wait_blocking(kWait));
  ASSERT_TRUE(ev.wait_exit());
  // Code 5 comes only from the script's eof branch, so it proves that stdin was closed without any
  // close request from the test.
  EXPECT_EQ(ev.all<ChildExit>().at(0).code, 5);
  // The echoed line shows that what was queued was written before stdin closed.
  EXPECT_GE(ev.count<StdoutRecord>(), 1u);
}

}  // namespace
}  // namespace quorrin::child
