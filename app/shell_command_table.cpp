#include "app/shell_command_table.h"

#include <array>
#include <deque>

#include "plugin/kernel/answer_ts.h"
#include "plugin/kernel/command_table_ts.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::app {

std::span<const agents::CommandSpec> shell_command_table() {
  // Written once; the specs' answer types point into `results`.
  static const auto table = [] {
    static std::deque<std::string> results;
    return std::apply(
        [](auto... c) {
          auto one = [](auto tag) {
            using C = decltype(tag);
            auto spec = agents::command_spec_of<typename C::Args>(C::name, agents::RunOn::Main);
            spec.result = results.emplace_back(agents::answer_ts<typename C::Answer>());
            return spec;
          };
          return std::array<agents::CommandSpec, sizeof...(c)>{one(c)...};
        },
        ShellCommandList{});
  }();
  return table;
}

std::string shell_command_table_ts() {
  auto [keys, types] = agents::command_table_parts(shell_command_table());
  return "// Generated from the app shell's command table (app/shell_command_table.h)\n"
         "// by command_table_gen (the build runs it); do not edit: change the table\n"
         "// and build.\n"
         "//\n"
         "// Argument keys of each command of the shell and of the platform's modules\n"
         "// the page calls.\n"
         "export const SHELL_COMMANDS = {\n" +
         keys +
         "} as const satisfies Record<string, readonly string[]>;\n"
         "\n"
         "// Each command's argument record (an argument that may be left out is\n"
         "// optional and may be null) and the type of its answer.\n"
         "export type ShellCommandTypes = {\n" +
         types + "};\n";
}

}  // namespace quorrin::app
