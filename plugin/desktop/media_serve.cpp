#include "plugin/desktop/media_serve.h"

#include <cstdlib>
#include <filesystem>

#include "base/text/space.h"
#include "base/text/ascii.h"
#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/desktop/desktop_state.h"

namespace quorrin::agents::desktop {

namespace stdfs = std::filesystem;

bool media_is_video_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = leaf.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = text::ascii_lower(leaf.substr(dot + 1));
  return ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "ogv" || ext == "webm";
}

std::expected<std::string, std::string> media_serve_grant(AppState& st, std::string_view window,
                                                          std::string_view project_id, std::string_view agent_id,
                                                          std::string_view path) {
  auto refuse = [&](std::string word) -> std::expected<std::string, std::string> {
    kit::info("media_serve.grant").kv("agent", agent_id).kv("outcome", "refused").kv("reason", word);
    return std::unexpected(std::move(word));
  };
  // The agent's own folder first; what stands in its way is the agent's
  // answer, not a refused grant.
  auto ctx = chat::chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (ctx->agent.host_id) return refuse("remote");
  auto folder = chat::chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  std::string_view p = text::trim_unicode_space(path);
  // The name first: what is not a video is refused as such, there or not.
  if (!media_is_video_name(p)) return refuse("notVideo");
  stdfs::path candidate;
  if (p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return refuse("missing");
    candidate = stdfs::path(home) / std::string(p.substr(2));
  } else if (p.starts_with("/")) {
    candidate = std::string(p);
  } else {
    candidate = *folder / std::string(p);
  }
  // Judged where the path really leads: a link named ".mp4" to a key file
  // is not a video.
  std::error_code ec;
  stdfs::path real = stdfs::canonical(candidate, ec);
  if (ec) return refuse("missing");
  // One regular file, not a link or a folder, whatever the name says.
  if (stdfs::symlink_status(real, ec).type() != stdfs::file_type::regular) return refuse("missing");
  if (!media_is_video_name(real.string())) return refuse("notVideo");
  if (!st.get<DesktopState>().asset_grant) return refuse("scope: the shell has no asset scope");
  auto address = st.get<DesktopState>().asset_grant(std::string(window), real.string());
  if (!address) return refuse("scope: " + address.error());
  kit::info("media_serve.grant").kv("agent", agent_id).kv("outcome", "granted");
  return *address;
}

}  // namespace quorrin::agents::desktop
