// The page's commands on an agent's files: its folder's listing for the
// composer, which of some paths exist, and what shows them outside the app
// (reveal, open, serve as a page, allow as media).
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/desktop/desktop_open.h"
#include "plugin/desktop/file_listing.h"
#include "plugin/desktop/html_serve.h"
#include "plugin/desktop/media_serve.h"
#include "plugin/desktop/reveal.h"

namespace quorrin::agents::desktop {

namespace {

struct GuiPathsExistArgs {
  std::string project_id;
  std::string agent_id;
  std::vector<std::string> paths;
};
constexpr auto json_record(std::type_identity<GuiPathsExistArgs>) {
  return json::record<GuiPathsExistArgs>("gui_paths_exist",
      json::field("projectId", &GuiPathsExistArgs::project_id),
      json::field("agentId", &GuiPathsExistArgs::agent_id),
      path_arg(json::field("paths", &GuiPathsExistArgs::paths)));
}

struct GuiListFilesArgs {
  std::string project_id;
  std::string agent_id;
  std::string query;
  uint32_t limit = 0;
};
constexpr auto json_record(std::type_identity<GuiListFilesArgs>) {
  return json::record<GuiListFilesArgs>("gui_list_files",
      json::field("projectId", &GuiListFilesArgs::project_id),
      json::field("agentId", &GuiListFilesArgs::agent_id),
      json::field("query", &GuiListFilesArgs::query),
      json::field("limit", &GuiListFilesArgs::limit));
}

}  // namespace

void desktop_commands_install(Dispatcher& d) {
  // On the main thread: only checks and the shell's hand-over, which does
  // not wait for the application it starts.
  d.declare<ProjectAgentPathArgs>("gui_open_html", RunOn::Main, [](const Call& c, ProjectAgentPathArgs a) -> CommandResult {
    if (auto r = chat_open_html_execute(c.state, a.project_id, a.agent_id, a.path); !r) return std::unexpected(r.error());
    return nullptr;
  }).returns<void>();

  // The file's checks run a script on the agent's host: off the main thread.
  d.declare<ProjectAgentPathArgs>(
      "gui_serve_html", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentPathArgs a) -> CommandResult {
        try {
          auto url = html_serve_grant(c.state, a.project_id, a.agent_id, a.path);
          if (!url) return std::unexpected(url.error());
          return boost::json::value(*url);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("gui_serve_html task failed to join: ") + e.what());
        }
      },
      Dispatcher::Body::Blocking).returns<std::string>();

  d.declare<ProjectAgentPathArgs>(
      "gui_allow_media", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentPathArgs a) -> CommandResult {
        try {
          auto path = media_serve_grant(c.state, c.inv.window_label, a.project_id, a.agent_id, a.path);
          if (!path) return std::unexpected(path.error());
          return boost::json::value(*path);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("gui_allow_media task failed to join: ") + e.what());
        }
      },
      Dispatcher::Body::Blocking).returns<std::string>();

  // git, a walk or ssh: off the main thread.
  d.declare<GuiListFilesArgs>(
      "gui_list_files", RunOn::AsyncBlocking,
      [](const Call& c, GuiListFilesArgs a) -> CommandResult {
        auto r = chat_list_files_execute(c.state, a.project_id, a.agent_id, a.query, a.limit);
        if (!r) return std::unexpected(r.error());
        return chat_file_entries_json(r->entries);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<ChatFileEntry>>();

  // File checks, and the distribution's home for a "~" path.
  d.declare<GuiPathsExistArgs>(
      "gui_paths_exist", RunOn::AsyncBlocking,
      [](const Call& c, GuiPathsExistArgs a) -> CommandResult {
        auto r = chat_paths_exist_body(c.state, a.project_id, a.agent_id, a.paths);
        if (!r) return std::unexpected(r.error());
        boost::json::array out;
        for (bool b : *r) out.emplace_back(b);
        return out;
      },
      Dispatcher::Body::Blocking).returns<std::vector<bool>>();

  // The distribution's home may be asked for: off the main thread.
  d.declare<ProjectAgentPathArgs>(
      "gui_reveal_path", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentPathArgs a) -> CommandResult {
        if (auto r = chat_reveal_path_execute(c.state, a.project_id, a.agent_id, a.path); !r)
          return std::unexpected(r.error());
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();
}

}  // namespace quorrin::agents::desktop
