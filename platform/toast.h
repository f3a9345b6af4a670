// Desktop notifications (toasts) and the launch URL they carry.
//
// Linux stand-in: a shown toast is one JSON line {"appId", "xml", "launch"}
// appended to "toasts.jsonl" in this user's runtime folder (mode 0600); a
// test "clicks" it by running the command line the registry holds for the
// launch URL's scheme. A failure is the error text Windows' calls give: "0x"
// and the failing code in lowercase hexadecimal.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace quorrin::platform {

std::optional<std::filesystem::path> toast_file(const Environment& env = process_environment());
std::expected<void, std::string> toast_show(std::string_view app_id, std::string_view xml, std::string_view launch);

}  // namespace quorrin::platform
