/*
 * Checks shell requests against the file system and records the accepted ones. folder_view_select
 * and shell_execute normalise each path with opener_absolute, stat it and fill an OpenerRequest;
 * shell_open_url skips those checks. All three end in opener_record, so a refused request, which
 * returns earlier, appears in neither the in-process log nor the file. One mutex guards the log,
 * and opener_requests hands out a copy taken under it.
 */
#include "platform/shell/opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <boost/json/value.hpp>

#include "base/json/write.h"

namespace quorrin::platform::shell {

namespace {

namespace stdfs = std::filesystem;

// The shell's own codes for what the stand-in can meet.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kNoAssociation = 1155;

OsError os_error(uint32_t code) {
  switch (code) {
    case kFileNotFound: return {code, "The system cannot find the file specified."};
    case kPathNotFound: return {code, "The system cannot find the path specified."};
    case kNoAssociation:
      return {code, "No application is associated with the specified file for this operation."};
    default: return {code, "The operation failed."};
  }
}

std::mutex& opener_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<OpenerRequest>& opener_log() {
  static std::vector<OpenerRequest> log;
  return log;
}

// The keys go in the order the test compares byte for byte, so moving an assignment changes the
// line.
std::string opener_line(const OpenerRequest& r) {
  boost::json::object o;
  if (r.op == OpenerRequest::Op::folder_view) {
    o["op"] = "folderView";
    o["folder"] = r.folder;
    boost::json::array items;
    for (const auto& i : r.items) items.emplace_back(i);
    o["items"] = std::move(items);
  } else {
    o["op"] = "execute";
    o["file"] = r.file;
    o["verb"] = r.verb;
    o["class"] = r.file_class;
  }
  return json::to_text(boost::json::value(std::move(o))) + "\n";
}

void opener_record(OpenerRequest r) {
  // Held across the file append and the push, so both records list requests in the same order when
  // threads overlap.
  std::lock_guard lk(opener_mu());
  // Read at each call, so the file can be switched on or off between requests; unset and empty
  // both mean none.
  if (const char* hook = std::getenv("QUORRIN_TEST_SHELL_OPEN_LOG"); hook && *hook) {
    std::string line = opener_line(r);
    int fd = ::open(hook, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  opener_log().push_back(std::move(r));
}

// The absolute form without resolving links: what the shell is handed.
std::expected<stdfs::path, OsError> opener_absolute(const stdfs::path& p) {
  std::error_code ec;
  auto abs = stdfs::absolute(p, ec);
  // An empty path gets code 3 here whatever absolute() makes of it.
  if (ec || p.empty()) return std::unexpected(os_error(kPathNotFound));
  // Purely textual: "/t/dir/./page.html" becomes "/t/dir/page.html". "/t/dir/" ends in an empty
  // filename and loses its slash below, while "/" has no relative part and stays.
  abs = abs.lexically_normal();
  // "dir/" names the folder itself.
  if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

std::expected<void, OsError> folder_view_select(const stdfs::path& folder, const std::vector<stdfs::path>& items) {
  auto dir = opener_absolute(folder);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return std::unexpected(os_error(kFileNotFound));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(kPathNotFound));
  OpenerRequest r;
  r.op = OpenerRequest::Op::folder_view;
  r.folder = dir->string();
  for (const auto& i : items) {
    // A relative item is resolved against the working directory, not against the folder.
    auto item = opener_absolute(i);
    if (!item) return std::unexpected(item.error());
    struct stat ist {};
    // lstat, unlike the folder's stat, accepts a dangling link: the link itself is the item.
    if (::lstat(item->c_str(), &ist) != 0) return std::unexpected(os_error(kFileNotFound));
    // An item is shown in the folder it lies in, or is the folder itself.
    if (*item != *dir && item->parent_path() != *dir) return std::unexpected(os_error(kPathNotFound));
    r.items.push_back(item->string());
  }
  opener_record(std::move(r));
  return {};
}

std::expected<void, OsError> shell_execute(const stdfs::path& file, const std::string& verb,
                                           const std::string& file_class) {
  auto abs = opener_absolute(file);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return std::unexpected(os_error(kFileNotFound));
  // A class's handler takes only its own kind: the folder class a folder,
  // a file type's class a file.
  if (file_class == "folder" && !S_ISDIR(st.st_mode)) return std::unexpected(os_error(kNoAssociation));
  // Any other non-empty class needs a regular file, so ".html" on a folder gives 1155; an empty
  // class takes whatever exists.
  if (!file_class.empty() && file_class != "folder" && !S_ISREG(st.st_mode))
    return std::unexpected(os_error(kNoAssociation));
  OpenerRequest r;
  r.op = OpenerRequest::Op::execute;
  r.file = abs->string();
  r.verb = verb;
  r.file_class = file_class;
  opener_record(std::move(r));
  return {};
}

std::expected<void, OsError> shell_open_url(const std::string& url) {
  OpenerRequest r;
  r.op = OpenerRequest::Op::execute;
  // Kept as given: opener_absolute would treat the address as a relative path.
  r.file = url;
  opener_record(std::move(r));
  return {};
}

std::vector<OpenerRequest> opener_requests() {
  std::lock_guard lk(opener_mu());
  return opener_log();
}

void opener_requests_clear() {
  // Empties only the in-process log; lines already in the file stay.
  std::lock_guard lk(opener_mu());
  opener_log().clear();
}

}  // namespace quorrin::platform::shell
