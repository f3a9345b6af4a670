// Where the wsl.exe stand-in keeps its distributions: one folder each under
// this root. Shared by the stand-in and the app's platform layer, which
// reads what the desktop platform would read from its own records.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorrin::standins {

inline std::filesystem::path wsl_standin_root() {
  if (const char* r = std::getenv("QUORRIN_WSL_STANDIN_ROOT"); r && *r) return r;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "quorrin" / "wsl-standin";
  const char* h = std::getenv("HOME");
  return std::filesystem::path(h ? h : "/tmp") / ".local" / "share" / "quorrin" / "wsl-standin";
}

// A test's switch (QUORRIN_TEST_WSL_HOMES_INSIDE set): an installed
// distribution names its users' homes as its account database does
// (/home/USER, /root) instead of by its folder's path, so the app reaches
// them only through the platform's mapping of the distribution's paths (its
// folder's home/ and root/), as on Windows, where a distribution's files
// are a share of their own.
inline bool wsl_standin_homes_inside() {
  const char* v = std::getenv("QUORRIN_TEST_WSL_HOMES_INSIDE");
  return v && *v;
}

// This build's Windows drives: drive C: is the folder ".drives/c" of the
// root (the letter in lower case), one for every distribution, as Windows'
// drives are the machine's. A distribution's /mnt/<letter> is that folder;
// none for anything but an ASCII letter.
inline std::optional<std::filesystem::path> wsl_standin_drive(char letter) {
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;
  return wsl_standin_root() / ".drives" / std::string(1, letter);
}

}  // namespace quorrin::standins
