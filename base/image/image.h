// Images the app prepares before they travel: the format told from the
// content (PNG and BMP only), the size read from the header without
// decoding (a JPEG's too), decoding to 8-bit RGBA, a triangle-filter resize and PNG
// encoding in the fastest deflate mode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::image {

enum class Format : uint8_t { png, bmp };

struct Header {
  Format format = Format::png;
  uint32_t width = 0, height = 0;
};
// None for content that is neither PNG nor BMP, or whose header is unreadable.
std::optional<Header> header_read(std::string_view bytes);

// A JPEG's width and height, read from its frame header without decoding;
// none when `bytes` holds no JPEG header up to its frame header (a prefix
// of the file is enough).
std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::string_view bytes);

// 8-bit RGBA, rows top to bottom.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
// None when the content is not a PNG or BMP that decodes whole.
std::optional<Rgba> decode_rgba(std::string_view bytes);

// Scaled so its longer side is `n` (sides rounded half away from zero; a
// side may round to 0). Unchanged when `n` is not smaller than that side.
// Large pictures are worked on in bands of rows on a few threads.
Rgba scale_to_long_side(const Rgba& img, uint32_t n);
// The same over pixels held elsewhere (width × height × 4 bytes).
Rgba scale_to_long_side(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t n);

// The pixels resampled to exactly nw × nh with the same triangle filter
// (unchanged when that is their size; empty pixels when a side is 0).
Rgba resize_rgba(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t nw, uint32_t nh);
// A PNG of the pixels (colour type 6, depth 8, no ancillary chunks); the
// buffer must hold width × height × 4 bytes and neither side may be 0.
std::expected<std::string, std::string> png_encode_rgba(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);

}  // namespace quorrin::image
