#include "plugin/agents/images.h"

#include <array>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "plugin/transport/remote_paths.h"

namespace quorrin::agents {

namespace {
constexpr std::array<std::string_view, 9> kImageExts = {"png",  "jpg",  "gif",  "bmp", "jpeg",
                                                        "webp", "tiff", "heic", "heif"};
}

std::optional<std::string> image_file_extension(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::utf8_valid(ext)) return std::nullopt;
  std::string lower = text::ascii_lower(ext);
  for (auto e : kImageExts) {
    if (lower == e) return lower;
  }
  return std::nullopt;
}

std::string paste_image_ext_sanitise(std::string_view ext) {
  std::string out;
  for (char c : ext) {
    if (out.size() == 5) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += text::ascii_lower(c);
  }
  return out.empty() ? "png" : out;
}

std::string remote_paste_image_path(std::string_view clone_root, std::string_view stem, std::string_view ext) {
  std::string file = std::string(stem) + "." + paste_image_ext_sanitise(ext);
  auto folder = transport::remote_path_join(transport::PathFlavour::Posix, std::string(clone_root),
                                            {".git", "quorrin-pasted-images"});
  return transport::remote_path_join(transport::PathFlavour::Posix, folder, {file}).string();
}

}  // namespace quorrin::agents
