#include "plugin/kernel/command_table_ts.h"

#include "plugin/kernel/answer_ts.h"

namespace quorrin::agents {

namespace {

// The TypeScript type the page gives a value of this kind (the dispatcher
// checks the same shape before a handler runs).
std::string_view ts_type(ArgKind k) {
  switch (k) {
    case ArgKind::Text: case ArgKind::TextOpt: case ArgKind::Harness: case ArgKind::HarnessOpt:
    case ArgKind::UiModeOpt:
      return "string";
    case ArgKind::Bool: case ArgKind::BoolOpt: return "boolean";
    case ArgKind::U16: case ArgKind::U32: case ArgKind::IntOpt: case ArgKind::Number: return "number";
    case ArgKind::Texts: case ArgKind::TextsOpt: case ArgKind::TextSetOpt: return "readonly string[]";
    case ArgKind::Json: return "unknown";
    case ArgKind::CssRect: case ArgKind::RectOpt: case ArgKind::Bounds: return "CssRect";
    case ArgKind::Bytes: return "readonly number[]";
    case ArgKind::Record: case ArgKind::OwnRecord: return "object";
    case ArgKind::Tabs: return "readonly { id: string; active: boolean; title: string; url: string }[]";
    case ArgKind::Holders: return "readonly { pid: number; start: unknown }[]";
    case ArgKind::Attachments: return "readonly object[]";
    case ArgKind::McpOp: return "{ kind: string; [key: string]: unknown }";
    case ArgKind::TextPathsOpt: return "Record<string, readonly string[]>";
    case ArgKind::TextPairs: return "readonly (readonly [string, string])[]";
  }
  return "unknown";
}

// A name that is not a plain identifier ("plugin:dialog|open") is quoted.
std::string ts_key(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) plain = false;
  return plain ? std::string(name) : "\"" + std::string(name) + "\"";
}

}  // namespace

CommandTableParts command_table_parts(std::span<const CommandSpec> table) {
  // One pass writes both tables: the keys in send order, and the types.
  CommandTableParts out;
  std::string& keys = out.keys;
  std::string& types = out.types;
  for (const auto& c : table) {
    keys += "  " + ts_key(c.name) + ": [";
    types += "  " + ts_key(c.name) + ": { args: {";
    for (size_t i = 0; i < c.arg_count(); ++i) {
      const ArgSpec& a = c.args[i];
      const bool optional = kind_is_optional(a.kind);
      keys += i ? ", \"" : "\"";
      keys += a.key;
      if (a.page == PageSends::NullWhenLeftOut) keys += '?';
      keys += '"';
      types += i ? "; " : " ";
      types += a.key;
      types += optional ? "?: " : ": ";
      types += ts_type(a.kind);
      if (optional) types += " | null";
    }
    keys += "],\n";
    types += c.arg_count() ? " }; result: " : "}; result: ";
    types += c.result;
    types += " };\n";
  }
  return out;
}

std::string command_table_ts(std::span<const CommandSpec> table) {
  auto [keys, types] = command_table_parts(table);
  return "// Generated from the agents commands' declarations by command_table_gen\n"
         "// (the build runs it); do not edit: change a declaration and build.\n"
         "//\n"
         "// Argument keys of each agents command, in the order the native side takes\n"
         "// them. A key ending in \"?\" is sent as null when the caller leaves it out;\n"
         "// the others are sent as given.\n"
         "import type { Agent, Host, Project, Vuvudazid } from \"./document\";\n"
         "\n"
         "export const AGENT_COMMANDS = {\n" +
         keys +
         "} as const satisfies Record<string, readonly string[]>;\n"
         "\n"
         "export type CssRect = { x: number; y: number; width: number; height: number };\n"
         "\n"
         "// A task of the document, as its record writes it.\n"
         "export type Task = " +
         task_page_ts() +
         ";\n"
         "\n"
         "// Each command's argument record (an argument that may be left out is\n"
         "// optional and may be null) and the type of its answer (\"unknown\" where the\n"
         "// answer is a free JSON value or its declaration names none; an answer may\n"
         "// be one of the document's records, client/document.ts).\n"
         "export type AgentCommandTypes = {\n" +
         types + "};\n";
}

}  // namespace quorrin::agents
