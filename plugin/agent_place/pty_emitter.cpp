#include "plugin/agent_place/pty_emitter.h"

namespace quorrin::agents {

pty::PtyEmitter page_pty_emitter(AppState& st) {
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

}  // namespace quorrin::agents
