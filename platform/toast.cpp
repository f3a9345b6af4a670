#include "platform/toast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/fs/fs.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace quorrin::platform {

namespace {

// HRESULT_FROM_WIN32 of the errno, as "0x8007xxxx".
std::string failure_text(int err) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", 0x80070000u | (static_cast<unsigned>(err) & 0xffffu));
  return buf;
}

// A string in GVariant's text form, which gdbus reads its arguments in.
std::string gvariant_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// The session bus of this user's desktop, when there is one to ask.
bool session_bus_present(const Environment& env) {
  if (auto a = env.get("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) return true;
  auto dir = env.get("XDG_RUNTIME_DIR");
  if (!dir || dir->empty()) return false;
  struct stat sb{};
  return ::stat((std::filesystem::path(*dir) / "bus").c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode);
}

// Hands the toast to the desktop's notification service; what it answers
// changes nothing (the toast is shown by then in the file and the terminal).
void desktop_notify(std::string_view title, std::string_view body) {
  const Environment& env = process_environment();
  if (!session_bus_present(env)) return;
  // Looked up on PATH: without gdbus the desktop is not asked.
  Command cmd{.program = "gdbus",
              .args = {"call", "--session", "--timeout", "3", "--dest", "org.freedesktop.Notifications",
                       "--object-path", "/org/freedesktop/Notifications", "--method",
                       "org.freedesktop.Notifications.Notify", "--", "Quorrin", "0", "''", gvariant_string(title),
                       gvariant_string(body), "[]", "{}", "-1"}};
  auto child = Child::spawn(cmd, Stdio::null(), Stdio::null(), Stdio::null());
  if (!child) return;
  auto done = child->wait_for(std::chrono::seconds(5));
  if (!done || !*done) child->terminate();
}

std::string entity_read(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool read = false;
      for (const auto& [name, c] : kEntities)
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size() - 1;
          read = true;
          break;
        }
      if (read) continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> toast_texts(std::string_view xml) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t open = xml.find("<text>", at);
    if (open == std::string_view::npos) break;
    size_t close = xml.find("</text>", open);
    if (close == std::string_view::npos) break;
    out.push_back(entity_read(xml.substr(open + 6, close - open - 6)));
    at = close + 7;
  }
  return out;
}

bool toasts_available(bool installed) {
#ifdef _WIN32
  return installed;
#else
  (void)installed;
  return true;
#endif
}

std::optional<std::filesystem::path> toast_file(const Environment& env) {
  auto dir = runtime_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "toasts.jsonl";
}

std::expected<void, std::string> toast_show(std::string_view app_id, std::string_view xml, std::string_view launch) {
  auto file = toast_file();
  if (!file) return std::unexpected(failure_text(ENOENT));
  boost::json::object line{{"appId", app_id}, {"xml", xml}, {"launch", launch}};
  std::string text = boost::json::serialize(line) + "\n";
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failure_text(errno));
  struct stat sb{};
  // Only this user's own file is written to.
  if (::fstat(fd, &sb) != 0 || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(failure_text(EACCES));
  }
  auto w = fs::write_all(fd, text);
  ::close(fd);
  if (!w) return std::unexpected(failure_text(w.error().value()));
  // The person sees it: on the terminal the app runs in (its standard output;
  // standard error goes to the log file), and on the desktop.
  auto texts = toast_texts(xml);
  std::string title = texts.empty() ? std::string(app_id) : texts[0];
  std::string body = texts.size() > 1 ? texts[1] : std::string();
  std::string shown = "notification: " + title + (body.empty() ? "" : " \xe2\x80\x94 " + body) + "\n";
  for (size_t i = 0; i + 1 < shown.size(); ++i)
    if (static_cast<unsigned char>(shown[i]) < 0x20) shown[i] = ' ';
  (void)fs::write_all(STDOUT_FILENO, shown);
  desktop_notify(title, body);
  return {};
}

}  // namespace quorrin::platform
