#include "platform/toast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>

#include "base/fs/fs.h"
#include "platform/single_instance.h"

namespace quorrin::platform {

namespace {

// HRESULT_FROM_WIN32 of the errno, as "0x8007xxxx".
std::string failure_text(int err) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", 0x80070000u | (static_cast<unsigned>(err) & 0xffffu));
  return buf;
}

}  // namespace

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
  return {};
}

}  // namespace quorrin::platform
