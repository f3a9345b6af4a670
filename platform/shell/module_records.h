// The argument records of the platform's module commands that the page
// calls ("plugin:window|…", "plugin:clipboard-manager|…", "plugin:opener|…",
// "plugin:dialog|open", "folder_picker|…"). The handlers here read them
// (ipc_args.h) and the app shell's command table (app/shell_command_table.h)
// names them, so the page's types for these commands are these records.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/fields.h"

namespace quorrin::platform::shell {

// The window a window command acts on; none, or a label of another type:
// the calling one.
struct WindowArgs {
  std::optional<std::string> label;
};
constexpr auto json_record(std::type_identity<WindowArgs>) {
  using namespace quorrin::json;
  return record<WindowArgs>("window", field("label", &WindowArgs::label, optional));
}

struct TextArgs {
  std::string text;
};
constexpr auto json_record(std::type_identity<TextArgs>) {
  return json::record<TextArgs>("text", json::field("text", &TextArgs::text));
}

// `with` names the program to open it with; the shell opens with the
// system's own and does not read it.
struct OpenUrlArgs {
  std::string url;
  std::optional<std::string> with;
};
constexpr auto json_record(std::type_identity<OpenUrlArgs>) {
  using namespace quorrin::json;
  return record<OpenUrlArgs>("open url", field("url", &OpenUrlArgs::url), field("with", &OpenUrlArgs::with, optional));
}

struct PathsArgs {
  std::vector<std::string> paths;
};
constexpr auto json_record(std::type_identity<PathsArgs>) {
  return json::record<PathsArgs>("paths", json::field("paths", &PathsArgs::paths));
}

// The open dialog's options ({directory, multiple, title, defaultPath}),
// read by the dialog member by member: one of another type is as good as
// none.
struct DialogOpenArgs {
  boost::json::object options;
};
constexpr auto json_record(std::type_identity<DialogOpenArgs>) {
  using namespace quorrin::json;
  return record<DialogOpenArgs>("dialog open", field("options", &DialogOpenArgs::options, defaulted));
}

// The dialog a page drawing the chooser answers; a picker window names
// none (nor does a dialog of another type).
struct PickerArgs {
  std::optional<std::string> dialog;
};
constexpr auto json_record(std::type_identity<PickerArgs>) {
  using namespace quorrin::json;
  return record<PickerArgs>("picker", field("dialog", &PickerArgs::dialog, optional));
}

// A folder the picker names; its dialog is read as `PickerArgs`.
struct PickerPath {
  std::string path;
};
constexpr auto json_record(std::type_identity<PickerPath>) {
  return json::record<PickerPath>("picker path", json::field("path", &PickerPath::path));
}
struct PickerPathArgs {
  std::optional<std::string> dialog;
  std::string path;
};
constexpr auto json_record(std::type_identity<PickerPathArgs>) {
  using namespace quorrin::json;
  return record<PickerPathArgs>("picker path", field("dialog", &PickerPathArgs::dialog, optional),
                                field("path", &PickerPathArgs::path));
}

}  // namespace quorrin::platform::shell
