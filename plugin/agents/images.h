// Which file names count as images, the extension of a pasted image, and
// where a clipboard image uploaded into a remote clone is stored: inside the
// clone's .git folder, readable by the harness and never a tracked file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents {

std::optional<std::string> image_file_extension(const std::filesystem::path& path);
// Letters and digits only, lower case, at most 5; "png" when none.
std::string paste_image_ext_sanitise(std::string_view ext);
// <clone root>/.git/quorrin-pasted-images/<stem>.<sanitised ext>
std::string remote_paste_image_path(std::string_view clone_root, std::string_view stem, std::string_view ext);

}  // namespace quorrin::agents
