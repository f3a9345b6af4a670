// Client messages: what the app sends the engine, one `Envelope` per
// WebSocket text frame. Every kind is a struct and a field table; the one
// strict reader of base/json reads them all, in the object and the array
// (positional) form.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fields.h"
#include "base/json/read.h"

namespace quorrin::protocol {

// ---- Spawn and the harness wires

struct WireClaudeStreamJson {
  // std::variant compares only if each alternative does, so even this empty struct needs the
  // operator for WireSpawn to have ==. Two of these are always equal.
  bool operator==(const WireClaudeStreamJson&) const = default;
};

// The permission profile is the one member that may be missing; the table below gives the other
// five no such marker.
struct WireMuseMsp {
  std::string model_id;
  std::string reasoning_effort;
  std::string approval_mode;
  std::string vuvudazid_root;
  std::optional<std::string> permission_profile;
  std::string house_rules;
  bool operator==(const WireMuseMsp&) const = default;
};

// The widest of the three wires. It carries its own `cwd`, separate from the one in client::Spawn,
// and nothing here ties the two together.
struct CodexWireSpawn {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string approval_policy;
  std::string sandbox;
  std::vector<std::string> writable_roots;
  bool network_access = false;
  std::optional<std::string> approvals_reviewer;
  std::string house_rules;
  std::string cwd;
  boost::json::value config;  // any value, null included; member order kept
  // Compares `config` by value. Boost.JSON ignores member order when it compares objects, so two
  // configurations that differ only in order are equal although the order is kept.
  bool operator==(const CodexWireSpawn&) const = default;
};

using WireSpawn = std::variant<WireClaudeStreamJson, WireMuseMsp, CodexWireSpawn>;

// ---- MCP and Codex configuration operations

namespace mcp_op {
// Has no members, so the `kind` word is the whole operation. As the first alternative it is also
// what a default-constructed McpOp holds.
struct Status {};
struct Authenticate {
  std::string server_name;
};
struct SubmitCallback {
  std::string server_name;
  std::string callback_url;
};
struct Reconnect {
  std::string server_name;
};
// Carries the wanted state rather than a request to flip it, so sending the same message twice
// asks for the same result.
struct Toggle {
  std::string server_name;
  bool enabled = false;
};
struct ClearAuth {
  std::string server_name;
};
}  // namespace mcp_op
using McpOp = std::variant<mcp_op::Status, mcp_op::Authenticate, mcp_op::SubmitCallback, mcp_op::Reconnect,
                           mcp_op::Toggle, mcp_op::ClearAuth>;

namespace codex_config_op {
// The first alternative, hence the value of a default-constructed CodexConfigOp: a fresh one asks
// for a listing and changes nothing.
struct List {};
struct Set {
  std::string key;
  bool enabled = false;
};
}  // namespace codex_config_op
using CodexConfigOp = std::variant<codex_config_op::List, codex_config_op::Set>;

// Either half may be none, and so may both; a holder must be ready for an identity that identifies
// nothing.
struct GitIdentity {
  std::optional<std::string> origin_url;
  std::optional<std::string> root_commit;
  bool operator==(const GitIdentity&) const = default;
};

// ---- The 31 kinds

namespace client {

// `protocol_version` stands apart from the envelope's `v`: both arrive in the same frame, and this
// header does not compare them. The struct starts it at 0, but the table marks it neither optional
// nor defaulted.
struct Hello {
  static constexpr std::string_view kType = "hello";
  uint32_t protocol_version = 0;
  std::optional<std::string> client_version;
  std::optional<std::string> client_run_id;
  std::optional<std::string> client_label;
  std::vector<std::string> capabilities;
};

// Describes the child to start. `argv` and `cwd` are the members without a marker in the table;
// the rest fall back to an empty map, none, the first wire or false.
struct Spawn {
  static constexpr std::string_view kType = "spawn";
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;  // ordered by key, byte order
  std::optional<std::string> resume_session_id;
  WireSpawn wire;  // absent: Claude Code stream-json
  bool browser_relay = false;
};

// `content` is held as raw JSON, so its shape is not checked by the field table; whoever uses it
// must look at the kind of value first.
struct UserMessage {
  static constexpr std::string_view kType = "userMessage";
  boost::json::value content;
  std::optional<std::string> message_id;
};

struct Interrupt {
  static constexpr std::string_view kType = "interrupt";
  bool cancel_queued = false;
};

// Like a user message's content, the payload passes through undecoded, and the table guarantees no
// shape for it.
struct ControlResponse {
  static constexpr std::string_view kType = "controlResponse";
  boost::json::value payload;
};

struct Subscribe {
  static constexpr std::string_view kType = "subscribe";
};
struct Unsubscribe {
  static constexpr std::string_view kType = "unsubscribe";
};

// `before_byte` is optional rather than zero by default, so an absent bound and a bound of 0 stay
// distinct and must not be folded together.
struct Hydrate {
  static constexpr std::string_view kType = "hydrate";
  std::optional<std::string> session_id;
  std::string cwd;
  bool attributed_only = false;
  std::optional<uint64_t> before_byte;
};

// Announces an upload by name and length only; the struct has no place for the bytes themselves.
// `len` is the client's own claim and is not verified here.
struct UploadBegin {
  static constexpr std::string_view kType = "uploadBegin";
  std::string filename;
  uint64_t len = 0;
  std::optional<std::string> upload_id;
};

struct SetPermissionMode {
  static constexpr std::string_view kType = "setPermissionMode";
  std::string mode;
};
struct SetModel {
  static constexpr std::string_view kType = "setModel";
  std::string model;
};
struct SetEffort {
  static constexpr std::string_view kType = "setEffort";
  std::string level;
};
// Three states, not two: {"enabled":false} is an explicit no, while a message without the member
// leaves the choice open. Reading it with value_or(false) would lose that difference.
struct SetAutoResume {
  static constexpr std::string_view kType = "setAutoResume";
  std::optional<bool> enabled;  // none: the engine's default decides
};

// The operation is a union nested within the message, with a tag of its own. Switching a server on
// reads {"type":"mcp","requestId":"r1","op":{"kind":"toggle","serverName":"s","enabled":true}}.
struct Mcp {
  static constexpr std::string_view kType = "mcp";
  std::string request_id;
  McpOp op;
};
struct CodexConfig {
  static constexpr std::string_view kType = "codexConfig";
  std::string request_id;
  CodexConfigOp op;
};

struct RenameSession {
  static constexpr std::string_view kType = "renameSession";
  std::string title;
  bool remint = false;
};
struct WorkflowCancel {
  static constexpr std::string_view kType = "workflowCancel";
  std::string run_id;
};

struct Release {
  static constexpr std::string_view kType = "release";
};
struct ReleaseIfIdle {
  static constexpr std::string_view kType = "releaseIfIdle";
};
struct ShutdownWhenIdle {
  static constexpr std::string_view kType = "shutdownWhenIdle";
};
struct RetireNow {
  static constexpr std::string_view kType = "retireNow";
};

struct ChildrenByPath {
  static constexpr std::string_view kType = "childrenByPath";
  std::string path;
};

// An empty `cwd_prefixes` is what a message without that member yields, so code that filters by it
// must handle the empty list. `limit` has no default in the table; its 0 here is only the struct's
// initial value.
struct HistoryQuery {
  static constexpr std::string_view kType = "historyQuery";
  std::string request_id;
  std::string query;
  std::vector<std::string> cwd_prefixes;
  uint32_t limit = 0;
};
struct HistoryRefresh {
  static constexpr std::string_view kType = "historyRefresh";
  std::string request_id;
};
struct HistoryPrepareReopen {
  static constexpr std::string_view kType = "historyPrepareReopen";
  std::string request_id;
  std::string session_id;
  std::string target_cwd;
};

struct Ping {
  static constexpr std::string_view kType = "ping";
};

struct StoreSnapshot {
  static constexpr std::string_view kType = "storeSnapshot";
  std::string request_id;
};
// With `expect_revision` none the message states no expectation, which is not the same as
// expecting revision 0. The operations stay raw JSON, so a malformed one does not show when the
// frame is read.
struct StoreApply {
  static constexpr std::string_view kType = "storeApply";
  std::string request_id;
  std::optional<uint64_t> expect_revision;
  std::vector<boost::json::value> ops;  // decoded only when applied
};
struct StoreSubscribe {
  static constexpr std::string_view kType = "storeSubscribe";
};

// The answer to a relayed tool call. `call_id` and `response` are what BrowserRelay::deliver takes
// besides the connection's id, and the id is the one register_call handed out.
struct BrowserResult {
  static constexpr std::string_view kType = "browserResult";
  std::string call_id;
  boost::json::value response;
};

// `source` and `mode` are plain strings, so an unknown word in either gets past the reader and has
// to be handled where the message is carried out.
struct StoreMigrate {
  static constexpr std::string_view kType = "storeMigrate";
  std::string request_id;
  std::string source;
  std::string mode;
  std::map<std::string, GitIdentity> git_identities;  // keyed by project id
};

}  // namespace client

using ClientMsg =
    std::variant<client::Hello, client::Spawn, client::UserMessage, client::Interrupt, client::ControlResponse,
                 client::Subscribe, client::Unsubscribe, client::Hydrate, client::UploadBegin,
                 client::SetPermissionMode, client::SetModel, client::SetEffort, client::SetAutoResume, client::Mcp,
                 client::CodexConfig, client::RenameSession, client::WorkflowCancel, client::Release,
                 client::ReleaseIfIdle, client::ShutdownWhenIdle, client::RetireNow, client::ChildrenByPath,
                 client::HistoryQuery, client::HistoryRefresh, client::HistoryPrepareReopen, client::Ping,
                 client::StoreSnapshot, client::StoreApply, client::StoreSubscribe, client::BrowserResult,
                 client::StoreMigrate>;

// The envelope as a client writes it.
struct ClientEnvelope {
  // The same number as kProtocolVersion, written out because that constant is declared further
  // down; the two must change together.
  uint32_t v = 2;
  // Sits beside the message, not in it, which is why no kind above has an agent id of its own. A
  // kind that concerns one agent must have this checked for none first.
  std::optional<std::string> agent_id;
  ClientMsg msg;
};

// The protocol version this engine writes and speaks.
inline constexpr uint32_t kProtocolVersion = 2;

// Reads one text frame. The error carries the line at which reading
// stopped; its wording never leaves the engine.
std::expected<ClientEnvelope, json::Error> protocol_read_envelope(std::string_view text);

// The type word of a message's kind.
std::string_view client_msg_type(const ClientMsg& m);

// ---- Field tables
//
// The engine only reads these; the app writes them with the same tables.
// So the needs are the engine's reading and the presence rules are the
// app's writing.

constexpr auto json_record(std::type_identity<WireClaudeStreamJson>) {
  // The type_identity argument only selects the overload and carries no data. A record without
  // fields still needs its table, since the union looks one up for each alternative.
  return json::record<WireClaudeStreamJson>("unit variant WireSpawn::ClaudeStreamJson");
}
// Each field pairs a wire name with a member pointer. The member may be renamed freely, but
// changing the string changes the protocol. In the array form the place in this list is what
// counts, so reordering fields is a protocol change too.
constexpr auto json_record(std::type_identity<WireMuseMsp>) {
  using namespace json;
  using T = WireMuseMsp;
  // The `using namespace json` above ends with the function body, so short names such as
  // `optional` and `field` do not spread to those who include this header.
  return record<T>("struct variant WireSpawn::MuseMsp", field("modelId", &T::model_id),
                   field("reasoningEffort", &T::reasoning_effort), field("approvalMode", &T::approval_mode),
                   field("vuvudazidRoot", &T::vuvudazid_root),
                   field("permissionProfile", &T::permission_profile, optional, omit_absent),
                   field("houseRules", &T::house_rules));
}
// The label and the wire word say CodexAppServer where the C++ type is CodexWireSpawn. Three
// fields carry the `optional` need without a presence rule, unlike `permissionProfile` in the
// table above.
constexpr auto json_record(std::type_identity<CodexWireSpawn>) {
  using namespace json;
  using T = CodexWireSpawn;
  return record<T>("struct variant WireSpawn::CodexAppServer", field("model", &T::model, optional),
                   field("effort", &T::effort, optional), field("approvalPolicy", &T::approval_policy),
                   field("sandbox", &T::sandbox), field("writableRoots", &T::writable_roots),
                   field("networkAccess", &T::network_access),
                   field("approvalsReviewer", &T::approvals_reviewer, optional), field("houseRules", &T::house_rules),
                   field("cwd", &T::cwd), field("config", &T::config));
}
// Matched to WireSpawn's alternatives by position alone, so the order must be the variant's.
// Swapping two words would still compile and read one wire's fields into the other's type.
inline constexpr std::string_view kWireSpawnWords[] = {"claudeStreamJson", "museMsp", "codexAppServer"};
// The tag `kind` sits among the alternative's own fields. As this form admits a position as well
// as a word, a new wire belongs at the end, where it leaves the existing positions alone.
constexpr auto json_union(std::type_identity<WireSpawn>) {
  return json::tagged_union<WireSpawn>("internally tagged enum WireSpawn", "kind", kWireSpawnWords,
                                       json::TagForm::word_or_position);
}

namespace mcp_op {
// The tables of these operations stay in mcp_op because argument-dependent lookup searches the
// namespace of the type within type_identity, and not the namespaces around it.
constexpr auto json_record(std::type_identity<Status>) { return json::record<Status>("unit variant McpOp::Status"); }
constexpr auto json_record(std::type_identity<Authenticate>) {
  return json::record<Authenticate>("struct variant McpOp::Authenticate",
                                    json::field("serverName", &Authenticate::server_name));
}
constexpr auto json_record(std::type_identity<SubmitCallback>) {
  return json::record<SubmitCallback>("struct variant McpOp::SubmitCallback",
                                      json::field("serverName", &SubmitCallback::server_name),
                                      json::field("callbackUrl", &SubmitCallback::callback_url));
}
constexpr auto json_record(std::type_identity<Reconnect>) {
  return json::record<Reconnect>("struct variant McpOp::Reconnect", json::field("serverName", &Reconnect::server_name));
}
constexpr auto json_record(std::type_identity<Toggle>) {
  return json::record<Toggle>("struct variant McpOp::Toggle", json::field("serverName", &Toggle::server_name),
                              json::field("enabled", &Toggle::enabled));
}
constexpr auto json_record(std::type_identity<ClearAuth>) {
  return json::record<ClearAuth>("struct variant McpOp::ClearAuth", json::field("serverName", &ClearAuth::server_name));
}
// Six words for McpOp's six alternatives in the same order; an operation added to the variant
// needs its word at the same place here.
inline constexpr std::string_view kMcpOpWords[] = {"status",    "authenticate", "submitCallback",
                                                   "reconnect", "toggle",       "clearAuth"};
// Declared beside the alternatives so that lookup through the variant finds it.
constexpr auto json_union(std::type_identity<McpOp>) {
  return json::tagged_union<McpOp>("internally tagged enum McpOp", "kind", kMcpOpWords,
                                   json::TagForm::word_or_position);
}
}  // namespace mcp_op

namespace codex_config_op {
constexpr auto json_record(std::type_identity<List>) { return json::record<List>("unit variant CodexConfigOp::List"); }
constexpr auto json_record(std::type_identity<Set>) {
  return json::record<Set>("struct variant CodexConfigOp::Set", json::field("key", &Set::key),
                           json::field("enabled", &Set::enabled));
}
// Must follow CodexConfigOp's order, `List` before `Set`.
inline constexpr std::string_view kCodexConfigOpWords[] = {"list", "set"};
constexpr auto json_union(std::type_identity<CodexConfigOp>) {
  return json::tagged_union<CodexConfigOp>("internally tagged enum CodexConfigOp", "kind", kCodexConfigOpWords,
                                           json::TagForm::word_or_position);
}
}  // namespace codex_config_op

// The one table with null_absent instead of omit_absent: a missing half is written as null and not
// left out. Since both fields are defaulted for reading, an empty object yields an identity with
// both halves none.
constexpr auto json_record(std::type_identity<GitIdentity>) {
  using namespace json;
  return record<GitIdentity>("struct GitIdentity",
                             field("originUrl", &GitIdentity::origin_url, defaulted, null_absent),
                             field("rootCommit", &GitIdentity::root_commit, defaulted, null_absent));
}

namespace client {

// For the kinds without members. #T turns the argument into text that joins the literal before it,
// so Ping gives "unit variant ClientMsg::Ping". A kind that gains a member must leave this list
// and get a table of its own, or the member would never be read.
#define QUORRIN_UNIT_KIND(T) \
  constexpr auto json_record(std::type_identity<T>) { return json::record<T>("unit variant ClientMsg::" #T); }
QUORRIN_UNIT_KIND(Subscribe)
QUORRIN_UNIT_KIND(Unsubscribe)
QUORRIN_UNIT_KIND(Release)
QUORRIN_UNIT_KIND(ReleaseIfIdle)
QUORRIN_UNIT_KIND(ShutdownWhenIdle)
QUORRIN_UNIT_KIND(RetireNow)
QUORRIN_UNIT_KIND(Ping)
QUORRIN_UNIT_KIND(StoreSubscribe)
#undef QUORRIN_UNIT_KIND

constexpr auto json_record(std::type_identity<Hello>) {
  using namespace json;
  using T = Hello;
  // Only the version lacks a marker, so {"type":"hello","protocolVersion":2} is enough: the three
  // strings stay none and the capabilities empty.
  return record<T>("struct variant ClientMsg::Hello", field("protocolVersion", &T::protocol_version),
                   field("clientVersion", &T::client_version, defaulted, omit_absent),
                   field("clientRunId", &T::client_run_id, defaulted, omit_absent),
                   field("clientLabel", &T::client_label, defaulted, omit_absent),
                   field("capabilities", &T::capabilities, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Spawn>) {
  using namespace json;
  using T = Spawn;
  // `wire` is left out by the writer when it is the default and restored as the default by the
  // reader. Both rest on WireClaudeStreamJson being WireSpawn's first alternative; another one in
  // front would change what a message without `wire` means.
  return record<T>("struct variant ClientMsg::Spawn", field("argv", &T::argv), field("cwd", &T::cwd),
                   field("env", &T::env, defaulted),
                   field("resumeSessionId", &T::resume_session_id, defaulted, omit_absent),
                   field("wire", &T::wire, defaulted, omit_default), field("browserRelay", &T::browser_relay, defaulted, only_true));
}
constexpr auto json_record(std::type_identity<UserMessage>) {
  using namespace json;
  using T = UserMessage;
  return record<T>("struct variant ClientMsg::UserMessage", field("content", &T::content),
                   field("messageId", &T::message_id, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Interrupt>) {
  using namespace json;
  // Defaulted for reading but without a presence rule for writing, unlike the only_true flags of
  // Spawn and Hydrate.
  return record<Interrupt>("struct variant ClientMsg::Interrupt",
                           field("cancelQueued", &Interrupt::cancel_queued, defaulted));
}
constexpr auto json_record(std::type_identity<ControlResponse>) {
  return json::record<ControlResponse>("struct variant ClientMsg::ControlResponse",
                                       json::field("payload", &ControlResponse::payload));
}
constexpr auto json_record(std::type_identity<Hydrate>) {
  using namespace json;
  using T = Hydrate;
  // `cwd` is wanted even when a session id is given. `attributedOnly` is written only when true,
  // so its absence reads as false.
  return record<T>("struct variant ClientMsg::Hydrate", field("sessionId", &T::session_id, defaulted, omit_absent),
                   field("cwd", &T::cwd), field("attributedOnly", &T::attributed_only, defaulted, only_true),
                   field("beforeByte", &T::before_byte, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<UploadBegin>) {
  using namespace json;
  using T = UploadBegin;
  return record<T>("struct variant ClientMsg::UploadBegin", field("filename", &T::filename), field("len", &T::len),
                   field("uploadId", &T::upload_id, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<SetPermissionMode>) {
  return json::record<SetPermissionMode>("struct variant ClientMsg::SetPermissionMode",
                                         json::field("mode", &SetPermissionMode::mode));
}
constexpr auto json_record(std::type_identity<SetModel>) {
  return json::record<SetModel>("struct variant ClientMsg::SetModel", json::field("model", &SetModel::model));
}
constexpr auto json_record(std::type_identity<SetEffort>) {
  return json::record<SetEffort>("struct variant ClientMsg::SetEffort", json::field("level", &SetEffort::level));
}
constexpr auto json_record(std::type_identity<SetAutoResume>) {
  using namespace json;
  return record<SetAutoResume>("struct variant ClientMsg::SetAutoResume",
                               field("enabled", &SetAutoResume::enabled, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Mcp>) {
  return json::record<Mcp>("struct variant ClientMsg::Mcp", json::field("requestId", &Mcp::request_id),
                           json::field("op", &Mcp::op));
}
constexpr auto json_record(std::type_identity<CodexConfig>) {
  return json::record<CodexConfig>("struct variant ClientMsg::CodexConfig",
                                   json::field("requestId", &CodexConfig::request_id),
                                   json::field("op", &CodexConfig::op));
}
constexpr auto json_record(std::type_identity<RenameSession>) {
  using namespace json;
  return record<RenameSession>("struct variant ClientMsg::RenameSession", field("title", &RenameSession::title),
                               field("remint", &RenameSession::remint, defaulted));
}
constexpr auto json_record(std::type_identity<WorkflowCancel>) {
  return json::record<WorkflowCancel>("struct variant ClientMsg::WorkflowCancel",
                                      json::field("runId", &WorkflowCancel::run_id));
}
constexpr auto json_record(std::type_identity<ChildrenByPath>) {
  return json::record<ChildrenByPath>("struct variant ClientMsg::ChildrenByPath",
                                      json::field("path", &ChildrenByPath::path));
}
constexpr auto json_record(std::type_identity<HistoryQuery>) {
  using namespace json;
  using T = HistoryQuery;
  // `cwdPrefixes` is the one member that may be missing; a query without `limit` is not given a
  // default.
  return record<T>("struct variant ClientMsg::HistoryQuery", field("requestId", &T::request_id),
                   field("query", &T::query), field("cwdPrefixes", &T::cwd_prefixes, defaulted),
                   field("limit", &T::limit));
}
constexpr auto json_record(std::type_identity<HistoryRefresh>) {
  return json::record<HistoryRefresh>("struct variant ClientMsg::HistoryRefresh",
                                      json::field("requestId", &HistoryRefresh::request_id));
}
constexpr auto json_record(std::type_identity<HistoryPrepareReopen>) {
  using namespace json;
  using T = HistoryPrepareReopen;
  return record<T>("struct variant ClientMsg::HistoryPrepareReopen", field("requestId", &T::request_id),
                   field("sessionId", &T::session_id), field("targetCwd", &T::target_cwd));
}
constexpr auto json_record(std::type_identity<StoreSnapshot>) {
  return json::record<StoreSnapshot>("struct variant ClientMsg::StoreSnapshot",
                                     json::field("requestId", &StoreSnapshot::request_id));
}
constexpr auto json_record(std::type_identity<StoreApply>) {
  using namespace json;
  using T = StoreApply;
  // Without `ops` the list is empty, so an apply that holds no operations can reach the code that
  // carries it out.
  return record<T>("struct variant ClientMsg::StoreApply", field("requestId", &T::request_id),
                   field("expectRevision", &T::expect_revision, defaulted, omit_absent),
                   field("ops", &T::ops, defaulted));
}
constexpr auto json_record(std::type_identity<BrowserResult>) {
  return json::record<BrowserResult>("struct variant ClientMsg::BrowserResult",
                                     json::field("callId", &BrowserResult::call_id),
                                     json::field("response", &BrowserResult::response));
}
constexpr auto json_record(std::type_identity<StoreMigrate>) {
  using namespace json;
  using T = StoreMigrate;
  // omit_absent stands on a map here, as it does on Hello's list of capabilities, and not only on
  // optionals. A message without the member reads as an empty map.
  return record<T>("struct variant ClientMsg::StoreMigrate", field("requestId", &T::request_id),
                   field("source", &T::source), field("mode", &T::mode),
                   field("gitIdentities", &T::git_identities, defaulted, omit_absent));
}

// The type words, in the variant's order: each kind's own `kType`.
template <class V>
struct KindWords;
// Unpacks the variant's alternatives, so words[i] is the kType of alternative i: 0 is "hello", 1
// is "spawn" and 30 is "storeMigrate". The order cannot drift from ClientMsg, and a kind without
// kType fails to compile.
template <class... K>
struct KindWords<std::variant<K...>> {
  static constexpr std::string_view words[] = {K::kType...};
};
// A reference to the array and not a pointer, so its length of 31 stays part of the type.
// client_msg_type indexes it with the variant's index.
inline constexpr const auto& kClientMsgWords = KindWords<ClientMsg>::words;
// Tagged with `type` where the nested unions use `kind`, and passed no tag form, unlike those
// three. It stands in `client` because that is the namespace lookup reaches through the variant's
// alternatives.
constexpr auto json_union(std::type_identity<ClientMsg>) {
  return json::tagged_union<ClientMsg>("internally tagged enum ClientMsg", "type", kClientMsgWords);
}

}  // namespace client

using client::kClientMsgWords;

constexpr auto json_record(std::type_identity<ClientEnvelope>) {
  using namespace json;
  using T = ClientEnvelope;
  // These names must match kEnvelopeKeys in client_msg.cpp, which limits the members kept from a
  // frame; a field added only here would be passed over before this table sees it.
  return record<T>("struct Envelope", field("v", &T::v), field("agentId", &T::agent_id, optional, omit_absent),
                   field("msg", &T::msg));
}

}  // namespace quorrin::protocol
