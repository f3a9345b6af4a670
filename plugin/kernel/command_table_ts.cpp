#include "plugin/kernel/command_table_ts.h"

namespace quorrin::agents {

std::string command_table_ts(std::span<const CommandSpec> table) {
  std::string out =
      "// Generated from the agents commands' declarations by command_table_gen\n"
      "// (the build runs it); do not edit: change a declaration and build.\n"
      "//\n"
      "// Argument keys of each agents command, in the order the native side takes\n"
      "// them. A key ending in \"?\" is sent as null when the caller leaves it out;\n"
      "// the others are sent as given.\n"
      "export const AGENT_COMMANDS = {\n";
  for (const auto& c : table) {
    out += "  ";
    out += c.name;
    out += ": [";
    for (size_t i = 0; i < c.arg_count(); ++i) {
      if (i) out += ", ";
      out += '"';
      out += c.args[i].key;
      if (c.args[i].page == PageSends::NullWhenLeftOut) out += '?';
      out += '"';
    }
    out += "],\n";
  }
  out += "} as const satisfies Record<string, readonly string[]>;\n";
  return out;
}

}  // namespace quorrin::agents
