#include "engine/harness/muse/enrich.h"

#include <boost/json/array.hpp>

#include <map>
#include <set>
#include <optional>
#include <string>

namespace quorrin::muse {

namespace {

std::optional<std::string_view> str_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

struct Anchor {
  std::optional<std::string> turn;
  std::optional<uint64_t> time;
};

}  // namespace

bj::object muse_commentary_item(const JournalCommentary& c) {
  return bj::object{{"itemId", c.item_id},
                    {"kind", "agentMessage"},
                    {"turnId", c.turn_id},
                    {"revision", 1},
                    {"status", "completed"},
                    {"recordedAt", muse_time_text(c.recorded_at)},
                    {"text", c.text},
                    {"phase", "commentary"}};
}

bj::object muse_commentary_notification(std::string_view session_id, const JournalCommentary& c) {
  return bj::object{{"jsonrpc", "2.0"},
                    {"method", "item/completed"},
                    {"params", bj::object{{"sessionId", session_id}, {"item", muse_commentary_item(c)}}}};
}

size_t muse_apply_dialog_waits(std::vector<bj::value>& transcript, const std::vector<DialogWait>& waits) {
  if (waits.empty()) return 0;
  std::map<std::string, std::vector<const DialogWait*>> by_call;
  for (const auto& w : waits) by_call[w.tool_call_id].push_back(&w);
  size_t total = 0;
  for (bj::value& item : transcript) {
    if (str_member(item, "kind") != std::optional<std::string_view>("toolCall")) continue;
    auto call = str_member(item, "callId");
    if (!call) continue;
    auto it = by_call.find(std::string(*call));
    if (it == by_call.end()) continue;
    bj::array pairs;
    for (const DialogWait* w : it->second) pairs.push_back(bj::array{w->started_ms, w->ended_ms});
    total += it->second.size();
    by_call.erase(it);
    item.get_object()["vuvudazid_dialog_waits_ms"] = std::move(pairs);
  }
  return total;
}

size_t muse_merge_commentary(std::vector<bj::value>& transcript, const std::vector<JournalCommentary>& commentary) {
  if (commentary.empty()) return 0;
  std::set<std::string> ids;
  std::vector<Anchor> index;
  index.reserve(transcript.size() + commentary.size());
  for (const bj::value& item : transcript) {
    if (auto id = str_member(item, "itemId")) ids.emplace(*id);
    Anchor a;
    if (auto t = str_member(item, "turnId")) a.turn = std::string(*t);
    if (auto r = str_member(item, "recordedAt")) a.time = muse_time_parse(*r);
    index.push_back(std::move(a));
  }
  size_t inserted = 0;
  for (const JournalCommentary& c : commentary) {
    if (ids.contains(c.item_id)) continue;
    const uint64_t t = c.recorded_at;
    std::optional<size_t> pos, last_of_turn, first_later;
    for (size_t i = 0; i < index.size(); ++i) {
      const Anchor& a = index[i];
      bool later = a.time && *a.time > t;
      if (a.turn == c.turn_id) {
        if (later && !pos) pos = i;
        last_of_turn = i;
      }
      if (later && !first_later) first_later = i;
    }
    size_t at = pos ? *pos : last_of_turn ? *last_of_turn + 1 : first_later ? *first_later : index.size();
    transcript.insert(transcript.begin() + static_cast<std::ptrdiff_t>(at), bj::value(muse_commentary_item(c)));
    index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), Anchor{c.turn_id, t});
    ++inserted;
  }
  return inserted;
}

size_t muse_mark_turn_ends(std::vector<bj::value>& transcript, const std::vector<JournalTurnEnd>& ends) {
  if (ends.empty() || transcript.empty()) return 0;
  std::map<std::string_view, const JournalTurnEnd*> by_run;
  for (const auto& e : ends) by_run[e.run_id] = &e;
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < transcript.size(); ++i) {
    auto turn = str_member(transcript[i], "turnId");
    if (!turn) continue;
    auto it = by_run.find(*turn);
    if (it != by_run.end()) last[it->first] = i;
  }
  for (auto& [run, i] : last) {
    const JournalTurnEnd& e = *by_run.at(run);
    bj::object mark{{"terminal", e.terminal}};
    if (e.reason) mark["message"] = *e.reason;
    transcript[i].get_object()["vuvudazid_turn_end"] = std::move(mark);
  }
  return last.size();
}

size_t muse_apply_child_names(std::vector<bj::value>& transcript, const WorkflowChildNames& names) {
  if (names.empty()) return 0;
  size_t changed = 0;
  for (bj::value& item : transcript) {
    if (str_member(item, "kind") != std::optional<std::string_view>("workflow")) continue;
    auto run = str_member(item, "workflowRunId");
    if (!run) continue;
    auto it = names.find(std::string(*run));
    if (it != names.end()) changed += muse_workflow_carry_forward(item, it->second);
  }
  return changed;
}

}  // namespace quorrin::muse
