/*
 * Translates journal lines into JSON-RPC notifications. muse_mirror_frames cuts a chunk into
 * lines, frames_of_line filters and parses each line and chooses the frames by event kind, and the
 * builders further down wrap them with the session id. Workflow events also change state.runs: a
 * launch opens an entry, phase and child events update it, and the reconcile event sends the last
 * frame and erases it. The caller therefore keeps one MuseMirrorState per journal and passes the
 * chunks in order.
 */
#include "engine/harness/muse/mirror.h"

#include <boost/json/parse.hpp>

#include "base/text/utf8.h"
#include "engine/harness/muse/scans.h"

namespace quorrin::muse {

namespace {

// The view points into the JSON value it was read from, so it must not outlive that value. A
// member of another type counts as missing.
std::optional<std::string_view> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<uint64_t> u64_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// A cheap text test before the parse. Each kind that frames_of_line handles needs a marker here,
// or its lines are dropped unparsed. A marker may also occur in unrelated text, so the kind is
// compared exactly after the parse.
constexpr std::string_view kKindMarkers[] = {"\"started\"",           "\"terminal\"",           "assistant_message_committed",
                                             "workflow_run_launched", "workflow_script_fact",   "workflow_child_lifecycle",
                                             "workflow_launch_reconciled"};

bool wanted(std::string_view line) {
  if (line.find("\"runtime.session\"") == std::string_view::npos) return false;
  for (auto m : kKindMarkers)
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

void frames_of_line(std::string_view line, MuseMirrorState& state, std::vector<bj::value>& out) {
  if (!text::utf8_valid(line) || !wanted(line)) return;
  boost::system::error_code ec;
  bj::parse_options opts;
  // Boost.JSON stops at 32 levels by default. A record nested deeper than 128 fails the parse and
  // is skipped like other broken lines.
  opts.max_depth = 128;
  bj::value v = bj::parse(line, ec, {}, opts);
  if (ec || !v.is_object()) return;
  const bj::object& record = v.get_object();
  // The marker in wanted may have matched anywhere in the line; only this member decides.
  if (string_member(record, "payload_type") != std::optional<std::string_view>("runtime.session")) return;
  const bj::value* pv = record.if_contains("payload");
  if (!pv || !pv->is_object()) return;
  const bj::object& payload = pv->get_object();
  const bj::value* ev = payload.if_contains("event");
  if (!ev) return;
  auto run = string_member(payload, "run_id");
  auto at = u64_of(record.if_contains("recorded_at"));
  // The journal counts microseconds: 1717243200500000 becomes 2024-06-01T12:00:00.500000Z. A
  // missing or negative time leaves the text empty and does not drop the record.
  std::string recorded = at ? muse_time_text(*at) : std::string();
  if (!ev->is_object()) return;
  const bj::object& event = ev->get_object();
  std::string_view kind = string_member(event, "kind").value_or("");
  // A started or terminal event with a task_id belongs to a task inside the turn, so it must not
  // open or close the turn itself.
  const bool task_level = event.contains("task_id");
  auto run_id = string_member(event, "workflow_run_id");
  auto open_run = [&]() -> MirrorWorkflowRun* {
    if (!run_id) return nullptr;
    auto it = state.runs.find(std::string(*run_id));
    return it == state.runs.end() ? nullptr : &it->second;
  };
  auto append = [&](std::vector<bj::value> frames) {
    for (auto& f : frames) out.push_back(std::move(f));
  };

  if (kind == "started") {
    if (!task_level && event.contains("prompt") && run) out.emplace_back(muse_mirror_turn_started(state.session_id, *run));
  } else if (kind == "terminal") {
    if (!task_level && run) out.emplace_back(muse_mirror_turn_completed(state.session_id, *run, event));
  } else if (kind == "workflow_run_launched") {
    if (!run_id) return;
    MirrorWorkflowRun r;
    auto task = string_member(event, "workflow_task_id");
    r.item_id = std::string(task ? *task : *run_id);
    if (const bj::value* ni = event.if_contains("name_identity"); ni && ni->is_object())
      if (auto name = string_member(ni->get_object(), "name")) r.entry_id = std::string(*name);
    r.recorded_at = recorded;
    std::string id(*run_id);
    // A second launch with the same run id replaces the entry, so its children are forgotten and
    // its revision starts again.
    state.runs[id] = std::move(r);
    append(muse_mirror_workflow_frame(state, "item/started", id, "inProgress"));
  } else if (kind == "workflow_child_lifecycle") {
    MirrorWorkflowRun* r = open_run();
    // A run whose launch was not read, for example because it came before the tail's start, has no
    // entry, and its child events are ignored.
    if (!r) return;
    r->recorded_at = recorded;
    muse_workflow_child_update(*r, event);
    append(muse_mirror_workflow_frame(state, "item/updated", std::string(*run_id), "inProgress"));
  } else if (kind == "workflow_script_fact") {
    MirrorWorkflowRun* r = open_run();
    if (!r || string_member(event, "fact_kind") != std::optional<std::string_view>("phase")) return;
    // A phase sends no frame of its own. It is kept for children first seen later; a phase fact
    // without text clears it.
    if (auto text = string_member(event, "text")) r->phase = std::string(*text);
    else r->phase.reset();
  } else if (kind == "workflow_launch_reconciled") {
    if (!open_run()) return;
    auto message = string_member(event, "message");
    // The message is plain text that may hold JSON, so it is searched and not parsed. Without a
    // message the run counts as completed.
    bool failed = message && message->find("\"launch_admitted\":false") != std::string_view::npos;
    std::string id(*run_id);
    // The frame is built from the entry in state.runs, so it has to come before the erase.
    append(muse_mirror_workflow_frame(state, "item/completed", id, failed ? "failed" : "completed"));
    state.runs.erase(id);
  } else if (kind == "assistant_message_committed") {
    auto message_id = string_member(event, "message_id");
    auto text = string_member(event, "text");
    if (!run || !message_id || !text || !muse_non_blank(*text)) return;
    bj::object item{{"itemId", *message_id}, {"kind", "agentMessage"}, {"turnId", *run},  {"revision", 1},
                    {"status", "completed"}, {"recordedAt", recorded}, {"text", *text}};
    if (auto phase = string_member(event, "phase")) item["phase"] = *phase;
    out.emplace_back(muse_session_notification(state.session_id, "item/completed", bj::object{{"item", std::move(item)}}));
  }
}

}  // namespace

bj::object muse_session_notification(std::string_view session_id, std::string_view method, bj::object params) {
  params["sessionId"] = session_id;
  return bj::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

bj::object muse_mirror_turn_started(std::string_view session_id, std::string_view run_id) {
  return muse_session_notification(session_id, "turn/started", bj::object{{"turnId", run_id}});
}

bj::object muse_mirror_turn_completed(std::string_view session_id, std::string_view run_id, const bj::object& event) {
  const bj::value* terminal = event.if_contains("terminal");
  // A missing terminal is sent as null. The reason becomes an error only when the turn did not
  // complete: terminal failed with reason "x" gives error.message "x", while terminal completed
  // drops the reason.
  bj::object params{{"turnId", run_id}, {"terminal", terminal ? *terminal : bj::value()}};
  if (const bj::value* d = event.if_contains("turn_duration_ms")) params["durationMs"] = *d;
  auto reason = string_member(event, "reason");
  bool completed = terminal && terminal->is_string() && terminal->get_string() == "completed";
  if (reason && !completed) params["error"] = bj::object{{"message", *reason}};
  return muse_session_notification(session_id, "turn/completed", std::move(params));
}

std::vector<bj::value> muse_mirror_workflow_frame(MuseMirrorState& state, std::string_view method,
                                                  const std::string& run_id, std::string_view status) {
  auto it = state.runs.find(run_id);
  if (it == state.runs.end()) return {};
  MirrorWorkflowRun& r = it->second;
  // Each frame of a run raises the revision, so launch, one child event and reconcile send 1, 2
  // and 3.
  ++r.revision;
  bj::array children;
  for (const auto& c : r.children) children.push_back(c);
  bj::object item{{"itemId", r.item_id},   {"kind", "workflow"},         {"workflowRunId", run_id},
                  {"entryId", r.entry_id}, {"status", status},           {"revision", r.revision},
                  {"recordedAt", r.recorded_at}, {"children", std::move(children)}};
  std::vector<bj::value> out;
  out.emplace_back(muse_session_notification(state.session_id, method, bj::object{{"item", std::move(item)}}));
  return out;
}

void muse_workflow_child_update(MirrorWorkflowRun& run, const bj::object& event) {
  auto child = string_member(event, "child_id");
  if (!child) return;
  // A child is known by id and attempt together, and a missing attempt means 1. Attempt 2 of child
  // c1 gets its own entry beside attempt 1.
  uint64_t attempt = u64_of(event.if_contains("attempt")).value_or(1);
  bj::object* target = nullptr;
  for (auto& c : run.children) {
    const bj::value* id = c.if_contains("childId");
    if (id && id->is_string() && id->get_string() == *child && u64_of(c.if_contains("attempt")) == attempt) {
      target = &c;
      break;
    }
  }
  if (!target) {
    bj::object fresh{{"childId", *child}, {"attempt", attempt}};
    if (run.phase) fresh["phase"] = *run.phase;
    run.children.push_back(std::move(fresh));
    // Taken after push_back, which may move the vector's elements.
    target = &run.children.back();
  }
  // Members that the event leaves out keep their earlier values, so the entry gathers what several
  // events report.
  if (auto s = string_member(event, "status")) (*target)["status"] = *s;
  if (auto s = string_member(event, "label")) (*target)["label"] = *s;
  if (auto s = string_member(event, "terminal")) (*target)["terminal"] = *s;
  if (auto d = u64_of(event.if_contains("duration_ms"))) (*target)["durationMs"] = *d;
  if (const bj::value* u = event.if_contains("usage")) {
    const bj::object* uo = u->is_object() ? &u->get_object() : nullptr;
    uint64_t in = uo ? u64_of(uo->if_contains("input_tokens")).value_or(0) : 0;
    uint64_t outp = uo ? u64_of(uo->if_contains("output_tokens")).value_or(0) : 0;
    (*target)["usage"] = bj::object{{"inputTokens", in}, {"outputTokens", outp}};
  }
}

std::vector<bj::value> muse_mirror_frames(std::string_view chunk, MuseMirrorState& state) {
  std::vector<bj::value> out;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    frames_of_line(line, state, out);
    // Without a line feed the rest was the last line. Going on would compute npos + 1, which is 0,
    // and the loop would never end.
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quorrin::muse
