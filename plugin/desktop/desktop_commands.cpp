// The page's commands that show an agent's files outside the app.
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/desktop/desktop_open.h"
#include "plugin/desktop/html_serve.h"
#include "plugin/desktop/media_serve.h"

namespace quorrin::agents::chat {

namespace {

struct DesktopPathArgs {
  std::string project_id;
  std::string agent_id;
  std::string path;
};
constexpr auto json_record(std::type_identity<DesktopPathArgs>) {
  return json::record<DesktopPathArgs>("desktop path",
      json::field("projectId", &DesktopPathArgs::project_id),
      json::field("agentId", &DesktopPathArgs::agent_id),
      path_arg(json::field("path", &DesktopPathArgs::path)));
}

}  // namespace

void desktop_commands_install(Dispatcher& d) {
  // On the main thread: only checks and the shell's hand-over, which does
  // not wait for the application it starts.
  d.declare<DesktopPathArgs>("gui_open_html", RunOn::Main, [](const Call& c, DesktopPathArgs a) -> CommandResult {
    if (auto r = chat_open_html_execute(c.state, a.project_id, a.agent_id, a.path); !r) return std::unexpected(r.error());
    return nullptr;
  });

  // The file's checks run a script on the agent's host: off the main thread.
  d.declare<DesktopPathArgs>(
      "gui_serve_html", RunOn::AsyncBlocking,
      [](const Call& c, DesktopPathArgs a) -> CommandResult {
        try {
          auto url = html_serve_grant(c.state, a.project_id, a.agent_id, a.path);
          if (!url) return std::unexpected(url.error());
          return boost::json::value(*url);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("gui_serve_html task failed to join: ") + e.what());
        }
      },
      Dispatcher::Body::Blocking);

  d.declare<DesktopPathArgs>(
      "gui_allow_media", RunOn::AsyncBlocking,
      [](const Call& c, DesktopPathArgs a) -> CommandResult {
        try {
          auto path = media_serve_grant(c.state, a.project_id, a.agent_id, a.path);
          if (!path) return std::unexpected(path.error());
          return boost::json::value(*path);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("gui_allow_media task failed to join: ") + e.what());
        }
      },
      Dispatcher::Body::Blocking);
}

}  // namespace quorrin::agents::chat
