// The open-folder dialog of the shell stand-in. There is no native dialog
// here, so a small picker page opens in a window of its own, served by the
// shell's server and calling back through the same IPC, under its own
// window key: only that window can answer its dialog. Closing the window
// cancels, as a native dialog's close does.
//
// With no display there is no window to open: the page that asked draws the
// chooser itself. The shell tells the pages ("shell:folder-dialog" with the
// dialog's id, open or not), and the page makes the same picker calls with
// {dialog: id}; only the window that asked may answer it.
//
// The page asks "plugin:dialog|open" with {options: {directory: true}} and
// gets the chosen folder's path, or null when the person cancelled.
//
// Tests answer without a window: QUORRIN_TEST_FOLDER_DIALOG names a file
// whose first line is the folder to answer (an empty or missing file is a
// cancel).
//
// The open-folder dialog (`platform/shell/folder_dialog`): with no native
// dialog, "plugin:dialog|open" with `directory` opens a picker page in a
// window of its own ("folder-picker-N"), served by the shell's server under a
// policy of its own (nothing but its own script, style and the server). The
// picker calls back through the same IPC with its own window key
// ("folder_picker|state", "list", "choose", "cancel"), and only a window with
// a pending dialog is answered; closing it answers null.
// `QUORRIN_TEST_FOLDER_DIALOG` names a file whose first line answers the
// dialog without a window (empty: cancelled). Without a display there is no
// window to open: the shell tells the pages ("shell:folder-dialog" with the
// dialog's id and `open`), the page that asked draws the chooser itself
// (`shell/FolderChooser.tsx`, whose look the picker window's own style
// repeats: its colours by the system's scheme, type and controls) with the
// same calls naming the dialog (`{dialog: id}`, answered only for the window
// that asked), and closing that window cancels it.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/fields.h"
#include "platform/shell/assets.h"
#include "platform/shell/ipc.h"

namespace quorrin::platform::shell {

class App;

class FolderDialogs {
 public:
  explicit FolderDialogs(App& app) : app_(app) {}

  // "plugin:dialog|open": answers now (test hook, refusal) or once the
  // picker window, or the page drawing the chooser, answers.
  void open(Invocation& inv);
  // The picker page's own calls ("folder_picker|..."); false for other
  // keys. Refused unless they come from a picker window with a pending
  // dialog, or name a dialog that the calling window's page draws.
  bool picker_command(Invocation& inv);
  // A window closed: its pending dialog, if any, answers null.
  void window_closed(std::string_view label);
  // The picker's page, script and style; none for other paths.
  static std::optional<AssetResponse> page(std::string_view path);

  // Tests open picker windows in an app that shows none.
  void set_headless_allowed(bool on) { headless_allowed_.store(on); }

  // Where a new picker window opens on: its URL path.
  static constexpr std::string_view kPagePath = "/__dialog/folder.html";
  // The event that tells the pages of a chooser they draw themselves.
  static constexpr std::string_view kInPageEvent = "shell:folder-dialog";

 private:
  struct Pending {
    Responder responder;
    std::string title;
    std::string start;
    bool multiple = false;
    // Drawn by the asking window's own page rather than a window of its own.
    bool in_page = false;
    std::string owner;
  };
  std::optional<Pending> take(std::string_view label);
  void finish(const std::string& label, std::optional<std::string> path);

  App& app_;
  std::mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_;
  uint64_t next_ = 0;
  std::atomic<bool> headless_allowed_{false};
};

// "folder_picker|state": the dialog's title and the folder it starts in.
struct PickerState {
  std::string title;
  std::string start;
};
constexpr auto json_record(std::type_identity<PickerState>) {
  using namespace quorrin::json;
  return record<PickerState>("picker state", field("title", &PickerState::title), field("start", &PickerState::start));
}

// One listing of the picker ("folder_picker|list"): the folder's subfolders
// by name.
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> dirs;
  bool truncated = false;
};
constexpr auto json_record(std::type_identity<FolderListing>) {
  using namespace quorrin::json;
  return record<FolderListing>("folder listing", field("path", &FolderListing::path),
                               field("parent", &FolderListing::parent, optional, null_absent),
                               field("dirs", &FolderListing::dirs), field("truncated", &FolderListing::truncated));
}
std::expected<FolderListing, std::string> folder_list(std::string_view path, size_t cap = 2000);

}  // namespace quorrin::platform::shell
