/*
 * Starts a harness process and sets up the tasks that run beside it. The harness first adjusts the
 * launch plan, the command is spawned from that plan, and the shared record is filled in. The
 * pipes then go to the stdin writer and the two readers, and the process itself goes to the exit
 * watcher. These tasks are given cells of the record, not the record, so the cells must exist
 * before any task starts. The other functions look up environment values and read a CLI version
 * out of the program's path.
 */
#include "engine/child/child_spawn.h"

#include <cstdlib>
#include <system_error>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/child/exit_watcher.h"
#include "engine/child/sigpipe.h"
#include "engine/fleet/spawn.h"
#include "engine/runtime/secret_env.h"

namespace quorrin::child {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> engine_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// An empty override counts as unset and falls through to the engine's own environment: with X=""
// in the overrides and X=a in the engine, the result is "a". An empty value in the engine's
// environment gives none as well.
std::optional<std::string> child_env_lookup(const EnvMap& overrides, const std::string& name) {
  if (auto it = overrides.find(name); it != overrides.end() && !it->second.empty()) return it->second;
  auto own = engine_env(name);
  if (own && !own->empty()) return own;
  return std::nullopt;
}

// Expects a resolved path whose file sits directly in a directory named "versions":
// /opt/t/versions/1.2.3 gives "1.2.3", while /opt/t/bin/1.2.3 gives none. The name must start with
// a digit and hold at most 64 letters, digits, dashes or dots.
std::optional<std::string> cli_version_of_path(const stdfs::path& canonical) {
  std::string name = canonical.filename().string();
  if (name.empty() || name.size() > 64) return std::nullopt;
  if (name[0] < '0' || name[0] > '9') return std::nullopt;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  if (canonical.parent_path().filename() != "versions") return std::nullopt;
  return name;
}

std::optional<std::string> child_cli_version(const std::string& program, const EnvMap& overrides) {
  std::optional<std::string> search;
  // Unlike child_env_lookup, a PATH override wins here even when it is empty.
  if (auto it = overrides.find("PATH"); it != overrides.end()) {
    search = it->second;
  } else {
    search = engine_env("PATH");
  }
  if (!search) return std::nullopt;
  std::optional<stdfs::path> candidate;
  if (program.find('/') != std::string::npos) {
    candidate = program;
  } else {
    for (const auto& c : fleet::program_candidates(program, search)) {
      std::error_code ec;
      // The error_code overload does not throw, so a candidate that is missing or cannot be
      // examined is passed over and the search goes on.
      if (stdfs::is_regular_file(c, ec)) {
        candidate = c;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  std::error_code ec;
  // Symlinks are resolved first, so a launcher link bin/t pointing to versions/1.2.3 still yields
  // "1.2.3".
  stdfs::path canonical = stdfs::canonical(*candidate, ec);
  if (ec) return std::nullopt;
  return cli_version_of_path(canonical);
}

std::expected<std::shared_ptr<AgentChild>, ChildError> child_spawn(boost::asio::io_context& io, ChildSpawn req,
                                                                   ChildHooks hooks) {
  std::shared_ptr<Harness> harness = hooks.harness ? std::move(hooks.harness) : std::make_shared<Harness>();
  // argv and env are moved out of the request, so everything below reads them from the plan; cwd
  // is copied because it is needed again.
  LaunchPlan plan{std::move(req.argv), std::move(req.env), req.cwd, std::move(req.remembered_session_id),
                  std::move(req.resume_session_id)};
  harness->launch(plan);
  const EnvMap& overrides = plan.env;
  const std::vector<std::string>& argv = plan.argv;
  // Checked after launch, since the harness may have changed argv, and before argv[0] is read.
  if (argv.empty()) return std::unexpected(ChildError{ChildErrorKind::other, "empty argv", std::nullopt});
  std::optional<std::string> cli_version = child_cli_version(argv[0], overrides);

  fleet::ProcCommand cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.cwd = req.cwd;
  for (const auto& [k, v] : overrides) cmd.env.emplace_back(k, v);
  for (const auto& [k, v] : req.extra_env) cmd.env.emplace_back(k, v);
  for (auto name : runtime::kEngineSecretEnv) cmd.env_remove.emplace_back(name);
  cmd.in = cmd.out = cmd.err = fleet::Stdio::pipe;
  cmd.new_session = true;
  // Writing to a pipe whose reading end is closed raises SIGPIPE, which by default would end the
  // engine.
  ignore_sigpipe_once();
  auto proc = fleet::proc_spawn_locked(cmd);
  if (!proc)
    return std::unexpected(ChildError{ChildErrorKind::other, "spawn claude for agent " + req.agent_id, proc.error()});
  if (proc->pid() <= 0) return std::unexpected(ChildError{ChildErrorKind::other, "child has no pid", std::nullopt});
  const uint32_t pid = static_cast<uint32_t>(proc->pid());

  auto c = std::make_shared<AgentChild>();
  c->wire = req.wire;
  c->harness = harness;
  c->agent_id = req.agent_id;
  c->cwd = req.cwd;
  c->cwd_path = req.cwd;
  c->cli_version = cli_version;
  c->options = req.options;
  c->pid = pid;
  c->bypass_launch = plan.bypass_permissions;
  c->resumed = plan.resumed;
  c->env = overrides;

  c->session_id = make_cell<std::optional<std::string>>();
  c->pending_permissions = make_cell<std::vector<PendingPermission>>();
  c->models = make_cell<std::vector<ModelChoice>>();
  c->alive = std::make_shared<std::atomic<bool>>(true);
  c->stdin_queue = std::make_shared<StdinQueue>(req.options.stdin_max_lines, req.options.stdin_max_bytes);
  c->events = hooks.events;
  c->request_counter = std::make_shared<std::atomic<uint64_t>>(0);
  c->releasing = std::make_shared<std::atomic<bool>>(false);
  // Starts at the spawn time, so a child that has printed nothing yet does not look idle since the
  // epoch.
  c->last_output_ms = std::make_shared<std::atomic<uint64_t>>(time::unix_ms_now());
  c->turn_clock = make_cell<std::optional<uint64_t>>();
  c->exited = make_cell<bool>(false);
  c->sweep_entries = make_cell<std::optional<std::vector<fleet::ProcRow>>>();
  // Runs once the cells are filled and before any task starts, so the harness sees a complete
  // record with no output handled yet.
  harness->attach(*c);

  // The three pipes have to be taken before the process is moved into the exit watch below.
  child_stdin_writer_start(io, proc->take_stdin(), c->agent_id, c->stdin_queue->shared());
  auto handler = harness->stdout_handler(*c);
  auto out = child_stdout_start(io, proc->take_stdout(),
                                StdoutContext{c->agent_id, c->options.record_cap, c->events, c->last_output_ms},
                                std::move(handler));
  auto err = child_stderr_start(io, proc->take_stderr(), c->agent_id, c->events, c->options.stderr_cap,
                                harness->stderr_label());

  ExitWatch w;
  w.process = std::move(*proc);
  w.exited = c->exited;
  w.agent_id = c->agent_id;
  w.drain_timeout = c->options.drain_timeout;
  w.readers = {{"stdout", out}, {"stderr", err}};
  w.events = c->events;
  w.alive = c->alive;
  w.exit_watch = c->exit_watch;
  w.releasing = c->releasing;
  w.pending_permissions = c->pending_permissions;
  w.stdin_shared = c->stdin_queue->shared();
  w.listener = hooks.exit_listener;
  // The weak pointer keeps the watcher from prolonging the harness's life; once the harness is
  // gone there is no hold.
  w.exit_hold = [weak = std::weak_ptr<Harness>(harness)]() -> std::optional<runtime::OnceFlag> {
    auto h = weak.lock();
    return h ? h->exit_hold() : std::nullopt;
  };
  child_exit_watcher_start(io, std::move(w));

  log::info("tillerd.child_spawn")
      .kv("agent", c->agent_id)
      .kv("pid", pid)
      .kv("argv_len", argv.size())
      .kv("env_overrides", overrides.size())
      .kv("cli_version", cli_version ? *cli_version : std::string("unknown"));

  if (auto first = harness->first_requests(*c); !first.empty()) {
    // A refused enqueue is only logged: the process is already running, so the spawn still
    // succeeds.
    if (child_stdin_enqueue_lines(*c->stdin_queue, std::move(first), false) != EnqueueResult::Queued)
      log::debug("tillerd.child_initialize_unsent").kv("agent", c->agent_id).kv("pid", pid);
  }
  harness->started(c);
  return c;
}

}  // namespace quorrin::child
