// A command's arguments as one typed record: a struct with a field table
// (base/json/fields.h). The record is the command's argument list:
// `d.declare<Args>("<name>", RunOn::..., handler)` derives the command's
// spec from the table (`command_spec_of`: each field's key, the kind its
// member's type gives or `arg_field` names, whether it may be left out), and
// the handler takes `(const Call&, Args)`:
//
//   struct AttachArgs { std::string agent_id; uint16_t rows = 0, cols = 0; };
//   constexpr auto json_record(std::type_identity<AttachArgs>) {
//     using namespace quorrin::json;
//     return record<AttachArgs>("agent_attach", field("agentId", &AttachArgs::agent_id),
//                               field("rows", &AttachArgs::rows), field("cols", &AttachArgs::cols));
//   }
//   d.declare<AttachArgs>("agent_attach", RunOn::Main, [](const Call& c, AttachArgs a) -> CommandResult { ... });
//
// The dispatcher checks every argument against that spec before the handler
// runs; the record is then read from the checked arguments (`read_args`,
// which `typed<Args>(handler)` wraps). A key the spec does not take answers
// "command <name> missing required key <key>" and a value the record cannot
// hold "invalid args `<key>` for command `<name>`: ..." (the dispatcher's own
// words), never an empty default.
//
// Records several commands share (`AgentIdArgs`, `AgentTabArgs`, `ProjectAgentArgs`,
// `ProjectAgentPathArgs`, `ProjectIdArgs`, `PathArgs`, `OrderedIdsArgs`,
// `AgentSizeArgs`) live here; a command's own record is named after the
// command, in the handler's file (distinct names, for the unity builds).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/read.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "platform/shell/ipc.h"
#include "plugin/kernel/answer_ts.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

namespace typed_args_detail {

template <class T, class F>
std::string read_one(Args& args, std::string_view command, const F& f, T& out) {
  const boost::json::value* v = args.object().if_contains(boost::json::string_view(f.key.data(), f.key.size()));
  if (!v) return platform::shell::arg_missing(command, f.key);
  auto r = json::read_into(json::ValueCursor(*v), out.*(f.member));
  if (!r) return platform::shell::arg_invalid(command, f.key, r.error().message());
  args.release_text(f.key);
  return {};
}

}  // namespace typed_args_detail

template <json::Record T>
std::expected<T, std::string> args_read(Args& args, std::string_view command) {
  T out{};
  std::string err;
  std::apply(
      [&](const auto&... f) {
        ((err.empty() ? void(err = typed_args_detail::read_one(args, command, f, out)) : void()), ...);
      },
      json::record_of<T>.fields);
  if (!err.empty()) return std::unexpected(std::move(err));
  return out;
}

template <json::Record T>
std::expected<T, std::string> read_args(const Call& c) {
  return args_read<T>(c.args, c.spec.name);
}

// A command's arguments are its record's fields, in their order: the key is
// the field's, the kind follows from the member's type, and a field the page
// writes as null when it is none (`json::null_absent`) is sent as null when
// the page's caller leaves it out:
//
//   std::string                         Text
//   std::optional<std::string>          TextOpt
//   bool / std::optional<bool>          Bool / BoolOpt
//   uint16_t / uint32_t                 U16 / U32
//   std::optional<unsigned integer>     IntOpt
//   double                              Number
//   std::vector<std::string>            Texts (TextsOpt in an optional)
//   boost::json::value                  Json
//   boost::json::object, a record       Record
//
// A field whose kind its type does not tell (a harness name held as a text,
// a list of holders held as a JSON value) names it in the field table:
//   arg_field(json::field("holders", &StopHoldersArgs::holders), ArgKind::Holders)
// A field read as optional (`json::optional`) has an optional kind; a record
// that says otherwise does not compile.
//
// A path or a name (a text, or a list of texts) is marked in the table, and
// the dispatcher refuses one that holds a NUL with "invalidPath" or
// "invalidName" before the handler runs (NulGuard, command_spec.h):
//   path_arg(json::field("path", &PathArgs::path))
//   name_arg(json::field("label", &AgentAddArgs::label, json::optional))
//   arg_field(json::field("dir", &A::dir), ArgKind::TextOpt, NulGuard::Path)
template <class T, class M>
struct ArgField : json::FieldDef<T, M> {
  ArgKind kind = ArgKind::Text;
  NulGuard nul = NulGuard::None;
};
template <class T, class M>
constexpr ArgField<T, M> arg_field(json::FieldDef<T, M> f, ArgKind kind, NulGuard nul = NulGuard::None) {
  return ArgField<T, M>{f, kind, nul};
}
// A field whose kind its type tells, marked as a path or a name.
template <class T, class M>
struct GuardedField : json::FieldDef<T, M> {
  NulGuard nul = NulGuard::None;
};
template <class T, class M>
constexpr GuardedField<T, M> path_arg(json::FieldDef<T, M> f) {
  return GuardedField<T, M>{f, NulGuard::Path};
}
template <class T, class M>
constexpr GuardedField<T, M> name_arg(json::FieldDef<T, M> f) {
  return GuardedField<T, M>{f, NulGuard::Name};
}

namespace typed_args_detail {

template <class M>
struct OptionalOf {
  static constexpr bool value = false;
};
template <class M>
struct OptionalOf<std::optional<M>> {
  static constexpr bool value = true;
  using inner = M;
};

template <class M>
constexpr ArgKind plain_kind() {
  if constexpr (std::same_as<M, std::string>) return ArgKind::Text;
  else if constexpr (std::same_as<M, bool>) return ArgKind::Bool;
  else if constexpr (std::same_as<M, uint16_t>) return ArgKind::U16;
  else if constexpr (std::same_as<M, uint32_t>) return ArgKind::U32;
  else if constexpr (std::same_as<M, double>) return ArgKind::Number;
  else if constexpr (std::same_as<M, std::vector<std::string>>) return ArgKind::Texts;
  else if constexpr (std::same_as<M, boost::json::value>) return ArgKind::Json;
  else if constexpr (std::same_as<M, boost::json::object> || json::Record<M>) return ArgKind::Record;
  else static_assert(!sizeof(M), "no argument kind for this member type: name it with arg_field");
}

template <class M>
constexpr ArgKind member_kind() {
  if constexpr (OptionalOf<M>::value) {
    using I = typename OptionalOf<M>::inner;
    if constexpr (std::same_as<I, std::string>) return ArgKind::TextOpt;
    else if constexpr (std::same_as<I, bool>) return ArgKind::BoolOpt;
    else if constexpr (std::unsigned_integral<I>) return ArgKind::IntOpt;
    else if constexpr (std::same_as<I, std::vector<std::string>>) return ArgKind::TextsOpt;
    else static_assert(!sizeof(I), "no optional argument kind for this member type: name it with arg_field");
  } else {
    return plain_kind<M>();
  }
}

template <class F>
constexpr ArgSpec field_arg(const F& f) {
  ArgKind kind;
  if constexpr (requires { f.kind; }) kind = f.kind;
  else kind = member_kind<typename F::member_type>();
  NulGuard nul = NulGuard::None;
  if constexpr (requires { f.nul; }) nul = f.nul;
  return ArgSpec{f.key, kind,
                 f.presence == json::Presence::null_absent ? PageSends::NullWhenLeftOut : PageSends::AsGiven, nul};
}

template <json::Record T, size_t I>
constexpr bool field_need_matches() {
  constexpr auto& f = std::get<I>(json::record_of<T>.fields);
  return f.need != json::Need::optional || kind_is_optional(field_arg(f).kind);
}

}  // namespace typed_args_detail

// The declaration of a command taking the record `T`.
template <json::Record T>
constexpr CommandSpec command_spec_of(std::string_view name, RunOn run) {
  constexpr auto& def = json::record_of<T>;
  static_assert(def.size <= std::extent_v<decltype(CommandSpec::args)>, "a command takes at most six arguments");
  static_assert(!def.keeps_unknown, "a command's record takes only its own arguments");
  static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return (typed_args_detail::field_need_matches<T, I>() && ...);
  }(std::make_index_sequence<def.size>{}), "a field read as optional needs an optional argument kind");
  CommandSpec spec{name, run};
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        ((spec.args[i++] = typed_args_detail::field_arg(f)), ...);
      },
      def.fields);
  return spec;
}

// Records several commands share.
struct AgentIdArgs {
  std::string agent_id;
};
constexpr auto json_record(std::type_identity<AgentIdArgs>) {
  return json::record<AgentIdArgs>("agent", json::field("agentId", &AgentIdArgs::agent_id));
}

// One of an agent's browser tabs.
struct AgentTabArgs {
  std::string agent_id;
  std::string tab_id;
};
constexpr auto json_record(std::type_identity<AgentTabArgs>) {
  return json::record<AgentTabArgs>("agent tab", json::field("agentId", &AgentTabArgs::agent_id),
                                    json::field("tabId", &AgentTabArgs::tab_id));
}

struct ProjectAgentArgs {
  std::string project_id;
  std::string agent_id;
};
constexpr auto json_record(std::type_identity<ProjectAgentArgs>) {
  return json::record<ProjectAgentArgs>("project agent", json::field("projectId", &ProjectAgentArgs::project_id),
                                        json::field("agentId", &ProjectAgentArgs::agent_id));
}

// A path of an agent's files (its folder's, or one the page names).
struct ProjectAgentPathArgs {
  std::string project_id;
  std::string agent_id;
  std::string path;
};
constexpr auto json_record(std::type_identity<ProjectAgentPathArgs>) {
  return json::record<ProjectAgentPathArgs>("project agent path",
                                            json::field("projectId", &ProjectAgentPathArgs::project_id),
                                            json::field("agentId", &ProjectAgentPathArgs::agent_id),
                                            path_arg(json::field("path", &ProjectAgentPathArgs::path)));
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
  return json::record<PathArgs>("path", path_arg(json::field("path", &PathArgs::path)));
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

// A handler's answer record as a value, byte for byte what the writer writes:
// a text member that is not UTF-8 (a path, a process's command line, a line
// a host printed) passes through as it would in an object built by hand,
// and never turns the whole answer into null.
template <class T>
boost::json::value answer_value(const T& v) {
  return json::written_value(v);
}

template <class T>
Dispatcher::Declared& Dispatcher::Declared::returns() {
  return result_ts(answer_ts<T>());
}

template <json::Record T, class F>
Dispatcher::Declared Dispatcher::declare(std::string_view name, RunOn run, F handler, Body body) {
  static_assert(std::is_invocable_r_v<CommandResult, const F&, const Call&, T>,
                "the handler takes the call and its record");
  return declare(command_spec_of<T>(name, run), typed<T>(std::move(handler)), body);
}
template <json::Record T>
Dispatcher::Declared Dispatcher::declare(std::string_view name, RunOn run, CommandResult (*handler)(const Call&, T),
                                         Body body) {
  return declare(command_spec_of<T>(name, run), typed<T>(handler), body);
}

}  // namespace quorrin::agents
