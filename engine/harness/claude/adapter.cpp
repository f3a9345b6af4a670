#include "engine/harness/claude/adapter.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/child/child_output.h"
#include "engine/protocol/mcp_control.h"
#include "engine/harness/claude/stream_json.h"
#include "engine/store/replay.h"

namespace quorrin::claude {

namespace bj = boost::json;
namespace asio = boost::asio;

ClaudeHarness* claude_of(const child::AgentChild& c) { return dynamic_cast<ClaudeHarness*>(c.harness.get()); }

AutoContinueContext claude_auto_continue_context(const child::AgentChild& c, const ClaudeHarness& w) {
  AutoContinueContext ctx;
  ctx.agent_id = c.agent_id;
  ctx.cwd = c.cwd_path;
  ctx.claude_config_dir = w.config_dir;
  ctx.timings = w.timings.auto_continue;
  ctx.auto_continue = w.auto_continue;
  ctx.alive = c.alive;
  ctx.releasing = c.releasing;
  ctx.remote_control = w.remote_control;
  ctx.turn_clock = c.turn_clock;
  ctx.stdin_queue = c.stdin_queue;
  ctx.publish = w.publish;
  return ctx;
}

RequestMinter claude_minter(const child::AgentChild& c) { return RequestMinter{c.pid, c.request_counter.get()}; }

bool child_turn_mark_started(child::Cell<RemoteControl>& remote_control,
                             child::Cell<std::optional<uint64_t>>& turn_clock, uint64_t now_ms) {
  auto rc = remote_control.lock();
  auto clock = turn_clock.lock();
  if (clock->has_value()) return false;
  *clock = now_ms;
  rc->turn_live = true;
  return true;
}

size_t child_pending_resolve(std::vector<child::PendingPermission>& pending, const bj::value& record) {
  size_t before = pending.size();
  if (json_is(record, "type", "user")) {
    const bj::value* message = json::member(record, "message");
    if (!message || !message->is_object()) return 0;
    const bj::value* content = json::member(*message, "content");
    if (!content || !content->is_array()) return 0;
    std::set<std::string, std::less<>> ids;
    for (const bj::value& b : content->get_array()) {
      if (!json_is(b, "type", "tool_result")) continue;
      if (auto id = json::member_string(b, "tool_use_id")) ids.emplace(*id);
    }
    if (ids.empty()) return 0;
    std::erase_if(pending, [&](const child::PendingPermission& p) {
      const bj::value* req = json::member(p.record, "request");
      auto id = req ? json::member_string(*req, "tool_use_id") : std::nullopt;
      return id && ids.count(*id);
    });
  } else if (json_is(record, "type", "control_cancel_request")) {
    auto id = json::member_string(record, "request_id");
    if (!id) return 0;
    std::erase_if(pending, [&](const child::PendingPermission& p) { return p.request_id == *id; });
  }
  return before - pending.size();
}

namespace {

// Every root member a rule of this handler, or a fan-out rule of the
// harness, reads of a record it reads from the head alone (an assistant
// message or a stream event: see on_record). A rule that comes to read
// another member of such a record names it here.
constexpr std::string_view kClaudeHeadKeys[] = {
    "type",       "subtype",     "session_id", "error",           "isReplay",          "uuid",
    "response",   "request",     "request_id", "rate_limit_info", "task_type",         "task_id",
    "tool_use_id", "ambient",    "skip_transcript", "patch",      "workflow_progress", "tasks",
    "owned_by_subagent", "method", "id"};

// The records a child streams by in numbers while it answers, passed on as
// they are: read from their head.
bool claude_streams_by(const bj::value& head) {
  return json_is(head, "type", "assistant") || json_is(head, "type", "stream_event");
}

class ClaudeStdout final : public child::StdoutHandler {
 public:
  ClaudeStdout(asio::io_context& io, const child::AgentChild& c, std::shared_ptr<ClaudeHarness> w)
      : io_(io), c_(c), w_(std::move(w)), ac_(claude_auto_continue_context(c, *w_)), mint_(claude_minter(c)) {}

  void on_record(const child::StdoutContext& ctx, json::Sourced record) override;
  std::span<const std::string_view> head_keys() const override { return kClaudeHeadKeys; }
  // Only the records that stream by are read from their head; any other is
  // made whole at once.
  bool head_only(const bj::value& head) const override { return claude_streams_by(head); }

 private:
  void publish(protocol::ServerMsg m) const {
    if (w_->publish) w_->publish(std::move(m));
  }
  void arm_self_start(uint64_t now) const { w_->self_start->set(SelfStart{true, now}); }
  void session_step(const bj::value& r) const;
  void self_start_step(const bj::value& r, bool is_init, uint64_t now) const;
  void replay_step(const bj::value& r) const;
  void tasks_step(const bj::value& r, uint64_t now) const;
  void workflow_step(const bj::value& r, uint64_t now) const;
  void shells_step(const bj::value& r) const;
  void pending_step(const bj::value& r) const;
  // False when the record is consumed. A changed record loses its text.
  bool answers_step(json::Sourced& rec) const;
  bool remint_step(const bj::value& r) const;

  // What the handler reads of the record: its id and pid, and the cells it
  // shares with it (not a copy of the whole record, whose strings, paths and
  // environment every idle agent would hold twice).
  struct RecordCells {
    explicit RecordCells(const child::AgentChild& c)
        : agent_id(c.agent_id),
          pid(c.pid),
          session_id(c.session_id),
          pending_permissions(c.pending_permissions),
          models(c.models),
          stdin_queue(c.stdin_queue),
          turn_clock(c.turn_clock),
          request_counter(c.request_counter) {}
    std::string agent_id;
    uint32_t pid;
    child::SharedCell<std::optional<std::string>> session_id;
    child::SharedCell<std::vector<child::PendingPermission>> pending_permissions;
    child::SharedCell<std::vector<child::ModelChoice>> models;
    std::shared_ptr<child::StdinQueue> stdin_queue;
    child::SharedCell<std::optional<uint64_t>> turn_clock;
    child::SharedCounter request_counter;  // what mint_ counts with
  };

  asio::io_context& io_;
  RecordCells c_;
  std::shared_ptr<ClaudeHarness> w_;
  AutoContinueContext ac_;
  RequestMinter mint_;
};

void ClaudeStdout::session_step(const bj::value& r) const {
  auto sid = json::member_string(r, "session_id");
  if (!sid) return;
  bool fresh = c_.session_id->with([&](std::optional<std::string>& s) {
    if (s && *s == *sid) return false;
    s = std::string(*sid);
    return true;
  });
  if (!fresh) return;
  log::info("tillerd.child_session").kv("agent", c_.agent_id).kv("session", *sid);
  publish(protocol::server::Session{std::string(*sid)});
}

void ClaudeStdout::self_start_step(const bj::value& r, bool is_init, uint64_t now) const {
  bool signal = json_is(r, "type", "assistant") || json_is(r, "type", "stream_event");
  if (!signal && is_init) {
    SelfStart s = w_->self_start->get();
    uint64_t since = now > s.at_ms ? now - s.at_ms : 0;
    signal = s.armed && (now == 0 || since < w_->timings.self_start_window_ms);
  }
  if (!signal || !child_turn_mark_started(*w_->remote_control, *c_.turn_clock, now)) return;
  w_->self_start->with([](SelfStart& s) { s.armed = false; });
  log::info("tillerd.child_turn_self_started").kv("agent", c_.agent_id);
}

void ClaudeStdout::replay_step(const bj::value& r) const {
  auto uuid = claude_replayed_user_uuid(r);
  if (!uuid) return;
  std::optional<std::string> label = w_->uuid_map->with([&](std::map<std::string, std::string>& m) {
    auto it = m.find(*uuid);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  w_->replay_slot->set(ReplaySlot{std::move(label), r});
}

void ClaudeStdout::tasks_step(const bj::value& r, uint64_t now) const {
  if (auto list = claude_task_list(r)) {
    std::set<std::string> fresh(list->begin(), list->end());
    std::optional<size_t> changed;
    {
      auto open = w_->open_tasks->lock();
      bool differs = fresh.size() != open->size();
      bool dropped = false;
      for (const auto& id : *open) {
        if (!fresh.count(id)) dropped = differs = true;
      }
      if (differs) {
        if (dropped) arm_self_start(now);
        *open = fresh;
        changed = fresh.size();
      }
    }
    if (changed) log::info("tillerd.child_tasks").kv("agent", c_.agent_id).kv("open", *changed).kv("source", "list");
    return;
  }
  if (auto id = claude_task_started_id(r)) {
    bool fresh = w_->open_tasks->with([&](std::set<std::string>& s) { return s.insert(*id).second; });
    if (fresh) log::info("tillerd.child_task_started").kv("agent", c_.agent_id).kv("task", *id);
    return;
  }
  auto ended = claude_task_notification_id(r);
  if (!ended) ended = claude_task_finished_id(r);
  if (!ended) return;
  bool was = w_->open_tasks->with([&](std::set<std::string>& s) { return s.erase(*ended) > 0; });
  if (!was) return;
  log::info("tillerd.child_task_ended").kv("agent", c_.agent_id).kv("task", *ended);
  arm_self_start(now);
}

void ClaudeStdout::workflow_step(const bj::value& r, uint64_t now) const {
  if (auto id = claude_workflow_started_id(r)) {
    log::info("tillerd.child_workflow_started").kv("agent", c_.agent_id).kv("task", *id);
    w_->workflow->set(Workflow{*id, r, std::nullopt, now});
    return;
  }
  if (auto id = claude_workflow_progress_id(r)) {
    w_->workflow->with([&](std::optional<Workflow>& w) {
      if (w && w->task_id == *id) w->last_update = r;
    });
    return;
  }
  if (auto id = claude_task_finished_id(r)) {
    bool ended = false;
    {
      auto w = w_->workflow->lock();
      if (*w && (*w)->task_id == *id) {
        ended = true;
        arm_self_start(now);
        w->reset();
      }
    }
    if (ended) log::info("tillerd.child_workflow_ended").kv("agent", c_.agent_id).kv("task", *id);
  }
}

void ClaudeStdout::shells_step(const bj::value& r) const {
  auto ev = claude_shell_event(r);
  if (!ev) return;
  auto [before, after] = w_->bg_shells->with([&](BgShells& s) {
    size_t b = s.open.size();
    if (auto* st = std::get_if<ShellStarted>(&*ev)) {
      if (st->by_subagent) s.subagent.insert(st->id);
      s.open.insert(st->id);
    } else if (auto* en = std::get_if<ShellEnded>(&*ev)) {
      s.open.erase(en->id);
      s.subagent.erase(en->id);
    } else {
      const auto& ids = std::get<ShellList>(*ev).ids;
      s.open = std::set<std::string>(ids.begin(), ids.end());
      std::erase_if(s.subagent, [&](const std::string& id) { return !s.open.count(id); });
    }
    return std::pair{b, s.open.size()};
  });
  if (before != after) log::info("tillerd.child_background_shells").kv("agent", c_.agent_id).kv("count", after);
}

void ClaudeStdout::pending_step(const bj::value& r) const {
  if (auto id = claude_permission_request_id(r)) {
    bool added = c_.pending_permissions->with([&](std::vector<child::PendingPermission>& p) {
      for (const auto& e : p) {
        if (e.request_id == *id) return false;
      }
      p.push_back({*id, r});
      return true;
    });
    if (added) log::debug("tillerd.child_request_pending").kv("agent", c_.agent_id).kv("id", *id);
    return;
  }
  if (json_is(r, "type", "result")) {
    size_t cleared = c_.pending_permissions->with([](std::vector<child::PendingPermission>& p) {
      return std::exchange(p, {}).size();
    });
    if (cleared) log::debug("tillerd.child_requests_cleared").kv("agent", c_.agent_id).kv("count", cleared);
    w_->replay_slot->set(std::nullopt);
    w_->self_start->with([](SelfStart& s) { s.armed = false; });
    AppliedActions a = child_turn_end_remint(*w_->remote_control, *c_.turn_clock, *c_.stdin_queue, mint_);
    child_log_events(c_.agent_id, c_.pid, a.events);
    if (a.refused) log::debug("tillerd.child_remint_unsent").kv("agent", c_.agent_id).kv("step", "off");
    return;
  }
  size_t removed = c_.pending_permissions->with(
      [&](std::vector<child::PendingPermission>& p) { return child_pending_resolve(p, r); });
  if (removed) log::debug("tillerd.child_requests_resolved").kv("agent", c_.agent_id).kv("count", removed);
}

bool ClaudeStdout::answers_step(json::Sourced& rec) const {
  const bj::value& r = rec.head();
  auto rid = claude_response_id(r);
  if (!rid) return true;
  const bj::value* resp = json::member(r, "response");
  const bj::value* payload = resp ? json::member(*resp, "response") : nullptr;
  if (*rid == w_->init_request_id) {
    std::vector<child::ModelChoice> models = claude_models_from_response(r);
    log::info("tillerd.child_models").kv("agent", c_.agent_id).kv("families", models.size());
    if (!models.empty()) {
      c_.models->set(models);
      protocol::server::Models m;
      for (const auto& x : models) m.models.push_back({x.family, x.resolved});
      publish(std::move(m));
    }
    bool automatic = payload && json_true(*payload, "remote_control_auto_enable");
    log::info("tillerd.child_remote_control").kv("agent", c_.agent_id).kv("auto_enable", automatic);
    if (automatic) {
      std::vector<std::string> line{claude_encode_remote_control(w_->rc_request_id, true)};
      if (child::child_stdin_enqueue_lines(*c_.stdin_queue, std::move(line), false) != child::EnqueueResult::Queued)
        log::debug("tillerd.child_remote_control_unsent").kv("agent", c_.agent_id);
    }
    return false;
  }
  if (*rid == w_->rc_request_id) {
    auto bridge = payload ? json::member_string(*payload, "bridge_session_id") : std::nullopt;
    if (bridge) {
      log::info("tillerd.child_remote_control").kv("agent", c_.agent_id).kv("outcome", "bridged").kv("bridge", *bridge);
    } else {
      auto err = claude_control_response_error(r);
      log::warn("tillerd.child_remote_control")
          .kv("agent", c_.agent_id)
          .kv("outcome", "refused")
          .kv("err", err ? *err : std::string("-"));
    }
    AppliedActions a;
    {
      auto rc = w_->remote_control.get()->lock();
      rc->bridged = bridge.has_value();
      std::vector<ChildAction> actions;
      if (rc->bridged) remint_try_start(*rc, mint_, actions);
      a = child_apply_actions(*c_.stdin_queue, std::move(actions));
    }
    child_log_events(c_.agent_id, c_.pid, a.events);
    if (a.refused) log::debug("tillerd.child_remint_unsent").kv("agent", c_.agent_id).kv("step", "off");
    return false;
  }
  bool mcp = w_->mcp_requests->with([&](std::set<std::string>& s) { return s.erase(*rid) > 0; });
  if (mcp) rec.edit() = protocol::mcp_status_reply(r);
  return true;
}

bool ClaudeStdout::remint_step(const bj::value& r) const {
  auto rid = claude_response_id(r);
  if (!rid) return true;
  bool success = !claude_control_response_error(r).has_value();
  const bj::value* resp = json::member(r, "response");
  const bj::value* payload = resp ? json::member(*resp, "response") : nullptr;
  std::optional<std::string> bridge;
  if (payload) {
    if (auto b = json::member_string(*payload, "bridge_session_id")) bridge = std::string(*b);
  }
  std::optional<AppliedActions> a;
  {
    auto rc = w_->remote_control->lock();
    auto actions = remint_on_response(*rc, *rid, success, bridge, mint_);
    if (actions) a = child_apply_actions(*c_.stdin_queue, std::move(*actions));
  }
  if (!a) return true;
  child_log_events(c_.agent_id, c_.pid, a->events);
  if (a->refused) log::debug("tillerd.child_remint_unsent").kv("agent", c_.agent_id).kv("step", "on");
  return false;
}

void ClaudeStdout::on_record(const child::StdoutContext&, json::Sourced sourced) {
  // Any other record may be kept whole for a late subscriber or read deeply
  // (a tool result's ids, a control response's payload): made whole first.
  const bool streaming = claude_streams_by(sourced.head());
  if (!streaming) sourced.whole();
  const bj::value& record = sourced.head();
  const uint64_t now = time::unix_ms_now();
  Observation obs = w_->auto_continue->with([&](AutoContinueState& s) { return auto_continue_observe(s, record, now); });
  session_step(record);
  const bool is_init = claude_record_is_system_init(record);
  if (is_init) w_->init_record->set(record);
  self_start_step(record, is_init, now);
  replay_step(record);
  // Tasks, workflows, shells and pending prompts are told by system, user
  // and control records only: a streaming record takes none of their locks.
  if (!streaming) {
    tasks_step(record, now);
    w_->bg_task_tracker->with([&](BackgroundTaskTracker& t) { bg_task_tracker_observe(t, record, now); });
    workflow_step(record, now);
    shells_step(record);
    pending_step(record);
  }
  if (answers_step(sourced) && remint_step(sourced.head()))
    publish(protocol::server::Event{protocol::make_payload(std::move(sourced))});
  auto_continue_on_observation(io_, ac_, obs);
}

}  // namespace

// ---- launch

namespace {

bool holds(const std::vector<std::string>& argv, std::string_view arg) {
  for (const auto& a : argv)
    if (a == arg) return true;
  return false;
}

protocol::ServerMsg event_msg(bj::value v) { return protocol::server::Event{protocol::make_payload(std::move(v))}; }

}  // namespace

bool argv_has_stream_json_input(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--input-format" && argv[i + 1] == "stream-json") return true;
  return false;
}

std::vector<std::string> claude_argv_with_replay(std::vector<std::string> argv) {
  if (argv.size() >= 2 && argv_has_stream_json_input(argv) && !holds(argv, "--replay-user-messages"))
    argv.push_back("--replay-user-messages");
  return argv;
}

std::optional<std::filesystem::path> claude_config_dir_of(const child::EnvMap& overrides) {
  if (auto dir = child::child_env_lookup(overrides, "CLAUDE_CONFIG_DIR")) return std::filesystem::path(*dir);
  if (auto home = child::child_env_lookup(overrides, "HOME")) return std::filesystem::path(*home) / ".claude";
  return std::nullopt;
}

std::string claude_initialize_request(std::string_view request_id) {
  std::string line = R"({"type":"control_request","request_id":)";
  json::append_json(line, std::string(request_id));
  line += R"(,"request":{"subtype":"initialize"}})";
  return line;
}

bool resume_args_ensure(std::vector<std::string>& args, const std::optional<std::string>& session_id) {
  if (std::find(args.begin(), args.end(), "--resume") != args.end()) return true;
  if (!session_id) return false;
  args.push_back("--resume");
  args.push_back(*session_id);
  return true;
}

ClaudeHarness::ClaudeHarness(asio::io_context* io, Publish p, ClaudeTimings t)
    : publish(std::move(p)), timings(std::move(t)), io_(io) {}

void ClaudeHarness::launch(child::LaunchPlan& plan) const {
  std::optional<std::string> session = plan.remembered_session;
  if (plan.resume_session) session = plan.resume_session;
  plan.resumed = resume_args_ensure(plan.argv, session);
  if (argv_has_stream_json_input(plan.argv) && !plan.env.count("CLAUDE_CODE_ARTIFACT") &&
      !std::getenv("CLAUDE_CODE_ARTIFACT"))
    plan.env["CLAUDE_CODE_ARTIFACT"] = "1";
  plan.argv = claude_argv_with_replay(std::move(plan.argv));
  plan.bypass_permissions = holds(plan.argv, "--dangerously-skip-permissions");
}

void ClaudeHarness::attach(const child::AgentChild& c) {
  config_dir = claude_config_dir_of(c.env);
  init_request_id = "vuvudazid-init-" + std::to_string(c.pid);
  rc_request_id = "vuvudazid-rc-" + std::to_string(c.pid);
  auto_continue->set(auto_continue_new(c.env));
}

std::unique_ptr<child::StdoutHandler> ClaudeHarness::stdout_handler(const child::AgentChild& c) {
  auto self = std::dynamic_pointer_cast<ClaudeHarness>(c.harness);
  if (!self || !io_) return std::make_unique<child::ForwardRecords>();
  return std::make_unique<ClaudeStdout>(*io_, c, std::move(self));
}

std::vector<std::string> ClaudeHarness::first_requests(const child::AgentChild&) const {
  return {claude_initialize_request(init_request_id)};
}

// ---- catch-up

std::vector<protocol::ServerMsg> ClaudeHarness::replay(const child::AgentChild& c, child::ReplayPart part,
                                                       std::string_view sender_label, bool log) const {
  std::vector<protocol::ServerMsg> out;
  const std::string& agent = c.agent_id;
  switch (part) {
    case child::ReplayPart::opening:
      if (auto init = init_record->get()) {
        out.push_back(event_msg(std::move(*init)));
        if (log) log::info("tillerd.subscribe_replay_init").kv("agent", agent);
      }
      break;
    case child::ReplayPart::status: break;
    case child::ReplayPart::requests: break;  // its requests are the core's pending ones
    case child::ReplayPart::activity: {
      auto tasks = bg_task_tracker->with([](BackgroundTaskTracker& t) { return store::replay_tasks(t); });
      if (log && !tasks.empty())
        log::info("tillerd.subscribe_replay_tasks").kv("agent", agent).kv("records", tasks.size());
      for (auto& r : tasks) out.push_back(event_msg(std::move(r)));
      std::optional<store::WorkflowSlot> slot;
      if (auto w = workflow->get()) slot = store::WorkflowSlot{{std::move(w->start), w->started_at_ms}, std::move(w->last_update)};
      if (auto wf = store::replay_workflow(slot)) {
        if (log) log::info("tillerd.subscribe_replay_workflow").kv("agent", agent).kv("progress", wf->progress ? "yes" : "no");
        out.push_back(event_msg(std::move(wf->notification)));
        if (wf->progress) out.push_back(event_msg(std::move(*wf->progress)));
      }
      break;
    }
    case child::ReplayPart::closing: {
      bj::value status = auto_continue->with([](AutoContinueState& s) { return auto_continue_status_event(s); });
      const bj::value* state = status.is_object() ? status.get_object().if_contains("state") : nullptr;
      if (log && state && state->is_string() && state->get_string() == "armed")
        log::info("tillerd.subscribe_replay_auto_continue").kv("agent", agent);
      out.push_back(event_msg(std::move(status)));
      std::optional<store::UserSlot> user;
      if (auto slot = replay_slot->get()) user = store::UserSlot{std::move(slot->record), std::move(slot->client_id)};
      if (auto record = store::replay_user(user, sender_label)) {
        if (log) log::info("tillerd.subscribe_replay_user").kv("agent", agent);
        out.push_back(event_msg(std::move(*record)));
      }
      break;
    }
  }
  return out;
}

// ---- activity

bool claude_turn_recent(const ClaudeHarness& w, uint64_t now_ms) {
  SelfStart mark = w.self_start->get();
  if (!mark.armed) return false;
  if (now_ms == 0) return true;  // a clock before 1970 cannot tell
  uint64_t since = now_ms > mark.at_ms ? now_ms - mark.at_ms : 0;
  return since < kTurnRecentMs;
}

uint64_t claude_open_task_count(const ClaudeHarness& w) {
  BgShells shells = w.bg_shells->get();
  return w.open_tasks->with([&](const std::set<std::string>& tasks) {
    if (shells.open.empty()) return static_cast<uint64_t>(tasks.size());
    uint64_t n = 0;
    for (const auto& id : tasks) {
      bool plain_shell = shells.open.count(id) && !shells.subagent.count(id);
      if (!plain_shell) ++n;
    }
    return n;
  });
}

std::optional<std::string_view> ClaudeHarness::busy_reason(const child::AgentChild&, uint64_t now_ms) const {
  if (claude_turn_recent(*this, now_ms)) return "turn";
  if (workflow->with([](const std::optional<Workflow>& w) { return w.has_value(); })) return "workflow";
  if (!open_tasks->with([](const std::set<std::string>& t) { return t.empty(); })) return "task";
  return std::nullopt;
}

bool ClaudeHarness::pending_work(const child::AgentChild&) const {
  return auto_continue->with([](AutoContinueState& s) { return auto_continue_pending(s); });
}

child::HarnessStatus ClaudeHarness::status(const child::AgentChild&) const {
  child::HarnessStatus st;
  st.background_shells = bg_shells->with([](const BgShells& b) { return b.open.size(); });
  st.auto_continue_armed = auto_continue->with([](AutoContinueState& s) { return s.armed_timer.has_value(); });
  st.workflow = workflow->with([](const std::optional<Workflow>& w) { return w.has_value(); });
  st.open_tasks = claude_open_task_count(*this);
  return st;
}

// ---- fan-out rules

bool ClaudeHarness::must_deliver(const bj::value& payload) const {
  if (claude_permission_request_id(payload)) return true;
  // A request in the JSON-RPC shape that waits for the user's answer is
  // held to the same rule.
  if (!payload.is_object()) return false;
  const bj::object& o = payload.get_object();
  const bj::value* method = o.if_contains("method");
  if (!method || !method->is_string()) return false;
  if (method->get_string() != "approval/request" && method->get_string() != "userInput/request") return false;
  const bj::value* id = o.if_contains("id");
  return id && !id->is_null();
}

std::optional<std::string> ClaudeHarness::user_record_sender(const child::AgentChild&) const {
  std::optional<ReplaySlot> slot = replay_slot->get();
  return slot ? slot->client_id : std::nullopt;
}

bool ClaudeHarness::own_echo(const child::AgentChild&, std::string_view sender_label, const bj::value& payload) const {
  auto uuid = claude_replayed_user_uuid(payload);
  if (!uuid) return false;
  return uuid_map->with([&](std::map<std::string, std::string>& m) {
    auto it = m.find(*uuid);
    if (it == m.end() || it->second != sender_label) return false;
    m.erase(it);
    return true;
  });
}

std::shared_ptr<child::Harness> claude_harness_make(const child::HarnessSetup& setup) {
  return std::make_shared<ClaudeHarness>(setup.io, setup.publish);
}

}  // namespace quorrin::claude
