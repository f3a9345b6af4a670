// The removal commands of the page: agent_remove and project_remove run
// their chains against the running app's removal operations.
#include "plugin/kernel/dispatcher.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

// Page arguments are decoded from JSON into a struct, a fresh removal host is built over the
// call's state, and the matching execute function runs the chain; its error text goes back to the
// page unchanged. The install function at the end registers both commands and then calls the
// installers of related ones, so a single call brings in the whole group.
void folder_holder_commands_install(Dispatcher& d);
void task_commands_install(Dispatcher& d);
void disk_usage_commands_install(Dispatcher& d);

namespace {

struct AgentRemoveArgs {
  std::string project_id;
  std::string agent_id;
  std::vector<std::string> promote_files;
};
// The type_identity parameter carries no data: it only selects the overload for this struct, so
// the field table is available without an instance of it.
constexpr auto json_record(std::type_identity<AgentRemoveArgs>) {
  return json::record<AgentRemoveArgs>("agent_remove", json::field("projectId", &AgentRemoveArgs::project_id),
                                       json::field("agentId", &AgentRemoveArgs::agent_id),
                                       path_arg(json::field("promoteFiles", &AgentRemoveArgs::promote_files)));
}

struct ProjectRemoveArgs {
  std::string project_id;
  // May be left out by the page; teardown_local then logs it as 0 in the project.removed line.
  std::optional<uint64_t> lossy_count;
};
constexpr auto json_record(std::type_identity<ProjectRemoveArgs>) {
  return json::record<ProjectRemoveArgs>("project_remove", json::field("projectId", &ProjectRemoveArgs::project_id),
                                         json::field("lossyCount", &ProjectRemoveArgs::lossy_count, json::optional));
}

CommandResult agent_remove_command(const Call& c, AgentRemoveArgs a) {
  // Where the document lives for this call; nothing is stopped or changed
  // when that cannot be told.
  if (auto access = vuvudazid::vuvudazid_locate(c.state.vuvudazid_context()); !access)
    return std::unexpected(access.error().message);
  // Lives for this call only: the host keeps a reference to the state, not a copy, so it must not
  // outlive it.
  auto host = app_removal_host(c.state);
  auto r = agent_remove_execute(*host, c.state, a.project_id, a.agent_id, a.promote_files);
  if (!r) return std::unexpected(r.error());
  return boost::json::value(nullptr);
}

CommandResult project_remove_command(const Call& c, ProjectRemoveArgs a) {
  auto host = app_removal_host(c.state);
  auto r = project_remove_execute(*host, c.state, a.project_id, a.lossy_count);
  if (!r) return std::unexpected(r.error());
  // A JSON null stands for success without a value, in line with the returns<void> declared at
  // install.
  return boost::json::value(nullptr);
}

}  // namespace

void removal_commands_install(Dispatcher& d) {
  d.declare<AgentRemoveArgs>("agent_remove", RunOn::Async, agent_remove_command).returns<void>();
  d.declare<ProjectRemoveArgs>("project_remove", RunOn::Async, project_remove_command).returns<void>();
  close_commands_install(d);
  folder_holder_commands_install(d);
  task_commands_install(d);
  disk_usage_commands_install(d);
}

}  // namespace quorrin::agents
