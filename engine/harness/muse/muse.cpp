/*
 * Drives one muse serve child over JSON-RPC lines. Control starts in attach and first_requests,
 * passes through handle_inbound to on_initialize and on_session, and after that client requests go
 * out through submit and send_request while answers come back to on_answer and are matched by id.
 * Timers look for turns that have gone silent, poll usage and feed mirrored journal lines into the
 * same inbound path. The session and turn state in st is guarded by mu; methods that lock mu are
 * called only after the caller has released it.
 */
#include "engine/harness/muse/muse.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/pointer.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/child/child_spawn.h"
#include "engine/child/stdin_queue.h"
#include "engine/harness/jsonrpc/content.h"
#include "engine/harness/muse/journal.h"
#include "engine/harness/muse/enrich.h"
#include "engine/harness/muse/repair.h"
#include "engine/harness/muse/scans.h"
#include "engine/protocol/mcp_control.h"
#include "engine/store/replay.h"
#include "base/text/utf8.h"

#include <thread>

namespace quorrin::muse {

namespace asio = boost::asio;
namespace client = protocol::client;
namespace srv = protocol::server;
using child::ChildError;
using jsonrpc::jsonrpc_encode_request;
using jsonrpc::jsonrpc_error_code;
using jsonrpc::jsonrpc_notification_object;

namespace {

// ---- small readers

bool has_id(const bj::value& frame) {
  // A null id counts as no id, so such a frame is handled as a notification and not as a request
  // that needs a receipt.
  const bj::value* id = json::member(frame, "id");
  return id && !id->is_null();
}

std::optional<std::string_view> method_of(const bj::value& frame) { return json::member_string(frame, "method"); }

// An integer that fits a signed 64-bit value.
std::optional<int64_t> int64_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Larger values are refused and not wrapped: 9223372036854775807 passes, 9223372036854775808
  // gives nothing.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->get_uint64());
  return std::nullopt;
}

// Takes a non-negative integer in either form Boost.JSON may store it. A negative number, a string
// or a fraction such as 1.0 gives nothing.
std::optional<uint64_t> uint_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// An empty string is treated like a missing member. This lets muse_workflow_carry_forward fill in
// a blank label and muse_model_list fall back to the model id.
std::optional<std::string> nonempty_str(const bj::value& v, std::string_view key) {
  auto s = json::member_string(v, key);
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

// Meant for results other than Queued, which enqueue has ruled out before the call. Whatever is
// not Closed is reported as busy.
ChildError error_of(child::EnqueueResult r) {
  return r == child::EnqueueResult::Closed ? ChildError::closed() : ChildError::busy();
}

ChildError plain_error(std::string_view text) { return ChildError{child::ChildErrorKind::other, std::string(text), std::nullopt}; }

// std::visit needs an overload for each alternative, so a new request type without one here does
// not compile. The if chain in muse_encode_request has no such check: it would send the new type
// with only sessionId and commandId, as it does on purpose for an interrupt.
std::string_view method_name(const MuseRequest& r) {
  struct V {
    std::string_view operator()(const request::Turn&) const { return "turn/start"; }
    std::string_view operator()(const request::Interrupt&) const { return "turn/interrupt"; }
    std::string_view operator()(const request::SetModel&) const { return "session/setModel"; }
    std::string_view operator()(const request::SetReasoningEffort&) const { return "session/setReasoningEffort"; }
    std::string_view operator()(const request::SetApprovalMode&) const { return "session/setApprovalMode"; }
    std::string_view operator()(const request::Rename&) const { return "session/rename"; }
    std::string_view operator()(const request::WorkflowCancel&) const { return "workflow/cancel"; }
  };
  return std::visit(V{}, r);
}

// Reads a whole number of milliseconds and keeps the default for a missing, empty, zero,
// non-numeric or too large value. So "1500" gives 1500 ms, while "0", "2s" and "86400001" give
// dflt.
std::chrono::milliseconds env_ms(const child::EnvMap& env, const char* name, std::chrono::milliseconds dflt) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return dflt;
  uint64_t v = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return dflt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    // The limit is one day, 24 * 60 * 60 * 1000. Testing it inside the loop also keeps v so small
    // that the next multiplication by ten cannot overflow, however many digits follow.
    if (v > 86'400'000) return dflt;
  }
  return v == 0 ? dflt : std::chrono::milliseconds(v);
}

}  // namespace

// ---- encoders

std::string muse_encode_initialize(std::string_view id) {
  bj::object info{{"name", "tillerd"}, {"version", "0.1.0"}, {"title", "Quorrin"}};
  bj::object params{{"clientInfo", std::move(info)}, {"capabilities", bj::object{{"userInputDialogs", true}}}};
  return jsonrpc_encode_request(id, "initialize", params);
}

// The profile is left out when the settings hold none, and also when with_profile is false, which
// is the case for the second try after serve has refused it.
std::string muse_encode_session_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                                      const MuseSettings& s, bool with_profile) {
  bj::object p{{"sessionId", session_id},         {"commandId", command_id},
               {"vuvudazidRoot", s.vuvudazid_root}, {"modelId", s.model_id},
               {"approvalMode", s.approval_mode}};
  if (with_profile && s.permission_profile) p["permissionProfile"] = *s.permission_profile;
  return jsonrpc_encode_request(id, "session/start", p);
}

std::string muse_encode_session_resume(std::string_view id, std::string_view session_id, std::string_view command_id) {
  bj::object p{{"sessionId", session_id}, {"commandId", command_id}, {"excludeItems", true}};
  return jsonrpc_encode_request(id, "session/resume", p);
}

std::string muse_encode_request(std::string_view id, std::string_view session_id, std::string_view command_id,
                                const MuseRequest& r, std::string_view reasoning_effort) {
  bj::object p{{"sessionId", session_id}, {"commandId", command_id}};
  if (auto* t = std::get_if<request::Turn>(&r)) {
    p["ifBusy"] = "steer";
    // Each turn names the effort again, so the last SetReasoningEffort that send_request recorded
    // also holds for the turns after it.
    p["reasoningEffort"] = reasoning_effort;
    p["displayText"] = t->display_text;
    p["input"] = t->items;
  } else if (auto* m = std::get_if<request::SetModel>(&r)) {
    p["model"] = bj::object{{"modelId", m->model}};
  } else if (auto* e = std::get_if<request::SetReasoningEffort>(&r)) {
    p["reasoningEffort"] = e->effort;
  } else if (auto* a = std::get_if<request::SetApprovalMode>(&r)) {
    p["mode"] = a->mode;
  } else if (auto* n = std::get_if<request::Rename>(&r)) {
    p["name"] = n->name;
  } else if (auto* w = std::get_if<request::WorkflowCancel>(&r)) {
    p["workflowRunId"] = w->run_id;
  }
  return jsonrpc_encode_request(id, method_name(r), p);
}

// Puts the rules in front of the first text item, so they are read before the user's words: rules
// "R" and text "hi" become "R", an empty line and "hi". Items that are not text objects are passed
// over. If there is no text item at all, the rules become a new item at the front.
bj::array muse_inject_rules(bj::array items, std::string_view rules) {
  for (auto& item : items) {
    if (!item.is_object()) continue;
    bj::object& o = item.get_object();
    const bj::value* type = o.if_contains("type");
    bj::value* text = o.if_contains("text");
    if (!type || !type->is_string() || type->get_string() != "text" || !text || !text->is_string()) continue;
    std::string joined(rules);
    joined += "\n\n";
    joined += std::string_view(text->get_string());
    *text = joined;
    return items;
  }
  items.insert(items.begin(), bj::object{{"type", "text"}, {"text", rules}});
  return items;
}

// ---- server requests

bool muse_is_server_request(const bj::value& frame) {
  auto m = method_of(frame);
  return m && (*m == "approval/request" || *m == "userInput/request") && has_id(frame);
}

// Names a request by its kind and its own id, not by the JSON-RPC id, because the later resolution
// and the client's answer carry the same approvalId or userInputId. An approvalId of "a1" gives
// "approval/a1". muse_resolution_key and muse_answer_key must build the same text.
std::optional<std::string> muse_server_request_key(const bj::value& frame) {
  auto m = method_of(frame);
  if (!m || !has_id(frame)) return std::nullopt;
  if (*m == "approval/request") {
    if (auto id = json::find_string(frame, "/params/approvalId")) return "approval/" + std::string(*id);
  } else if (*m == "userInput/request") {
    if (auto id = json::find_string(frame, "/params/userInputId")) return "userInput/" + std::string(*id);
  }
  return std::nullopt;
}

// Gives the key of the request that this notification settles, so that on_notification can remove
// it from open_requests. A frame with an id is a request itself and settles nothing.
std::optional<std::string> muse_resolution_key(const bj::value& frame) {
  auto m = method_of(frame);
  if (!m || has_id(frame)) return std::nullopt;
  if (*m == "approval/resolved") {
    if (auto id = json::find_string(frame, "/params/approvalId")) return "approval/" + std::string(*id);
  } else if (*m == "userInput/settled") {
    if (auto id = json::find_string(frame, "/params/userInputId")) return "userInput/" + std::string(*id);
  }
  return std::nullopt;
}

// The receipt only tells serve that its request has arrived, which is why the result is empty; the
// user's decision is sent later from request. For the id 7 the line is
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string muse_receipt_line(const bj::value& id) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += json::to_text(id);
  line += R"(,"result":{}})";
  return line;
}

// A request_id in the response comes first and is used as it stands; otherwise the key is the
// prefixed one of the approval or user input. Without a key the answer cannot be checked for
// duplicates.
std::optional<std::string> muse_answer_key(const bj::value& payload) {
  if (auto rid = json::find_string(payload, "/response/request_id")) return std::string(*rid);
  if (auto a = json::find_string(payload, "/params/approvalId")) return "approval/" + std::string(*a);
  if (auto u = json::find_string(payload, "/params/userInputId")) return "userInput/" + std::string(*u);
  return std::nullopt;
}

// ---- workflows

std::optional<WorkflowItem> muse_workflow_item(const bj::value& frame) {
  // A workflow item without a status passes with an empty one, which workflow_step ignores unless
  // the item is completed.
  if (has_id(frame)) return std::nullopt;
  auto m = method_of(frame);
  if (!m || (*m != "item/started" && *m != "item/updated" && *m != "item/completed")) return std::nullopt;
  const bj::value* item = json::find(frame, "/params/item");
  if (!item || !item->is_object()) return std::nullopt;
  auto kind = json::member_string(*item, "kind");
  auto run = json::member_string(*item, "workflowRunId");
  if (!kind || *kind != "workflow" || !run) return std::nullopt;
  WorkflowItem w;
  w.run_id = std::string(*run);
  if (auto s = json::member_string(*item, "status")) w.status = std::string(*s);
  w.completed = *m == "item/completed";
  return w;
}

namespace {
// A missing attempt means the first, so a frame that leaves the number out still matches one that
// says 1.
uint64_t attempt_of(const bj::value& child) {
  auto a = uint_of(json::member(child, "attempt"));
  return a ? *a : 1;
}
}  // namespace

// Collects the child texts that a later frame may leave out. A child with neither label nor phase
// has nothing to hand on and is not stored. The key holds childId and attempt, so a second attempt
// does not inherit the text of the first.
WorkflowChildren muse_workflow_children(const bj::value& item) {
  WorkflowChildren map;
  const bj::value* children = json::member(item, "children");
  if (!children || !children->is_array()) return map;
  for (const bj::value& ch : children->get_array()) {
    auto id = json::member_string(ch, "childId");
    if (!id) continue;
    auto label = nonempty_str(ch, "label");
    auto phase = nonempty_str(ch, "phase");
    if (!label && !phase) continue;
    map[{std::string(*id), attempt_of(ch)}] = {std::move(label), std::move(phase)};
  }
  return map;
}

// Fills gaps in a newer item from the map of an older one and returns how many children it
// changed. If the map holds label "Build" for c1, attempt 1, and the new c1 has no label, it gets
// "Build" and the result is 1. A text the new item does have is never overwritten.
size_t muse_workflow_carry_forward(bj::value& item, const WorkflowChildren& map) {
  if (map.empty() || !item.is_object()) return 0;
  bj::value* children = item.get_object().if_contains("children");
  if (!children || !children->is_array() || children->get_array().empty()) return 0;
  size_t changed = 0;
  for (bj::value& ch : children->get_array()) {
    auto id = json::member_string(ch, "childId");
    if (!id) continue;
    auto it = map.find({std::string(*id), attempt_of(ch)});
    if (it == map.end()) continue;
    bool set = false;
    // A childId has been read from ch, so it is an object here.
    bj::object& o = ch.get_object();
    if (!nonempty_str(ch, "label") && it->second.first) {
      o["label"] = *it->second.first;
      set = true;
    }
    if (!nonempty_str(ch, "phase") && it->second.second) {
      o["phase"] = *it->second.second;
      set = true;
    }
    if (set) ++changed;
  }
  return changed;
}

// ---- usage and models

void muse_usage_update(MuseUsageState& state, const bj::value& frame) {
  // Keeps the latest whole frame in each of three slots, from which replay serves a new
  // subscriber. An account frame without usable content is passed over, so it cannot wipe out the
  // last good one.
  auto m = method_of(frame);
  if (!m) return;
  if (*m == "usage/changed") {
    const bj::value* p = json::member(frame, "params");
    if (p && p->is_object() && (p->get_object().contains("window") || p->get_object().contains("weekly")))
      state.account = frame;
  } else if (*m == "vuvudazid/usage") {
    const bj::value* u = json::find(frame, "/params/usage");
    if (u && u->is_object() && !u->get_object().empty()) state.account = frame;
  } else if (*m == "session/tokenUsage") {
    state.token = frame;
  } else if (*m == "session/contextUsage") {
    state.context = frame;
  }
}

// The outer optional says whether the frame has a place for windows at all, the two inner ones
// whether window and weekly are there. They lie directly in params, except in the vuvudazid/usage
// notification that on_usage_read builds, where they lie one level deeper, in params.usage.
std::optional<std::pair<std::optional<bj::value>, std::optional<bj::value>>> muse_usage_windows(const bj::value& frame) {
  if (!frame.is_object()) return std::nullopt;
  const bj::value* params = json::member(frame, "params");
  if (!params) return std::nullopt;
  const bj::value* base = params;
  if (method_of(frame) == std::optional<std::string_view>("vuvudazid/usage")) {
    if (!params->is_object()) return std::nullopt;
    base = params->get_object().if_contains("usage");
    if (!base) return std::nullopt;
  }
  std::pair<std::optional<bj::value>, std::optional<bj::value>> out;
  if (!base->is_object()) return out;
  if (const bj::value* w = base->get_object().if_contains("window")) out.first = *w;
  if (const bj::value* w = base->get_object().if_contains("weekly")) out.second = *w;
  return out;
}

// A model without a modelId is skipped, and one without a display label is listed under its id. An
// answer without a result gives an empty list.
std::vector<child::ModelChoice> muse_model_list(const bj::value& answer) {
  std::vector<child::ModelChoice> out;
  const bj::value* models = json::find(answer, "/result/models");
  if (!models || !models->is_array()) return out;
  for (const bj::value& m : models->get_array()) {
    auto id = json::member_string(m, "modelId");
    if (!id) continue;
    auto label = nonempty_str(m, "displayLabel");
    out.push_back({std::string(*id), label ? *label : std::string(*id)});
  }
  return out;
}

// ---- turn state

bool muse_is_compaction_item(const bj::value& frame) {
  return method_of(frame) == std::optional<std::string_view>("item/completed") && !has_id(frame) &&
         json::find_string(frame, "/params/item/kind") == std::optional<std::string_view>("compaction");
}

// Has three outcomes. Status idle with activeTurnId missing or null gives true; idle with
// activeTurnId "t1", or another status, gives false; an answer without a session or a status gives
// nothing, which must not be read as idle.
std::optional<bool> muse_probe_says_idle(const bj::value& frame) {
  const bj::value* session = json::find(frame, "/result/session");
  if (!session || !session->is_object()) return std::nullopt;
  auto status = json::member_string(*session, "status");
  if (!status) return std::nullopt;
  const bj::value* active = session->get_object().if_contains("activeTurnId");
  return *status == "idle" && (!active || active->is_null());
}

// Gives a single word for the log in place of the server's message. The error kind is used only
// when it consists of ASCII letters: "diskFull" passes, while "disk full" or an empty kind gives
// "-".
std::string muse_failure_reason(const bj::value& answer) {
  if (auto m = json::find_string(answer, "/error/message"); m && m->find("UnsafeMode") != std::string_view::npos)
    return "unsafeMode";
  if (auto k = json::find_string(answer, "/error/data/kind")) {
    if (!k->empty() && std::all_of(k->begin(), k->end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        }))
      return std::string(*k);
  }
  return "-";
}

// Reads the sequence and call id out of the text of one particular error. A text that ends in
// "sequence=42 call_id=call_7, retry" after the marker gives 42 and "call_7", because the id stops
// at the first character that is not a letter, digit, hyphen or underscore. If either part is
// missing, there is no result and so no repair.
std::optional<ClearMismatch> tool_result_clear_mismatch(const bj::value& answer) {
  auto msg = json::find_string(answer, "/error/message");
  if (!msg) return std::nullopt;
  constexpr std::string_view kMarker = "tool-result clear entry did not match exactly one source result:";
  size_t at_marker = msg->find(kMarker);
  if (at_marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = msg->substr(at_marker + kMarker.size());
  size_t seq_at = rest.find("sequence=");
  if (seq_at == std::string_view::npos) return std::nullopt;
  rest = rest.substr(seq_at + 9);
  ClearMismatch m;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    uint64_t d = static_cast<uint64_t>(rest[digits] - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 still fits as the largest 64-bit value, and a 6 is refused.
    if (m.sequence > (UINT64_MAX - d) / 10) return std::nullopt;
    m.sequence = m.sequence * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  // The search starts at the digits, so call_id only counts when it follows the sequence.
  size_t call_at = rest.find("call_id=");
  if (call_at == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(call_at + 8);
  size_t n = 0;
  while (n < id.size() && (std::isalnum(static_cast<unsigned char>(id[n])) || id[n] == '-' || id[n] == '_')) ++n;
  if (n == 0) return std::nullopt;
  m.call_id = std::string(id.substr(0, n));
  return m;
}

MuseJournalTail muse_journal_tail_new(const std::filesystem::path& data_dir, std::string_view session_id) {
  MuseJournalTail t;
  t.data_dir = data_dir;
  t.session_id = std::string(session_id);
  t.path = muse_journal_find(data_dir, session_id);
  if (t.path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*t.path, ec);
    // Starts at the journal's present end, so only lines appended from now on are handed out: a
    // journal of 1200 bytes gives offset 1200. If the size cannot be read, reading starts at the
    // beginning.
    t.offset = ec ? 0 : static_cast<uint64_t>(size);
  }
  return t;
}

// Either sign is enough: a viewCursor that is present but empty, or the named reason in the
// history. A missing viewCursor alone does not count. on_session turns the journal mirror on when
// this is true.
bool muse_projection_unavailable(const bj::value& answer) {
  const bj::value* result = json::member(answer, "result");
  if (!result || !result->is_object()) return false;
  if (auto cursor = json::member_string(*result, "viewCursor"); cursor && cursor->empty()) return true;
  return json::find_string(*result, "/history/noneReason") == std::optional<std::string_view>("projectionUnavailable");
}

void muse_history_deliver(HistoryWaiter& w, std::optional<MuseHistoryPage> page) {
  {
    // The page is in place before done is raised, so a reader woken by done finds it. A waiter
    // that was already served is left alone.
    std::lock_guard lk(w.mu);
    if (w.done.raised()) return;
    w.page = std::move(page);
  }
  w.done.raise();
}

MuseTimings muse_timings_from_env(const child::EnvMap& env) {
  // Only these three periods can be set from the environment. Each keeps its default unless env_ms
  // accepts the value.
  MuseTimings t;
  t.probe_tick = env_ms(env, "QUORRIN_TILLERD_MUSE_PROBE_TICK_MS", t.probe_tick);
  t.probe_silence = env_ms(env, "QUORRIN_TILLERD_MUSE_PROBE_SILENCE_MS", t.probe_silence);
  t.usage_poll = env_ms(env, "QUORRIN_TILLERD_MUSE_USAGE_POLL_MS", t.usage_poll);
  return t;
}

// ---- the adapter

MuseHarness::MuseHarness(asio::io_context* io, child::Publish publish, MuseSettings s)
    : settings(std::move(s)), io_(io), publish_(std::move(publish)) {
  // The current effort changes with each SetReasoningEffort, so it is kept in st under mu, while
  // settings holds the value the agent was made with.
  st.reasoning_effort = settings.reasoning_effort;
}

std::shared_ptr<child::Harness> muse_harness_make(const child::HarnessSetup& setup) {
  MuseSettings s;
  // With no wire, or a wire of another kind, the harness runs on default settings.
  if (setup.wire) {
    if (auto* m = std::get_if<protocol::WireMuseMsp>(setup.wire)) {
      s.model_id = m->model_id;
      s.reasoning_effort = m->reasoning_effort;
      s.approval_mode = m->approval_mode;
      s.vuvudazid_root = m->vuvudazid_root;
      s.permission_profile = m->permission_profile;
      s.rules = m->house_rules;
    }
  }
  return std::make_shared<MuseHarness>(setup.io, setup.publish, std::move(s));
}

void MuseHarness::publish(protocol::ServerMsg m) const {
  if (publish_) publish_(std::move(m));
}

void MuseHarness::event(bj::value payload) const { publish(srv::Event{protocol::make_payload(std::move(payload))}); }

std::expected<void, ChildError> MuseHarness::enqueue(std::string line, bool bounded) const {
  // There is no queue before attach has copied the child's record, and the line is then refused as
  // closed. send_request asks for a bounded enqueue for its commands; the handshake, the receipts
  // and the engine's own reads pass false.
  if (!rec.stdin_queue) return std::unexpected(ChildError::closed());
  std::vector<std::string> lines{std::move(line)};
  auto r = child::child_stdin_enqueue_lines(*rec.stdin_queue, std::move(lines), bounded);
  if (r != child::EnqueueResult::Queued) return std::unexpected(error_of(r));
  return {};
}

std::optional<std::string> MuseHarness::current_session_id() const {
  // There is no id before attach has supplied the shared cell, nor before on_session has stored
  // one in it.
  if (!rec.session_id) return std::nullopt;
  return rec.session_id->get();
}

void MuseHarness::launch(child::LaunchPlan& plan) const {
  // A muse agent is resumed only when the spawn names the session; the
  // engine asks for it on the wire, not on the command line.
  resume_session_id = plan.resume_session;
  plan.resumed = plan.resume_session.has_value();
}

// Copies the child's record, whose shared handles the other methods work with, and prepares the
// initialize request. Its id is entered in st.pending before first_requests hands out the line, so
// that on_answer can recognise the reply.
void MuseHarness::attach(const child::AgentChild& c) {
  rec = c;
  rec.harness.reset();  // no cycle through the record's copy
  data_dir = muse_data_dir(muse_child_env(c.env));
  timings = muse_timings_from_env(c.env);
  std::lock_guard lk(mu);
  jsonrpc::RequestCounter counter(rec.request_counter);
  std::string id = counter.next_id();
  initialize_line_ = muse_encode_initialize(id);
  st.pending.insert(id, PendingMuseRequest{PendingKind::initialize, false, {}});
}

std::vector<std::string> MuseHarness::first_requests(const child::AgentChild&) const { return {initialize_line_}; }

namespace {

// Passes what the child writes on to the harness. It owns a shared pointer, so the harness lives
// at least as long as this handler.
class MuseStdout final : public child::StdoutHandler {
 public:
  explicit MuseStdout(std::shared_ptr<MuseHarness> h) : h_(std::move(h)) {}
  void on_record(const child::StdoutContext&, json::Sourced record) override {
    // A frame without the jsonrpc member is noted in the log and then handled like the others.
    if (!record.value().get_object().contains("jsonrpc"))
      log::debug("tillerd.muse_frame_unversioned").kv("agent", h_->rec.agent_id);
    h_->handle_inbound(std::move(record).take(), false);
  }
  // Reads are counted apart from records, which lets emit_commentary skip the journal when it has
  // already found nothing new during the same read.
  void on_read(const child::StdoutContext&) override { h_->stdout_read.fetch_add(1, std::memory_order_relaxed); }
  void on_end(const child::StdoutContext&) override {
    // A child that ends during the handshake fails it now and not only at the deadline. The state
    // is copied out first because fail_handshake locks mu itself.
    bool starting;
    {
      std::lock_guard lk(h_->mu);
      starting = h_->st.session == SessionState::starting;
    }
    h_->drop_history_waiters(std::nullopt);
    if (starting) h_->fail_handshake("museHandshakeFailed", "muse serve exited during the handshake");
  }
  void on_oversize(const child::StdoutContext& ctx, uint64_t len) override {
    MuseHistoryPage big;
    big.oversize = true;
    // A record past the cap while a history read waits is taken as its
    // answer: the read fails, and no other subscriber hears of it.
    if (h_->drop_history_waiters(std::move(big)) > 0) {
      log::warn("tillerd.muse_hydrate_oversize").kv("agent", ctx.agent_id).kv("cap", ctx.record_cap).kv("len", len);
      return;
    }
    child::StdoutHandler::on_oversize(ctx, len);
  }

 private:
  std::shared_ptr<MuseHarness> h_;
};

// One periodic task: `step` every `period` until the adapter is gone or
// the child has been reaped.
void every(asio::io_context& io, std::chrono::milliseconds period, std::weak_ptr<MuseHarness> weak,
           std::function<bool(MuseHarness&)> step) {
  // Each round has its own timer, and the handler holds a reference to it. Without that reference
  // the timer would be destroyed when this call returns, and the wait would be cancelled.
  auto timer = std::make_shared<asio::steady_timer>(io);
  timer->expires_after(period);
  timer->async_wait([&io, period, weak, step = std::move(step), timer](const boost::system::error_code& ec) mutable {
    if (ec) return;
    auto h = weak.lock();
    // The weak pointer keeps a waiting timer from prolonging the adapter's life. A record without
    // an exit cell stops the task too.
    if (!h || !h->rec.exited || h->rec.exited->get()) return;
    if (!step(*h)) return;
    // The next wait begins after step has returned, so rounds of one task do not overlap, and the
    // time a step takes is added to the period. A step that returns false, like the handshake
    // deadline, runs just once.
    every(io, period, std::move(weak), std::move(step));
  });
}

}  // namespace

std::unique_ptr<child::StdoutHandler> MuseHarness::stdout_handler(const child::AgentChild&) {
  return std::make_unique<MuseStdout>(shared_from_this());
}

void MuseHarness::started(const std::shared_ptr<child::AgentChild>&) {
  // Without an io context there are no timers, so the deadline, probe, poll and mirror steps do
  // not run by themselves.
  if (!io_) return;
  std::weak_ptr<MuseHarness> weak = weak_from_this();
  every(*io_, timings.handshake, weak, [](MuseHarness& h) {
    h.handshake_deadline_step();
    return false;
  });
  every(*io_, timings.probe_tick, weak, [](MuseHarness& h) {
    h.probe_step(time::unix_ms_now());
    return true;
  });
  every(*io_, timings.usage_poll, weak, [](MuseHarness& h) {
    h.poll_step();
    return true;
  });
  // The timer runs whenever there is a data directory, because on_session decides only later
  // whether to mirror. While the mirror is off, mirror_step returns at once.
  if (data_dir) {
    every(*io_, timings.mirror_tick, weak, [](MuseHarness& h) {
      h.mirror_step(time::unix_ms_now());
      return true;
    });
  }
}

std::optional<child::HandshakeWait> MuseHarness::handshake_wait() const {
  // This wait is one second longer than the harness's own deadline, so handshake_deadline_step
  // normally reports first and the text here is only the fallback.
  return child::HandshakeWait{settled_, timings.handshake + std::chrono::seconds(1),
                              {"museHandshakeFailed", "muse serve did not start a session"}};
}

std::optional<bool> MuseHarness::handshake_resumed() const {
  std::lock_guard lk(mu);
  // Starting and failed both give no value. on_session stores the outcome before it raises
  // settled_, so a waiter woken by a successful handshake finds true or false here. A reload goes
  // back to starting for a while.
  switch (st.session) {
    case SessionState::established: return false;
    case SessionState::resumed: return true;
    default: return std::nullopt;
  }
}

// ---- failure of the handshake

void MuseHarness::fail_handshake(std::string_view code, std::string message) {
  {
    std::lock_guard lk(mu);
    // A refusal, the end of stdout and the deadline can each lead here. Only the first gets
    // through, so clients see one error.
    if (st.session == SessionState::failed) return;
    st.session = SessionState::failed;
    // Queued requests get no answer of their own; the one error below stands for them. Requests
    // that come later are refused by submit because of the failed state.
    st.pending.clear();
    st.request_queue.clear();
  }
  drop_history_waiters(std::nullopt);
  log::warn("tillerd.muse_handshake_failed").kv("agent", rec.agent_id).kv("pid", rec.pid).kv("code", code);
  // Raised after the state has become failed, so whoever waits for the handshake finds no result
  // in handshake_resumed.
  settled_.raise();
  publish(protocol::error_msg(std::string(code), std::move(message)));
  if (rec.stdin_queue) child::child_stdin_close_request(*rec.stdin_queue);
  if (rec.exited) child::child_signal(rec, SIGKILL);
}

void MuseHarness::handshake_deadline_step() {
  {
    std::lock_guard lk(mu);
    // The timer fires in any case. A handshake that has finished or failed by then is left alone.
    if (st.session != SessionState::starting) return;
  }
  // The division drops the fraction: 30000 ms reads as 30 s, 1500 ms as 1 s.
  fail_handshake("museHandshakeFailed", "muse serve did not start a session within " +
                                            std::to_string(timings.handshake.count() / 1000) + " s");
}

// ---- the handshake and the session

void MuseHarness::on_initialize(const bj::value& frame) {
  if (auto m = json::find_string(frame, "/error/message")) {
    fail_handshake("museHandshakeFailed", "muse serve refused initialize: " + std::string(*m));
    return;
  }
  std::string version = "none";
  bool ok = false;
  const bj::value* schema = json::find(frame, "/result/schema");
  if (schema && schema->is_object() && json::member(frame, "result")->is_object()) {
    // Only version 1 is accepted. A version that is missing, negative or not an integer is
    // reported as "none" and fails the handshake like a wrong number.
    if (auto v = uint_of(json::member(*schema, "version"))) {
      version = std::to_string(*v);
      ok = *v == 1;
    }
  }
  if (!ok) {
    fail_handshake("museSchemaMismatch", "muse serve reports schema version " + version + ", expected 1");
    return;
  }
  auto durability = json::find_string(frame, "/result/sessionDurability");
  log::info("tillerd.muse_handshake")
      .kv("agent", rec.agent_id)
      .kv("pid", rec.pid)
      .kv("schema", 1)
      .kv("durability", durability ? *durability : std::string_view("-"));
  // This line has to go out before the session request. If it cannot be queued, no session is
  // asked for, and the handshake ends through the end of stdout or the deadline.
  if (!enqueue(jsonrpc::muse_initialized_line(), false)) {
    log::debug("tillerd.muse_initialized_unsent").kv("agent", rec.agent_id);
    return;
  }
  if (!resume_session_id) {
    send_session_start();
    return;
  }
  bool sent;
  {
    // The request is registered and queued under one hold of mu. on_answer looks the id up under
    // the same lock, so a fast reply cannot arrive between the two.
    std::lock_guard lk(mu);
    jsonrpc::RequestCounter counter(rec.request_counter);
    std::string command = crypto::uuid_v4();
    auto r = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::session_resume, false, {}},
        [&](std::string_view id) { return muse_encode_session_resume(id, *resume_session_id, command); },
        [&](std::string line) { return enqueue(std::move(line), false); });
    sent = r.has_value();
  }
  if (!sent) log::debug("tillerd.muse_resume_unsent").kv("agent", rec.agent_id);
}

void MuseHarness::send_session_start() {
  // A version-7 id: its journal is filed under the date the id holds, so
  // the engine finds it again by the id alone.
  std::string session = uuid_v7(time::unix_ms_now());
  std::string command = crypto::uuid_v4();
  bool sent;
  {
    std::lock_guard lk(mu);
    // Kept in case the answer names no session; on_session then uses the id proposed here.
    st.pending_start_session_id = session;
    // True until serve has refused the profile once. A retry comes through here again and so gets
    // a new session id and command id.
    bool with_profile = !st.profile_refused;
    jsonrpc::RequestCounter counter(rec.request_counter);
    auto r = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::session_start, false, {}},
        [&](std::string_view id) { return muse_encode_session_start(id, session, command, settings, with_profile); },
        [&](std::string line) { return enqueue(std::move(line), false); });
    sent = r.has_value();
  }
  if (!sent) log::debug("tillerd.muse_start_unsent").kv("agent", rec.agent_id);
}

// Handles the answer to a start, a resume or a reload. A refusal may lead to another start.
// Success stores the session id, chooses who follows the journal, tells the clients, and only then
// opens the session for requests and sends those that waited.
void MuseHarness::on_session(PendingKind kind, const bj::value& frame) {
  const bool resumed = kind == PendingKind::session_resume;
  const std::string_view method = resumed ? "session/resume" : "session/start";
  if (auto m = json::find_string(frame, "/error/message")) {
    auto code = int64_of(json::find(frame, "/error/code"));
    // -32602 is JSON-RPC's code for invalid params. When a permission profile was configured, it
    // is taken as a refusal of that profile, and the start is repeated without it. profile_refused
    // allows this once; a second refusal falls through to fail_handshake, so the retry cannot
    // loop.
    if (!resumed && code == -32602 && settings.permission_profile) {
      bool was;
      {
        std::lock_guard lk(mu);
        was = std::exchange(st.profile_refused, true);
      }
      if (!was) {
        log::info("tillerd.muse_start_profile_refused")
            .kv("agent", rec.agent_id)
            .kv("profile", *settings.permission_profile)
            .kv("action", "retry_without");
        send_session_start();
        return;
      }
    } else if (resumed && code == -32020) {
      // On this code a resume gives way to a new session. Its answer arrives as session_start, so
      // clients are told that nothing was resumed.
      log::info("tillerd.muse_resume_missing")
          .kv("agent", rec.agent_id)
          .kv("session", resume_session_id ? std::string_view(*resume_session_id) : std::string_view("-"));
      send_session_start();
      return;
    }
    fail_handshake("museHandshakeFailed", "muse serve refused " + std::string(method) + ": " + std::string(*m));
    return;
  }
  bool reload;
  std::optional<std::string> proposed;
  {
    std::lock_guard lk(mu);
    // Set by submit when it resumed an unloaded session, and cleared by this read. Clients already
    // know the agent in that case, so the Session, Spawned and sessionStarted messages are not
    // repeated.
    reload = std::exchange(st.reload, false);
    proposed = st.pending_start_session_id;
    // A session the harness has just started has never seen the house
    // rules; a resumed one carries them in its history already.
    if (!resumed && !settings.rules.empty()) st.rules_reason = "sessionStart";
  }
  std::optional<std::string> session;
  // The id in the answer comes first, then the one proposed for a start, then the one a resume
  // asked for. A session without any of these cannot be addressed, so the handshake fails.
  if (auto s = json::find_string(frame, "/result/session/sessionId")) {
    session = std::string(*s);
  } else if (proposed) {
    session = proposed;
  } else if (resume_session_id) {
    session = resume_session_id;
  }
  if (!session) {
    fail_handshake("museHandshakeFailed", "muse serve started a session without an id");
    return;
  }
  // Has to be set before the queued requests go out, because send_request reads the id back and
  // refuses to send without one.
  rec.session_id->set(*session);
  bool mirror_on = false;
  if (data_dir) {
    MuseJournalTail tail = muse_journal_tail_new(*data_dir, *session);
    // Just one reader gets the tail: the mirror if serve cannot project the session, otherwise the
    // commentary reader. The other is reset, which matters after a reload, when it may still hold
    // a tail from before.
    if (muse_projection_unavailable(frame)) {
      commentary_tail->set(std::nullopt);
      {
        std::lock_guard lk(mirror_mu);
        mirror = MirrorRecord{std::move(tail), MuseMirrorState{*session, {}}};
      }
      mirror_on = true;
      log::warn("tillerd.muse_mirror_on").kv("agent", rec.agent_id).kv("session", *session).kv("reason", "projectionUnavailable");
    } else {
      commentary_tail->set(std::move(tail));
      std::lock_guard lk(mirror_mu);
      mirror.reset();
    }
  }
  log::info("tillerd.muse_session")
      .kv("agent", rec.agent_id)
      .kv("session", *session)
      .kv("resumed", resumed)
      .kv("reload", reload);
  const bj::value* result = json::member(frame, "result");
  bj::object started = jsonrpc_notification_object("vuvudazid/sessionStarted", result ? *result : bj::value());
  // Updated on a reload as well, although the reload is not announced.
  session_started->set(bj::value(started));
  if (!reload) {
    publish(srv::Session{*session});
    srv::Spawned sp;
    sp.pid = rec.pid;
    sp.resumed = resumed;
    sp.bypass_launch = rec.bypass_launch;
    publish(std::move(sp));
    event(std::move(started));
  }
  if (mirror_on)
    event(jsonrpc_notification_object("vuvudazid/mirrored", bj::object{{"reason", "projectionUnavailable"}}));
  // A resumed session's last known usage, until the harness reports its own.
  if (data_dir && resumed) {
    try {
      // The thread may outlive the harness, so it gets copies of what it needs and not this.
      // std::thread throws std::system_error when no thread can be started; the session then goes
      // on without the seed.
      std::thread([dir = *data_dir, id = *session, agent = rec.agent_id, held = usage, out = publish_] {
        // "muse-context-seed", cut to the 15 bytes the kernel keeps.
        pthread_setname_np(pthread_self(), "muse-context-se");
        muse_context_seed(dir, id, agent, held, out);
      }).detach();
    } catch (const std::system_error&) {
      log::debug("tillerd.muse_context_seed_unspawned").kv("agent", rec.agent_id);
    }
  }

  std::vector<std::string_view> unsent;
  bool mode_unsent = false;
  {
    std::lock_guard lk(mu);
    // The state changes and the queue is emptied under one hold of mu. submit takes the same lock,
    // so no new request can overtake the queued ones or be queued after the queue was drained.
    st.session = resumed ? SessionState::resumed : SessionState::established;
    st.pending_start_session_id.reset();
    // A resumed session is set to the approval mode from the settings. This goes out before the
    // queued requests, so a mode change that a client has queued still has the last word. With
    // announce off, a refusal is logged and not shown.
    if (resumed) {
      auto id = send_request(st, request::SetApprovalMode{settings.approval_mode});
      if (!id) {
        mode_unsent = true;
      } else if (auto* p = const_cast<PendingMuseRequest*>(st.pending.find(*id)); p && p->kind == PendingKind::command) {
        p->announce = false;
      }
    }
    std::deque<MuseRequest> queued = std::exchange(st.request_queue, {});
    size_t queued_failed = 0;
    for (auto& r : queued) {
      // submit has already returned "queued" for these, so a failure can only be logged.
      if (!send_request(st, std::move(r))) ++queued_failed;
    }
    for (size_t i = 0; i < queued_failed; ++i) unsent.push_back("queued");
    jsonrpc::RequestCounter counter(rec.request_counter);
    auto models = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::model_list, false, {}},
        [&](std::string_view id) { return jsonrpc_encode_request(id, "model/list", bj::object{{"sessionId", *session}}); },
        [&](std::string line) { return enqueue(std::move(line), false); });
    auto usage_sent = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::usage_read, false, {}},
        [&](std::string_view id) { return jsonrpc_encode_request(id, "usage/read", bj::object{}); },
        [&](std::string line) { return enqueue(std::move(line), false); });
    if (!models || !usage_sent) unsent.push_back("roster");
  }
  // Raised outside mu and after the state is set, because a waiter may go straight on to
  // handshake_resumed, which takes mu.
  settled_.raise();
  if (mode_unsent) log::debug("tillerd.muse_resume_mode_unsent").kv("agent", rec.agent_id);
  for (auto what : unsent) {
    if (what == "queued") log::debug("tillerd.muse_queued_unsent").kv("agent", rec.agent_id);
    else log::debug("tillerd.muse_roster_unsent").kv("agent", rec.agent_id);
  }
}

// ---- requests

std::expected<std::string, ChildError> MuseHarness::send_request(MainState& s, MuseRequest r) {
  // Called with mu held, with st passed as s, so nothing here may lock mu. The entry goes into
  // pending before the line is queued and is taken out again if that fails, so each id left in
  // pending belongs to a line that was queued. The result is that id.
  auto session = current_session_id();
  if (!session) return std::unexpected(plain_error(kNoSessionId));
  jsonrpc::RequestCounter counter(rec.request_counter);
  std::string id = counter.next_id();
  std::string command = crypto::uuid_v4();

  if (auto* t = std::get_if<request::Turn>(&r)) {
    // The rules go with the first turn after a fresh start or a compaction. The reason is cleared
    // only once the line has been sent, so a failed turn leaves the rules due for the next one.
    bool inject = s.rules_reason && !settings.rules.empty();
    bj::array items = inject ? muse_inject_rules(t->items, settings.rules) : t->items;
    request::Turn sent{std::move(items), t->display_text};
    std::string line = muse_encode_request(id, *session, command, sent, s.reasoning_effort);
    s.pending.insert(id, PendingMuseRequest{PendingKind::turn_start, false, {}});
    s.turn_requested = true;
    // A new turn counts as activity, so the answer to a probe sent before it cannot close it as
    // idle.
    s.activity_since_probe = true;
    auto w = child::child_stdin_send_line(*rec.stdin_queue, std::move(line));
    if (!w) {
      s.pending.erase(id);
      return std::unexpected(w.error());
    }
    // The agent is busy from the moment its turn is handed over, not only
    // once the harness says it started.
    rec.turn_clock->with([](std::optional<uint64_t>& t) {
      // A clock that already runs is kept: a message sent into a running turn must not make the
      // turn look younger.
      if (!t) t = time::unix_ms_now();
    });
    if (inject) {
      std::string_view reason = *std::exchange(s.rules_reason, std::nullopt);
      log::info("tillerd.muse_rules_injected").kv("agent", rec.agent_id).kv("reason", reason);
    }
    return id;
  }

  PendingMuseRequest entry{PendingKind::command, true, std::string(method_name(r))};
  if (std::holds_alternative<request::Interrupt>(r)) {
    log::info("tillerd.child_interrupt").kv("agent", rec.agent_id).kv("pid", rec.pid).kv("wire", "muse");
    // A refused interrupt is worth showing only while a turn is open by the flag or the clock.
    // Otherwise on_command_answer sends TurnIdle in its place.
    entry.announce = s.turn_in_flight || (rec.turn_clock && rec.turn_clock->get().has_value());
  } else if (auto* m = std::get_if<request::SetModel>(&r)) {
    log::info("tillerd.child_model").kv("agent", rec.agent_id).kv("pid", rec.pid).kv("model", m->model);
  } else if (auto* e = std::get_if<request::SetReasoningEffort>(&r)) {
    log::info("tillerd.child_effort").kv("agent", rec.agent_id).kv("pid", rec.pid).kv("level", e->effort);
    s.reasoning_effort = e->effort;
  } else if (auto* a = std::get_if<request::SetApprovalMode>(&r)) {
    log::info("tillerd.child_permission_mode").kv("agent", rec.agent_id).kv("pid", rec.pid).kv("mode", a->mode);
  } else if (std::holds_alternative<request::Rename>(r)) {
    // A refused rename is logged but not shown to clients.
    entry.announce = false;
  } else if (auto* w = std::get_if<request::WorkflowCancel>(&r)) {
    // A cancel has a kind of its own because on_workflow_cancel reports it together with the run.
    // The run id is kept under the request id until the answer comes.
    entry = PendingMuseRequest{PendingKind::workflow_cancel, false, {}};
    s.workflow_cancels[id] = w->run_id;
  }
  std::string line = muse_encode_request(id, *session, command, r, s.reasoning_effort);
  s.pending.insert(id, std::move(entry));
  if (auto q = enqueue(std::move(line), true); !q) {
    s.pending.erase(id);
    // Erasing an id that is not in the map does nothing, so this line serves the other request
    // types too.
    s.workflow_cancels.erase(id);
    return std::unexpected(q.error());
  }
  if (auto* w = std::get_if<request::WorkflowCancel>(&r))
    log::info("tillerd.muse_workflow_cancel").kv("agent", rec.agent_id).kv("run", w->run_id).kv("command", command);
  return id;
}

// Decides by session state. While starting, the request waits in the queue; after a failure it is
// refused; an open session gets it at once; an unloaded one is resumed first. The text returned is
// the request id, or "queued" or "unloaded" when the request itself has not been sent.
std::expected<std::string, ChildError> MuseHarness::submit(MuseRequest r) {
  std::optional<std::string> reload_session;
  std::expected<std::string, ChildError> out;
  {
    std::lock_guard lk(mu);
    switch (st.session) {
      case SessionState::starting:
        // The waiting queue borrows the limit of the stdin queue: with a limit of 100, the 101st
        // request is refused as busy.
        if (st.request_queue.size() >= rec.options.stdin_max_lines) return std::unexpected(ChildError::busy());
        st.request_queue.push_back(std::move(r));
        return std::string("queued");
      case SessionState::failed: return std::unexpected(plain_error(kNeverStarted));
      case SessionState::established:
      case SessionState::resumed: break;
    }
    if (!st.unloaded) return send_request(st, std::move(r));
    // An interrupt does not wake an unloaded session. It is logged as skipped and still counts as
    // a success for the caller.
    if (std::holds_alternative<request::Interrupt>(r)) {
      out = std::string("unloaded");
    } else {
      auto session = current_session_id();
      if (!session) return std::unexpected(plain_error(kNoSessionId));
      jsonrpc::RequestCounter counter(rec.request_counter);
      std::string command = crypto::uuid_v4();
      auto sent = jsonrpc::send_tracked(
          st.pending, counter, PendingMuseRequest{PendingKind::session_resume, false, {}},
          [&](std::string_view id) { return muse_encode_session_resume(id, *session, command); },
          [&](std::string line) { return enqueue(std::move(line), false); });
      if (!sent) return std::unexpected(sent.error());
      // Changed only after the resume was queued, so a failed send leaves the session unloaded and
      // the next request tries again. The state starting makes later requests line up behind this
      // one until on_session sends them in order.
      st.unloaded = false;
      st.reload = true;
      st.session_closed_seen = false;
      st.session = SessionState::starting;
      st.request_queue.push_back(std::move(r));
      reload_session = session;
      out = std::string("queued");
    }
  }
  if (reload_session) {
    log::info("tillerd.muse_session_reload").kv("agent", rec.agent_id).kv("session", *reload_session);
  } else {
    log::info("tillerd.muse_interrupt_skipped").kv("agent", rec.agent_id).kv("reason", "unloaded");
  }
  return out;
}

// Translates a client's message into a MuseRequest for submit. Control responses go straight to
// stdin, some types are answered here, and types not named are left to the base class. An empty
// Reply only means that the message was accepted; what becomes of it arrives later as events.
child::RequestResult MuseHarness::request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                                          const std::string& sender_label) {
  using Reply = std::optional<protocol::ServerMsg>;
  auto refusal = [](const ChildError& e) { return child::RequestRefusal{std::string(e.code()), e.text()}; };
  std::optional<MuseRequest> r;
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    auto content = jsonrpc::muse_user_content(m->content);
    if (!content) return std::unexpected(child::RequestRefusal{"noChild", std::string(jsonrpc::kMuseContentUnsupported)});
    r = request::Turn{std::move(content->items), std::move(content->display_text)};
  } else if (std::holds_alternative<client::Interrupt>(msg)) {
    r = request::Interrupt{};
  } else if (auto* m = std::get_if<client::SetModel>(&msg)) {
    r = request::SetModel{m->model};
  } else if (auto* m = std::get_if<client::SetEffort>(&msg)) {
    r = request::SetReasoningEffort{m->level};
  } else if (auto* m = std::get_if<client::SetPermissionMode>(&msg)) {
    r = request::SetApprovalMode{m->mode};
  } else if (auto* m = std::get_if<client::RenameSession>(&msg)) {
    // Only the length of the title goes to the log, not its text. remint has no effect beyond this
    // log line.
    log::info("tillerd.muse_rename")
        .kv("agent", rec.agent_id)
        .kv("title_len", text::utf8_scalar_count(m->title))
        .kv("remint_ignored", m->remint);
    r = request::Rename{m->title};
  } else if (auto* m = std::get_if<client::WorkflowCancel>(&msg)) {
    r = request::WorkflowCancel{m->run_id};
  } else if (std::holds_alternative<client::Mcp>(msg)) {
    return std::unexpected(child::RequestRefusal{"badRequest", std::string(kMcpUnavailable)});
  } else if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
    // Every subscriber's settings dialog hears why, as a Claude Code agent's does.
    publish(protocol::control_response_failure(m->request_id, protocol::kCodexSettingsNeedCodex));
    return Reply{};
  } else if (auto* m = std::get_if<client::ControlResponse>(&msg)) {
    auto deliver = [this](const bj::value& p) { return child::child_stdin_send_line(*rec.stdin_queue, json::to_text(p)); };
    auto key = muse_answer_key(m->payload);
    // Without a key two answers cannot be told apart, so each one is passed on.
    if (!key) {
      if (auto d = deliver(m->payload); !d) return std::unexpected(refusal(d.error()));
      return Reply{};
    }
    auto once = answered.deliver_once(*key, m->payload, deliver);
    if (!once) return std::unexpected(refusal(once.error()));
    // Several clients may answer the same request. A later answer is dropped, and its sender still
    // gets a normal reply.
    if (!*once) log::info("tillerd.control_response_dropped").kv("agent", c.agent_id).kv("reason", "alreadyAnswered");
    return Reply{};
  } else {
    return child::Harness::request(c, msg, sender_label);
  }
  auto sent = submit(std::move(*r));
  if (!sent) return std::unexpected(refusal(sent.error()));
  return Reply{};
}

// ---- inbound

void MuseHarness::handle_inbound(bj::value frame, bool mirrored) {
  {
    std::lock_guard lk(mu);
    // Once a repair has begun, muse_repair_task publishes the outcome, and late frames of the
    // child being stopped would only mix with it.
    if (st.closed || st.repairing) return;
  }
  if (!frame.is_object()) {
    event(std::move(frame));
    return;
  }
  const bool with_id = has_id(frame);
  // A frame with a method is a request if it has an id and a notification if not; without a method
  // it is an answer. Requests other than approval and user input are passed to the clients without
  // a receipt.
  if (method_of(frame)) {
    if (with_id) {
      if (muse_is_server_request(frame)) {
        on_server_request(std::move(frame), mirrored);
      } else {
        event(std::move(frame));
      }
      return;
    }
    on_notification(std::move(frame), mirrored);
    return;
  }
  const bj::value* id = json::member(frame, "id");
  // The engine's own request ids are strings, so an answer with any other id is not one of its own
  // and goes out unchanged.
  if (id && id->is_string()) {
    on_answer(std::string(id->get_string()), std::move(frame));
    return;
  }
  event(std::move(frame));
}

// Keeps a fixed order: commentary first, so that text written before the question is shown before
// it, then the receipt, the entry in open_requests, and last the event. Because the entry comes
// before the event, a client that subscribes in between still finds the request in replay.
void MuseHarness::on_server_request(bj::value frame, bool mirrored) {
  {
    std::lock_guard lk(mu);
    st.activity_since_probe = true;
  }
  emit_commentary(mirrored);
  const bj::value& id = frame.get_object().at("id");
  std::string id_text = json::to_text(id);
  if (!enqueue(muse_receipt_line(id), false)) log::debug("tillerd.muse_receipt_unsent").kv("agent", rec.agent_id).kv("id", id_text);
  log::info("tillerd.muse_request_acked")
      .kv("agent", rec.agent_id)
      .kv("method", *method_of(frame))
      .kv("id", id_text);
  if (auto key = muse_server_request_key(frame)) {
    // A harness that asks without end must not grow the engine without
    // end: past the bound the oldest open request is forgotten.
    std::optional<std::string> dropped;
    open_requests->with([&](std::vector<PendingServerRequest>& open) {
      // A request that arrives again under the same key is kept once, with its first frame, though
      // the event below still goes out.
      for (const auto& p : open)
        if (p.key == *key) return;
      if (open.size() >= kOpenRequestsKept) {
        dropped = std::move(open.front().key);
        open.erase(open.begin());
      }
      open.push_back({*key, frame});
    });
    if (dropped) log::warn("tillerd.muse_request_forgotten").kv("agent", rec.agent_id).kv("id", *dropped);
  }
  event(std::move(frame));
}

void MuseHarness::on_notification(bj::value frame, bool mirrored) {
  const std::string method(*method_of(frame));
  {
    std::lock_guard lk(mu);
    st.activity_since_probe = true;
  }
  // A live turn or item frame shows that serve projects the session again, so the mirror has to
  // stop or clients would get things twice. Mirrored frames are left out of the test, since the
  // first one would otherwise switch the mirror off.
  if (!mirrored && (method == "turn/started" || method == "turn/completed" || method == "item/started" ||
                    method == "item/updated" || method == "item/completed"))
    mirror_off(method);
  // Deltas are left out so that the journal is not checked for each piece of streamed text.
  if (method != "item/delta") emit_commentary(mirrored);
  if (method == "turn/started") {
    // send_request has usually started the clock already. This sets it for a turn that the engine
    // did not ask for.
    rec.turn_clock->with([](std::optional<uint64_t>& t) {
      if (!t) t = time::unix_ms_now();
    });
    {
      std::lock_guard lk(mu);
      st.turn_in_flight = true;
    }
    quiet_mark->set(std::nullopt);
    event(std::move(frame));
    return;
  }
  // The flag and the clock are cleared before the event goes out, so a client that reacts to it at
  // once finds the agent idle.
  if (method == "turn/completed") {
    {
      std::lock_guard lk(mu);
      st.turn_in_flight = false;
    }
    rec.turn_clock->set(std::nullopt);
    quiet_mark->set(std::nullopt);
    event(std::move(frame));
    return;
  }
  // After a compaction the next turn carries the house rules again. Without rules in the settings
  // no reason is recorded.
  if (muse_is_compaction_item(frame) && !settings.rules.empty()) {
    std::lock_guard lk(mu);
    st.rules_reason = "compaction";
  }
  // The steps from here on only read the frame, which is moved into the event at the end. If the
  // close also ends a turn, the turn/completed made by reconcile_turn therefore reaches clients
  // before the session/closed frame.
  if (method == "session/closed") session_closed();
  workflow_step(frame);
  usage->with([&](MuseUsageState& u) { muse_usage_update(u, frame); });
  if (auto key = muse_resolution_key(frame)) {
    bool removed = open_requests->with([&](std::vector<PendingServerRequest>& open) {
      return std::erase_if(open, [&](const PendingServerRequest& p) { return p.key == *key; }) > 0;
    });
    if (removed) log::info("tillerd.muse_request_resolved").kv("agent", rec.agent_id).kv("id", *key);
  }
  event(std::move(frame));
}

void MuseHarness::workflow_step(const bj::value& frame) {
  auto view = muse_workflow_item(frame);
  if (!view) return;
  // Only the end of the run being followed clears st.workflow; the end of another run is just
  // logged. quiet_mark gets the time only if the followed run ended outside a turn.
  if (view->completed) {
    bool ended = false, in_turn = false;
    {
      std::lock_guard lk(mu);
      if (st.workflow && st.workflow->run_id == view->run_id) {
        st.workflow.reset();
        ended = true;
      }
      in_turn = st.turn_in_flight;
    }
    log::info("tillerd.muse_workflow_ended")
        .kv("agent", rec.agent_id)
        .kv("run", view->run_id)
        .kv("status", view->status.empty() ? std::string_view("-") : std::string_view(view->status));
    if (ended && !in_turn) quiet_mark->set(time::unix_ms_now());
    return;
  }
  if (view->status != "inProgress") return;
  bool seen = false;
  {
    std::lock_guard lk(mu);
    // A newer frame of the same run replaces the stored one but takes over child labels and phases
    // that it leaves out, so replay shows them. Only the stored copy is completed; the frame sent
    // to clients stays as it came.
    if (st.workflow && st.workflow->run_id == view->run_id) {
      const bj::value* old_item = json::find(st.workflow->frame, "/params/item");
      WorkflowChildren old = old_item ? muse_workflow_children(*old_item) : WorkflowChildren{};
      st.workflow->frame = frame;
      bj::value* item = st.workflow->frame.get_object()["params"].get_object().if_contains("item");
      if (item) muse_workflow_carry_forward(*item, old);
    } else {
      // A different run takes the place of the one followed so far. The time is set here once, and
      // later frames of the run do not change it.
      st.workflow = CurrentWorkflow{view->run_id, frame, time::unix_ms_now()};
      seen = true;
    }
  }
  if (seen) log::info("tillerd.muse_workflow_seen").kv("agent", rec.agent_id).kv("run", view->run_id);
}

void MuseHarness::session_closed() {
  {
    std::lock_guard lk(mu);
    bool open = st.session == SessionState::established || st.session == SessionState::resumed;
    // Both the notification and a refused probe can report the close. Only the first gets through,
    // until a reload clears the flag. A close during the handshake is ignored.
    if (!open || st.session_closed_seen) return;
    st.session_closed_seen = true;
  }
  log::info("tillerd.muse_session_closed").kv("agent", rec.agent_id);
  reconcile_turn("session_closed");
}

// Ends a turn for which no end was reported. It builds the missing turn/completed itself, marked
// with quorrinReconciled, and adds TurnIdle. If neither the flag nor the clock shows an open turn,
// nothing is sent, so calling it twice does not end a turn twice.
void MuseHarness::reconcile_turn(std::string_view reason) {
  {
    std::lock_guard lk(mu);
    // The clock is locked while mu is held, as in send_request. Taking the two in the opposite
    // order elsewhere could deadlock.
    auto clock = rec.turn_clock->lock();
    if (!st.turn_in_flight && !clock->has_value()) return;
    st.turn_in_flight = false;
    clock->reset();
  }
  log::warn("tillerd.muse_turn_reconciled").kv("agent", rec.agent_id).kv("reason", reason);
  auto session = current_session_id();
  bj::object params{{"sessionId", session ? bj::value(*session) : bj::value()},
                    {"terminal", "completed"},
                    {"quorrinReconciled", reason}};
  event(jsonrpc_notification_object("turn/completed", std::move(params)));
  publish(srv::TurnIdle{false});
}

// Routes an answer by its id, first to a waiting history read, then to the request it belongs to;
// an unknown id goes out as an event. The lookup is under mu, but the handlers run after it is
// released, since several of them lock it themselves.
void MuseHarness::on_answer(const std::string& id, bj::value frame) {
  std::shared_ptr<HistoryWaiter> waiter;
  std::optional<PendingMuseRequest> p;
  {
    std::lock_guard lk(mu);
    if (auto it = st.history_waiters.find(id); it != st.history_waiters.end()) {
      waiter = std::move(it->second);
      st.history_waiters.erase(it);
    } else {
      p = st.pending.take(id);
    }
  }
  if (waiter) {
    MuseHistoryPage page;
    // An error fills only page.error. Members missing from a good answer leave the page's fields
    // as they were made and do not fail the read.
    if (auto m = json::find_string(frame, "/error/message")) {
      page.error = std::string(*m);
    } else {
      if (const bj::value* items = json::find(frame, "/result/history/items"); items && items->is_array())
        page.items.assign(items->get_array().begin(), items->get_array().end());
      if (auto m = json::find_string(frame, "/result/history/mode")) page.mode = std::string(*m);
      if (auto r = json::find_string(frame, "/result/history/noneReason")) page.none_reason = std::string(*r);
    }
    muse_history_deliver(*waiter, std::move(page));
    return;
  }
  if (!p) {
    event(std::move(frame));
    return;
  }
  switch (p->kind) {
    case PendingKind::initialize: on_initialize(frame); return;
    case PendingKind::session_start:
    case PendingKind::session_resume: on_session(p->kind, frame); return;
    case PendingKind::model_list: on_model_list(std::move(frame)); return;
    case PendingKind::usage_read: on_usage_read(std::move(frame), false); return;
    case PendingKind::usage_poll: on_usage_read(std::move(frame), true); return;
    case PendingKind::turn_probe: on_turn_probe(frame); return;
    case PendingKind::turn_start: on_turn_start_answer(std::move(frame)); return;
    case PendingKind::command: on_command_answer(*p, std::move(frame)); return;
    case PendingKind::workflow_cancel: on_workflow_cancel(id, frame); return;
  }
  event(std::move(frame));
}

void MuseHarness::on_turn_start_answer(bj::value frame) {
  // Only a refusal needs work here; an accepted turn shows itself through turn/started.
  if (!jsonrpc_error_code(frame)) return;
  bool in_turn;
  {
    std::lock_guard lk(mu);
    in_turn = st.turn_in_flight;
  }
  // If a turn is running, the refusal concerns only the message sent into it, so the turn and its
  // clock stay. Otherwise the clock that send_request started is taken back, and TurnIdle below
  // lets clients leave the busy state.
  if (!in_turn) {
    rec.turn_clock->set(std::nullopt);
    // A journal Muse cannot load is repaired and the child restarted; the
    // refusal then reaches the clients only if the repair does not happen.
    if (clear_repair_start(frame)) return;
  }
  event(std::move(frame));
  if (!in_turn) {
    log::warn("tillerd.muse_turn_refused").kv("agent", rec.agent_id);
    publish(srv::TurnIdle{false});
  }
}

// Returns true when a repair has taken charge of the answer, so the caller must not publish it. It
// returns false, and the refusal goes out normally, if the error is not the clear mismatch or no
// journal is found.
bool MuseHarness::clear_repair_start(const bj::value& answer) {
  auto m = tool_result_clear_mismatch(answer);
  if (!m) return false;
  auto session = current_session_id();
  std::optional<std::filesystem::path> journal;
  if (session && data_dir) journal = muse_journal_find(*data_dir, *session);
  if (!journal) {
    log::warn("tillerd.muse_clear_repair").kv("agent", rec.agent_id).kv("sequence", m->sequence).kv("outcome", "no_journal");
    return false;
  }
  MuseRepairJob job;
  {
    std::lock_guard lk(mu);
    if (st.repairing) return true;  // the running repair covers this answer
    // Set under mu together with repair_done, so exit_hold cannot miss a repair that has begun.
    // From now on handle_inbound drops frames.
    st.repairing = true;
    // The child's exit event closes the agent's hub: it waits until the
    // outcome is published.
    st.repair_done = job.done;
  }
  log::warn("tillerd.muse_clear_repair").kv("agent", rec.agent_id).kv("sequence", m->sequence).kv("step", "stopping");
  // The child's end is the engine's doing, not a crash.
  if (rec.releasing) rec.releasing->store(true);
  // Closing stdin asks the child to end by itself. muse_repair_task waits for that and sends
  // SIGKILL only if it does not happen.
  if (rec.stdin_queue) child::child_stdin_close_request(*rec.stdin_queue);
  job.agent_id = rec.agent_id;
  job.pid = rec.pid;
  job.exited = rec.exited;
  job.signal_hook = rec.options.signal_hook;
  job.exit_watch = rec.exit_watch;
  job.publish = publish_;
  job.sequence = m->sequence;
  job.journal = std::move(*journal);
  job.call_id = std::move(m->call_id);
  job.origin_event = answer;
  muse_repair_start(std::move(job));
  return true;
}

std::string muse_repair_stamp() { return std::to_string(time::unix_ms_now()); }

std::optional<runtime::OnceFlag> MuseHarness::exit_hold() const {
  std::lock_guard lk(mu);
  return st.repair_done;
}

void muse_repair_task(MuseRepairJob job) {
  // Raises done on each way out and only after the last publish, because at_end is destroyed when
  // the function ends. exit_hold hands out this same flag, and its waiters would otherwise wait
  // for good.
  struct RaiseAtEnd {
    runtime::OnceFlag f;
    ~RaiseAtEnd() { f.raise(); }
  } at_end{job.done};
  auto publish = [&](protocol::ServerMsg msg) {
    if (job.publish) job.publish(std::move(msg));
  };
  // The journal is touched only once the child has gone: Muse appends to it
  // while it runs.
  bool gone = job.exit_watch.wait_blocking(job.exit_wait);
  if (!gone) {
    if (job.exited) child::child_signal(job.agent_id, job.pid, *job.exited, job.signal_hook.get(), SIGKILL);
    gone = job.exit_watch.wait_blocking(job.exit_wait);
  }
  std::string outcome;
  bool dropped = false;
  if (!gone) {
    outcome = "failed kind=Other";
  } else {
    // Begins as a failure, so an exception in the repair leaves the outcome "failed kind=Other".
    RepairResult r = RepairIoError{"Other", "repair task failed"};
    try {
      r = muse_journal_repair_clear(job.journal, job.sequence, job.call_id, muse_repair_stamp());
    } catch (const std::exception&) {
      // Out of memory for a large journal, say: reported as the repair's own failure.
    }
    if (std::holds_alternative<RepairRewritten>(r)) {
      outcome = "dropped";
      dropped = true;
    } else if (std::holds_alternative<RepairUnchanged>(r)) {
      outcome = "not_found";
    } else {
      auto& e = std::get<RepairIoError>(r);
      outcome = "failed kind=" + e.kind;
    }
  }
  // Only a rewritten journal replaces the refusal with the restart message. If nothing was found
  // or the repair failed, the original answer goes out with TurnIdle, just as on_turn_start_answer
  // would have sent it.
  if (dropped) {
    log::info("tillerd.muse_clear_repair").kv("agent", job.agent_id).kv("sequence", job.sequence).kv("outcome", outcome);
    publish(srv::Error{"noChild", std::string(kRepairedRestarting), std::nullopt, std::nullopt});
    return;
  }
  log::warn("tillerd.muse_clear_repair").kv("agent", job.agent_id).kv("sequence", job.sequence).kv("outcome", outcome);
  publish(srv::Event{protocol::make_payload(std::move(job.origin_event))});
  publish(srv::TurnIdle{false});
}

void muse_repair_start(MuseRepairJob job) {
  // Up to ten seconds of waiting and then file work: not for the runtime's
  // own threads. The thread holds only the job's shared handles.
  std::thread([job = std::move(job)]() mutable { muse_repair_task(std::move(job)); }).detach();
}

// Success is only logged, since the effect of a command arrives in frames of its own. A failure is
// shown if announce is set. A refused interrupt that is not shown still sends TurnIdle, so that a
// client waiting for the stop does not stay busy.
void MuseHarness::on_command_answer(const PendingMuseRequest& p, bj::value frame) {
  if (auto code = jsonrpc_error_code(frame)) {
    log::warn("tillerd.muse_command_failed")
        .kv("agent", rec.agent_id)
        .kv("method", p.method)
        .kv("code", *code)
        .kv("shown", p.announce)
        .kv("reason", muse_failure_reason(frame));
    if (p.announce) {
      event(std::move(frame));
    } else if (p.method == "turn/interrupt") {
      publish(srv::TurnIdle{false});
    }
    return;
  }
  auto status = json::find_string(frame, "/result/status");
  log::info("tillerd.muse_command_ack")
      .kv("agent", rec.agent_id)
      .kv("method", p.method)
      .kv("status", status ? *status : std::string_view("-"));
}

// Turns the answer to a cancel into a notification with the run id and the status accepted or
// refused. If the request id is not on record, the run id is sent empty.
void MuseHarness::on_workflow_cancel(const std::string& id, const bj::value& frame) {
  std::string run;
  {
    std::lock_guard lk(mu);
    if (auto it = st.workflow_cancels.find(id); it != st.workflow_cancels.end()) {
      run = it->second;
      st.workflow_cancels.erase(it);
    }
  }
  bj::object params{{"workflowRunId", run}};
  if (auto code = int64_of(json::find(frame, "/error/code"))) {
    log::warn("tillerd.muse_workflow_cancel_failed").kv("agent", rec.agent_id).kv("run", run).kv("code", *code);
    log::warn("tillerd.muse_command_failed")
        .kv("agent", rec.agent_id)
        .kv("method", "workflow/cancel")
        .kv("code", *code)
        .kv("shown", true)
        .kv("reason", muse_failure_reason(frame));
    params["status"] = "refused";
    // A code was found under error, so the member is there to copy.
    params["error"] = *json::member(frame, "error");
  } else {
    auto status = json::find_string(frame, "/result/status");
    log::info("tillerd.muse_command_ack")
        .kv("agent", rec.agent_id)
        .kv("method", "workflow/cancel")
        .kv("status", status ? *status : std::string_view("-"));
    params["status"] = "accepted";
  }
  event(jsonrpc_notification_object("vuvudazid/workflowCancel", std::move(params)));
}

void MuseHarness::on_turn_probe(const bj::value& frame) {
  if (auto code = int64_of(json::find(frame, "/error/code"))) {
    // This code is handled as news that the session has closed. Another error leaves the turn as
    // it is, and a later tick may ask again.
    if (*code == -32024) {
      session_closed();
    } else {
      log::debug("tillerd.muse_turn_probe_failed").kv("agent", rec.agent_id).kv("code", *code);
    }
    return;
  }
  bool quiet;
  {
    std::lock_guard lk(mu);
    // probe_step cleared the flag when it asked. If it is set now, a frame or a new turn came in
    // between, and an answer of idle may describe the moment before it, so it is not acted on.
    quiet = !st.activity_since_probe;
  }
  auto idle = muse_probe_says_idle(frame);
  if (idle == std::optional<bool>(true) && quiet) {
    reconcile_turn("host_idle");
    return;
  }
  log::debug("tillerd.muse_turn_probe")
      .kv("agent", rec.agent_id)
      .kv("idle", idle ? (*idle ? "true" : "false") : "unknown")
      .kv("quiet", quiet);
}

void MuseHarness::on_usage_read(bj::value frame, bool poll) {
  const bj::value* result = json::member(frame, "result");
  // The read made at session start is published in any case, an error included. A poll is
  // published only if the windows changed, and its failure is only logged.
  if (!poll) {
    if (!result) {
      event(std::move(frame));
      return;
    }
    bj::value n = jsonrpc_notification_object("vuvudazid/usage", *result);
    usage->with([&](MuseUsageState& u) { muse_usage_update(u, n); });
    event(std::move(n));
    return;
  }
  if (!result) {
    auto code = int64_of(json::find(frame, "/error/code"));
    log::debug("tillerd.muse_usage_poll_failed").kv("agent", rec.agent_id).kv("code", code ? *code : 0);
    return;
  }
  bj::value n = jsonrpc_notification_object("vuvudazid/usage", *result);
  bool changed = usage->with([&](MuseUsageState& u) {
    auto fresh = muse_usage_windows(n);
    bool c = false;
    // Compared and stored under one lock on usage. The first windows ever seen count as a change,
    // and so does a weekly value that differs from the stored one; a poll with neither window nor
    // weekly never does.
    if (fresh && (fresh->first || fresh->second)) {
      auto old = u.account ? muse_usage_windows(*u.account) : std::nullopt;
      c = !old || old->first != fresh->first || old->second != fresh->second;
    }
    muse_usage_update(u, n);
    return c;
  });
  log::debug("tillerd.muse_usage_poll").kv("agent", rec.agent_id).kv("changed", changed);
  if (changed) event(std::move(n));
}

void MuseHarness::on_model_list(bj::value frame) {
  std::vector<child::ModelChoice> models = muse_model_list(frame);
  log::info("tillerd.child_models").kv("agent", rec.agent_id).kv("families", models.size());
  // An empty or refused list leaves the models known so far in place. The answer is still passed
  // on below, as vuvudazid/modelList if it has a result and unchanged if not.
  if (!models.empty()) {
    rec.models->set(models);
    srv::Models m;
    for (const auto& x : models) m.models.push_back({x.family, x.resolved});
    publish(std::move(m));
  }
  if (const bj::value* result = json::member(frame, "result")) {
    event(jsonrpc_notification_object("vuvudazid/modelList", *result));
  } else {
    event(std::move(frame));
  }
}

// ---- periodic steps

void MuseHarness::probe_step(uint64_t now_ms) {
  std::optional<uint64_t> silent;
  bool unsent = false;
  {
    std::lock_guard lk(mu);
    if (st.session == SessionState::starting || st.session == SessionState::failed) return;
    bool open = st.turn_in_flight || rec.turn_clock->get().has_value();
    if (!open || st.session_closed_seen) return;
    uint64_t last = rec.last_output_ms ? rec.last_output_ms->load() : 0;
    // With now 10000 and last output at 4000 the child has been quiet for 6000 ms. Output stamped
    // later than now_ms gives 0, where the unsigned subtraction would wrap to a huge silence.
    uint64_t quiet_for = now_ms > last ? now_ms - last : 0;
    if (quiet_for < static_cast<uint64_t>(timings.probe_silence.count())) return;
    // One probe at a time: as long as one is unanswered, no other is sent.
    for (const auto& [id, p] : st.pending.entries())
      if (p.kind == PendingKind::turn_probe) return;
    auto session = current_session_id();
    if (!session) return;
    st.activity_since_probe = false;
    silent = quiet_for;
    jsonrpc::RequestCounter counter(rec.request_counter);
    auto r = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::turn_probe, false, {}},
        [&](std::string_view id) {
          return jsonrpc_encode_request(id, "session/read", bj::object{{"sessionId", *session}, {"excludeItems", true}});
        },
        [&](std::string line) { return enqueue(std::move(line), false); });
    unsent = !r;
  }
  log::info("tillerd.muse_turn_probe").kv("agent", rec.agent_id).kv("silent_ms", *silent);
  if (unsent) log::debug("tillerd.muse_turn_probe_unsent").kv("agent", rec.agent_id);
}

void MuseHarness::poll_step() {
  bool unsent = false;
  {
    std::lock_guard lk(mu);
    if (st.session == SessionState::starting || st.session == SessionState::failed) return;
    // Usage is polled only while a workflow is being followed, and, as with the probe, one request
    // at a time.
    if (!st.workflow) return;
    for (const auto& [id, p] : st.pending.entries())
      if (p.kind == PendingKind::usage_poll) return;
    jsonrpc::RequestCounter counter(rec.request_counter);
    auto r = jsonrpc::send_tracked(
        st.pending, counter, PendingMuseRequest{PendingKind::usage_poll, false, {}},
        [&](std::string_view id) { return jsonrpc_encode_request(id, "usage/read", bj::object{}); },
        [&](std::string line) { return enqueue(std::move(line), false); });
    unsent = !r;
  }
  if (unsent) log::debug("tillerd.muse_usage_poll_unsent").kv("agent", rec.agent_id);
}

// ---- the journal

size_t MuseHarness::mirror_step(uint64_t now_ms) {
  std::vector<bj::value> frames;
  {
    // Only reading and translating happen under mirror_mu. The frames are handled after it is
    // released, because handling takes other locks and publishes to clients.
    std::lock_guard lk(mirror_mu);
    if (!mirror) return 0;
    std::string chunk = muse_journal_tail_read(mirror->tail);
    if (chunk.empty()) return 0;
    frames = muse_mirror_collect(chunk, mirror->state);
  }
  if (frames.empty()) return 0;
  // Mirrored lines count as output from the child. Without this, probe_step would take a mirrored
  // turn, which is silent on stdout, for one that hangs.
  if (rec.last_output_ms) rec.last_output_ms->store(now_ms);
  log::debug("tillerd.muse_mirror").kv("agent", rec.agent_id).kv("frames", frames.size());
  for (auto& f : frames) handle_inbound(std::move(f), true);
  return frames.size();
}

void MuseHarness::mirror_off(std::string_view method) {
  std::optional<MirrorRecord> was;
  {
    std::lock_guard lk(mirror_mu);
    // The mirror is taken out in one step, so of several live frames only the first finds it and
    // writes the log line. The tail is handed to last_tail with the offset it has reached.
    was = std::exchange(mirror, std::nullopt);
  }
  if (!was) return;
  last_tail->set(std::move(was->tail));
  log::info("tillerd.muse_mirror_off").kv("agent", rec.agent_id).kv("reason", "live").kv("method", method);
}

bool MuseHarness::mirrored() const {
  std::lock_guard lk(mirror_mu);
  return mirror.has_value();
}

void MuseHarness::emit_commentary(bool mirrored) {
  std::vector<JournalCommentary> found;
  {
    // The count marks the current stdout read. After a read of the journal that found nothing,
    // further frames with the same count skip the file. Mirrored frames use 0, which switches the
    // shortcut off.
    const uint64_t read = mirrored ? 0 : stdout_read.load(std::memory_order_relaxed);
    // The lock is held while the journal is read, so two callers cannot hand out the same records.
    // It is released before the events are published.
    auto tail = commentary_tail->lock();
    if (!tail->has_value()) return;
    if (read != 0 && read == commentary_clean_read) return;
    found = muse_journal_read_new_records(**tail);
    if (found.empty() && read != 0) commentary_clean_read = read;
  }
  if (found.empty()) return;
  auto session = current_session_id();
  if (!session) return;
  log::info("tillerd.muse_commentary").kv("agent", rec.agent_id).kv("lines", found.size());
  for (const auto& c : found) event(muse_commentary_notification(*session, c));
}

// Takes the waiters out under mu and serves them afterwards, each with its own copy of the page,
// or with none. The count tells on_oversize whether anyone was waiting.
size_t MuseHarness::drop_history_waiters(std::optional<MuseHistoryPage> page) {
  std::map<std::string, std::shared_ptr<HistoryWaiter>> waiters;
  {
    std::lock_guard lk(mu);
    waiters = std::exchange(st.history_waiters, {});
  }
  for (auto& [id, w] : waiters) muse_history_deliver(*w, page);
  return waiters.size();
}

// ---- what the core asks

std::vector<protocol::ServerMsg> MuseHarness::replay(const child::AgentChild& c, child::ReplayPart part,
                                                     std::string_view, bool log) const {
  std::vector<protocol::ServerMsg> out;
  auto ev = [&](bj::value v) { out.push_back(srv::Event{protocol::make_payload(std::move(v))}); };
  // Rebuilds for a new subscriber what it missed: open requests, the workflow in progress and the
  // last usage frames. The opening and closing parts add nothing for this harness.
  switch (part) {
    case child::ReplayPart::opening: break;
    case child::ReplayPart::requests:
      for (auto& p : open_requests->get()) ev(std::move(p.frame));
      break;
    case child::ReplayPart::activity: {
      std::optional<store::ObservedNotification> slot;
      {
        // The workflow is copied under mu, and the replay message is built from the copy after the
        // lock is released.
        std::lock_guard lk(mu);
        if (st.workflow) slot = store::ObservedNotification{st.workflow->frame, st.workflow->seen_at_ms};
      }
      if (auto wf = store::replay_muse_workflow(true, slot)) {
        if (log) log::info("tillerd.subscribe_replay_workflow").kv("agent", c.agent_id).kv("wire", "muse");
        ev(std::move(*wf));
      }
      break;
    }
    case child::ReplayPart::status: {
      // u is a copy, so the moves below leave the stored frames in place for the next subscriber.
      MuseUsageState u = usage->get();
      for (auto* f : {&u.account, &u.token, &u.context})
        if (*f) ev(std::move(**f));
      break;
    }
    case child::ReplayPart::closing: break;
  }
  return out;
}

std::optional<std::string_view> MuseHarness::busy_reason(const child::AgentChild&, uint64_t) const {
  std::lock_guard lk(mu);
  // If a turn and a workflow are both open, the turn is the reason given.
  if (st.turn_in_flight) return "turn";
  if (st.workflow) return "workflow";
  return std::nullopt;
}

child::HarnessStatus MuseHarness::status(const child::AgentChild&) const {
  child::HarnessStatus s;
  std::lock_guard lk(mu);
  s.workflow = st.workflow.has_value();
  return s;
}

// Approval and user input requests wait for an answer from a person, so they are the ones marked
// as not to be lost.
bool MuseHarness::must_deliver(const bj::value& payload) const { return muse_is_server_request(payload); }

}  // namespace quorrin::muse
