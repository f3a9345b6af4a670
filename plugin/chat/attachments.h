// Files between the page and a chat agent: the upload, whose bytes come as
// the raw body with percent-encoded headers and go to the agent's engine as
// one binary frame, and the read of a pasted file back from the agent's
// `.git/quorrin-pasted-images` folder, answered as raw bytes.
//
// Uploads go to the engine as one binary frame after percent-decoded headers;
// a pasted file is read back only when its path is exactly `<working
// folder>/.git/quorrin-pasted-images/<name>`, by a bash script that refuses
// links and anything but a regular file, within 32 MiB.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

inline constexpr size_t kAttachmentMax = 33554432;

// A header's value decoded, or the refusal text naming it.
std::expected<std::string, std::string> upload_header(const std::map<std::string, std::string>& headers,
                                                      std::string_view name);
// The name the engine stores an upload under.
std::string upload_stored_name(std::string_view filename);

std::optional<Failure> chat_upload_execute(AppState& st, const std::string& agent_id, std::string_view filename,
                                           std::optional<std::string> upload_id, std::string body);

// Whether `path` is exactly <working folder>/.git/quorrin-pasted-images/<name>.
bool attachment_path_readable(std::string_view working_folder, std::string_view path);
std::expected<std::string, std::string> chat_read_attachment_execute(AppState& st, const std::string& project_id,
                                                                    const std::string& agent_id, const std::string& path);

}  // namespace quorrin::agents::chat
