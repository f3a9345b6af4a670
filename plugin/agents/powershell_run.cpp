#include "plugin/agents/powershell_run.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/subprocess.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/transport/transport.h"
#include "base/text/lines.h"

namespace quorrin::agents {

namespace {

std::chrono::milliseconds ps_test_timeout(std::chrono::milliseconds dflt) {
  const char* v = std::getenv("QUORRIN_TEST_POWERSHELL_TIMEOUT_MS");
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end || ms <= 0) return dflt;
  return std::chrono::milliseconds(ms);
}

bool ps_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ps_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The kind of a start failure as the runner's text names it.
std::string ps_start_kind(const std::string& text) {
  if (text.find("No such file or directory") != std::string::npos) return "entity not found";
  if (text.find("Permission denied") != std::string::npos) return "permission denied";
  return text;
}

}  // namespace

PowershellLimits powershell_limits_plain() { return {ps_test_timeout(std::chrono::seconds(60)), 1 << 20}; }
PowershellLimits powershell_limits_elevated() { return {std::chrono::minutes(10), 1 << 20}; }

std::expected<ScriptOutput, KeeperError> powershell_run_encoded(std::string_view script, PowershellLimits limits) {
  platform::Command cmd = transport::spawn_gate_check("powershell.exe");
  cmd.args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", powershell_encode_command(script)};
  kit::SubprocessOptions o{limits.timeout, std::chrono::seconds(2), limits.output_cap, limits.output_cap, false, false};
  auto run = kit::subprocess_run(cmd, std::nullopt, o);
  if (!run) {
    if (run.error().kind == kit::RunError::Kind::Stopped) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count();
      return std::unexpected(KeeperError{std::string(kHresultTimeout),
                                         "powershell did not finish within " + std::to_string(secs) + "s"});
    }
    return std::unexpected(
        KeeperError{std::string(kHresultFail), "powershell did not run: " + ps_start_kind(run.error().text())});
  }
  return ScriptOutput{text::utf8_lossy(run->out.bytes), text::utf8_lossy(run->err.bytes), run->exit_code == 0};
}

KeeperError keeper_error_from_output(std::string_view out, std::string_view err) {
  KeeperError e{std::string(kHresultFail), "-"};
  const std::string all = std::string(out) + "\n" + std::string(err);
  for (size_t i = 0; i < all.size();) {
    if (!ps_alnum(all[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < all.size() && ps_alnum(all[j])) ++j;
    std::string_view w(all.data() + i, j - i);
    if (w.size() == 10 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
      bool hex = true;
      for (char c : w.substr(2)) hex = hex && ps_hex(c);
      if (hex) {
        e.code = "0x";
        for (char c : w.substr(2)) e.code += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
        break;
      }
    }
    i = j;
  }
  for (auto raw : text::lines(err)) {
    std::string_view line = text::trim_ascii(raw);
    if (!line.empty()) {
      e.message = std::string(line);
      break;
    }
  }
  return e;
}

std::expected<std::string, KeeperError> powershell_run_mapped(std::string_view script, PowershellLimits limits) {
  auto run = powershell_run_encoded(script, limits);
  if (!run) return std::unexpected(run.error());
  if (run->success && run->out.find("error=0x") == std::string::npos) return std::move(run->out);
  return std::unexpected(keeper_error_from_output(run->out, run->err));
}

std::string powershell_elevated_wrap(std::string_view inner, std::string_view temp_dir, std::string_view run_id) {
  const std::string base = std::string(temp_dir) + "\\qr-keeper-" + std::string(run_id);
  const std::string result = powershell_quote(base + ".result");
  std::string body = "try {\n" + std::string(inner);
  body += "'ok' | Set-Content -LiteralPath " + result + " -Encoding ASCII\n";
  body += "} catch { ('error=0x{0:X8}' -f $_.Exception.HResult) | Set-Content -LiteralPath " + result +
          " -Encoding ASCII; exit 1 }\n";
  std::string s = "$inner = " + powershell_quote(base + ".ps1") + "\n";
  s += "$result = " + result + "\n";
  s += "$body = @'\n" + body + "'@\n";
  s += "Set-Content -LiteralPath $inner -Value $body -Encoding UTF8\n";
  s += "Remove-Item -LiteralPath $result -ErrorAction SilentlyContinue\n";
  s += "try { $p = Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -ArgumentList "
       "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-File',$inner -Wait -PassThru } catch { "
       "'error=0x800704C7'; exit 1 }\n";
  s += "if (Test-Path -LiteralPath $result) { Get-Content -LiteralPath $result -TotalCount 1 } else { "
       "'error=0x80004005' }\n";
  return s;
}

std::expected<std::string, std::string> powershell_temp_dir() {
  std::error_code ec;
  std::string t = std::filesystem::temp_directory_path(ec).string();
  while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
#ifndef _WIN32
  // Windows gives each user a temporary folder of their own. Here the
  // system's is every local user's, and a script planted there under the
  // run's fixed name would be run elevated: the runs' files go in a folder
  // only this user can enter, refused when it is anything else.
  t += "/quorrin-" + std::to_string(::getuid());
  if (::mkdir(t.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot make " + t + ": " + std::strerror(errno));
  // Each refusal says what the folder is, so the person can mend it.
  struct stat st {};
  if (::lstat(t.c_str(), &st) != 0) return std::unexpected("cannot read " + t + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(t + " is a symbolic link, not a folder of this user's own");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(t + " is not a folder");
  if (st.st_uid != ::getuid())
    return std::unexpected(t + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(t + " is open to others (mode " + mode + "), not this user's alone (0700)");
  }
#endif
  return t;
}

namespace {

// A name for one run's files, "<label>-<pid>-<n>": two runs at once, of one
// app or two, never share a file.
std::string powershell_run_id(std::string_view label) {
  // One per process: with the pid it keeps each run's file names apart from
  // every other run's, in this app and in another app of the same user.
  static std::atomic<unsigned long long> runs{0};
#ifdef _WIN32
  const long long pid = ::_getpid();
#else
  const long long pid = ::getpid();
#endif
  return std::string(label) + "-" + std::to_string(pid) + "-" + std::to_string(++runs);
}

}  // namespace

std::expected<ScriptOutput, KeeperError> powershell_run_elevated(std::string_view inner, std::string_view label,
                                                                  PowershellLimits limits) {
  auto temp = powershell_temp_dir();
  if (!temp) return std::unexpected(KeeperError{std::string(kHresultFail), temp.error()});
  const std::string id = powershell_run_id(label);
  auto run = powershell_run_encoded(powershell_elevated_wrap(inner, *temp, id), limits);
  // The script may hold what the run was given: gone once it has run.
  std::error_code ec;
  for (const char* ext : {".ps1", ".result"})
    std::filesystem::remove(std::filesystem::path(*temp) / ("qr-keeper-" + id + ext), ec);
  return run;
}

bool elevation_declined_code(std::string_view code) {
  std::string c = text::ascii_lower(std::string(text::trim_ascii(code)));
  return c == "0x800704c7" || c == "1223";
}

}  // namespace quorrin::agents
