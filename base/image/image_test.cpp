// The image facility on pictures made here: the formats told from their
// content, PNG written and read back, BMP read, the resize's sizes and
// values, and the encoder's refusals.
#include "base/image/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace quorrin::image {
namespace {

Rgba filled(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Rgba img{w, h, {}};
  img.pixels.reserve(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A bottom-up 24-bit BMP of w × h pixels, each (r, g, b).
std::string bmp24(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t row = (w * 3 + 3) / 4 * 4;
  std::string s = "BM";
  le32(s, 54 + row * h);
  le32(s, 0);
  le32(s, 54);
  le32(s, 40);
  le32(s, w);
  le32(s, h);
  s += std::string("\x01\x00\x18\x00", 4);
  le32(s, 0);
  le32(s, row * h);
  le32(s, 2835);
  le32(s, 2835);
  le32(s, 0);
  le32(s, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) s += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    s.append(row - w * 3, '\0');
  }
  return s;
}

TEST(Image, PngAndBmpAreReadAndWrittenAndOtherContentIsNotTaken) {
  Rgba img{3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 255}};
  auto png = png_encode_rgba(img.pixels, 3, 2);
  ASSERT_TRUE(png) << png.error();
  auto h = header_read(*png);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, Format::png);
  EXPECT_EQ(h->width, 3u);
  EXPECT_EQ(h->height, 2u);
  auto back = decode_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, img.pixels);

  auto bmp = bmp24(5, 3, 200, 100, 50);
  h = header_read(bmp);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, Format::bmp);
  EXPECT_EQ(h->width, 5u);
  auto px = decode_rgba(bmp);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->pixels, filled(5, 3, 200, 100, 50, 255).pixels);

  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  jpeg.append(64, 'x');
  for (std::string other : {jpeg, std::string("GIF89a..."),
                            std::string(), std::string("\x89PNG\r\n\x1a\n", 8), png->substr(0, 20)}) {
    EXPECT_FALSE(header_read(other)) << other.size();
    EXPECT_FALSE(decode_rgba(other)) << other.size();
  }
  std::string torn = *png;
  torn.resize(torn.size() - 20);
  EXPECT_TRUE(header_read(torn));  // the header alone is there
  EXPECT_FALSE(decode_rgba(torn));
}

TEST(Image, TheResizeKeepsItsSidesAndValues) {
  struct Case {
    uint32_t w, h, n, want_w, want_h;
  } cases[] = {{3000, 2000, 2576, 2576, 1717}, {2576, 100, 2576, 2576, 100}, {2577, 100, 2576, 2576, 100},
               {400, 10, 384, 384, 10},      {300, 300, 384, 300, 300},    {1, 6000, 2576, 0, 2576}};
  for (const auto& c : cases) {
    auto out = scale_to_long_side(filled(c.w, c.h, 10, 200, 30, 128), c.n);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixels.size(), static_cast<size_t>(c.want_w) * c.want_h * 4);
    // A plain colour stays that colour: the weights sum to one.
    for (size_t i = 0; i + 3 < out.pixels.size(); i += 4 * 997) {
      EXPECT_EQ(out.pixels[i], 10);
      EXPECT_EQ(out.pixels[i + 1], 200);
      EXPECT_EQ(out.pixels[i + 3], 128);
    }
  }
  // Halving two columns of 0 and 255 averages them.
  Rgba stripes{4, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
  auto half = scale_to_long_side(stripes, 2);
  ASSERT_EQ(half.width, 2u);
  EXPECT_NEAR(half.pixels[0], 128, 40);
  EXPECT_NEAR(half.pixels[4], 128, 40);
}

// The IDAT chunks of a PNG, joined: one zlib stream.
std::string idat_stream(const std::string& png) {
  std::string z;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    const size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    if (png.compare(at + 4, 4, "IDAT") == 0) z += png.substr(at + 8, len);
    at += 12 + len;
  }
  return z;
}

// Large pictures are encoded in bands of rows deflated apart: whatever the
// number of bands, the stream is one zlib stream whose checksum holds, and
// the picture reads back as it was.
TEST(Image, PicturesInBandsReadBackWhole) {
  for (uint32_t h : {1u, 127u, 128u, 257u, 515u, 1000u}) {
    const uint32_t w = 301;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    uint32_t x = h;
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<uint8_t>(i / 4 % w / 3 + i / 4 / w + ((x = x * 1103515245u + 12345u) >> 29));
    auto png = png_encode_rgba(px, w, h);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_rgba(*png);
    ASSERT_TRUE(back) << h;
    EXPECT_EQ(back->pixels, px) << h;
    // zlib's own inflate checks the Adler-32 at the end of the stream.
    const std::string z = idat_stream(*png);
    std::string raw((static_cast<size_t>(w) * 4 + 1) * h, '\0');
    uLongf got = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &got, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK) << h;
    EXPECT_EQ(got, raw.size()) << h;
  }
  // A picture tall enough to be resized in bands: a vertical ramp stays a
  // ramp across every band's edge (each output row the mean of the rows it
  // covers), so a band that skipped, repeated or shifted rows would show.
  const uint32_t w = 90, h = 1200;
  Rgba ramp{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < ramp.pixels.size(); ++i) ramp.pixels[i] = static_cast<uint8_t>(i / 4 / w / 5);
  auto scaled = scale_to_long_side(ramp, 600);
  ASSERT_EQ(scaled.height, 600u);
  ASSERT_EQ(scaled.width, 45u);
  for (uint32_t y = 2; y + 2 < scaled.height; ++y) {
    const double want = (2.0 * y + 0.5) / 5.0;
    const uint8_t got = scaled.pixels[static_cast<size_t>(y) * 45 * 4 + 7 * 4];
    EXPECT_NEAR(got, want, 1.0) << "row " << y;
  }
}

TEST(Image, TheEncoderRefusesABufferThatIsNotTheImage) {
  std::vector<uint8_t> px(4 * 4 * 4, 7);
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 4}, {4, 0}, {4, 3}, {5, 4}}) {
    auto r = png_encode_rgba(px, w, h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to PNG-encode clipboard image: ")) << r.error();
  }
  EXPECT_TRUE(png_encode_rgba(px, 4, 4));
}

// A JPEG's size from its frame header, past the segments before it.
TEST(Image, AJpegsSizeIsReadFromItsFrameHeader) {
  const std::string soi("\xFF\xD8", 2);
  const std::string app0("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  auto sof = [](char kind, uint16_t w, uint16_t h) {
    return std::string("\xFF", 1) + kind + std::string("\x00\x11\x08", 3) + char(h >> 8) + char(h & 0xFF) +
           char(w >> 8) + char(w & 0xFF) + std::string(12, '\x01');
  };
  const std::string dht("\xFF\xC4\x00\x03\x00", 5), sos("\xFF\xDA\x00\x02", 4);
  using Size = std::optional<std::pair<uint32_t, uint32_t>>;
  const std::vector<std::pair<std::string, Size>> cases = {
      {soi + app0 + sof('\xC0', 341, 689), Size{{341, 689}}},
      {soi + app0 + dht + sof('\xC2', 1280, 800) + sos, Size{{1280, 800}}},  // progressive, after a table
      {soi + std::string("\xFF\xFF", 2) + sof('\xC1', 2, 3), Size{{2, 3}}},   // a fill byte first
      {soi + app0 + sos + sof('\xC0', 5, 5), Size{}},                           // the scan before any frame
      {soi + sof('\xC0', 0, 5), Size{}},
      {soi + sof('\xC0', 9, 9).substr(0, 6), Size{}},                           // cut inside the header
      {app0 + sof('\xC0', 9, 9), Size{}},                                        // no start marker
      {"", Size{}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(jpeg_size(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace quorrin::image
