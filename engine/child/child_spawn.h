// Starting the harness process of one agent and building its record. The
// spawn checks no limits (admission is the dispatcher's): it prepares the
// arguments and environment, starts the process under the engine's spawn
// lock with three pipes, starts the stdin writer, the stdout and stderr
// readers and the exit watcher, logs the spawn, queues the harness's first
// request and returns the record.
//
// The child's environment is the engine's own less the engine's secrets
// (its bearer token variables), then the request's env, then the extra env
// (browser relay token), later entries winning.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/child_error.h"
#include "engine/child/child_output.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::child {

struct ChildSpawn {
  std::string agent_id;
  std::vector<std::string> argv;  // program first
  std::string cwd;
  EnvMap env;
  EnvMap extra_env;
  WireKind wire = WireKind::claudeStreamJson;
  std::optional<std::string> resume_session_id;
  ChildOptions options;
};

// What the harness adapters plug into a spawn. Every member is optional.
struct ChildHooks {
  // Where the child's events go (the agent's hub).
  EventSender events{};
  // The protocol state of a wire child, built from the record's cells
  // before any task starts.
  std::function<std::shared_ptr<WireState>(const AgentChild& cells, const ChildSpawn& req)> make_wire{};
  // The handler of the child's stdout records; default: ForwardRecords.
  std::function<std::unique_ptr<StdoutHandler>(const AgentChild& child)> stdout_handler{};
  // Runs last, with the finished record: a wire child's first request and
  // its handshake deadline. (A Claude child's initialize is queued by the
  // spawn itself.)
  std::function<void(const std::shared_ptr<AgentChild>& child)> started{};
  // Off only in tests: the exit watcher polls as if it had no process descriptor.
  bool exit_listener = true;
};

std::expected<std::shared_ptr<AgentChild>, ChildError> child_spawn(boost::asio::io_context& io, ChildSpawn req,
                                                                   ChildHooks hooks = {});

// ---- The steps of the spawn, for their own callers and tests.

// argv with "--replay-user-messages" appended when it has at least two
// entries, holds the adjacent pair "--input-format" "stream-json" and does
// not hold the flag yet.
std::vector<std::string> child_argv_with_replay(std::vector<std::string> argv);
bool argv_has_stream_json_input(const std::vector<std::string>& argv);

// The override's value when present and not empty, else the engine's own
// when set and not empty.
std::optional<std::string> child_env_lookup(const EnvMap& overrides, const std::string& name);

// CLAUDE_CONFIG_DIR, else HOME/.claude, else none.
std::optional<std::filesystem::path> claude_config_dir_of(const EnvMap& overrides);

// The version of the harness from its install path ".../versions/<version>",
// found through the PATH of the overrides (else the engine's).
std::optional<std::string> child_cli_version(const std::string& program, const EnvMap& overrides);
// The version rule alone, over an already canonical path.
std::optional<std::string> cli_version_of_path(const std::filesystem::path& canonical);

// {"type":"control_request","request_id":id,"request":{"subtype":"initialize"}}
std::string claude_initialize_request(std::string_view request_id);

}  // namespace quorrin::child
