/*
 * Builds the two callbacks that carry a terminal's output and exit to the page, and writes the log
 * line of an attach. The callbacks work on their own copy of the events handle and never touch the
 * app state.
 */
#include "plugin/agent_place/pty_emitter.h"

#include <string>
#include <variant>

#include "kit/log.h"

namespace quorrin::agents {

pty::PtyEmitter page_pty_emitter(AppState& st) {
  // Copied once here: an emitter made while there is no handle keeps failing, even if the app
  // state is given one later.
  auto ev = st.events;
  pty::PtyEmitter e;
  e.data = [ev](std::string_view name, std::string_view chunk) -> std::expected<void, std::string> {
    if (!ev) return std::unexpected(std::string("no page events"));
    return emit_pty_data(*ev, name, chunk);
  };
  e.exit = [ev](std::string_view name, std::optional<int32_t> code) -> std::expected<void, std::string> {
    if (!ev) return std::unexpected(std::string("no page events"));
    return emit_pty_exit(*ev, name, code);
  };
  return e;
}

void pty_spawn_log(const transport::HostTransport& t, std::string_view session, bool fresh) {
  std::string word = std::string(transport::transport_label(t));
  if (std::holds_alternative<transport::Ssh>(t) && transport::transport_ssh_distro()) word += " via=wsl";
  auto line = kit::info("pty.spawn");
  line.text(" transport=" + word).kv("session", session);
  if (fresh) line.text(" fresh=1");
}

}  // namespace quorrin::agents
