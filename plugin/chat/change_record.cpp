#include "plugin/chat/change_record.h"

#include <algorithm>
#include <functional>

#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace vz = vuvudazid;

namespace {

std::expected<vz::Agent, std::string> agent_record_persist(const vz::VuvudazidAccess& access,
                                                           const std::string& project_id, const std::string& agent_id,
                                                           const std::function<void(vz::Agent&)>& edit_fn) {
  std::expected<vz::Agent, std::string> out = std::unexpected(std::string("project not found"));
  {
    auto edit = access.read_locked();
    if (!edit) return std::unexpected(edit.error().message);
    auto* p = vz::project_find(edit->document(), project_id);
    vz::Agent* found = p ? vz::agent_find(*p, agent_id) : nullptr;
    if (p && !found) out = std::unexpected(std::string("agent not found"));
    if (found) {
      // A failed save leaves the document as it was.
      vz::Agent before = *found;
      edit_fn(*found);
      if (auto r = vz::vuvudazid_commit(*edit); !r) {
        *found = std::move(before);
        out = std::unexpected(r.error().message);
      } else {
        out = *found;
      }
    }
  }
  (void)access.read();
  return out;
}

}  // namespace

std::expected<vz::Agent, std::string> chat_harness_change_persist(const vz::VuvudazidAccess& access,
                                                                 const std::string& project_id,
                                                                 const std::string& agent_id, vz::HarnessKind kind,
                                                                 const std::optional<std::string>& model,
                                                                 const vz::AgentDefaults& settings,
                                                                 const harness::HarnessDescriptor& to) {
  return agent_record_persist(access, project_id, agent_id, [&](vz::Agent& x) {
    x.kind = kind;
    x.model = std::string(to.default_model());
    x.effort = std::string(to.default_effort());
    x.permission_mode = std::string(to.standard_mode());
    x.bare = false;
    vz::chat_session_history_push(x, std::nullopt);
    if (model) {
      x.model = *model;
      std::string effort = vz::launch_default_effort(settings, to.id(), *model);
      auto es = to.efforts();
      if (effort != "default" && std::none_of(es.begin(), es.end(), [&](const auto& e) { return e.id == effort; }))
        effort = "default";
      x.effort = effort;
    }
  });
}

std::expected<vz::Agent, std::string> chat_target_change_persist(const vz::VuvudazidAccess& access,
                                                                const std::string& project_id,
                                                                const std::string& agent_id,
                                                                const std::optional<std::string>& host_id,
                                                                bool in_place) {
  return agent_record_persist(access, project_id, agent_id, [&](vz::Agent& x) {
    x.host_id = host_id;
    x.in_place = in_place;
    x.clone_path.reset();
    x.port_slot.reset();
    x.preparation.reset();
    vz::chat_session_history_push(x, std::nullopt);
  });
}

}  // namespace quorrin::agents::chat
