// The app's icon, painted in code: a 32 x 32 RGBA image (a rounded indigo
// square with a light ring and tail). The default window icon, the tray's
// base image and the page's favicon are all this one picture.
#pragma once

#include <cstdint>
#include <vector>

namespace quorrin::app {

inline constexpr uint32_t kIconSize = 32;
std::vector<uint8_t> icon_rgba();

}  // namespace quorrin::app
