// Reading a file the user dropped or pasted, or an attachment's thumbnail,
// from this PC's disk: bounded by the paste size limit before and while it
// is read, so a device, a FIFO or a file that grows cannot be read without
// end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/json/fields.h"
#include "plugin/agents/paste_images.h"

namespace quorrin::agents {

inline constexpr uint64_t kPasteSizeLimit = 26'214'400;

struct DroppedFileStat {
  uint64_t size = 0;  // 0 for a folder
  bool is_dir = false;
};
constexpr auto json_record(std::type_identity<DroppedFileStat>) {
  return json::record<DroppedFileStat>("dropped file stat", json::field("size", &DroppedFileStat::size),
                                       json::field("isDir", &DroppedFileStat::is_dir));
}

std::expected<DroppedFileStat, std::string> dropped_file_stat(const std::filesystem::path& path);
std::expected<PreparedImage, std::string> dropped_image_load(const std::filesystem::path& path, const std::string& ext);
struct AttachedImage {
  PreparedImage image;
  std::string thumbnail;
};
std::expected<AttachedImage, std::string> dropped_image_attach_load(const std::filesystem::path& path,
                                                                    const std::string& ext);
std::expected<std::string, std::string> attachment_thumbnail_load(const std::filesystem::path& path);

}  // namespace quorrin::agents
