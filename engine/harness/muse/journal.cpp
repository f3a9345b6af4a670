#include "engine/harness/muse/journal.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>

#include "base/crypto/crypto.h"

namespace quorrin::muse {

MuseChildEnv muse_child_env(const std::map<std::string, std::string>& overrides) {
  MuseChildEnv env;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (auto it = overrides.find(name); it != overrides.end()) {
      env[name] = it->second;
    } else if (const char* v = std::getenv(name)) {
      env[name] = v;
    }
  }
  return env;
}

std::optional<std::filesystem::path> muse_data_dir(const MuseChildEnv& env) {
  if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / "muse";
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / ".local/share/muse";
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string day_folder(int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::optional<uint64_t> muse_session_id_time(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  uint64_t ms = 0;
  int digits = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(id[i]);
    if (v < 0) return std::nullopt;
    if (digits < 12) ms = ms * 16 + static_cast<uint64_t>(v);
    ++digits;
  }
  return ms;
}

std::vector<std::filesystem::path> muse_journal_candidates(const std::filesystem::path& data_dir,
                                                           std::string_view session_id) {
  std::vector<std::filesystem::path> out;
  auto ms = muse_session_id_time(session_id);
  if (!ms) return out;
  const int64_t day = static_cast<int64_t>(*ms / 86'400'000);
  for (int64_t d : {day, day - 1, day + 1})
    out.push_back(data_dir / "sessions" / day_folder(d) / std::string(session_id) / "session.jsonl");
  return out;
}

std::optional<std::filesystem::path> muse_journal_find(const std::filesystem::path& data_dir,
                                                       std::string_view session_id) {
  for (auto& p : muse_journal_candidates(data_dir, session_id)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string uuid_v7(uint64_t unix_ms) {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(std::span<uint8_t>(b.data() + 6, 10));
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
  std::string hex = crypto::hex_lower(std::span<const uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace quorrin::muse
