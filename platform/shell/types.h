// What the desktop shell's windows, trays and IPC are made of.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrin::platform::shell {

struct Monitor {
  std::optional<std::string> name;
  uint32_t width = 0;  // physical pixels
  uint32_t height = 0;
  int32_t x = 0;  // top-left corner in desktop coordinates
  int32_t y = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// RGBA, 8 bits per channel, rows from the top.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  bool center = true;
  bool visible = true;
  bool decorations = true;
};

}  // namespace quorrin::platform::shell
