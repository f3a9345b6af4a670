// The journal mirror: while a Rere Doru serve cannot project the live
// events of its session, the engine follows the session's journal and turns
// the lines appended to it into the notifications the serve would have sent
// (turn start and end, committed assistant messages, workflow items with
// their children), so clients see the same shapes as from a live child.
// The state of the workflow runs that are open lives across reads.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::muse {

namespace bj = boost::json;

struct MirrorWorkflowRun {
  std::string item_id;
  std::string entry_id;
  std::string recorded_at;
  std::vector<bj::object> children;
  std::optional<std::string> phase;
  uint64_t revision = 0;
};

struct MuseMirrorState {
  std::string session_id;
  std::map<std::string, MirrorWorkflowRun> runs;  // open from launch to reconcile
};

// The notifications of a chunk of complete journal lines, in line order.
std::vector<bj::value> muse_mirror_frames(std::string_view chunk, MuseMirrorState& state);
inline std::vector<bj::value> muse_mirror_collect(std::string_view chunk, MuseMirrorState& state) {
  return muse_mirror_frames(chunk, state);
}

// {jsonrpc, method, params} with params' sessionId set (in place, else last).
bj::object muse_session_notification(std::string_view session_id, std::string_view method, bj::object params);
bj::object muse_mirror_turn_started(std::string_view session_id, std::string_view run_id);
bj::object muse_mirror_turn_completed(std::string_view session_id, std::string_view run_id, const bj::object& event);
std::vector<bj::value> muse_mirror_workflow_frame(MuseMirrorState& state, std::string_view method,
                                                  const std::string& run_id, std::string_view status);
void muse_workflow_child_update(MirrorWorkflowRun& run, const bj::object& event);

}  // namespace quorrin::muse
