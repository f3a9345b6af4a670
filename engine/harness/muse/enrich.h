// What the engine adds to a hydrated Rere Doru transcript from the
// session's journal (scans.h): the dialog waits of tool calls, the interim
// commentary messages the harness leaves out (placed by turn and time), the
// end of every failed turn on its last item, and the names of workflow
// children. Each operation changes the transcript in place and returns how
// many items it changed or added; none fails: items that are not objects,
// lack ids or have unreadable times are only not used as anchors.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/harness/muse/scans.h"

namespace quorrin::muse {

// The item of one commentary message and its live "item/completed".
bj::object muse_commentary_item(const JournalCommentary& c, bj::storage_ptr sp = {});
bj::object muse_commentary_notification(std::string_view session_id, const JournalCommentary& c);

// Sets "vuvudazid_dialog_waits_ms" on the first tool call of each waited
// call id; returns the number of waits attached.
size_t muse_apply_dialog_waits(std::vector<bj::value>& transcript, const std::vector<DialogWait>& waits);
// Inserts the commentary messages missing from the transcript.
size_t muse_merge_commentary(std::vector<bj::value>& transcript, const std::vector<JournalCommentary>& commentary);
// Marks the last item of every failed turn with "vuvudazid_turn_end".
size_t muse_mark_turn_ends(std::vector<bj::value>& transcript, const std::vector<JournalTurnEnd>& ends);
// Fills missing child labels and phases of workflow items.
size_t muse_apply_child_names(std::vector<bj::value>& transcript, const WorkflowChildNames& names);

}  // namespace quorrin::muse
