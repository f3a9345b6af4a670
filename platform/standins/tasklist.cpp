// tasklist stand-in: the process list the app asks Windows for when it
// looks for other running copies of itself, for machines without Windows.
//
// Form it speaks (the app's): tasklist /FO CSV /NH
//   one line per process, "image","pid","session","session#","memory";
//   the image is the program's file name with ".exe" appended (so the app
//   "quorrin" lists as "quorrin.exe").
// Every other form: "ERROR: Invalid argument/option" on stderr, exit 1.
//
// Which processes: those of this stand-in's "machine and user". A sandbox
// root of the wsl.exe stand-in (QUORRIN_WSL_STANDIN_ROOT) stands for one
// Windows machine and the folders the app data folder is found from (HOME,
// XDG_DATA_HOME) for one user's profile, so only processes whose starting
// environment names the same three values as the caller's (absent counting
// as a value) are listed. Copies of the app run by other sandboxes or
// homes on the same Linux machine belong to other machines or users.
// A process whose parent runs the same program is left out: here that is a
// child between fork and exec, which still looks like its parent and which
// Windows, where a process starts from its image, never shows.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

std::optional<std::string> env_of(const std::string& pid, std::string_view name) {
  std::ifstream f("/proc/" + pid + "/environ", std::ios::binary);
  if (!f) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    std::string_view e(all.data() + pos, end - pos);
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
      return std::string(e.substr(name.size() + 1));
    pos = end + 1;
  }
  return std::string();  // readable, variable absent
}

std::string exe_of(const std::string& pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string parent_of(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return {};
  size_t a = stat.find(' ', close + 2);
  if (a == std::string::npos) return {};
  size_t b = stat.find(' ', a + 1);
  return stat.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string image_of(const std::string& pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  std::string name;
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    if (exe.size() > 10 && exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    name = exe.substr(exe.rfind('/') + 1);
  } else {
    std::ifstream f("/proc/" + pid + "/comm");
    std::getline(f, name);
  }
  return name + ".exe";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "/FO") != 0 || std::strcmp(argv[2], "CSV") != 0 ||
      std::strcmp(argv[3], "/NH") != 0) {
    std::fputs("ERROR: Invalid argument/option\n", stderr);
    return 1;
  }
  constexpr const char* kScope[] = {"QUORRIN_WSL_STANDIN_ROOT", "HOME", "XDG_DATA_HOME"};
  std::string mine[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(kScope[i])) mine[i] = v;
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    std::fputs("ERROR: The process list is not available.\n", stderr);
    return 1;
  }
  while (auto* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool same = true;
    for (int i = 0; i < 3 && same; ++i) {
      auto v = env_of(pid, kScope[i]);
      same = v && *v == mine[i];
    }
    if (!same) continue;
    if (std::string exe = exe_of(pid); !exe.empty() && exe == exe_of(parent_of(pid))) continue;
    std::printf("\"%s\",\"%s\",\"Console\",\"1\",\"0 K\"\n", image_of(pid).c_str(), pid.c_str());
  }
  ::closedir(proc);
  return 0;
}
