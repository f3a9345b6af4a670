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

}  // namespace quorrin::agents
