// Where the wsl.exe stand-in keeps its distributions: one folder each under
// this root. Shared by the stand-in and the app's platform layer, which
// reads what the desktop platform would read from its own records.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace quorrin::standins {

inline std::filesystem::path wsl_standin_root() {
  if (const char* r = std::getenv("QUORRIN_WSL_STANDIN_ROOT"); r && *r) return r;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "quorrin" / "wsl-standin";
  const char* h = std::getenv("HOME");
  return std::filesystem::path(h ? h : "/tmp") / ".local" / "share" / "quorrin" / "wsl-standin";
}

}  // namespace quorrin::standins
