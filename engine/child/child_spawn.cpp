#include "engine/child/child_spawn.h"

#include <cstdlib>
#include <system_error>

#include "base/json/write.h"
#include "base/log/log.h"
#include "engine/child/exit_watcher.h"
#include "engine/child/sigpipe.h"
#include "engine/fleet/spawn.h"
#include "engine/server/cli.h"

namespace quorrin::child {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> engine_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> stderr_label(WireKind k) {
  switch (k) {
    case WireKind::museMsp: return "muse_stderr";
    case WireKind::codexAppServer: return "codex_stderr";
    case WireKind::claudeStreamJson: break;
  }
  return std::nullopt;
}

bool holds(const std::vector<std::string>& argv, std::string_view arg) {
  for (const auto& a : argv)
    if (a == arg) return true;
  return false;
}

}  // namespace

bool argv_has_stream_json_input(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--input-format" && argv[i + 1] == "stream-json") return true;
  return false;
}

std::vector<std::string> child_argv_with_replay(std::vector<std::string> argv) {
  if (argv.size() >= 2 && argv_has_stream_json_input(argv) && !holds(argv, "--replay-user-messages"))
    argv.push_back("--replay-user-messages");
  return argv;
}

std::optional<std::string> child_env_lookup(const EnvMap& overrides, const std::string& name) {
  if (auto it = overrides.find(name); it != overrides.end() && !it->second.empty()) return it->second;
  auto own = engine_env(name);
  if (own && !own->empty()) return own;
  return std::nullopt;
}

std::optional<stdfs::path> claude_config_dir_of(const EnvMap& overrides) {
  if (auto dir = child_env_lookup(overrides, "CLAUDE_CONFIG_DIR")) return stdfs::path(*dir);
  if (auto home = child_env_lookup(overrides, "HOME")) return stdfs::path(*home) / ".claude";
  return std::nullopt;
}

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
      if (stdfs::is_regular_file(c, ec)) {
        candidate = c;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(*candidate, ec);
  if (ec) return std::nullopt;
  return cli_version_of_path(canonical);
}

std::string claude_initialize_request(std::string_view request_id) {
  std::string line = R"({"type":"control_request","request_id":)";
  json::append_json(line, std::string(request_id));
  line += R"(,"request":{"subtype":"initialize"}})";
  return line;
}

std::expected<std::shared_ptr<AgentChild>, ChildError> child_spawn(boost::asio::io_context& io, ChildSpawn req,
                                                                   ChildHooks hooks) {
  EnvMap overrides = req.env;
  if (argv_has_stream_json_input(req.argv) && !overrides.count("CLAUDE_CODE_ARTIFACT") &&
      !std::getenv("CLAUDE_CODE_ARTIFACT"))
    overrides["CLAUDE_CODE_ARTIFACT"] = "1";
  std::vector<std::string> argv = child_argv_with_replay(req.argv);
  if (argv.empty()) return std::unexpected(ChildError{ChildErrorKind::other, "empty argv", std::nullopt});
  std::optional<std::string> cli_version = child_cli_version(argv[0], overrides);

  fleet::ProcCommand cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.cwd = req.cwd;
  for (const auto& [k, v] : overrides) cmd.env.emplace_back(k, v);
  for (const auto& [k, v] : req.extra_env) cmd.env.emplace_back(k, v);
  for (auto name : server::kEngineSecretEnv) cmd.env_remove.emplace_back(name);
  cmd.in = cmd.out = cmd.err = fleet::Stdio::pipe;
  ignore_sigpipe_once();
  auto proc = fleet::proc_spawn_locked(cmd);
  if (!proc)
    return std::unexpected(ChildError{ChildErrorKind::other, "spawn claude for agent " + req.agent_id, proc.error()});
  if (proc->pid() <= 0) return std::unexpected(ChildError{ChildErrorKind::other, "child has no pid", std::nullopt});
  const uint32_t pid = static_cast<uint32_t>(proc->pid());

  auto c = std::make_shared<AgentChild>();
  c->wire.kind = req.wire;
  c->agent_id = req.agent_id;
  c->cwd = req.cwd;
  c->cwd_path = req.cwd;
  c->claude_config_dir = claude_config_dir_of(overrides);
  c->cli_version = cli_version;
  c->options = req.options;
  c->pid = pid;
  c->bypass_launch = holds(argv, "--dangerously-skip-permissions");
  c->env = overrides;
  c->init_request_id = "vuvudazid-init-" + std::to_string(pid);
  c->rc_request_id = "vuvudazid-rc-" + std::to_string(pid);

  c->session_id = make_cell<std::optional<std::string>>();
  c->pending_permissions = make_cell<std::vector<PendingPermission>>();
  c->init_record = make_cell<std::optional<boost::json::value>>();
  c->models = make_cell<std::vector<ModelChoice>>();
  c->workflow = make_cell<std::optional<Workflow>>();
  c->alive = std::make_shared<std::atomic<bool>>(true);
  c->stdin_queue = std::make_shared<StdinQueue>(req.options.stdin_max_lines, req.options.stdin_max_bytes);
  c->events = hooks.events;
  c->request_counter = std::make_shared<std::atomic<uint64_t>>(0);
  c->releasing = std::make_shared<std::atomic<bool>>(false);
  c->last_output_ms = std::make_shared<std::atomic<uint64_t>>(unix_millis_now());
  c->bg_shells = make_cell<BgShells>();
  c->turn_clock = make_cell<std::optional<uint64_t>>();
  c->self_start = make_cell<SelfStart>();
  c->open_tasks = make_cell<std::set<std::string>>();
  c->remote_control = make_cell<RemoteControl>();
  c->uuid_map = make_cell<std::map<std::string, std::string>>();
  c->replay_slot = make_cell<std::optional<ReplaySlot>>();
  c->last_message_id = make_cell<std::optional<std::string>>();
  c->exited = make_cell<bool>(false);
  c->mcp_requests = make_cell<std::set<std::string>>();
  c->sweep_entries = make_cell<std::optional<std::vector<fleet::ProcRow>>>();
  if (hooks.make_wire) c->wire.state = hooks.make_wire(*c, req);

  child_stdin_writer_start(io, proc->take_stdin(), c->agent_id, c->stdin_queue->shared());
  auto handler = hooks.stdout_handler ? hooks.stdout_handler(*c) : nullptr;
  auto out = child_stdout_start(io, proc->take_stdout(),
                                StdoutContext{c->agent_id, c->options.record_cap, c->events, c->last_output_ms},
                                std::move(handler));
  auto err = child_stderr_start(io, proc->take_stderr(), c->agent_id, c->events, c->options.stderr_cap,
                                stderr_label(req.wire));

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
  w.listener = hooks.exit_listener;
  child_exit_watcher_start(io, std::move(w));

  log::info("tillerd.child_spawn")
      .kv("agent", c->agent_id)
      .kv("pid", pid)
      .kv("argv_len", argv.size())
      .kv("env_overrides", overrides.size())
      .kv("cli_version", cli_version ? *cli_version : std::string("unknown"));

  if (req.wire == WireKind::claudeStreamJson) {
    std::vector<std::string> first;
    first.push_back(claude_initialize_request(c->init_request_id));
    if (child_stdin_enqueue_lines(*c->stdin_queue, std::move(first), false) != EnqueueResult::Queued)
      log::debug("tillerd.child_initialize_unsent").kv("agent", c->agent_id).kv("pid", pid);
  }
  if (hooks.started) hooks.started(c);
  return c;
}

}  // namespace quorrin::child
