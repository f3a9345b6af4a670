// A dropped or pasted picture on its way out: which names are taken, what
// is scaled and what passes as it came, thumbnails and the clipboard's
// picture.
#include "plugin/agents/paste_images.h"

#include <gtest/gtest.h>

#include <random>

#include "base/image/image.h"
#include "base/testing/log_capture.h"

namespace quorrin::agents {
namespace {

// A PNG of w × h pixels of noise, which deflate cannot shrink much, so a
// scaled copy is always the shorter one.
std::string noise_png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return image::png_encode_rgba(px, w, h).value();
}

// Only a PNG's signature and header: enough to read its size, never decoded.
std::string png_header_only(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  s += std::string("\x08\x06\x00\x00\x00\x00\x00\x00\x00", 9);
  return s;
}

TEST(PasteImages, OnlyImageNamesAreTakenAndHeicIsRefusedOnWindows) {
  test_support::LogCapture logs;
  struct Case {
    const char* name;
    const char* ext;  // null: refused
  } cases[] = {{"shot.PNG", "png"},      {"photo.heic.png", "png"}, {"photo.HEIC", nullptr}, {"noext", nullptr},
               {".png", nullptr},        {"archive.tar.gz", nullptr}, {"a.jpeg", "jpeg"},     {"a.webp", "webp"}};
  for (const auto& c : cases) {
    auto r = paste_file_check(std::string("/tmp/x/") + c.name, AppPlatform::windows);
    if (c.ext) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.ext);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "dropped file is not a supported image");
    }
  }
  EXPECT_EQ(logs.matching("paste.heic outcome=refused platform=windows").size(), 1u);
  EXPECT_TRUE(paste_file_check("/tmp/photo.heif", AppPlatform::other));
}

TEST(PasteImages, LargePicturesAreScaledAndTheRestPassesAsItCame) {
  auto big = paste_image_from_bytes(noise_png(3000, 2000), "png");
  EXPECT_TRUE(big.scaled);
  EXPECT_EQ(big.ext, "png");
  EXPECT_EQ(big.src_w, 3000u);
  EXPECT_EQ(big.src_h, 2000u);
  auto h = image::header_read(big.bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 2576u);
  EXPECT_EQ(h->height, 1717u);

  const std::string edge = noise_png(2576, 100);
  auto kept = paste_image_from_bytes(edge, "png");
  EXPECT_FALSE(kept.scaled);
  EXPECT_EQ(kept.bytes, edge);
  auto over = paste_image_from_bytes(noise_png(2577, 100), "png");
  EXPECT_TRUE(over.scaled);
  EXPECT_EQ(image::header_read(over.bytes)->width, 2576u);

  const std::string huge = png_header_only(9000, 8000);  // past the pixels decoded
  auto unchanged = paste_image_from_bytes(huge, "png");
  EXPECT_FALSE(unchanged.scaled);
  EXPECT_EQ(unchanged.bytes, huge);
  EXPECT_EQ(unchanged.src_w, 9000u);
  EXPECT_EQ(unchanged.timings, ImageTimings{});

  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  jpeg.append(5000, 'j');
  auto passed = paste_image_from_bytes(jpeg, "jpg");
  EXPECT_EQ(passed.bytes, jpeg);
  EXPECT_EQ(passed.ext, "jpg");
  EXPECT_EQ(passed.src_w, 0u);
  EXPECT_EQ(passed.src_h, 0u);
}

// The attach road decodes a picture once for both the sent bytes and the
// thumbnail; what it makes is what the two steps make one after the other.
TEST(PasteImages, OneDecodeMakesWhatPreparingAndThumbnailingMake) {
  // A flat picture: its scaled PNG is not shorter, so it goes as it came.
  std::vector<uint8_t> flat(3000u * 200 * 4, 90);
  struct Case {
    const char* name;
    std::string bytes;
    const char* ext;
  } cases[] = {{"large, scaled", noise_png(2600, 300), "png"},
               {"large, not shorter once scaled", image::png_encode_rgba(flat, 3000, 200).value(), "png"},
               {"between the two sides", noise_png(500, 400), "png"},
               {"small", noise_png(100, 80), "png"},
               {"size only, undecodable", png_header_only(3000, 3000), "png"},
               {"not a picture we decode", "GIF89a....", "gif"}};
  for (const auto& c : cases) {
    auto apart = paste_image_from_bytes(c.bytes, c.ext);
    const std::string thumb = paste_image_prepare(apart.bytes);
    auto once = paste_image_with_thumbnail(c.bytes, c.ext);
    EXPECT_EQ(once.image.bytes, apart.bytes) << c.name;
    EXPECT_EQ(once.image.ext, apart.ext) << c.name;
    EXPECT_EQ(once.image.scaled, apart.scaled) << c.name;
    EXPECT_EQ(once.image.src_w, apart.src_w) << c.name;
    EXPECT_EQ(once.image.src_h, apart.src_h) << c.name;
    EXPECT_EQ(once.thumbnail, thumb) << c.name;
  }
}

TEST(PasteImages, ThumbnailsAndTheClipboardsPicture) {
  auto thumb = paste_image_prepare(noise_png(400, 10));
  EXPECT_EQ(image::header_read(thumb)->width, 384u);
  EXPECT_EQ(image::header_read(thumb)->height, 10u);
  const std::string square = noise_png(300, 300);
  EXPECT_EQ(paste_image_prepare(square), square);
  EXPECT_EQ(paste_image_prepare("not an image"), "not an image");

  std::vector<uint8_t> px(static_cast<size_t>(4000) * 3000 * 4, 90);
  auto clip = clipboard_image_from(ClipboardPicture{4000, 3000, px}, 3);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->scaled);
  EXPECT_EQ(clip->timings.clip_ms, 3u);
  EXPECT_EQ(clip->src_w, 4000u);
  EXPECT_EQ(image::header_read(clip->png)->width, 2576u);
  EXPECT_EQ(image::header_read(clip->png)->height, 1932u);

  std::vector<uint8_t> tall(static_cast<size_t>(1) * 6000 * 4, 1);
  auto thin = clipboard_image_from(ClipboardPicture{1, 6000, tall}, 0);
  ASSERT_FALSE(thin);  // its short side rounds to nothing
  EXPECT_TRUE(thin.error().starts_with("failed to PNG-encode clipboard image: ")) << thin.error();
  for (auto none : {std::expected<ClipboardPicture, std::string>(std::unexpected("held by another program")),
                    std::expected<ClipboardPicture, std::string>(ClipboardPicture{0, 0, {}})}) {
    auto r = clipboard_image_from(none, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no image on the clipboard");
  }
}

}  // namespace
}  // namespace quorrin::agents
