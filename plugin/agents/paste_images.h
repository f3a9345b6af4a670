// What happens to a dropped, pasted or clipboard picture before it travels:
// only image file names are taken, and a picture with a long side over
// 2576 px is scaled down and sent as PNG when that makes it smaller. A
// thumbnail is the same with 384 px. Content the app does not decode (JPEG,
// GIF, WebP, …) is sent as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorrin::agents {

inline constexpr uint32_t kSentImageLongSide = 2576;
inline constexpr uint32_t kThumbnailLongSide = 384;
inline constexpr uint64_t kLargestDecodedPixels = 64'000'000;

struct ImageTimings {
  uint64_t clip_ms = 0, scale_ms = 0, encode_ms = 0, transcode_ms = 0;
  bool operator==(const ImageTimings&) const = default;
};

struct PreparedImage {
  std::string bytes;
  std::string ext;  // lower case, without the dot
  ImageTimings timings;
  uint32_t src_w = 0, src_h = 0;  // 0 when the header is unreadable
  bool scaled = false;
};

struct ClipboardImage {
  ImageTimings timings;
  uint32_t src_w = 0, src_h = 0;
  bool scaled = false;
  std::string png;
};

enum class AppPlatform : uint8_t { windows, other };

bool image_ext_is_heif(std::string_view ext);
// The file's image extension, or "dropped file is not a supported image".
std::expected<std::string, std::string> paste_file_check(const std::filesystem::path& path, AppPlatform platform);
PreparedImage paste_image_from_bytes(std::string bytes, std::string ext);
std::string paste_image_prepare(std::string_view bytes);
// paste_image_from_bytes and paste_image_prepare of its bytes, from one
// decode: the thumbnail is made from the pixels already in hand.
struct PreparedWithThumbnail {
  PreparedImage image;
  std::string thumbnail;
};
PreparedWithThumbnail paste_image_with_thumbnail(std::string bytes, std::string ext);

// A picture's pixels (8-bit RGBA) as the clipboard gives them.
struct ClipboardPicture {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;
};
// The clipboard's picture as PNG, scaled to 2576 px; "no image on the
// clipboard" when there is none.
std::expected<ClipboardImage, std::string> clipboard_image_from(const std::expected<ClipboardPicture, std::string>& picture,
                                                                uint64_t clip_ms);

}  // namespace quorrin::agents
