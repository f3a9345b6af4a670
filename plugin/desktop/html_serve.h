// An agent's HTML pages for the page's webview: a grant opens the agent's
// folder (its web files only) under a random key, served by a small HTTP
// server on 127.0.0.1 that starts with the first grant. Every file is read
// on the agent's host by a checking script (links resolved, kept inside the
// folder, no ".git", no dot files, web types only, 32 MiB at most, the file
// opened being the file checked).
//
// The listener is the shared loopback one (plugin/loopback, pool
// "html-serve": one accept thread, four workers, 32 queued, then 503; 15 s
// to read a request and to write an answer; a head that is no request, or
// is not whole within the 15 s, is answered there as every answer here,
// 400 "Bad request" or 408 "Request timeout"), on a port of its own; `Host`
// must be that port's. Every file is read on the agent's side (a bare
// agent's folder here, the distribution, an SSH host) by one bash script
// ("vuvudazid-serve-html": links resolved and kept inside the folder, no
// ".git" component, no dot-file leaf, the 24 web types, 32 MiB, the checks
// made again on the opened descriptor, which must be the checked file);
// an SSH host that cannot be reached answers 502. Requests are logged
// "html_serve.request" with their outcome; the app's page and the served
// pages have different origins, so a served page cannot call the app's IPC.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::desktop {

inline constexpr uint64_t kHtmlServeCap = 33554432;

// The content type of a path's extension (any case), none for a type not
// served.
std::optional<std::string_view> html_serve_content_type(std::string_view path);
// A relative path as served: no NUL, no backslash, no empty, ".", ".." or
// ".git" component, a leaf not starting with ".", a served type. The path
// joined again, or none.
std::optional<std::string> html_serve_relative_path(std::string_view rel);
// The requested path against the folder as its host sees it: the relative
// path, or `notAnHtmlFile`, `outsideAgentFolder`, `fileNotFound`.
std::expected<std::string, std::string> html_serve_path_check(std::string_view folder, std::string_view requested);
// "%XX" to its byte ("+" stays); none when a "%" is not followed by two
// hex digits or the result is not UTF-8.
std::optional<std::string> html_serve_decode_path(std::string_view s);
// The bash script every file is read through ($1 folder, $2 relative path,
// $3 "stat" or "cat", $4 the cap).
std::string_view html_serve_script();

// The body of `gui_serve_html`: the URL of the granted file, or a refusal.
std::expected<std::string, std::string> html_serve_grant(AppState& st, std::string_view project_id,
                                                         std::string_view agent_id, std::string_view path);

}  // namespace quorrin::agents::desktop
