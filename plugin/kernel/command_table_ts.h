// The page's command table, written from the declared commands: one entry per
// command with its argument keys in the order they are taken, a key the page
// sends as null when its caller leaves it out marked with a trailing "?"; and
// one type per command with its argument record (keys, TypeScript types,
// which may be left out) and the type of its answer, so the page's calls are
// checked by its compiler.
#pragma once

#include <span>
#include <string>

#include "plugin/kernel/command_spec.h"

namespace quorrin::agents {

std::string command_table_ts(std::span<const CommandSpec> table);

// The two lists inside such a table, for another table of commands the page
// calls (the app shell's): each command's keys (`name: ["a", "b?"],` lines)
// and its types (`name: { args: { ... }; result: ... };` lines); a name that
// is not a plain identifier is quoted.
struct CommandTableParts {
  std::string keys;
  std::string types;
};
CommandTableParts command_table_parts(std::span<const CommandSpec> table);

}  // namespace quorrin::agents
