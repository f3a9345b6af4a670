#include "base/image/image.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// The decoder reads only the two formats the app scales, from memory.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_ASSERT(x) ((void)0)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace quorrin::image {

namespace {

std::optional<Format> format_of(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.substr(0, kPng.size()) == kPng) return Format::png;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Format::bmp;
  return std::nullopt;
}

bool fits_int(std::string_view b) { return b.size() <= static_cast<size_t>(INT_MAX); }

const stbi_uc* bytes_of(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

// One pass of the separable resize along one axis: `count` lines of `in_len`
// samples (each 4 channels, `stride` apart between samples, `line_step`
// between lines) resampled to `out_len`.
struct Tap {
  size_t first = 0;
  std::vector<float> weights;
};

std::vector<Tap> taps_for(uint32_t in_len, uint32_t out_len) {
  std::vector<Tap> taps(out_len);
  const double ratio = static_cast<double>(in_len) / static_cast<double>(out_len);
  const double widen = std::max(1.0, ratio);
  const double support = 1.0 * widen;
  for (uint32_t o = 0; o < out_len; ++o) {
    const double centre = (static_cast<double>(o) + 0.5) * ratio;
    long lo = static_cast<long>(std::floor(centre - support));
    long hi = static_cast<long>(std::ceil(centre + support));
    lo = std::clamp<long>(lo, 0, static_cast<long>(in_len));
    hi = std::clamp<long>(hi, 0, static_cast<long>(in_len));
    Tap& t = taps[o];
    t.first = static_cast<size_t>(lo);
    float sum = 0;
    for (long i = lo; i < hi; ++i) {
      const double d = (static_cast<double>(i) + 0.5 - centre) / widen;
      const float w = static_cast<float>(std::max(0.0, 1.0 - std::abs(d)));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0)
      for (auto& w : t.weights) w /= sum;
  }
  return taps;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t from = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + from), static_cast<uInt>(out.size() - from));
  put_u32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<Header> header_read(std::string_view bytes) {
  auto f = format_of(bytes);
  if (!f || !fits_int(bytes)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &w, &h, &comp) || w <= 0 || h <= 0)
    return std::nullopt;
  return Header{*f, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

std::optional<Rgba> decode_rgba(std::string_view bytes) {
  if (!format_of(bytes) || !fits_int(bytes)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &w, &h, &comp, 4);
  if (!px) return std::nullopt;
  Rgba out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return out;
}

Rgba scale_to_long_side(const Rgba& img, uint32_t n) {
  const uint32_t longest = std::max(img.width, img.height);
  if (n >= longest) return img;
  const double s = static_cast<double>(n) / static_cast<double>(longest);
  const auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::round(static_cast<double>(v) * s)); };
  const uint32_t nw = side(img.width), nh = side(img.height);
  if (nw == img.width && nh == img.height) return img;
  Rgba out;
  out.width = nw;
  out.height = nh;
  if (nw == 0 || nh == 0) return out;
  const size_t w = img.width;
  // One output row at a time: the vertical pass to the new height into one
  // floating-point row, then the horizontal pass to the new width, rounded
  // and clamped. A whole intermediate picture would be larger than the
  // source's own pixels for a tall picture.
  std::vector<float> row(w * 4);
  out.pixels.resize(static_cast<size_t>(nw) * nh * 4);
  const auto vt = taps_for(img.height, nh);
  const auto ht = taps_for(img.width, nw);
  for (uint32_t y = 0; y < nh; ++y) {
    const Tap& t = vt[y];
    std::fill(row.begin(), row.end(), 0.0f);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float wt = t.weights[k];
      const uint8_t* src = &img.pixels[(t.first + k) * w * 4];
      for (size_t x = 0; x < w * 4; ++x) row[x] += wt * static_cast<float>(src[x]);
    }
    uint8_t* dst = &out.pixels[static_cast<size_t>(y) * nw * 4];
    for (uint32_t x = 0; x < nw; ++x) {
      const Tap& th = ht[x];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < th.weights.size(); ++k) {
        const float* p = &row[(th.first + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += th.weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

std::expected<std::string, std::string> png_encode_rgba(std::span<const uint8_t> pixels, uint32_t width,
                                                        uint32_t height) {
  auto fail = [](std::string_view why) {
    std::string t = "failed to PNG-encode clipboard image: ";
    t.append(why);
    return std::unexpected(std::move(t));
  };
  if (width == 0 || height == 0) return fail("the image has no pixels");
  const uint64_t want = static_cast<uint64_t>(width) * height * 4;
  if (pixels.size() != want) return fail("the buffer does not match the image's size");
  // Each row behind its filter byte (0: none), deflated at the fastest level.
  const size_t row = static_cast<size_t>(width) * 4;
  std::string raw;
  raw.reserve((row + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * row, row);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size()), Z_BEST_SPEED);
  if (rc != Z_OK) return fail(zError(rc) ? zError(rc) : "deflate failed");
  z.resize(zlen);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.append("\x08\x06\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace quorrin::image
