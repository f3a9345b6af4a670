// quorrin-installer stand-in: what the updater starts in place of the
// Windows installer it hands a downloaded update to, for machines without
// Windows.
//
// Forms it takes (the updater's):
//   quorrin-installer <file> [/S | /P] /UPDATE AUTOLAUNCHAPP=True LAUNCHAPP=<app>
//       an installer executable (the file starts with "MZ")
//   quorrin-installer /i <file> (/quiet | /passive | /qb+) /promptrestart AUTOLAUNCHAPP=True LAUNCHAPP=<app>
//       an installer package, as msiexec is given it
// It reads the file, takes the build's version from its line
// "quorrin-test-build version=<v>", removes the file and its folder (as
// an installer cleans up after itself), and starts <app> as the new build:
// QUORRIN_TEST_VERSION=<v>, and QUORRIN_RELAUNCH_AFTER_PID naming its
// parent (the app that started it), whose end the new build waits for.
// When QUORRIN_TEST_INSTALLER_RECORD names a file, one JSON line is
// appended there: {"args":[...],"sha256":"<hex of the file>","bytes":N,"pid":<new build>}.
// Exit 0 once the new build runs; 1 with a line on stderr otherwise.
#include <openssl/evp.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

int fail(const std::string& why) {
  std::fprintf(stderr, "quorrin-installer: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("no installer given");
  std::string file = args[0] == "/i" && args.size() > 1 ? args[1] : args[0];
  std::string app;
  for (const auto& a : args)
    if (a.starts_with("LAUNCHAPP=")) app = a.substr(10);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < md_len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  std::string version;
  if (auto at = bytes.find("quorrin-test-build version="); at != std::string::npos) {
    at += 27;
    version = bytes.substr(at, bytes.find('\n', at) - at);
  }
  std::remove(file.c_str());
  ::rmdir(file.substr(0, file.rfind('/')).c_str());
  pid_t pid = 0;
  if (!app.empty()) {
    if (!version.empty()) ::setenv("QUORRIN_TEST_VERSION", version.c_str(), 1);
    ::setenv("QUORRIN_RELAUNCH_AFTER_PID", std::to_string(::getppid()).c_str(), 1);
    char* child_argv[] = {app.data(), nullptr};
    if (int rc = ::posix_spawn(&pid, app.c_str(), nullptr, nullptr, child_argv, environ); rc != 0)
      return fail("cannot start " + app);
  }
  if (const char* rec = std::getenv("QUORRIN_TEST_INSTALLER_RECORD"); rec && *rec) {
    std::string line = "{\"args\":[";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_text(args[i]);
    line += "],\"sha256\":\"" + hex + "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"pid\":" + std::to_string(pid) + "}\n";
    std::ofstream(rec, std::ios::app) << line;
  }
  return 0;
}
