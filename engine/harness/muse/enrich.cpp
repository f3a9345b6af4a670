/*
 * Adds what a session's journal knows to an already loaded transcript, a vector of JSON values, in
 * separate passes that join on a call id, turn id or workflow run id. Members are read through one
 * tolerant lookup, so an item of the wrong shape is passed over instead of raising an error. The
 * commentary merge builds a new vector and moves the old items into it, so indices and references
 * into the transcript do not survive it. The turn-end mark goes on whatever item is last in its
 * turn at that moment, so commentary has to be merged before the ends are marked.
 */
#include "engine/harness/muse/enrich.h"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <map>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>

namespace quorrin::muse {

namespace {

// The view points into the string held by the JSON value, so it is good only while that value is
// neither changed nor destroyed. A non-object, a missing key and a non-string member all give
// nullopt.
std::optional<std::string_view> str_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

}  // namespace

bj::object muse_commentary_item(const JournalCommentary& c, bj::storage_ptr sp) {
  bj::object item = muse_item_base(c.item_id, "agentMessage", c.turn_id, c.recorded_at, 2, std::move(sp));
  item.emplace("text", c.text);
  item.emplace("phase", "commentary");
  return item;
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
    // The first item with the call id takes the whole group, so a later item with the same id gets
    // nothing and no wait is counted twice. Waits 100-250 and 900-950 of one call become
    // [[100,250],[900,950]] and add 2. The count is read before the erase, which destroys the
    // group.
    by_call.erase(it);
    item.get_object()["vuvudazid_dialog_waits_ms"] = std::move(pairs);
  }
  return total;
}

// The transcript while commentary goes in: a list in transcript order (so
// an insertion costs nothing) and, per turn, that turn's entries in the
// same order, so placing a message looks at its own turn only.
size_t muse_merge_commentary(std::vector<bj::value>& transcript, const std::vector<JournalCommentary>& commentary) {
  if (commentary.empty()) return 0;
  struct Node {
    std::optional<uint64_t> time;
    size_t prev, next;
    // The sign tells the source: commentary 0 is stored as -1 and commentary 3 as -4, and -1 -
    // (-4) gives 3 again.
    ptrdiff_t src;  // transcript index, or -1 - commentary index
  };
  constexpr size_t kHead = 0;
  // Node 0 is a sentinel that closes the list into a ring: its next is the first entry, its prev
  // the last, and an empty list points at itself. Links are indices, so they hold when the vector
  // grows.
  std::vector<Node> nodes{{std::nullopt, kHead, kHead, 0}};
  // Views into the transcript's items and the commentary, both left as
  // they are until the merged list is built at the end.
  std::unordered_map<std::string_view, std::vector<size_t>> by_turn;
  std::unordered_set<std::string_view> ids;
  by_turn.reserve(transcript.size() / 2 + 1);
  ids.reserve(transcript.size() + 1);
  nodes.reserve(transcript.size() + commentary.size() + 1);
  // Linking before kHead appends at the end, because the sentinel follows the last entry.
  auto link_before = [&](size_t at, Node n) {
    n.next = at;
    n.prev = nodes[at].prev;
    nodes.push_back(n);
    size_t id = nodes.size() - 1;
    nodes[n.prev].next = id;
    nodes[at].prev = id;
    return id;
  };
  for (size_t i = 0; i < transcript.size(); ++i) {
    const bj::value& item = transcript[i];
    if (auto id = str_member(item, "itemId")) ids.emplace(*id);
    std::optional<uint64_t> time;
    if (auto r = str_member(item, "recordedAt")) time = muse_time_parse(*r);
    size_t node = link_before(kHead, Node{time, 0, 0, static_cast<ptrdiff_t>(i)});
    if (auto t = str_member(item, "turnId")) by_turn[*t].push_back(node);
  }
  size_t inserted = 0;
  for (size_t k = 0; k < commentary.size(); ++k) {
    const JournalCommentary& c = commentary[k];
    if (ids.contains(c.item_id)) continue;
    const uint64_t t = c.recorded_at;
    // A turn the transcript does not know gets an empty list here; once its first message is
    // placed, later messages of that turn are placed relative to it.
    auto& turn = by_turn[c.turn_id];
    Node fresh{t, 0, 0, -1 - static_cast<ptrdiff_t>(k)};
    size_t pos_in_turn = turn.size();
    for (size_t j = 0; j < turn.size(); ++j) {
      // Strictly later, so a message goes after items of the same time: at 20 among 10, 20, 30 it
      // lands before 30. Items without a readable time are stepped over.
      if (nodes[turn[j]].time && *nodes[turn[j]].time > t) {
        pos_in_turn = j;
        break;
      }
    }
    size_t node;
    if (pos_in_turn < turn.size()) {
      node = link_before(turn[pos_in_turn], fresh);
    } else if (!turn.empty()) {
      // Nothing in the turn is later, so the message goes right after the turn's last item, even
      // if other turns follow. If that item ends the list, next is the sentinel and this appends.
      node = link_before(nodes[turn.back()].next, fresh);
    } else {
      // With no item of its own turn to go by, the message is placed by time alone, before the
      // first later entry of any turn, or at the end.
      size_t at = nodes[kHead].next;
      while (at != kHead && !(nodes[at].time && *nodes[at].time > t)) at = nodes[at].next;
      node = link_before(at, fresh);
    }
    // Keeps the turn's list in transcript order, which the search for the next message of this
    // turn depends on.
    turn.insert(turn.begin() + static_cast<ptrdiff_t>(pos_in_turn), node);
    ++inserted;
  }
  std::vector<bj::value> out;
  out.reserve(transcript.size() + inserted);
  // The messages put in share one arena, let go with the last of them.
  bj::storage_ptr memory = inserted > 0 ? bj::make_shared_resource<bj::monotonic_resource>() : bj::storage_ptr();
  for (size_t at = nodes[kHead].next; at != kHead; at = nodes[at].next) {
    ptrdiff_t src = nodes[at].src;
    // Moving the items out ends the use of the views in ids and by_turn; only nodes is read from
    // here on.
    if (src >= 0) out.push_back(std::move(transcript[static_cast<size_t>(src)]));
    else out.emplace_back(muse_commentary_item(commentary[static_cast<size_t>(-1 - src)], memory));
  }
  transcript = std::move(out);
  return inserted;
}

size_t muse_mark_turn_ends(std::vector<bj::value>& transcript, const std::vector<JournalTurnEnd>& ends) {
  if (ends.empty() || transcript.empty()) return 0;
  // Per failed run its end (the last given) and the place of its last item.
  std::unordered_map<std::string_view, std::pair<const JournalTurnEnd*, size_t>> by_run;
  by_run.reserve(ends.size());
  for (const auto& e : ends) by_run[e.run_id] = {&e, SIZE_MAX};
  for (size_t i = 0; i < transcript.size(); ++i) {
    auto turn = str_member(transcript[i], "turnId");
    if (!turn) continue;
    auto it = by_run.find(*turn);
    // Each further match overwrites the index, so the last item of the turn remains. SIZE_MAX
    // stays for a run with no item, which is then neither marked nor counted.
    if (it != by_run.end()) it->second.second = i;
  }
  size_t marked = 0;
  // The map's order does not matter: an item has one turnId, so two runs never mark the same item.
  for (auto& [run, end] : by_run) {
    auto [ep, i] = end;
    if (i == SIZE_MAX) continue;
    ++marked;
    const JournalTurnEnd& e = *ep;
    bj::object mark{{"terminal", e.terminal}};
    if (e.reason) mark["message"] = *e.reason;
    transcript[i].get_object()["vuvudazid_turn_end"] = std::move(mark);
  }
  return marked;
}

size_t muse_apply_child_names(std::vector<bj::value>& transcript, const WorkflowChildNames& names) {
  if (names.empty()) return 0;
  size_t changed = 0;
  for (bj::value& item : transcript) {
    if (str_member(item, "kind") != std::optional<std::string_view>("workflow")) continue;
    auto run = str_member(item, "workflowRunId");
    if (!run) continue;
    // Names are not used up by a match, so several items with the same run id are each filled.
    auto it = names.find(std::string(*run));
    if (it != names.end()) changed += muse_workflow_carry_forward(item, it->second);
  }
  return changed;
}

}  // namespace quorrin::muse
