// The memory a pasted picture costs the real quorrin: its peak resident
// size (VmHWM, reset before each paste) over what it held just before, while
// an 8 MiB picture travels the page's IPC as the page sends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "base/fs/fs.h"
#include "base/image/image.h"
#include "base/testing/temp_dir.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"

namespace quorrin::app {
namespace {

// One field of /proc/<pid>/status, in bytes.
size_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return static_cast<size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
  }
  return 0;
}

// The peak is measured from here: the kernel starts VmHWM again at VmRSS.
void peak_reset(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double mib(size_t b) { return static_cast<double>(b) / (1 << 20); }

// A PNG of about 8 MiB whose long side is past the 2576 px the app sends:
// a random row every sixth, the rows between copies of it.
std::string eight_mib_png(uint32_t& w, uint32_t& h) {
  w = 4096;
  h = 3072;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  const size_t row = static_cast<size_t>(w) * 4;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* r = px.data() + y * row;
    if (y % 6 == 0) {
      for (size_t i = 0; i < row; ++i) r[i] = static_cast<uint8_t>(rng());
    } else {
      std::copy(r - row, r, r);
    }
  }
  auto png = image::png_encode_rgba(px, w, h);
  EXPECT_TRUE(png);
  return png.value_or("");
}

// The page's own body for save_task_image: JSON.stringify of the bytes as
// an array of numbers under "bytes".
std::string task_image_body(std::string_view bytes) {
  std::string out = R"({"bytes":[)";
  out.reserve(bytes.size() * 4 + 16);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]}";
}

TEST(PictureMemory, AnEightMiBPictureCostsASmallMultipleOfItselfOnEachRoad) {
  test_support::TempDir dir("quorrin-picture");
  uint32_t w = 0, h = 0;
  const std::string png = eight_mib_png(w, h);
  ASSERT_GT(png.size(), 7u << 20);
  const auto file = dir.path() / "picture.png";
  ASSERT_TRUE(fs::atomic_write(file, png));
  const size_t decoded = static_cast<size_t>(w) * h * 4;

  struct Road {
    const char* name;
    std::string cmd;
    std::string body;
    double bound;  // peak growth allowed, in multiples of the decoded picture
  } roads[] = {
      // A task picture: its bytes as an array of numbers, stored as a file.
      {"save_task_image", "plugin:agents|save_task_image", task_image_body(png), 2},
      // A dropped picture: decoded, scaled to 2576 px, encoded as PNG and
      // answered as an array of numbers.
      {"read_dropped_image", "plugin:agents|read_dropped_image",
       bj::serialize(bj::object{{"localPath", file.string()}}), 4.5},
      // A thumbnail of it: decoded, scaled to 384 px, encoded. The decoder's
      // own buffers (the inflated rows beside the pixels) are most of it.
      {"read_attachment_thumbnail", "plugin:agents|read_attachment_thumbnail",
       bj::serialize(bj::object{{"localPath", file.string()}}), 3.5},
  };
  std::printf("picture %ux%u, %.1f MiB as PNG, %.1f MiB decoded\n", w, h, mib(png.size()), mib(decoded));
  for (auto& r : roads) {
    // A fresh app each time: what one paste costs an app that has not
    // grown its heap for an earlier one.
    test_support::AppSandbox app("quorrin-picture-memory");
    app.start(QUORRIN_BIN);
    const pid_t pid = app.pid();
    ASSERT_GT(pid, 0);
    peak_reset(pid);
    std::this_thread::sleep_for(50ms);
    const size_t before = status_bytes(pid, "VmRSS");
    auto [kind, answer] = test_support::page_call(app.page(), r.cmd, r.body, 60s);
    ASSERT_EQ(kind, "ok") << r.name << ": " << answer.substr(0, 200);
    const size_t peak = status_bytes(pid, "VmHWM");
    const size_t grew = peak > before ? peak - before : 0;
    std::printf("%s: rss before %.1f MiB, peak %.1f MiB, growth %.1f MiB (%.1f x the PNG, %.2f x decoded)\n", r.name,
                mib(before), mib(peak), mib(grew), static_cast<double>(grew) / static_cast<double>(png.size()),
                static_cast<double>(grew) / static_cast<double>(decoded));
    EXPECT_LT(static_cast<double>(grew), r.bound * static_cast<double>(decoded)) << r.name;
  }
}

}  // namespace
}  // namespace quorrin::app
