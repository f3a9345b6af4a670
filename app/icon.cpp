#include "app/icon.h"

#include <algorithm>
#include <cmath>

namespace quorrin::app {

std::vector<uint8_t> icon_rgba() {
  const uint32_t n = kIconSize;
  std::vector<uint8_t> px(n * n * 4, 0);
  const float radius = 6.0f;
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
      // Rounded square: distance from the inner rectangle's nearest point.
      float qx = std::max(std::fabs(fx - 16.0f) - (16.0f - radius), 0.0f);
      float qy = std::max(std::fabs(fy - 16.0f) - (16.0f - radius), 0.0f);
      if (qx * qx + qy * qy > radius * radius) continue;
      uint8_t* p = &px[(y * n + x) * 4];
      p[0] = 0x1E, p[1] = 0x1B, p[2] = 0x4B, p[3] = 0xFF;
      float d = std::hypot(fx - 15.5f, fy - 15.0f);
      // The tail: a short stroke from the ring towards the bottom right.
      float t = std::clamp(((fx - 19.0f) + (fy - 19.0f)) / 12.0f, 0.0f, 1.0f);
      float lx = 19.0f + 6.0f * t, ly = 19.0f + 6.0f * t;
      bool tail = std::hypot(fx - lx, fy - ly) <= 1.6f;
      if ((d >= 6.5f && d <= 9.5f) || tail) p[0] = 0xA5, p[1] = 0xB4, p[2] = 0xFC;
    }
  }
  return px;
}

}  // namespace quorrin::app
