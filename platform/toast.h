// Desktop notifications (toasts) and the launch URL they carry.
//
// Linux stand-in: a shown toast reaches the person on this machine three
// ways. One JSON line {"appId", "xml", "launch"} is appended to
// "toasts.jsonl" in this user's runtime folder (mode 0600); a line
// "notification: <title> — <text>" goes to the app's standard output (the
// terminal `make run` runs in); and, when a session bus is there, the
// desktop's notification service is handed the title and text through
// `gdbus` (a service that does not answer within a few seconds is left
// be). A test "clicks" a toast by running the command line the registry
// holds for the launch URL's scheme. A failure is the error text Windows'
// calls give: "0x" and the failing code in lowercase hexadecimal; the
// desktop service's answer is no part of it, since the file line is the
// toast.
//
// `toasts_available`: whether this app's toasts can be shown at all. On
// Windows only an installed copy has the shortcut its toasts are tied to;
// the stand-in shows every copy's, installed or not.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace quorrin::platform {

std::optional<std::filesystem::path> toast_file(const Environment& env = process_environment());
std::expected<void, std::string> toast_show(std::string_view app_id, std::string_view xml, std::string_view launch);
bool toasts_available(bool installed);
// The texts of a toast's XML (its <text> elements, entities read back).
std::vector<std::string> toast_texts(std::string_view xml);

}  // namespace quorrin::platform
