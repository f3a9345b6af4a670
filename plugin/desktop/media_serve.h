// An agent's videos for the page: a grant lets the page's video element load
// one local video file through the shell's asset route.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::desktop {

// Whether a path's extension (any case) is one of the video types shown:
// mp4, m4v, mov, ogv, webm.
bool media_is_video_name(std::string_view path);

// The body of `gui_allow_media` for the page of `window`: the address its
// video element loads the resolved file from (that window's alone, until
// its page closes or reloads), or a refusal word (`remote`, `notVideo`,
// `missing`), a context error, or "scope: " and the shell's error.
std::expected<std::string, std::string> media_serve_grant(AppState& st, std::string_view window,
                                                          std::string_view project_id, std::string_view agent_id,
                                                          std::string_view path);

}  // namespace quorrin::agents::desktop
