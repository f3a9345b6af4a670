// A handler's arguments as one typed record. The handler declares what it
// takes once, as a record with a field table (base/json/fields.h):
//
//   struct AttachArgs { std::string agent_id; uint16_t rows = 0, cols = 0; };
//   constexpr auto json_record(std::type_identity<AttachArgs>) {
//     using namespace quorrin::json;
//     return record<AttachArgs>("agent_attach", field("agentId", &AttachArgs::agent_id),
//                               field("rows", &AttachArgs::rows), field("cols", &AttachArgs::cols));
//   }
//   auto a = read_args<AttachArgs>(c);  if (!a) return std::unexpected(a.error());
//
// The dispatcher has already checked every argument against the command
// table, so a refusal here means the record and the table disagree: a key
// the table does not take is refused as missing (never read as an empty
// default), a value of another type is refused naming its argument, in the
// same words as the dispatcher's own refusals.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/read.h"
#include "platform/shell/ipc.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

namespace typed_args_detail {

template <class T, class F>
std::string read_one(const boost::json::object& o, std::string_view command, const F& f, T& out) {
  const boost::json::value* v = o.if_contains(boost::json::string_view(f.key.data(), f.key.size()));
  if (!v) return platform::shell::arg_missing(command, f.key);
  auto r = json::read_into(json::ValueCursor(*v), out.*(f.member));
  if (!r) return platform::shell::arg_invalid(command, f.key, r.error().message());
  return {};
}

}  // namespace typed_args_detail

template <json::Record T>
std::expected<T, std::string> args_read(const Args& args, std::string_view command) {
  T out{};
  std::string err;
  std::apply(
      [&](const auto&... f) {
        ((err.empty() ? void(err = typed_args_detail::read_one(args.object(), command, f, out)) : void()), ...);
      },
      json::record_of<T>.fields);
  if (!err.empty()) return std::unexpected(std::move(err));
  return out;
}

template <json::Record T>
std::expected<T, std::string> read_args(const Call& c) {
  return args_read<T>(c.args, c.spec.name);
}

// Records several commands share.
struct AgentIdArgs {
  std::string agent_id;
};
constexpr auto json_record(std::type_identity<AgentIdArgs>) {
  return json::record<AgentIdArgs>("agent", json::field("agentId", &AgentIdArgs::agent_id));
}

struct ProjectAgentArgs {
  std::string project_id;
  std::string agent_id;
};
constexpr auto json_record(std::type_identity<ProjectAgentArgs>) {
  return json::record<ProjectAgentArgs>("project agent", json::field("projectId", &ProjectAgentArgs::project_id),
                                        json::field("agentId", &ProjectAgentArgs::agent_id));
}

struct ProjectIdArgs {
  std::string project_id;
};
constexpr auto json_record(std::type_identity<ProjectIdArgs>) {
  return json::record<ProjectIdArgs>("project", json::field("projectId", &ProjectIdArgs::project_id));
}

struct PathArgs {
  std::string path;
};
constexpr auto json_record(std::type_identity<PathArgs>) {
  return json::record<PathArgs>("path", json::field("path", &PathArgs::path));
}

struct OrderedIdsArgs {
  std::vector<std::string> ordered_ids;
};
constexpr auto json_record(std::type_identity<OrderedIdsArgs>) {
  return json::record<OrderedIdsArgs>("order", json::field("orderedIds", &OrderedIdsArgs::ordered_ids));
}

struct AgentSizeArgs {
  std::string agent_id;
  uint16_t rows = 0;
  uint16_t cols = 0;
};
constexpr auto json_record(std::type_identity<AgentSizeArgs>) {
  return json::record<AgentSizeArgs>("agent size", json::field("agentId", &AgentSizeArgs::agent_id),
                                     json::field("rows", &AgentSizeArgs::rows), json::field("cols", &AgentSizeArgs::cols));
}

}  // namespace quorrin::agents

namespace quorrin::agents {

// A handler of a typed record: the record is read before the body runs, and
// a record the arguments do not fill answers its refusal instead.
template <json::Record T, class F>
Handler typed(F f) {
  return [f = std::move(f)](const Call& c) -> CommandResult {
    auto a = read_args<T>(c);
    if (!a) return std::unexpected(std::move(a.error()));
    return f(c, std::move(*a));
  };
}
template <json::Record T>
Handler typed(CommandResult (*f)(const Call&, T)) {
  return typed<T, CommandResult (*)(const Call&, T)>(f);
}

}  // namespace quorrin::agents
