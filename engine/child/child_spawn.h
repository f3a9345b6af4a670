// Starting the harness process of one agent and building its record. The
// spawn checks no limits (admission is the dispatcher's): it prepares the
// arguments and environment, starts the process under the engine's spawn
// lock with three pipes, starts the stdin writer, the stdout and stderr
// readers and the exit watcher, logs the spawn, queues the harness's first
// requests and returns the record. What is particular to a harness comes
// from its adapter (harness.h) at the steps named there.
//
// The child's environment is the engine's own less the engine's secrets
// (its bearer token variables), then the request's env with the adapter's
// additions, then the extra env (browser relay token), later entries winning.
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
  WireKind wire = kDefaultWireKind;
  // The session the agent had last, for the adapter's resume rule.
  std::optional<std::string> remembered_session_id;
  std::optional<std::string> resume_session_id;
  ChildOptions options;
};

// What the rest of the engine plugs into a spawn. Every member is optional.
struct ChildHooks {
  // Where the child's events go (the agent's hub).
  EventSender events{};
  // The child's adapter; none: the default one (records passed on as they come).
  std::shared_ptr<Harness> harness{};
  // Off only in tests: the exit watcher polls as if it had no process descriptor.
  bool exit_listener = true;
};

std::expected<std::shared_ptr<AgentChild>, ChildError> child_spawn(boost::asio::io_context& io, ChildSpawn req,
                                                                   ChildHooks hooks = {});

// ---- The steps of the spawn, for their own callers, adapters and tests.

// The override's value when present and not empty, else the engine's own
// when set and not empty.
std::optional<std::string> child_env_lookup(const EnvMap& overrides, const std::string& name);

// The version of the harness from its install path ".../versions/<version>",
// found through the PATH of the overrides (else the engine's).
std::optional<std::string> child_cli_version(const std::string& program, const EnvMap& overrides);
// The version rule alone, over an already canonical path.
std::optional<std::string> cli_version_of_path(const std::filesystem::path& canonical);

}  // namespace quorrin::child
