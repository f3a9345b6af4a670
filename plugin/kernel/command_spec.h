// The shape of one agents command as its declaration gives it: its name,
// the thread it runs on and its arguments in the order they are taken, each
// with its kind and whether it is a path or a name that must hold no NUL. Each
// command is declared once, beside its handler (Dispatcher::declare); the
// dispatcher runs the declarations, the app's permission list grants their
// names and the page's argument table (app/ui/src/client/agent_commands.ts)
// is generated from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorrin::agents {

enum class ArgKind : uint8_t {
  Text, TextOpt, Bool, BoolOpt, U16, U32, IntOpt, Number, Texts, TextsOpt, TextSetOpt, Json,
  CssRect, Harness, HarnessOpt, UiModeOpt, RectOpt, Bytes, Record, Tabs, Holders, Attachments, McpOp,
  TextPathsOpt,  // an object whose every value is an array of texts
  TextPairs,  // an array whose every element is an array of exactly two texts
  Bounds,     // a browser view's {x, y, width, height}, read as its own record
  OwnRecord,  // a record the handler reads with its own reader, which names it
};

// Whether an argument of this kind may be left out (read as absent).
constexpr bool kind_is_optional(ArgKind k) {
  switch (k) {
    case ArgKind::TextOpt: case ArgKind::BoolOpt: case ArgKind::IntOpt: case ArgKind::TextsOpt:
    case ArgKind::TextSetOpt: case ArgKind::HarnessOpt: case ArgKind::UiModeOpt: case ArgKind::RectOpt:
    case ArgKind::TextPathsOpt:
      return true;
    default:
      return false;
  }
}

enum class RunOn : uint8_t { Main, Async, AsyncBlocking };

// What the page sends for an argument its caller leaves out: nothing (the
// native side then reads an optional one as absent), or an explicit null.
enum class PageSends : uint8_t { AsGiven, NullWhenLeftOut };

// A path or a name never holds a NUL: the file system and every program it
// reaches would read it cut short there. An argument marked so (a text, or a
// list of texts) is refused with its word, "invalidPath" or "invalidName",
// before the command's handler reads or changes anything.
enum class NulGuard : uint8_t { None, Path, Name };

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  PageSends page = PageSends::AsGiven;
  NulGuard nul = NulGuard::None;
};

// The declaration of a path or name argument in a command's list.
constexpr ArgSpec path_arg(std::string_view key, ArgKind kind = ArgKind::Text) {
  return ArgSpec{key, kind, PageSends::AsGiven, NulGuard::Path};
}
constexpr ArgSpec name_arg(std::string_view key, ArgKind kind = ArgKind::Text) {
  return ArgSpec{key, kind, PageSends::AsGiven, NulGuard::Name};
}

struct CommandSpec {
  std::string_view name;
  RunOn run = RunOn::Main;
  ArgSpec args[6]{};
  // The answer's type as the page reads it, in TypeScript, derived from the
  // C++ type the declaration names (`Dispatcher::Declared::returns<T>`,
  // answer_ts.h); "unknown" for an answer that is a free JSON value or not
  // yet named.
  std::string_view result = "unknown";
  constexpr size_t arg_count() const {
    size_t n = 0;
    while (n < std::size(args) && !args[n].key.empty()) ++n;
    return n;
  }
};

}  // namespace quorrin::agents
