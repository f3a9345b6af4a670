#include "base/image/image.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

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

// The taps of one axis of the separable resize, flat: output sample `o`
// reads `count[o]` inputs from `first[o]`, weighted by
// `weights[offset[o] ...]`.
struct Taps {
  std::vector<uint32_t> first, count, offset;
  std::vector<float> weights;
};

Taps taps_for(uint32_t in_len, uint32_t out_len) {
  Taps t;
  t.first.resize(out_len);
  t.count.resize(out_len);
  t.offset.resize(out_len);
  const double ratio = static_cast<double>(in_len) / static_cast<double>(out_len);
  const double widen = std::max(1.0, ratio);
  const double support = 1.0 * widen;
  for (uint32_t o = 0; o < out_len; ++o) {
    const double centre = (static_cast<double>(o) + 0.5) * ratio;
    long lo = static_cast<long>(std::floor(centre - support));
    long hi = static_cast<long>(std::ceil(centre + support));
    lo = std::clamp<long>(lo, 0, static_cast<long>(in_len));
    hi = std::clamp<long>(hi, 0, static_cast<long>(in_len));
    const size_t from = t.weights.size();
    float sum = 0;
    for (long i = lo; i < hi; ++i) {
      const double d = (static_cast<double>(i) + 0.5 - centre) / widen;
      const float w = static_cast<float>(std::max(0.0, 1.0 - std::abs(d)));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0)
      for (size_t k = from; k < t.weights.size(); ++k) t.weights[k] /= sum;
    t.first[o] = static_cast<uint32_t>(lo);
    t.count[o] = static_cast<uint32_t>(hi - lo);
    t.offset[o] = static_cast<uint32_t>(from);
  }
  return t;
}

// Rounded half away from zero and clamped to 0..255, without a library
// call: the sums are never negative, and v - trunc(v) is exact.
inline uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  int i = static_cast<int>(v);
  i += (v - static_cast<float>(i)) >= 0.5f ? 1 : 0;
  return static_cast<uint8_t>(std::min(i, 255));
}

// Rows are independent in both the resize and the encoder, so a large
// picture is cut into bands run on a few threads; the result is the same
// however many run. A thread that cannot be started leaves its band to
// the caller's thread.
constexpr unsigned kMaxWorkers = 4;
constexpr uint32_t kRowsPerWorker = 128;

unsigned workers_for(uint32_t rows) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, std::min({kMaxWorkers, hw, rows / kRowsPerWorker}));
}

template <class F>
void across_bands(uint32_t rows, unsigned bands, F&& band) {
  auto from = [&](unsigned b) { return static_cast<uint32_t>(static_cast<uint64_t>(rows) * b / bands); };
  std::vector<std::thread> started;
  std::vector<unsigned> left;
  for (unsigned b = 1; b < bands; ++b) {
    try {
      started.emplace_back([&band, lo = from(b), hi = from(b + 1), b] { band(b, lo, hi); });
    } catch (const std::system_error&) {
      left.push_back(b);
    }
  }
  band(0u, from(0), from(1));
  for (unsigned b : left) band(b, from(b), from(b + 1));
  for (auto& t : started) t.join();
}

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

// One band of rows deflated on its own (raw deflate, ending on a byte
// boundary unless it is the last), with the Adler-32 of its filtered bytes.
struct Band {
  std::string z;
  uLong adler = 1;
  uint64_t len = 0;
  int rc = Z_OK;
};

void deflate_band(std::span<const uint8_t> pixels, size_t row, uint32_t y0, uint32_t y1, bool last, Band& out) {
  z_stream zs{};
  out.rc = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (out.rc != Z_OK) return;
  // Each row behind its filter byte: 2 (Up), the difference to the row
  // above, which deflates smaller and faster than the bare bytes of a
  // picture; the first row of the picture has a row of zeros above it.
  std::vector<uint8_t> line(row + 1);
  line[0] = 2;
  std::vector<uint8_t> buf(1 << 16);
  auto run = [&](int flush) {
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        out.rc = Z_STREAM_ERROR;
        return;
      }
      out.z.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  for (uint32_t y = y0; y < y1 && out.rc == Z_OK; ++y) {
    const uint8_t* cur = pixels.data() + static_cast<size_t>(y) * row;
    if (y == 0) {
      std::memcpy(line.data() + 1, cur, row);
    } else {
      const uint8_t* up = cur - row;
      uint8_t* d = line.data() + 1;
      for (size_t i = 0; i < row; ++i) d[i] = static_cast<uint8_t>(cur[i] - up[i]);
    }
    out.adler = adler32(out.adler, line.data(), static_cast<uInt>(line.size()));
    out.len += line.size();
    zs.next_in = line.data();
    zs.avail_in = static_cast<uInt>(line.size());
    run(Z_NO_FLUSH);
  }
  // The last band ends the stream; the others end on a byte boundary so
  // the next band's blocks follow them.
  if (out.rc == Z_OK) run(last ? Z_FINISH : Z_SYNC_FLUSH);
  deflateEnd(&zs);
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

std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::string_view bytes) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= bytes.size()) {
    if (at(i) != 0xFF) return std::nullopt;
    const uint8_t m = at(i + 1);
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // Markers without a length: the restarts, TEM and a stray SOI.
    if ((m >= 0xD0 && m <= 0xD8) || m == 0x01) {
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // the end, or the scan before any frame header
    const size_t len = (static_cast<size_t>(at(i + 2)) << 8) | at(i + 3);
    if (len < 2) return std::nullopt;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (len < 7 || i + 9 > bytes.size()) return std::nullopt;
      const uint32_t h = (static_cast<uint32_t>(at(i + 5)) << 8) | at(i + 6);
      const uint32_t w = (static_cast<uint32_t>(at(i + 7)) << 8) | at(i + 8);
      if (w == 0 || h == 0) return std::nullopt;
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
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
  return scale_to_long_side(std::span<const uint8_t>(img.pixels), img.width, img.height, n);
}

Rgba scale_to_long_side(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t n) {
  const uint32_t longest = std::max(width, height);
  Rgba out;
  out.width = width;
  out.height = height;
  // A buffer that is not the picture is given back as it is: there is
  // nothing to scale in it.
  if (n >= longest || pixels.size() != static_cast<uint64_t>(width) * height * 4) {
    out.pixels.assign(pixels.begin(), pixels.end());
    return out;
  }
  const double s = static_cast<double>(n) / static_cast<double>(longest);
  const auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::round(static_cast<double>(v) * s)); };
  return resize_rgba(pixels, width, height, side(width), side(height));
}

Rgba resize_rgba(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t nw, uint32_t nh) {
  Rgba out;
  out.width = width;
  out.height = height;
  if ((nw == width && nh == height) || pixels.size() != static_cast<uint64_t>(width) * height * 4) {
    out.pixels.assign(pixels.begin(), pixels.end());
    return out;
  }
  out.width = nw;
  out.height = nh;
  if (nw == 0 || nh == 0) return out;
  const size_t w = width;
  const size_t line = w * 4;
  out.pixels.resize(static_cast<size_t>(nw) * nh * 4);
  const Taps vt = taps_for(height, nh);
  const Taps ht = taps_for(width, nw);
  // One output row at a time: the vertical pass to the new height into one
  // floating-point row, then the horizontal pass to the new width, rounded
  // and clamped. A whole intermediate picture would be larger than the
  // source's own pixels for a tall picture.
  across_bands(nh, workers_for(nh), [&](unsigned, uint32_t y0, uint32_t y1) {
    std::vector<float> row(line);
    for (uint32_t y = y0; y < y1; ++y) {
      const float* wv = vt.weights.data() + vt.offset[y];
      const uint8_t* src = pixels.data() + static_cast<size_t>(vt.first[y]) * line;
      float* r = row.data();
      {
        const float wt = vt.count[y] ? wv[0] : 0.0f;
        for (size_t x = 0; x < line; ++x) r[x] = 0.0f + wt * static_cast<float>(src[x]);
      }
      for (uint32_t k = 1; k < vt.count[y]; ++k) {
        const float wt = wv[k];
        const uint8_t* sk = src + k * line;
        for (size_t x = 0; x < line; ++x) r[x] += wt * static_cast<float>(sk[x]);
      }
      uint8_t* dst = &out.pixels[static_cast<size_t>(y) * nw * 4];
      for (uint32_t x = 0; x < nw; ++x) {
        const float* wh = ht.weights.data() + ht.offset[x];
        const float* p = r + static_cast<size_t>(ht.first[x]) * 4;
        float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (uint32_t k = 0; k < ht.count[x]; ++k, p += 4) {
          a0 += wh[k] * p[0];
          a1 += wh[k] * p[1];
          a2 += wh[k] * p[2];
          a3 += wh[k] * p[3];
        }
        dst[x * 4 + 0] = to_byte(a0);
        dst[x * 4 + 1] = to_byte(a1);
        dst[x * 4 + 2] = to_byte(a2);
        dst[x * 4 + 3] = to_byte(a3);
      }
    }
  });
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
  if (static_cast<uint64_t>(width) * 4 + 1 > UINT32_MAX) return fail("the image is too wide");
  // The zlib stream is made of bands deflated apart at the fastest level
  // (each band starts with an empty window, which costs a few bytes), each
  // row filtered and deflated as it is read, so no filtered copy of the
  // whole picture is kept; each band's bytes are one IDAT of their own.
  const size_t row = static_cast<size_t>(width) * 4;
  const unsigned bands = workers_for(height);
  std::vector<Band> done(bands);
  across_bands(height, bands, [&](unsigned b, uint32_t y0, uint32_t y1) {
    deflate_band(pixels, row, y0, y1, b + 1 == bands, done[b]);
  });
  uLong adler = 1;
  for (const auto& b : done) {
    if (b.rc != Z_OK && b.rc != Z_STREAM_END) return fail(zError(b.rc) ? zError(b.rc) : "deflate failed");
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.len));
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.append("\x08\x06\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr);
  // The zlib header: deflate with a 32 KiB window at the fastest level.
  put_chunk(out, "IDAT", std::string_view("\x78\x01", 2));
  for (auto& b : done) {
    // An IDAT's length is a 31-bit number.
    for (size_t at = 0; at < b.z.size(); at += size_t{1} << 30)
      put_chunk(out, "IDAT", std::string_view(b.z).substr(at, size_t{1} << 30));
    std::string().swap(b.z);
  }
  std::string tail;
  put_u32(tail, static_cast<uint32_t>(adler));
  put_chunk(out, "IDAT", tail);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace quorrin::image
