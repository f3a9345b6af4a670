/*
 * Applies a batch of Claude settings changes for one agent, on a remote host, in this PC's WSL or
 * natively. It opens a settings store for that place, then a file pass drops the changed keys from
 * the project's settings.local.json and writes some keys straight into the user settings.json. The
 * keys left over go to the Claude CLI as /config prompts. A failed file pass fails the call before
 * the CLI runs, while a failed CLI step only clears the persisted flag in the result.
 */
#include "plugin/chat/claude_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/json/write.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/clone/relpaths.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/document_edit.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;
namespace hz = harness;
namespace bj = boost::json;

namespace {

// Bounds the entries the file pass looks at: of 600 changes it takes indexes 0 to 499.
constexpr size_t kApplyFileChanges = 500;
// Counts the first try too, so a busy or changed file gets two retries.
constexpr int kApplyAttempts = 3;
// Over a transport this covers the whole script with all its prompts. Natively each prompt is its
// own process with its own limit, so three prompts may take up to 135 seconds.
constexpr uint64_t kCliTimeoutSecs = 45;
constexpr size_t kCliOutputCap = 8388608;

// Gives nullopt on failure, with no reason attached. An existing folder is no error for
// create_directories, so repeated calls return the same path.
std::optional<stdfs::path> bare_dir_ensure(AppState& st, const char* name) {
  if (!st.folders) return std::nullopt;
  auto agents = st.folders->private_dir("agents");
  if (!agents) return std::nullopt;
  stdfs::path dir = *agents / name;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec || !stdfs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::string settings_join_list(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// Decides the road a change takes: these keys are edited in the user settings.json under the
// store's lock, and other keys go to the CLI. A key added here must have its file path come first
// in claude_settings_key_paths, as that is the one written.
bool settings_is_file_key(std::string_view k) {
  return k == "tips" || k == "outputStyle" || k == "reduceMotion" || k == "autoContinueAtUsageLimit";
}

// Only the exact words become JSON booleans; "True" or "1" stays a string.
bj::value settings_file_value(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return bj::value(bj::string_view(v.data(), v.size()));
}

// Settings scripts over a transport, with their exit code.
std::expected<int32_t, std::string> settings_script_run(const transport::HostTransport& t, const std::string& script,
                                                       uint64_t secs) {
  // A script that ran and failed comes back as a value, not as an error, so callers must check
  // both the expected and the exit code.
  auto run = hz::ssh_script_run(t, script, secs);
  if (!run) return std::unexpected(run.error());
  return transport::exit_code_i32(run->exit_code);
}

// The first regular file named "claude" in a PATH folder, else
// $HOME/.local/bin/claude.
std::optional<stdfs::path> settings_claude_find(const std::string& home) {
  // stat follows symlinks, so a link to a regular file counts, while a folder named claude
  // doesn't.
  auto regular = [](const stdfs::path& p) {
    struct stat s{};
    return ::stat(p.c_str(), &s) == 0 && S_ISREG(s.st_mode);
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      // Without a further colon, find gives npos and substr takes the rest, which is the last
      // entry. For "/a::/b" the loop tries /a, skips the empty entry and tries /b.
      size_t c = rest.find(':');
      std::string_view dir = rest.substr(0, c);
      if (!dir.empty() && regular(stdfs::path(std::string(dir)) / "claude"))
        return stdfs::path(std::string(dir)) / "claude";
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  stdfs::path local = stdfs::path(home) / ".local" / "bin" / "claude";
  if (regular(local)) return local;
  return std::nullopt;
}

// remote and wsl work through a transport and share the script road; native edits files and starts
// the CLI from this process.
enum class ApplyMode : uint8_t { remote, wsl, native };

}  // namespace

std::optional<stdfs::path> bare_claude_config_dir_ensure(AppState& st) { return bare_dir_ensure(st, "bare-claude"); }
std::optional<stdfs::path> bare_codex_config_dir_ensure(AppState& st) { return bare_dir_ensure(st, "bare-codex"); }

// Lists the places a key may stand in a settings file. The first path is the one the file pass
// writes, and all of them are removed from the project's local file: permissionMode is cleared
// both at permissions.defaultMode and at the top level.
std::vector<std::vector<std::string>> claude_settings_key_paths(std::string_view key) {
  static const std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> table = {
      {"tips", {{"spinnerTipsEnabled"}}},
      {"recap", {{"awaySummaryEnabled"}}},
      {"chrome", {{"claudeInChromeDefaultEnabled"}}},
      {"editor", {{"editorMode"}}},
      {"thinking", {{"alwaysThinkingEnabled"}}},
      {"prStatus", {{"prStatusFooterEnabled"}}},
      {"workflows", {{"enableWorkflows"}}},
      {"gitignore", {{"respectGitignore"}}},
      {"artifacts", {{"enableArtifact"}}},
      {"autoScroll", {{"autoScrollEnabled"}}},
      {"autoCompact", {{"autoCompactEnabled"}}},
      {"checkpoints", {{"fileCheckpointingEnabled"}}},
      {"progressBar", {{"terminalProgressBarEnabled"}}},
      {"turnDuration", {{"showTurnDuration"}}},
      {"reduceMotion", {{"prefersReducedMotion"}}},
      {"notifChannel", {{"preferredNotifChannel"}}},
      {"remoteControl", {{"remoteControlAtStartup"}}},
      {"permissionMode", {{"permissions", "defaultMode"}, {"permissionMode"}}},
      {"worktreeBaseRef", {{"worktree", "baseRef"}}},
  };
  if (auto it = table.find(key); it != table.end()) return it->second;
  // A key without an entry is its own top-level member, which is how outputStyle and
  // autoContinueAtUsageLimit reach the file under their own names.
  return {{std::string(key)}};
}

void claude_settings_set_path(bj::object& doc, const std::vector<std::string>& path, bj::value v) {
  if (path.empty()) return;
  bj::object* at = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    bj::value& next = (*at)[path[i]];
    // A missing or non-object parent becomes an empty object, losing its old value: setting
    // worktree.baseRef in {"worktree":3} gives {"worktree":{"baseRef":...}}.
    if (!next.is_object()) next = bj::object();
    at = &next.as_object();
  }
  (*at)[path.back()] = std::move(v);
}

// True only when a member was really taken out, which the caller uses to decide whether the file
// needs a write. Parents are never created, and an emptied one stays: removing
// permissions.defaultMode may leave "permissions":{}.
bool claude_settings_remove_path(bj::object& doc, const std::vector<std::string>& path) {
  if (path.empty()) return false;
  bj::object* at = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = at->find(path[i]);
    if (it == at->end() || !it->value().is_object()) return false;
    at = &it->value().as_object();
  }
  auto it = at->find(path.back());
  if (it == at->end()) return false;
  // stable_erase keeps the order of the other members; plain erase would move the last one into
  // the gap and reshuffle the user's file.
  at->stable_erase(it);
  return true;
}

std::string claude_settings_render(const bj::value& v) { return json::to_pretty_text(v, 2) + "\n"; }

// Values without a space share one prompt, and each value with a space gets its own, since a space
// separates the pairs. For editor=vim, x=a b, chrome=true the result is "/config editor=vim
// chrome=true" and then "/config x=a b", so spaced values come last whatever their place in the
// batch.
std::vector<std::string> claude_config_prompts(const std::vector<ClaudeConfigChange>& changes) {
  std::vector<std::string> prompts;
  std::string joined;
  for (const auto& c : changes) {
    if (c.value.find(' ') != std::string::npos) continue;
    joined += joined.empty() ? "/config " : " ";
    joined += c.key + "=" + c.value;
  }
  if (!joined.empty()) prompts.push_back(joined);
  for (const auto& c : changes)
    if (c.value.find(' ') != std::string::npos) prompts.push_back("/config " + c.key + "=" + c.value);
  return prompts;
}

// Runs the prompts in order in a temporary folder that the trap removes when the shell exits.
// Under set -e the first prompt that fails ends the script with its code, and earlier prompts have
// already taken effect. Input comes from /dev/null so the CLI can't consume a script the shell may
// be reading from stdin.
std::string claude_cli_oneshot_script(const std::vector<std::string>& prompts,
                                      const std::optional<std::string>& claude_path) {
  std::string s = "set -e\n"
                  "d=$(mktemp -d)\n"
                  "trap 'rm -rf \"$d\"' EXIT\n"
                  "cd \"$d\"\n";
  if (claude_path) {
    s += "c=" + transport::transport_shell_quote(*claude_path) + "\n";
  } else {
    // The "|| true" keeps set -e from ending the script when claude isn't on the PATH, so the
    // fallback on the next line gets its turn.
    s += "c=$(command -v claude || true)\n"
         "[ -n \"$c\" ] || c=\"$HOME/.local/bin/claude\"\n";
  }
  // Each prompt is one quoted word: what the page sent can never become
  // shell syntax on the host.
  for (const auto& p : prompts)
    s += "\"$c\" -p " + transport::transport_shell_quote(p) +
         " --no-session-persistence --settings '{\"disableAllHooks\":true}' </dev/null >/dev/null\n";
  return s;
}

// Expects an array of [key, value] string pairs, such as [["tips","false"]]. One malformed entry
// rejects the whole batch, while an empty array is a valid empty batch. Keys aren't checked here,
// and duplicates and empty values pass through.
std::expected<std::vector<ClaudeConfigChange>, Failure> claude_config_changes_read(const bj::value& v) {
  if (!v.is_array()) return std::unexpected(Failure("harnessInvalidValue"));
  std::vector<ClaudeConfigChange> out;
  for (const auto& e : v.as_array()) {
    const bj::array* pair = e.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      return std::unexpected(Failure("harnessInvalidValue"));
    out.push_back({std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string())});
  }
  return out;
}

// One instance for the whole process, with no lock around its members, so set a hook before
// applies run on other threads.
ClaudeApplyHooks& claude_apply_hooks() {
  static ClaudeApplyHooks h;
  return h;
}

std::expected<ConfigHost, std::string> gui_config_host_transport(AppState& st, std::string_view host_id) {
  std::optional<vz::Host> host;
  {
    // The host is copied out under the lock, and its target is resolved after the lock is
    // released, so slow work there doesn't block other users of the document.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    for (const auto& h : cell.doc.hosts)
      if (h.id == host_id) {
        host = h;
        break;
      }
  }
  if (!host) return std::unexpected(std::string("host is unreachable over SSH"));
  auto target = transport::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  return ConfigHost{transport::HostTransport{target->ssh}, host->remote_claude_path};
}

std::expected<ClaudeConfigApplied, Failure> chat_claude_config_apply_execute(
    AppState& st, const std::string& project_id, const std::string& agent_id,
    const std::vector<ClaudeConfigChange>& changes) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent& a = ctx->agent;
  // host_id is tested first, so an agent with a host is remote even if it is also marked bare.
  const ApplyMode mode = a.host_id ? ApplyMode::remote : a.bare ? ApplyMode::native : ApplyMode::wsl;

  std::unique_ptr<hz::SettingsFileStore> store;
  // Set in both transport modes before the CLI step dereferences it, and left empty in native
  // mode, which doesn't use it.
  std::optional<transport::HostTransport> cli_transport;
  std::optional<std::string> remote_claude;
  std::string home;
  if (mode == ApplyMode::remote) {
    auto host = gui_config_host_transport(st, *a.host_id);
    if (!host) return std::unexpected(Failure(host.error()));
    cli_transport = host->transport;
    remote_claude = host->remote_claude_path;
    auto opened = hz::remote_settings_open(hz::settings_transport_runner(*cli_transport));
    if (!opened) {
      kit::warn("gui.config_remote").kv("host", *a.host_id).kv("outcome", "failed").kv("error", opened.error());
      return std::unexpected(Failure(opened.error()));
    }
    // Must come before the move on the next line, which hands the opened settings to the store.
    home = opened->home();
    store = std::make_unique<hz::RemoteSettingsStore>(std::move(*opened));
  }
  const bool this_pc = distro_created_known().has_value();
  kit::info("claude_cli.local_side").kv("side", this_pc ? "thisPc" : "notSetUp");
  if (mode == ApplyMode::wsl) {
    if (!this_pc) return std::unexpected(Failure("thisPcOnly"));
    cli_transport = transport::transport_this_pc_wsl();
    auto opened = hz::remote_settings_open(hz::settings_transport_runner(*cli_transport));
    if (!opened) {
      kit::warn("gui.config_this_pc").kv("outcome", "failed").kv("error", opened.error());
      return std::unexpected(Failure(opened.error()));
    }
    home = opened->home();
    store = std::make_unique<hz::RemoteSettingsStore>(std::move(*opened));
  }
  if (!st.folders) return std::unexpected(Failure("no app data dir", {"no app folders"}));
  auto data = st.folders->data_dir();
  if (!data) return std::unexpected(data.error().within("no app data dir"));
  // Working folder of the native CLI step alone, which creates it when there is something to run.
  // A missing data folder still fails the call in every mode.
  const stdfs::path probe_dir = *data / "claude-config-probe";

  std::optional<stdfs::path> config_dir;
  std::optional<std::string> project;
  if (mode == ApplyMode::native) {
    store = std::make_unique<hz::ThisPcSettingsStore>();
    if (const char* h = std::getenv("HOME")) home = h;
    config_dir = bare_claude_config_dir_ensure(st);
    // A failed folder check isn't an error here: the project stays unset, and only the user file
    // is handled.
    if (auto w = chat_check_project_folder(*ctx)) project = w->string();
  } else {
    if (a.clone_path) project = a.clone_path->string();
    // These files include both targets of the file pass, so its first attempt does no prefetch of
    // its own.
    std::vector<std::string> scope;
    if (project) {
      scope.push_back(store->join(*project, {".claude", "settings.local.json"}));
      scope.push_back(store->join(*project, {".claude", "settings.json"}));
    }
    scope.push_back(store->join(home, {".claude", "settings.json"}));
    scope.push_back(store->join(home, {".claude.json"}));
    if (auto r = store->prefetch(scope); !r) return std::unexpected(Failure(r.error()));
  }
  // The private folder wins when native mode could make it; otherwise the base is .claude under
  // home.
  const std::string base = config_dir ? config_dir->string() : store->join(home, {".claude"});
  const std::string user_file = store->join(base, {"settings.json"});
  std::optional<std::string> local_file;
  if (project) local_file = store->join(*project, {".claude", "settings.local.json"});
  std::vector<std::string> targets{user_file};
  if (local_file) targets.push_back(*local_file);

  const size_t taken = std::min(changes.size(), kApplyFileChanges);
  std::vector<std::string> written, unpinned, for_cli;
  auto pass = [&]() -> std::expected<void, std::string> {
    for (int attempt = 1; attempt <= kApplyAttempts; ++attempt) {
      // A retry follows a busy or changed file, so both targets are fetched afresh before they are
      // read and edited again.
      if (attempt > 1)
        if (auto r = store->prefetch(targets); !r) return std::unexpected(r.error());
      // These two lists describe one attempt and start over. unpinned is kept on purpose: if
      // attempt 1 rewrites the local file and then finds the user file busy, attempt 2 no longer
      // sees the removed keys and couldn't report them.
      written.clear();
      for_cli.clear();
      bool hooked = false;
      // Fires the hook at most once per attempt, before whichever of the two writes comes first,
      // and not at all when nothing is written.
      auto before_write = [&] {
        if (!hooked && claude_apply_hooks().before_write) claude_apply_hooks().before_write(attempt);
        hooked = true;
      };
      auto attempt_run = [&]() -> std::expected<void, std::string> {
        if (local_file) {
          const hz::SettingsBaseline local_state = std::as_const(*store).read(*local_file);
          // A local file that is absent, can't be read or isn't a JSON object is left alone and
          // doesn't stop the apply, unlike the user file below.
          if (const auto* txt = std::get_if<vz::SettingsText>(&local_state)) {
            boost::system::error_code ec;
            bj::value doc = bj::parse(txt->text, ec);
            if (!ec && doc.is_object()) {
              std::vector<std::string> removed;
              for (size_t i = 0; i < taken; ++i) {
                bool any = false;
                // The removal stands left of the "||" so that it runs for every path; the other
                // way round, a first hit would skip the rest.
                for (const auto& p : claude_settings_key_paths(changes[i].key))
                  any = claude_settings_remove_path(doc.as_object(), p) || any;
                if (any && std::find(removed.begin(), removed.end(), changes[i].key) == removed.end())
                  removed.push_back(changes[i].key);
              }
              if (!removed.empty()) {
                before_write();
                if (auto r = store->write(*local_file, claude_settings_render(doc)); !r) return r;
                for (auto& k : removed)
                  if (std::find(unpinned.begin(), unpinned.end(), k) == unpinned.end()) unpinned.push_back(k);
              }
            }
          }
        }
        // Lives until this lambda returns, so the lock spans the read, edit and write of the user
        // file and is let go before another attempt begins. It stays empty when no file key is in
        // the batch.
        hz::SettingsLock guard;
        bool any_file_key = false;
        for (size_t i = 0; i < taken; ++i) any_file_key = any_file_key || settings_is_file_key(changes[i].key);
        if (any_file_key) {
          auto l = store->lock(user_file);
          if (!l) return std::unexpected(l.error());
          guard = std::move(*l);
        }
        // Filled at the first file key and shared by the later ones, so all edits land in a single
        // write. If a key comes twice, the later value wins.
        std::optional<bj::value> user;
        for (size_t i = 0; i < taken; ++i) {
          const auto& c = changes[i];
          if (!settings_is_file_key(c.key)) {
            for_cli.push_back(c.key);
            continue;
          }
          if (!user) {
            auto state = std::as_const(*store).read(user_file);
            if (std::holds_alternative<vz::SettingsAbsent>(state)) {
              user = bj::object();
            } else if (const auto* txt = std::get_if<vz::SettingsText>(&state)) {
              boost::system::error_code ec;
              bj::value doc = bj::parse(txt->text, ec);
              // Stops here because starting from an empty object would overwrite settings that
              // couldn't be parsed. Only a file known to be absent starts empty.
              if (ec || !doc.is_object()) return std::unexpected("configUnreadable:" + user_file);
              user = std::move(doc);
            } else {
              return std::unexpected("configUnreadable:" + user_file);
            }
          }
          const auto path = claude_settings_key_paths(c.key).front();
          // An empty value means back to the default: {"tips",""} removes spinnerTipsEnabled. The
          // key is listed as written even if it wasn't there.
          if (c.value.empty())
            claude_settings_remove_path(user->as_object(), path);
          else
            claude_settings_set_path(user->as_object(), path, settings_file_value(c.value));
          written.push_back(c.key);
        }
        if (user) {
          before_write();
          if (auto r = store->write(user_file, claude_settings_render(*user)); !r) return r;
        }
        return {};
      };
      auto r = attempt_run();
      if (r) return {};
      // Only these two errors are worth another try; others end the pass at once with their own
      // text.
      if (r.error() != "remoteSettingsBusy" && r.error() != "remoteSettingsChanged") return r;
      kit::warn("claude_config.apply_remote").kv("attempt", attempt).kv("outcome", "retry").kv("reason", r.error());
    }
    kit::error("claude_config.apply_remote")
        .kv("attempts", kApplyAttempts)
        .kv("outcome", "failed")
        .kv("error", "remoteSettingsConflict");
    // Callers see this one text after the last attempt, whether the file was busy or changed.
    return std::unexpected(std::string("remoteSettingsConflict"));
  };
  if (auto r = pass(); !r) {
    kit::error("gui.config_apply").kv("agent", agent_id).kv("outcome", "failed").kv("error", r.error());
    return std::unexpected(Failure(r.error()));
  }

  const auto cli_t0 = std::chrono::steady_clock::now();
  // The whole batch, not only the changes the file pass took.
  const std::vector<ClaudeConfigChange> cli_changes =
      clone::named_entry_select(changes, for_cli, [](const ClaudeConfigChange& c) -> std::string_view { return c.key; });
  const std::vector<std::string> prompts = claude_config_prompts(cli_changes);
  // Runs at once and keeps its error in cli, because the file edits are already on disk and the
  // call still succeeds.
  auto cli = [&]() -> std::expected<void, std::string> {
    if (prompts.empty()) return {};
    if (mode != ApplyMode::native) {
      auto code = settings_script_run(*cli_transport, claude_cli_oneshot_script(prompts, remote_claude), kCliTimeoutSecs);
      if (!code) return std::unexpected(code.error());
      if (*code != 0) return std::unexpected(std::string(mode == ApplyMode::remote ? "configWriteFailed:remote"
                                                                                   : "configWriteFailed:thisPc"));
      return {};
    }
    const char* h = std::getenv("HOME");
    if (!h) return std::unexpected(std::string("no HOME"));
    auto exe = settings_claude_find(h);
    if (!exe) return std::unexpected(std::string("claudeNotFound"));
    std::error_code ec;
    stdfs::create_directories(probe_dir, ec);
    if (ec) return std::unexpected("configWriteFailed:" + ec.message());
    // Stops at the first prompt that fails; those before it stay applied.
    for (const auto& p : prompts) {
      platform::Command c = transport::spawn_gate_check(exe->string());
      c.args = {"-p", p, "--no-session-persistence", "--settings", "{\"disableAllHooks\":true}"};
      c.cwd = probe_dir;
      // Points the CLI at the same folder the file pass wrote to, so both halves of the batch
      // reach one configuration.
      if (config_dir) c.env.emplace_back("CLAUDE_CONFIG_DIR", config_dir->string());
      kit::SubprocessOptions o{.timeout = std::chrono::seconds(kCliTimeoutSecs),
                               .grace = std::chrono::seconds(1),
                               .stdout_cap = kCliOutputCap,
                               .stderr_cap = kCliOutputCap,
                               .stderr_keep_tail = true,
                               .stop_on_stdout_overflow = true};
      auto run = kit::subprocess_run(c, std::nullopt, o);
      // A run without a result and one whose output passed the cap share this error text.
      if (!run || run->out.truncated) return std::unexpected(std::string("configWriteFailed:timeout"));
      if (run->exit_code != 0) return std::unexpected(std::string("configWriteFailed:cli"));
    }
    return {};
  }();
  // Stays true when there were no prompts to run.
  bool persisted = true;
  if (!cli) {
    kit::warn("gui.config_cli").kv("agent", agent_id).kv("outcome", "failed").kv("error", cli.error());
    persisted = false;
  }
  const auto cli_ms =
      time::ms_since(cli_t0);
  kit::info("gui.config_apply")
      .kv("agent", agent_id)
      .kv("remote", a.host_id.has_value())
      .kv("written", settings_join_list(written))
      .kv("unpinned", settings_join_list(unpinned))
      .kv("for_cli", settings_join_list(for_cli))
      .kv("persisted", persisted)
      .kv("cli_ms", cli_ms);
  // for_cli is returned even when the CLI step failed; with persisted false, the caller can't take
  // those keys as saved.
  return ClaudeConfigApplied{for_cli, persisted};
}

}  // namespace quorrin::agents::chat
