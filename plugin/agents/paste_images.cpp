#include "plugin/agents/paste_images.h"

#include <algorithm>
#include <chrono>

#include "base/image/image.h"
#include "base/text/ascii.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/images.h"

namespace quorrin::agents {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The PNG of `bytes` scaled to `long_side`, when it is decodable, large
// enough to scale, small enough to decode and the PNG comes out shorter.
struct Shrunk {
  std::string png;
  uint64_t scale_ms = 0, encode_ms = 0;
};
// `decoded`, when given, holds the pixels of `bytes` already (or nothing
// when they did not decode) and keeps them for the caller; otherwise they
// are decoded here when needed and dropped.
std::optional<Shrunk> shrink(std::string_view bytes, const image::Header& h, uint32_t long_side,
                             std::optional<std::optional<image::Rgba>>* decoded = nullptr,
                             image::Rgba* scaled_out = nullptr) {
  if (std::max(h.width, h.height) <= long_side) return std::nullopt;
  if (static_cast<uint64_t>(h.width) * h.height > kLargestDecodedPixels) return std::nullopt;
  const auto t0 = SteadyClock::now();
  std::optional<std::optional<image::Rgba>> own;
  auto& slot = decoded ? *decoded : own;
  if (!slot) slot.emplace(image::decode_rgba(bytes));
  const auto& px = *slot;
  if (!px) return std::nullopt;
  auto scaled = image::scale_to_long_side(*px, long_side);
  if (scaled.width == px->width && scaled.height == px->height) return std::nullopt;
  Shrunk out;
  out.scale_ms = time::ms_since(t0);
  const auto t1 = SteadyClock::now();
  auto png = image::png_encode_rgba(scaled.pixels, scaled.width, scaled.height);
  if (!png) return std::nullopt;
  out.encode_ms = time::ms_since(t1);
  if (png->size() >= bytes.size()) return std::nullopt;
  out.png = std::move(*png);
  if (scaled_out) *scaled_out = std::move(scaled);
  return out;
}

}  // namespace

bool image_ext_is_heif(std::string_view ext) {
  const std::string e = text::ascii_lower(ext);
  return e == "heic" || e == "heif";
}

std::expected<std::string, std::string> paste_file_check(const std::filesystem::path& path, AppPlatform platform) {
  static constexpr std::string_view kRefused = "dropped file is not a supported image";
  auto ext = image_file_extension(path);
  if (!ext) return std::unexpected(std::string(kRefused));
  if (platform == AppPlatform::windows && image_ext_is_heif(*ext)) {
    kit::info("paste.heic").kv("outcome", "refused").kv("platform", "windows");
    return std::unexpected(std::string(kRefused));
  }
  return *ext;
}

PreparedImage paste_image_from_bytes(std::string bytes, std::string ext) {
  PreparedImage out;
  auto h = image::header_read(bytes);
  if (h) {
    out.src_w = h->width;
    out.src_h = h->height;
    if (auto s = shrink(bytes, *h, kSentImageLongSide)) {
      out.bytes = std::move(s->png);
      out.ext = "png";
      out.timings = {0, s->scale_ms, s->encode_ms, 0};
      out.scaled = true;
      return out;
    }
  }
  out.bytes = std::move(bytes);
  out.ext = std::move(ext);
  return out;
}

std::string paste_image_prepare(std::string_view bytes) {
  if (auto h = image::header_read(bytes))
    if (auto s = shrink(bytes, *h, kThumbnailLongSide)) return std::move(s->png);
  return std::string(bytes);
}

PreparedWithThumbnail paste_image_with_thumbnail(std::string bytes, std::string ext) {
  PreparedWithThumbnail out;
  auto h = image::header_read(bytes);
  if (!h) {
    out.thumbnail = bytes;
    out.image.bytes = std::move(bytes);
    out.image.ext = std::move(ext);
    return out;
  }
  out.image.src_w = h->width;
  out.image.src_h = h->height;
  std::optional<std::optional<image::Rgba>> decoded;
  image::Rgba scaled;
  if (auto s = shrink(bytes, *h, kSentImageLongSide, &decoded, &scaled)) {
    // The thumbnail of the PNG just made is made from its own pixels.
    decoded.reset();
    std::string().swap(bytes);
    out.image.bytes = std::move(s->png);
    out.image.ext = "png";
    out.image.timings = {0, s->scale_ms, s->encode_ms, 0};
    out.image.scaled = true;
    const image::Header sh{image::Format::png, scaled.width, scaled.height};
    std::optional<std::optional<image::Rgba>> mine(std::in_place, std::move(scaled));
    auto t = shrink(out.image.bytes, sh, kThumbnailLongSide, &mine);
    out.thumbnail = t ? std::move(t->png) : out.image.bytes;
    return out;
  }
  auto t = shrink(bytes, *h, kThumbnailLongSide, &decoded);
  decoded.reset();
  out.thumbnail = t ? std::move(t->png) : bytes;
  out.image.bytes = std::move(bytes);
  out.image.ext = std::move(ext);
  return out;
}

std::expected<ClipboardImage, std::string> clipboard_image_from(const std::expected<ClipboardPicture, std::string>& picture,
                                                                uint64_t clip_ms) {
  static constexpr std::string_view kNone = "no image on the clipboard";
  if (!picture || picture->rgba.empty() || picture->width == 0 || picture->height == 0)
    return std::unexpected(std::string(kNone));
  ClipboardImage out;
  out.timings.clip_ms = clip_ms;
  out.src_w = picture->width;
  out.src_h = picture->height;
  const uint64_t want = static_cast<uint64_t>(picture->width) * picture->height * 4;
  image::Rgba px;
  std::span<const uint8_t> rgba = picture->rgba;
  uint32_t w = picture->width, h = picture->height;
  const auto t0 = SteadyClock::now();
  if (std::max(w, h) > kSentImageLongSide && rgba.size() == want) {
    px = image::scale_to_long_side(rgba, w, h, kSentImageLongSide);
    if (px.width != w || px.height != h) {
      out.timings.scale_ms = time::ms_since(t0);
      out.scaled = true;
      rgba = px.pixels;
      w = px.width;
      h = px.height;
    }
  }
  const auto t1 = SteadyClock::now();
  auto png = image::png_encode_rgba(rgba, w, h);
  if (!png) return std::unexpected(png.error());
  out.timings.encode_ms = time::ms_since(t1);
  out.png = std::move(*png);
  return out;
}

}  // namespace quorrin::agents
