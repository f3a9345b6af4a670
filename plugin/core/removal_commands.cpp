// The removal commands of the page: agent_remove and project_remove run
// their chains against the running app's removal operations.
#include "plugin/core/dispatcher.h"
#include "plugin/core/close_assessment_local.h"
#include "plugin/core/removal.h"

namespace quorrin::agents {

// Defined in another source file. The declaration must stay outside the unnamed namespace below,
// or it would name a different, file-local function.
void folder_holder_commands_install(Dispatcher& d);

namespace {

CommandResult agent_remove_command(const Call& c) {
  // The host keeps a reference to the state and is made anew for each call; it must outlive the
  // chain that borrows it.
  auto host = app_removal_host(c.state);
  auto r = agent_remove_execute(*host, c.state, c.args.text("projectId"), c.args.text("agentId"),
                                c.args.texts("promoteFiles"));
  if (!r) return std::unexpected(r.error());
  return boost::json::value(nullptr);
}

CommandResult project_remove_command(const Call& c) {
  std::optional<uint64_t> lossy;
  // A missing or null count stays empty, which is distinct from 0. A value that is no exact
  // unsigned integer, such as -1 or 1.5, makes to_number throw.
  if (const auto* v = c.args.object().if_contains("lossyCount"); v && !v->is_null()) lossy = v->to_number<uint64_t>();
  auto host = app_removal_host(c.state);
  auto r = project_remove_execute(*host, c.state, c.args.text("projectId"), lossy);
  if (!r) return std::unexpected(r.error());
  return boost::json::value(nullptr);
}

}  // namespace

// Also installs the close and folder-holder commands, so the plugin needs just this one call.
void removal_commands_install(Dispatcher& d) {
  d.set_handler("agent_remove", agent_remove_command);
  d.set_handler("project_remove", project_remove_command);
  close_commands_install(d);
  folder_holder_commands_install(d);
}

}  // namespace quorrin::agents
