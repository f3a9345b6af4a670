// Where this PC's agents live: in the app's own distribution once WSL lists
// it, else beside the app. Asked of WSL once (`wsl.exe --status` and
// `wsl.exe -l -q`, most of a history query's time) and kept for the
// process, with, once the distribution is there, its home as it names it
// and as the app opens it (through the platform's mapping), its app folder
// and its clones' tree: every road that reads or removes a file of the
// distribution starts here. The answer is dropped where the distribution is
// made or removed, by the removal gate, and when a fresh look (the engine's
// start) finds WSL saying otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::transport {

// "ready" (WSL lists the distribution), "missing", "wslMissing" (wsl.exe
// cannot be run) or "wslUnavailable" (WSL says it is not there).
std::string this_pc_distro_state();
// Looks again, keeps what it finds and answers it.
std::string this_pc_distro_state_fresh();
// Drops the kept state (the homes stay, as `host_wsl` keeps them).
void this_pc_distro_forget();

// The distribution's home, where this PC's agents work.
struct ThisPcDistroHome {
  std::string distro;
  std::string home;                     // as the distribution names it
  std::optional<std::string> xdg_data;  // its XDG_DATA_HOME, when set
  std::filesystem::path home_for_app;   // as the app opens it

  // The app's folder there, "<home>/.quorrin", and its clones' tree.
  std::string app_root() const;
  std::filesystem::path clones() const;
  // A path of the distribution (absolute, as it names it) as the app opens
  // it; none for one that is not absolute.
  std::optional<std::filesystem::path> for_app(std::string_view path) const;
  // Whether `p` (as the distribution names it) lies in the home or below.
  bool holds(const std::filesystem::path& p) const;
};

// The home once this PC's agents live in the distribution; "distroMissing"
// while they do not, else the read's failure word ("distroBroken").
std::expected<ThisPcDistroHome, std::string> this_pc_distro_home();
// Its app folder (`ThisPcDistroHome::app_root`), or the same failure.
std::expected<std::string, std::string> this_pc_distro_app_root();

}  // namespace quorrin::transport
