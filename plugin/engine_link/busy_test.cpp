// Busy agents of an engine status report, and the background task scans
// over a recorded Claude Code stream, replayed from its file and emitted live
// by the fake harness.
#include "plugin/engine_link/busy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/tape.h"
#include "kit/subprocess.h"

namespace quorrin::engine_link {
namespace {

// Dereferences the parse result unchecked, so it suits only text known to be valid JSON.
boost::json::value V(std::string_view t) { return *json::parse_value(t); }

TEST(BusyClassify, Table) {
  struct Case {
    std::string entry;
    std::optional<BusyWork> want;
  };
  // An empty `want` means the entry must be dropped. Several rows differ in one field to pin down
  // precedence: with one background shell, 2 open tasks give subagent but 0 give shell. The row
  // with -1 and 1.5 shows that neither counts, leaving the subagent fallback.
  Case cases[] = {
      {R"({"agentId":"a","busy":true,"alive":false})", std::nullopt},
      {R"({"agentId":"a","busy":true})", BusyWork::subagent},
      {R"({"agentId":"a","busy":true,"alive":"no"})", BusyWork::subagent},
      {R"({"busy":true})", std::nullopt},
      {R"({"agentId":7,"busy":true})", std::nullopt},
      {R"({"agentId":"a","busy":"true"})", std::nullopt},
      {R"({"agentId":"a","busy":false,"turnOpen":true})", std::nullopt},
      {R"({"agentId":"a","busy":true,"turnOpen":true,"workflow":true})", BusyWork::turn},
      {R"({"agentId":"a","busy":true,"workflow":true,"openTasks":3})", BusyWork::workflow},
      {R"({"agentId":"a","busy":true,"openTasks":2,"backgroundShells":1})", BusyWork::subagent},
      {R"({"agentId":"a","busy":true,"openTasks":0,"backgroundShells":1})", BusyWork::shell},
      {R"({"agentId":"a","busy":true,"openTasks":-1,"backgroundShells":1.5})", BusyWork::subagent},
      {R"({"agentId":"a","busy":true,"turnOpen":"true","backgroundShells":"2"})", BusyWork::subagent},
      {R"({"agentId":"","busy":true,"backgroundShells":4})", BusyWork::shell},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = busy_agent_classify(V(c.entry));
    // Stops at the first disagreement, so `want` is known to hold a value whenever `got` does
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.entry;
    if (got) {
      EXPECT_EQ(got->work, *c.want) << c.entry;
    }
  }
  EXPECT_EQ(busy_work_word(BusyWork::shell), "shell");
}

TEST(BusyClassify, ReportsSortedAndShaped) {
  // A report without `features`, or with an object in its place, gives no list at all, which
  // differs from the empty list of a well-formed report with no children.
  EXPECT_FALSE(engine_busy_agents(V(R"({"children":[{"agentId":"a","busy":true}]})")));
  EXPECT_FALSE(engine_busy_agents(V(R"({"features":{},"children":[]})")));
  EXPECT_EQ(engine_busy_agents(V(R"({"features":[],"children":[]})"))->size(), 0u);
  auto list = engine_busy_agents(V(R"({"features":["x"],"children":[
      {"agentId":"b","busy":true,"turnOpen":true},{"agentId":"a","busy":true},
      {"agentId":"b","busy":true,"backgroundShells":1},{"agentId":"c","busy":false}]})"));
  ASSERT_TRUE(list);
  // Agent b is listed twice and both entries stay, turn before shell as in the report; a sort that
  // was not stable could swap them. Agent c is not busy and drops out.
  EXPECT_EQ(*list, (std::vector<BusyAgent>{{"a", BusyWork::subagent}, {"b", BusyWork::turn}, {"b", BusyWork::shell}}));
}

// What the engine link's bookkeeping takes from a stream: the Bash tasks
// and all tasks of the last change, and the watches of assistant records.
struct Tracked {
  TaskIdSet bash, all;
  // One snapshot per change record, so states that later records overwrite can still be checked.
  std::vector<TaskIdSet> bash_history, all_history;
  std::vector<TaskWatch> watches;
  int changes = 0;
};

// Replays a stream one line at a time. Each change record with a task array replaces the current
// sets whole, while watches pile up across assistant records.
Tracked track(std::istream& lines) {
  Tracked t;
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse_value(line);
    // EXPECT is used because ASSERT needs a function returning void; a bad line fails the test and
    // the replay goes on.
    EXPECT_TRUE(v) << line;
    if (!v) continue;
    const auto& o = v->get_object();
    if (o.at("type") == "system" && o.if_contains("subtype") && o.at("subtype") == "background_tasks_changed") {
      ++t.changes;
      const auto* tasks = o.if_contains("tasks");
      // Without a task array the previous sets stand and are recorded again, so both histories
      // keep one entry per change.
      if (tasks && tasks->is_array()) {
        t.bash = background_bash_task_ids(tasks->get_array());
        t.all = background_task_ids(tasks->get_array());
      }
      t.bash_history.push_back(t.bash);
      t.all_history.push_back(t.all);
    } else if (o.at("type") == "assistant") {
      boost::system::error_code ec;
      // The error code overload gives null for a missing path, so assistant records without
      // content are passed over.
      const auto* content = v->find_pointer("/message/content", ec);
      if (content && content->is_array()) {
        auto w = task_watch_scan(content->get_array());
        t.watches.insert(t.watches.end(), w.begin(), w.end());
      }
    }
  }
  return t;
}

void expect_recorded(const Tracked& t) {
  EXPECT_EQ(t.changes, 2);
  // Guards the [0] lookups below, but returns only from this helper, not from the calling test.
  ASSERT_EQ(t.bash_history.size(), 2u);
  EXPECT_EQ(t.bash_history[0], (TaskIdSet{"b1-c"}));
  // Three of these ids are missing from the Bash set above, which shows the filter at work on the
  // same record.
  EXPECT_EQ(t.all_history[0], (TaskIdSet{"b1-c", "amb_2", "hid-3", "agent-4"}));
  EXPECT_TRUE(t.bash.empty());
  EXPECT_TRUE(t.all.empty());
  // The tu-5 entry has no task ids, which only a Monitor can produce.
  EXPECT_EQ(t.watches, (std::vector<TaskWatch>{{"tu-2", {"b1-c"}}, {"tu-4", {"agent-4"}}, {"tu-5", {}}}));
}

TEST(TaskScans, RecordedStreamFromItsFile) {
  std::ifstream f("testdata/claude_background_stream.jsonl");
  // Without this check a missing file would read as an empty stream and fail later with less
  // telling messages.
  ASSERT_TRUE(f);
  expect_recorded(track(f));
}

TEST(TaskScans, SameStreamLiveFromTheFakeHarness) {
  std::ifstream f("testdata/claude_background_stream.jsonl");
  // Each recorded line becomes one emit step, so the harness should print the same records that
  // the file test reads directly.
  std::string script = "start\n", line;
  while (std::getline(f, line)) script += "  emit " + line + "\n";
  script += "  exit 0\n";
  platform::Command cmd{.program = QUORRIN_FAKE_HARNESS,
                        .args = {"--script", script, "--output-format", "stream-json"}};
  auto run = kit::subprocess_run(cmd, std::nullopt,
                                 {std::chrono::seconds(30), std::chrono::seconds(2), 1 << 20, 1 << 16, true, false});
  ASSERT_TRUE(run) << run.error().text();
  // Checked before the output is parsed, so a failed harness shows its own error text instead of
  // mismatched task sets.
  ASSERT_EQ(run->exit_code, 0u) << run->err.bytes;
  std::istringstream out(run->out.bytes);
  expect_recorded(track(out));
}

// A stream the real Claude Code CLI wrote (tests/harness, against the fake
// model server): two background Bash commands, the second reading a task's
// output file, each listed, finished and dropped again.
TEST(TaskScans, StreamRecordedFromTheRealCli) {
  std::ifstream f("testdata/claude_cli_background_recorded.jsonl");
  ASSERT_TRUE(f);
  auto t = track(f);
  // The four changes read: first task, both, first alone, none. Both histories match because every
  // listed task passes the Bash filter.
  std::vector<TaskIdSet> want{{"bsj1uuz1n"}, {"bsj1uuz1n", "bguz1ib2y"}, {"bsj1uuz1n"}, {}};
  EXPECT_EQ(t.bash_history, want);
  EXPECT_EQ(t.all_history, want);
  // The watched id b1-c appears in none of the sets above: the scan takes ids from the command
  // text and does not check them against listed tasks.
  EXPECT_EQ(t.watches, (std::vector<TaskWatch>{{"toolu_fake_3", {"b1-c"}}}));
}

TEST(TaskScans, CommandTaskIds) {
  // x1 is read twice but reported once, at its first position.
  EXPECT_EQ(command_task_ids("a/tasks/x1.output b/tasks/x1.output c/tasks/y_2.output"),
            (std::vector<std::string>{"x1", "y_2"}));
  // These fail in turn on the wrong ending, an empty id and a space that breaks the run.
  EXPECT_TRUE(command_task_ids("/tmp/tasks/abc.log /tmp/tasks/.output /tmp/tasks/a b.output").empty());
  EXPECT_EQ(command_task_ids("/tasks//tasks/z.output"), (std::vector<std::string>{"z"}));
}

}  // namespace
}  // namespace quorrin::engine_link
