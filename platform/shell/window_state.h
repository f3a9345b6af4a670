// The window-state facility: remembers each window's size, position and
// state across runs in a file, for the windows its filter admits.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/window.h"

namespace quorrin::platform::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// Saves every window whose label `keep` admits, keeping the entries of
// other windows that the file holds.
std::expected<void, std::string> window_state_save(const std::filesystem::path& file, const std::vector<Window*>& windows,
                                                   const std::function<bool(std::string_view)>& keep);
// Applies the remembered size, position, maximized and decorations of the
// window (not its visibility). Nothing remembered is no error.
std::expected<void, std::string> window_state_restore(const std::filesystem::path& file, Window& w);

}  // namespace quorrin::platform::shell
