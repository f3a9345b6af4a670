// The desktop shell's opener: shows a folder in the file manager with
// items selected, and hands a file to the application registered for it.
//
// Linux stand-in: this machine has no desktop file manager, so nothing is
// run. Each request is checked the way the shell checks it (the folder and
// the selected items must exist; a file must exist; a class asks for an
// association that only fits its own kind) and recorded. Tests read the
// record in the process (`opener_requests`) or, from outside, in the file
// QUORRIN_TEST_SHELL_OPEN_LOG names: one JSON object a line, appended.
//
// The opener (`platform/shell/opener`): `folder_view_select` (a folder shown
// in the file manager with items in it selected) and `shell_execute` (a verb
// on a file, or the file opened as a class such as ".html" or "folder"). With
// no desktop file manager here nothing is run: each request is checked as the
// shell checks it (the folder and items exist, an item lies in the folder, a
// class takes only its own kind: error codes 2, 3, 1155 with their texts) and
// recorded, in the process (`opener_requests`) and, for tests of the real
// executable, as one JSON line a request in the file
// `QUORRIN_TEST_SHELL_OPEN_LOG` names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorrin::platform::shell {

// An error of the operating system's shell: its code and its message.
struct OsError {
  uint32_t code = 0;
  std::string message;
  // "message (os error N)".
  std::string text() const;
};

struct OpenerRequest {
  enum class Op : uint8_t { folder_view, execute };
  Op op = Op::execute;
  // folder_view: the folder shown and the items selected in it.
  std::string folder;
  std::vector<std::string> items;
  // execute: the file, the verb (empty: its class's default action) and
  // the class (empty: the file's own association).
  std::string file;
  std::string verb;
  std::string file_class;
};

// Opens `folder` in the file manager with `items` selected (an item may be
// the folder itself, which shows the folder). Paths are made absolute.
std::expected<void, OsError> folder_view_select(const std::filesystem::path& folder,
                                                const std::vector<std::filesystem::path>& items);

// Asks the shell to run `verb` on `file` (empty: the default action).
// With a class ("folder", ".html") the file is opened as that class
// whatever its own association: an HTML handler never runs the file.
std::expected<void, OsError> shell_execute(const std::filesystem::path& file, const std::string& verb,
                                           const std::string& file_class);

// Hands a web address to the user's default browser (recorded as an execute
// request of that address with the default verb).
std::expected<void, OsError> shell_open_url(const std::string& url);

// What was asked since the start or the last clear, oldest first.
std::vector<OpenerRequest> opener_requests();
void opener_requests_clear();

}  // namespace quorrin::platform::shell
