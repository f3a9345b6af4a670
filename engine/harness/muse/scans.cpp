/*
 * Turns journal records into what the engine needs: dialog waits, commentary, turn ends, workflow
 * child names, transcript items and token usage. A line is first tested as text against a rule and
 * parsed only if it passes; a per-record function then checks the fields and returns nothing when
 * one it needs is missing. Functions that take a data directory and session id run one such pass
 * over the whole journal. muse_hydrate_scan joins several of them, muse_journal_read_new_records
 * applies the commentary rule to a growing journal, and muse_context_seed publishes the last
 * recorded usage.
 */
#include "engine/harness/muse/scans.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "engine/harness/muse/journal.h"
#include "engine/store/replay.h"

namespace quorrin::muse {

namespace {

// Null both for a missing key and for a value of another type, so callers need a single check. The
// pointer leads into `o` and lives no longer than it does.
const bj::object* obj_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

std::optional<std::string_view> str_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both have
// to be accepted. A parsed 17 arrives as int64. Negative numbers, doubles and strings give none.
std::optional<uint64_t> u64_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// The payload and event of a "runtime.session" record.
struct SessionEvent {
  const bj::object* payload = nullptr;
  const bj::object* event = nullptr;
  // Empty when the event has no string "kind", which matches none of the kinds tested below. Like
  // the two pointers, it borrows from the record.
  std::string_view kind;
};
std::optional<SessionEvent> session_event(const bj::object& record) {
  if (str_of(record, "payload_type") != std::optional<std::string_view>("runtime.session")) return std::nullopt;
  const bj::object* payload = obj_at(record, "payload");
  if (!payload) return std::nullopt;
  const bj::object* event = obj_at(*payload, "event");
  if (!event) return std::nullopt;
  auto kind = str_of(*event, "kind");
  return SessionEvent{payload, event, kind ? *kind : std::string_view()};
}

// Decodes one code point; advances `i`. Input is valid UTF-8.
uint32_t next_code_point(std::string_view s, size_t& i) {
  // The lead byte gives the length and the top bits, and each following byte adds six. For "é",
  // bytes C3 A9, that is 0x03 shifted left by six, or 0x29, giving 0xE9, and `i` moves on by two.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

bool unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The texts are prefixes shared by the opening and the closing records, so one rule lets both
// through. Passing a rule proves little, as the words may stand in a prompt; the per-record
// functions still check the fields.
const JournalScanRules kDialogWaitRule{{"approval_wait.effect", "user_input_prompt_"}, {}, JournalUtf8::replace};
const JournalScanRules kCommentaryRule{{"assistant_message_committed"}, {}, JournalUtf8::skip};
const JournalScanRules kTurnEndRule{{}, {"\"terminal\"", "\"runtime.session\""}, JournalUtf8::skip};
const JournalScanRules kWorkflowChildRule{{"workflow_child_lifecycle", "workflow_script_fact"}, {}, JournalUtf8::skip};
const JournalScanRules kItemRule{{"\"started\"", "user_steer", "assistant_message_committed"}, {}, JournalUtf8::skip};
const JournalScanRules kUsageRule{{"model_completed"}, {}, JournalUtf8::replace};

std::optional<bj::object> scan_rule_record(const JournalScanRules& rules, std::string_view line) {
  // Declared out here because `line` may come to point into it and is used until the parse is
  // done.
  std::string lossy;
  if (!text::utf8_valid(line)) {
    // With `skip` a line of invalid UTF-8 is dropped; with `replace` it is repaired first, so a
    // damaged byte doesn't cost the whole record.
    if (rules.utf8 != JournalUtf8::replace) return std::nullopt;
    lossy = text::utf8_lossy(line);
    line = lossy;
  }
  // Comes before the parse so that unwanted lines cost only a text search.
  if (!journal_line_wanted(line, rules)) return std::nullopt;
  boost::system::error_code ec;
  bj::parse_options opts;
  // Raises the limit above Boost.JSON's default of 32. A record nested deeper than 128 is a parse
  // error and is dropped like any other bad line.
  opts.max_depth = 128;
  bj::value v = bj::parse(line, ec, {}, opts);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

bool muse_non_blank(std::string_view s) {
  // Code points can't be decoded from invalid UTF-8, so such text counts as non-blank.
  if (!text::utf8_valid(s)) return !s.empty();
  for (size_t i = 0; i < s.size();)
    if (!unicode_space(next_code_point(s, i))) return true;
  return false;
}

// ---- one record

bj::object muse_item_base(std::string_view item_id, std::string_view kind, std::string_view turn_id,
                          uint64_t recorded_at, size_t more, bj::storage_ptr sp) {
  // Members put in one by one into room made once: the hydrate builds one
  // per transcript item.
  bj::object item(std::move(sp));
  // `more` is how many members the caller will add to the six below; a wrong number costs memory
  // or another allocation, not correctness.
  item.reserve(6 + more);
  item.emplace("itemId", item_id);
  item.emplace("kind", kind);
  item.emplace("turnId", turn_id);
  item.emplace("revision", 1);
  item.emplace("status", "completed");
  item.emplace("recordedAt", muse_time_text(recorded_at));
  return item;
}

std::optional<JournalCommentary> muse_journal_commentary(const bj::object& record) {
  auto ev = session_event(record);
  if (!ev || ev->kind != "assistant_message_committed") return std::nullopt;
  if (str_of(*ev->event, "phase") != std::optional<std::string_view>("commentary")) return std::nullopt;
  auto text = str_of(*ev->event, "text");
  auto id = str_of(*ev->event, "message_id");
  auto run = str_of(*ev->payload, "run_id");
  auto at = u64_of(record, "recorded_at");
  // All or nothing: without text, message id, run id or time the record gives no commentary.
  if (!text || !muse_non_blank(*text) || !id || !run || !at) return std::nullopt;
  return JournalCommentary{std::string(*id), std::string(*run), std::string(*text), *at};
}

std::optional<JournalTurnEnd> muse_journal_turn_end(const bj::object& record) {
  auto ev = session_event(record);
  // A terminal event that carries a "task_id" is not taken as the end of a turn.
  if (!ev || ev->kind != "terminal" || ev->event->if_contains("task_id")) return std::nullopt;
  auto terminal = str_of(*ev->event, "terminal");
  auto run = str_of(*ev->payload, "run_id");
  // Only turns that ended in some other way than "completed" are reported.
  if (!terminal || *terminal == "completed" || !run) return std::nullopt;
  JournalTurnEnd end{std::string(*run), std::string(*terminal), std::nullopt};
  // A blank reason is treated like a missing one.
  if (auto r = str_of(*ev->event, "reason"); r && muse_non_blank(*r)) end.reason = std::string(*r);
  return end;
}

// Builds a transcript item from three kinds of event: a started run, a queued user steer and a
// committed assistant message. Other records give none. The item is allocated from `sp`, so that
// storage's lifetime rules apply to it.
std::optional<bj::object> muse_journal_item(const bj::object& record, std::string_view rules, bj::storage_ptr sp) {
  auto ev = session_event(record);
  if (!ev || str_of(*ev->payload, "kind") != std::optional<std::string_view>("run")) return std::nullopt;
  auto run = str_of(*ev->payload, "run_id");
  auto at = u64_of(record, "recorded_at");
  if (!run || !at) return std::nullopt;
  auto base = [&](std::string_view item_id, std::string_view kind) {
    // Three is the most that a branch below adds: text, displayText and steered.
    return muse_item_base(item_id, kind, *run, *at, 3, sp);
  };
  if (ev->kind == "started") {
    auto prompt = str_of(*ev->event, "prompt");
    auto id = str_of(record, "id");
    if (!prompt || !muse_non_blank(*prompt) || !id) return std::nullopt;
    std::string_view display = *prompt;
    // Hides the rules when the prompt starts with them and a blank line follows. With rules "Be
    // brief" and prompt "Be brief\n\nhi", the display text starts at 8 + 2 and is "hi", while
    // "text" keeps the full prompt. The size test comes first so that the two newline reads stay
    // inside the prompt.
    if (!rules.empty() && prompt->size() >= rules.size() + 2 && prompt->starts_with(rules) &&
        (*prompt)[rules.size()] == '\n' && (*prompt)[rules.size() + 1] == '\n')
      display = prompt->substr(rules.size() + 2);
    bj::object item = base(*id, "userMessage");
    item.emplace("text", *prompt);
    item.emplace("displayText", display);
    return item;
  }
  if (ev->kind == "inbox_item_queued") {
    const bj::object* source = obj_at(*ev->event, "source");
    if (!source || str_of(*source, "source") != std::optional<std::string_view>("user_steer")) return std::nullopt;
    const bj::object* payload = obj_at(*ev->event, "payload");
    auto prompt = payload ? str_of(*payload, "prompt") : std::nullopt;
    auto id = str_of(record, "id");
    if (!prompt || !id) return std::nullopt;
    auto display = str_of(*payload, "display_prompt");
    bj::object item = base(*id, "userMessage");
    item.emplace("text", *prompt);
    // Without a "display_prompt" the prompt itself is shown.
    item.emplace("displayText", display ? *display : *prompt);
    item.emplace("steered", true);
    return item;
  }
  if (ev->kind == "assistant_message_committed") {
    // Commentary is gathered by muse_journal_commentary; taking it here too would give the same
    // message twice.
    if (str_of(*ev->event, "phase") == std::optional<std::string_view>("commentary")) return std::nullopt;
    auto text = str_of(*ev->event, "text");
    auto id = str_of(*ev->event, "message_id");
    if (!text || !muse_non_blank(*text) || !id) return std::nullopt;
    bj::object item = base(*id, "agentMessage");
    item.emplace("text", *text);
    return item;
  }
  return std::nullopt;
}

// ---- gatherers

void DialogWaitGatherer::open(std::string key, std::string tool_call_id, uint64_t ms) {
  // Opening a key again replaces the earlier tool and start time.
  open_[std::move(key)] = {std::move(tool_call_id), ms};
}

void DialogWaitGatherer::close(const std::string& key, uint64_t ms) {
  auto it = open_.find(key);
  // A close without a matching open is ignored, for instance a second close of the same wait.
  if (it == open_.end()) return;
  // Moved out before the erase, which destroys the map entry.
  auto [tool, start] = std::move(it->second);
  open_.erase(it);
  // An end before its start is dropped, so each finished wait has a length of zero or more.
  if (ms >= start) done_.push_back({std::move(tool), start, ms});
}

// Reads a record as the start or end of a wait, without touching the gatherer's state; apply then
// does the pairing by key. Approvals are recognised by the payload type, user prompts by the event
// kind.
std::optional<DialogWaitGatherer::Event> DialogWaitGatherer::event_of(const bj::object& record) {
  auto at = u64_of(record, "recorded_at");
  auto type = str_of(record, "payload_type");
  if (!at || !type) return std::nullopt;
  // Journal times are in microseconds, waits in milliseconds: 1700000000123456 becomes
  // 1700000000123.
  const uint64_t ms = *at / 1000;
  const bj::object* payload = obj_at(record, "payload");
  if (!payload) return std::nullopt;
  if (*type == "approval_wait.effect.started" || *type == "approval_wait.effect.terminal") {
    const bj::object* rec = obj_at(*payload, "record");
    if (!rec) return std::nullopt;
    auto action = str_of(*rec, "pending_action_id");
    if (!action) return std::nullopt;
    // Approvals and prompts share one map. The "a:" and "q:" prefixes keep an approval and a
    // prompt with equal ids apart.
    std::string key = "a:" + std::string(*action);
    if (*type == "approval_wait.effect.started") {
      if (auto tool = str_of(*rec, "tool_call_id")) return Event{true, std::move(key), std::string(*tool), ms};
      return std::nullopt;
    }
    // The end needs no tool call id, since close takes it from the matching start.
    return Event{false, std::move(key), {}, ms};
  }
  if (*type != "runtime.session") return std::nullopt;
  const bj::object* event = obj_at(*payload, "event");
  if (!event) return std::nullopt;
  auto prompt = str_of(*event, "prompt_id");
  auto kind = str_of(*event, "kind");
  if (!prompt || !kind) return std::nullopt;
  std::string key = "q:" + std::string(*prompt);
  if (*kind == "user_input_prompt_requested") {
    if (auto tool = str_of(*event, "tool_call_id")) return Event{true, std::move(key), std::string(*tool), ms};
  } else if (*kind == "user_input_prompt_settled") {
    return Event{false, std::move(key), {}, ms};
  }
  return std::nullopt;
}

void DialogWaitGatherer::apply(Event e) {
  if (e.opens) open(std::move(e.key), std::move(e.tool_call_id), e.ms);
  else close(e.key, e.ms);
}

std::optional<WorkflowChildGatherer::Event> WorkflowChildGatherer::event_of(const bj::object& record) {
  const bj::object* payload = obj_at(record, "payload");
  const bj::object* event = payload ? obj_at(*payload, "event") : nullptr;
  if (!event) return std::nullopt;
  auto run = str_of(*event, "workflow_run_id");
  auto kind = str_of(*event, "kind");
  if (!run || !kind) return std::nullopt;
  if (*kind == "workflow_child_lifecycle") {
    auto child = str_of(*event, "child_id");
    if (!child || child->empty()) return std::nullopt;
    // A missing attempt counts as the first. The label stays empty unless one is given, and apply
    // then leaves a known name alone.
    Event e{false, std::string(*run), std::string(*child), {}, u64_of(*event, "attempt").value_or(1)};
    if (auto label = str_of(*event, "label"); label && !label->empty()) e.text = std::string(*label);
    return e;
  }
  if (*kind == "workflow_script_fact") {
    if (str_of(*event, "fact_kind") != std::optional<std::string_view>("phase")) return std::nullopt;
    if (auto text = str_of(*event, "text"); text && !text->empty())
      return Event{true, std::string(*run), {}, std::string(*text), 1};
  }
  return std::nullopt;
}

// Depends on journal order: a child gets the phase its run was in when that child and attempt
// first appeared. After phase "Plan", child c1 attempt 1 gets "Plan"; if "Build" follows, attempt
// 1 keeps "Plan" and attempt 2 gets "Build".
void WorkflowChildGatherer::apply(Event e) {
  if (e.phase) {
    phases_[e.run] = std::move(e.text);
    return;
  }
  auto& run_map = names_[e.run];
  auto key = std::make_pair(std::move(e.child), e.attempt);
  auto it = run_map.find(key);
  if (it == run_map.end()) {
    std::optional<std::string> phase;
    // Stays empty if the run has not named a phase yet, and a later phase doesn't fill it in.
    if (auto p = phases_.find(e.run); p != phases_.end()) phase = p->second;
    it = run_map.emplace(std::move(key), std::make_pair(std::optional<std::string>(), std::move(phase))).first;
  }
  // A later label replaces an earlier one, while an empty label changes nothing.
  if (!e.text.empty()) it->second.first = std::move(e.text);
}

// Called in journal order, so the last usable record wins. One without "input_tokens" leaves the
// previous value standing, and a missing "output_tokens" counts as 0.
void muse_usage_gather(std::optional<JournalUsage>& last, const bj::object& record) {
  auto ev = session_event(record);
  if (!ev || ev->kind != "model_completed") return;
  const bj::object* usage = obj_at(*ev->event, "usage");
  if (!usage) return;
  auto in = u64_of(*usage, "input_tokens");
  if (!in) return;
  last = JournalUsage{*in, u64_of(*usage, "output_tokens").value_or(0)};
}

// ---- whole journals

namespace {
template <class F>
void scan(const std::filesystem::path& data_dir, std::string_view session_id, const JournalScanRules& rule, F&& on_record) {
  // Drops the raw line, which none of the gatherers here needs.
  muse_journal_scan(data_dir, session_id, rule, [&](std::string_view, const bj::object& record) { on_record(record); });
}
}  // namespace

std::vector<DialogWait> muse_journal_dialog_waits(const std::filesystem::path& data_dir, std::string_view session_id) {
  DialogWaitGatherer g;
  scan(data_dir, session_id, kDialogWaitRule, [&](const bj::object& r) { g.add(r); });
  return g.take();
}

std::vector<JournalCommentary> muse_journal_commentary_all(const std::filesystem::path& data_dir,
                                                           std::string_view session_id) {
  std::vector<JournalCommentary> out;
  scan(data_dir, session_id, kCommentaryRule, [&](const bj::object& r) {
    if (auto c = muse_journal_commentary(r)) out.push_back(std::move(*c));
  });
  return out;
}

std::vector<JournalTurnEnd> muse_journal_turn_ends(const std::filesystem::path& data_dir, std::string_view session_id) {
  std::vector<JournalTurnEnd> out;
  scan(data_dir, session_id, kTurnEndRule, [&](const bj::object& r) {
    if (auto t = muse_journal_turn_end(r)) out.push_back(std::move(*t));
  });
  return out;
}

WorkflowChildNames muse_journal_workflow_children(const std::filesystem::path& data_dir, std::string_view session_id) {
  WorkflowChildGatherer g;
  scan(data_dir, session_id, kWorkflowChildRule, [&](const bj::object& r) { g.add(r); });
  return g.take();
}

std::vector<bj::value> muse_journal_items(const std::filesystem::path& data_dir, std::string_view session_id,
                                          std::string_view rules) {
  std::vector<bj::value> out;
  scan(data_dir, session_id, kItemRule, [&](const bj::object& r) {
    if (auto item = muse_journal_item(r, rules)) out.emplace_back(std::move(*item));
  });
  return out;
}

std::optional<JournalUsage> muse_journal_last_usage(const std::filesystem::path& data_dir,
                                                    std::string_view session_id) {
  std::optional<JournalUsage> last;
  scan(data_dir, session_id, kUsageRule, [&](const bj::object& r) { muse_usage_gather(last, r); });
  return last;
}

MuseHydrateScan muse_hydrate_scan(const std::filesystem::path& data_dir, std::string_view session_id,
                                  std::string_view rules, bool need_items) {
  MuseHydrateScan d;
  // Each call opens and reads the journal anew, so a later pass can see records written after an
  // earlier one finished.
  d.dialog_waits = muse_journal_dialog_waits(data_dir, session_id);
  d.commentary = muse_journal_commentary_all(data_dir, session_id);
  d.turn_ends = muse_journal_turn_ends(data_dir, session_id);
  d.workflows = muse_journal_workflow_children(data_dir, session_id);
  // Left empty when the caller doesn't ask for the items, which saves a pass.
  if (need_items) d.fallback_items = muse_journal_items(data_dir, session_id, rules);
  return d;
}

std::vector<JournalCommentary> muse_journal_read_new_records(MuseJournalTail& tail) {
  std::vector<JournalCommentary> out;
  // `chunk` owns the text that the views below point into. The tail's offset has already moved
  // past these lines, so a line that is rejected here isn't read again.
  std::string chunk = muse_journal_tail_read(tail);
  std::string_view rest = chunk;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (auto r = scan_rule_record(kCommentaryRule, line))
      if (auto c = muse_journal_commentary(*r)) out.push_back(std::move(*c));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Gives a session its first context figure from the journal. Without a usage record it logs that
// and leaves the state as it is.
void muse_context_seed(std::filesystem::path data_dir, std::string session_id, std::string agent_id,
                       child::SharedCell<MuseUsageState> usage, child::Publish publish) {
  auto found = muse_journal_last_usage(data_dir, session_id);
  if (!found) {
    log::info("tillerd.muse_context_seed").kv("agent", agent_id).kv("found", false);
    return;
  }
  bj::object n = store::muse_context_usage(session_id, found->input_tokens, found->output_tokens).as_object();
  // Read before `n` is moved into the event at the end.
  uint64_t tokens = n.at("params").at("usedTokens").as_uint64();
  bool stored = usage->with([&](MuseUsageState& u) {
    // Usage that is already there wins: the journal's figure is older and must not replace it. The
    // test and the write share one `with` call, and a false result also stops the event from being
    // published.
    if (u.token || u.context) return false;
    u.context = bj::value(n);
    return true;
  });
  if (!stored) return;
  log::info("tillerd.muse_context_seed").kv("agent", agent_id).kv("found", true).kv("tokens", tokens);
  // `publish` may be empty; the figure is then stored without an event.
  if (publish) publish(protocol::server::Event{protocol::make_payload(bj::value(std::move(n)))});
}

}  // namespace quorrin::muse
