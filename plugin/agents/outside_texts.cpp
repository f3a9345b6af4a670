#include "plugin/agents/outside_texts.h"

#include <cstdlib>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "plugin/agents/powershell_run.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

std::string powershell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string runonce_script(std::string_view name, std::string_view value) {
  std::string key = powershell_quote(kRunOnceKey);
  return "New-Item -Path " + key + " -Force | Out-Null\n" + "Set-ItemProperty -Path " + key + " -Name " +
         powershell_quote(name) + " -Value " + powershell_quote(value) + "\n";
}

namespace {

// UTF-16LE of UTF-8 text (invalid sequences as U+FFFD).
std::string utf16le(std::string_view utf8) {
  std::string s = text::utf8_lossy(utf8);
  std::string out;
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xe0) cp = c & 0x1f, n = 2;
    else if (c < 0xf0) cp = c & 0x0f, n = 3;
    else cp = c & 0x07, n = 4;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string powershell_encode_command(std::string_view script) { return base64(utf16le(script)); }

std::string base64_standard(std::string_view bytes) { return base64(bytes); }

std::expected<void, std::string> runonce_register(std::string_view name, std::string_view value) {
  auto run = powershell_run_encoded(runonce_script(name, value));
  if (!run) return std::unexpected(run.error().message);
  if (!run->success) return std::unexpected(std::string("registryUnavailable"));
  return {};
}

std::vector<std::pair<std::string, std::string>> engine_passthrough_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view bare : {"MAX_CLAUDE_PROCS", "MIN_MEM_FREE_PCT", "TILLERD_ABANDON_SECS",
                                "LAYOUT_PHASE2_DELAY_MS"}) {
    auto v = kit::kit_env_var(bare);
    if (!v) continue;
    std::string_view t = text::trim_ascii(*v);
    if (!t.empty()) out.push_back(kit::kit_env_pair(bare, t));
  }
  for (const char* bare : {"FAKE_CLAUDE_BIG_BYTES", "FAKE_CLAUDE_TRANSCRIPT"}) {
    const char* v = std::getenv(bare);
    if (!v || !text::utf8_valid(v)) continue;
    std::string_view t = text::trim_ascii(v);
    if (!t.empty()) out.emplace_back(bare, std::string(t));
  }
  return out;
}

std::string tmux_conf_detach_migration(std::string_view line) {
  if (text::trim_ascii(line) == "set -g detach-on-destroy off") return "set -g detach-on-destroy on";
  return std::string(line);
}

std::optional<std::string> ssh_import_key_name_quote(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '@' || c == '_';
    if (!ok) return std::nullopt;
  }
  return "'" + std::string(name) + "'";
}

}  // namespace quorrin::agents
