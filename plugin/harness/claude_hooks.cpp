/*
 * Keeps a tmux window's options in step with Claude Code's hook events, through an embedded bash
 * script and a generated JSON settings document that says which event runs it. Data flows from the
 * row table into the settings builder, whose text is then written beside the script, either in the
 * local data folder or over a transport, or put straight into a launch's arguments. When an event
 * fires, the script takes its facts from the payload by a regex, jq or sed, queues option changes
 * and sends them to tmux in one call as it exits. The script must be in place before settings that
 * name it are published, so both writers go in that order.
 */
#include "plugin/harness/claude_hooks.h"


#include <boost/json.hpp>

#include <algorithm>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/harness/claude_config.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/transport.h"

namespace quorrin::harness {

namespace {

// Every hook runs asynchronously and subagents run in parallel, so the
// sets of in-flight subagents and armed monitors are one empty file per
// id: creating and removing a file never races the way a counter would.
// Ids only reach a path when they are plain words, so a payload cannot
// steer a mkdir or rm outside the marker folders.
constexpr std::string_view kHookScript = R"SCRIPT(#!/usr/bin/env bash
# Quorrin's Claude Code hook: keeps the agent window's tmux options in step
# with the hook events. Run as: bash <this file> <subcommand>, the hook's
# JSON payload on standard input. It never fails its caller.
set -u
export LC_ALL=C

# Outside tmux there is no window to mark.
[ -n "${TMUX:-}" ] && [ -n "${TMUX_PANE:-}" ] || exit 0

payload=""
[ -t 0 ] || IFS= read -r -d '' payload 2>/dev/null

has_jq=0
command -v jq >/dev/null 2>&1 && has_jq=1

# The markers live in this user's own folder, uid in its name, mode 0700.
# A folder of that name that is a link, not a folder, or another user's
# (on a shared host anyone may create it first) is never used: no marker
# is then made, read or deleted.
uid=${EUID:-}
mark_root="${TMPDIR:-/tmp}/quorrin-claude-$uid"
sub_root="$mark_root/subagents"
mon_root="$mark_root/monitors"
marks=unknown

root_ok() {
  [ "$marks" = unknown ] || { [ "$marks" = 1 ]; return; }
  marks=0
  case "$uid" in '' | *[!0-9]*) return 1 ;; esac
  if [ ! -e "$mark_root" ] && [ ! -L "$mark_root" ]; then
    [ "${1:-}" = make ] || { marks=unknown; return 1; }
    (umask 077 && mkdir -- "$mark_root") 2>/dev/null
  fi
  [ ! -L "$mark_root" ] && [ -d "$mark_root" ] && [ -O "$mark_root" ] || return 1
  chmod 700 -- "$mark_root" 2>/dev/null || return 1
  marks=1
}

# A top-level string field of the payload.
field() {
  if [ "$has_jq" = 1 ]; then
    printf '%s' "$payload" | jq -r --arg k "$1" \
      'if type == "object" then (.[$k] | if type == "string" then . else empty end) else empty end' 2>/dev/null
  else
    printf '%s\n' "$payload" | sed -n -E \
      "/\"$1\"[[:space:]]*:[[:space:]]*\"[^\"]+\"/{s/.*\"$1\"[[:space:]]*:[[:space:]]*\"([^\"]+)\".*/\\1/p;q;}" 2>/dev/null
  fi
}

# A plain id: letters, digits, '_' and '-' only.
clean() {
  case "$1" in
    '' | *[!A-Za-z0-9_-]*) return 1 ;;
  esac
  return 0
}

# The option changes of one event go to tmux in one call, when it ends.
queued=()
opt_set() { queued+=(set-option -w -t "$TMUX_PANE" "$1" "$2" ';'); }
opt_unset() { queued+=(set-option -w -u -t "$TMUX_PANE" "$1" ';'); }
flush() {
  [ "${#queued[@]}" -gt 0 ] && tmux "${queued[@]}" >/dev/null 2>&1
  queued=()
}
trap flush EXIT
state() { tmux show-option -wqv -t "$TMUX_PANE" @quorrin_claude_state 2>/dev/null; }

# With jq, one run reads every fact an event may need, a line each (a line
# break inside a value becomes a space, which no clean id holds): the
# session id, the agent id, the notification type, whether a task worth a
# restart runs, whether real agent work runs, then the running task ids.
aid="" kind="" restart="" working="" running=""
# Most payloads need no reader at all: when the object opens with a plain
# session id and names none of the other facts anywhere (an empty task list
# aside), those facts are what jq would read, without starting it; any
# other payload goes to jq.
fast=0
if [[ $payload =~ ^[[:space:]]*\{[[:space:]]*\"session_id\"[[:space:]]*:[[:space:]]*\"([A-Za-z0-9_-]+)\"[[:space:]]*[,}] ]]; then
  sid=${BASH_REMATCH[1]}
  rest=${payload:${#BASH_REMATCH[0]}}
  if [[ $rest =~ \"background_tasks\"[[:space:]]*:[[:space:]]*\[[[:space:]]*\] ]]; then
    rest=${rest/"${BASH_REMATCH[0]}"/}
  fi
  case $rest in
    *session_id* | *agent_id* | *notification_type* | *background_tasks*) ;;
    *) fast=1 restart=false working=false ;;
  esac
fi
if [ "$fast" = 1 ]; then
  :
elif [ "$has_jq" = 1 ]; then
  facts=$(printf '%s' "$payload" | jq -r '
    def s(k): (if type == "object" then .[k] else null end) | if type == "string" then gsub("[\n\r]"; " ") else "" end;
    [if type == "object" then (.background_tasks // [])[]? else empty end
     | select(type == "object" and .status == "running")] as $r
    | s("session_id"), s("agent_id"), s("notification_type"),
      ([$r[] | (.type | tostring) as $t
          | select($t != "monitor" and $t != "dream" and $t != "auto-mode scan" and $t != "cloud session")]
         | length > 0),
      ([$r[] | select(.type == "subagent" or .type == "workflow")] | length > 0),
      ($r[] | .id // empty | tostring | gsub("[\n\r]"; " "))' 2>/dev/null)
  mapfile -t fact <<<"$facts"
  sid=${fact[0]:-} aid=${fact[1]:-} kind=${fact[2]:-} restart=${fact[3]:-} working=${fact[4]:-}
  for x in "${fact[@]:5}"; do running+="$x"$'\n'; done
else
  sid=$(field session_id)
fi
if clean "$sid"; then
  opt_set @quorrin_claude_session_id "$sid"
else
  sid=""
fi

case "${1:-}" in
  busy)
    opt_set @quorrin_claude_state busy
    ;;
  attention)
    opt_set @quorrin_claude_state attention
    ;;
  substart)
    [ "$has_jq" = 1 ] || [ "$fast" = 1 ] || aid=$(field agent_id)
    if [ -n "$sid" ] && clean "$aid" && root_ok make; then
      mkdir -p -- "$sub_root/$sid" 2>/dev/null && : >"$sub_root/$sid/$aid" 2>/dev/null
    fi
    [ "$(state)" = attention ] || opt_set @quorrin_claude_state busy
    ;;
  substop)
    [ "$has_jq" = 1 ] || [ "$fast" = 1 ] || aid=$(field agent_id)
    if [ -n "$sid" ] && clean "$aid" && root_ok; then
      rm -f -- "$sub_root/$sid/$aid" 2>/dev/null
    fi
    ;;
  monitor)
    tid=$(printf '%s\n' "$payload" | sed -n -E \
      '/"taskId"[[:space:]]*:[[:space:]]*"[A-Za-z0-9_-]+"/{s/.*"taskId"[[:space:]]*:[[:space:]]*"([A-Za-z0-9_-]+)".*/\1/p;q;}' 2>/dev/null)
    if [ -n "$sid" ] && clean "$tid"; then
      root_ok make && mkdir -p -- "$mon_root/$sid" 2>/dev/null && : >"$mon_root/$sid/$tid" 2>/dev/null
      opt_set @quorrin_claude_monitor 1
    fi
    ;;
  done)
    # A prompt waiting for the user outlives the end of the turn.
    [ "$(state)" = attention ] && exit 0
    if [ "$has_jq" = 1 ]; then
      watched=0
      if [ -n "$sid" ] && root_ok && [ -d "$mon_root/$sid" ]; then
        for f in "$mon_root/$sid"/*; do
          [ -e "$f" ] || continue
          if [ -n "$running" ] && printf '%s\n' "$running" | grep -qxF -- "${f##*/}"; then
            watched=1
          else
            rm -f -- "$f" 2>/dev/null
          fi
        done
      fi
      if [ "$watched" = 1 ]; then opt_set @quorrin_claude_monitor 1; else opt_unset @quorrin_claude_monitor; fi
      if [ "$restart" = true ]; then opt_set @quorrin_claude_bg_running 1; else opt_unset @quorrin_claude_bg_running; fi
      if [ "$working" = true ]; then
        opt_set @quorrin_claude_bg 1
        opt_set @quorrin_claude_state busy
      else
        [ -n "$sid" ] && root_ok && rm -rf -- "$sub_root/$sid" 2>/dev/null
        opt_unset @quorrin_claude_bg
        opt_set @quorrin_claude_state done
      fi
    elif [ -n "$sid" ] && root_ok && [ -d "$sub_root/$sid" ] && [ -n "$(ls -A -- "$sub_root/$sid" 2>/dev/null)" ]; then
      # Without jq the payload's task list cannot be read: subagents still
      # marked in flight keep the agent busy.
      opt_unset @quorrin_claude_bg_running
      opt_unset @quorrin_claude_monitor
      opt_set @quorrin_claude_bg 1
      opt_set @quorrin_claude_state busy
    else
      opt_unset @quorrin_claude_bg_running
      opt_unset @quorrin_claude_monitor
      opt_unset @quorrin_claude_bg
      opt_set @quorrin_claude_state done
    fi
    ;;
  resumed)
    [ "$(state)" = attention ] && opt_set @quorrin_claude_state busy
    ;;
  notify)
    if [ "$has_jq" = 1 ]; then
      [ "$kind" = elicitation_dialog ] && opt_set @quorrin_claude_state attention
    fi
    ;;
  clear)
    [ -n "$sid" ] && root_ok && rm -rf -- "$sub_root/$sid" "$mon_root/$sid" 2>/dev/null
    opt_unset @quorrin_claude_bg
    opt_unset @quorrin_claude_bg_running
    opt_unset @quorrin_claude_monitor
    opt_unset @quorrin_claude_state
    ;;
  *)
    exit 0
    ;;
esac
exit 0
)SCRIPT";

// One row becomes one group in the settings document, holding exactly one command hook.
struct HookRow {
  const char* event;
  // An empty string is not the same as nullptr: it still writes a "matcher" member, with an empty
  // value.
  const char* matcher;  // nullptr: the group has no matcher member
  // Has to equal a case label in kHookScript. A word the script does not know still exits 0 after
  // recording the session id, so a misspelling shows up only as a state that never changes.
  const char* subcommand;
};

// An ordinary permission runs through the rows like this: UserPromptSubmit sets busy,
// PermissionRequest sets attention, PostToolUse runs "resumed", which goes back to busy only from
// attention, and Stop runs "done". PostToolUse has two rows because its groups do separate work:
// "resumed" moves the state, while "monitor" records the task id of an armed monitor. Rows of one
// event keep their table order in the document.
constexpr HookRow kHookRows[] = {
    {"UserPromptSubmit", nullptr, "busy"},  {"Stop", "", "done"},
    {"StopFailure", "", "done"},            {"PreToolUse", "AskUserQuestion", "attention"},
    {"PostToolUse", "", "resumed"},         {"PostToolUse", "Monitor", "monitor"},
    {"SubagentStart", "", "substart"},      {"SubagentStop", "", "substop"},
    {"PermissionRequest", nullptr, "attention"}, {"PermissionDenied", nullptr, "resumed"},
    {"Notification", nullptr, "notify"},    {"SessionEnd", nullptr, "clear"},
};

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers may keep it.
std::string_view claude_hook_script_text() { return kHookScript; }

// Walks the table once and groups the rows by event, then adds the top-level members. The result
// depends on the path alone and no file is touched, so claude_terminal_bypass_settings can call it
// again to recreate a document from its path.
std::string claude_hooks_settings_build(std::string_view script_path) {
  // Two layers of escaping apply, the shell's here and JSON's when the document is written out.
  // For /h/it's/x.sh the shell form is '/h/it'\''s/x.sh', and the JSON text then doubles the
  // backslash.
  const std::string quoted = transport::transport_shell_quote(script_path);
  boost::json::object hooks;
  for (const auto& row : kHookRows) {
    boost::json::object group;
    // Tests the pointer, not the text: Stop gets "matcher": "" while UserPromptSubmit gets no such
    // member.
    if (row.matcher) group["matcher"] = row.matcher;
    boost::json::object hook;
    hook["type"] = "command";
    // Naming bash in the command means the hook does not depend on the script's executable bit.
    // The subcommand goes in unquoted, which holds as long as the table uses plain words.
    hook["command"] = "bash " + quoted + " " + row.subcommand;
    hook["async"] = true;
    group["hooks"] = boost::json::array{std::move(hook)};
    // An event seen before gets its group appended, since a plain assignment would drop the
    // earlier one. PostToolUse is the case in the table: its second row finds the array made by
    // the first and leaves it with two groups.
    auto it = hooks.find(row.event);
    if (it == hooks.end())
      hooks[row.event] = boost::json::array{std::move(group)};
    else
      it->value().as_array().push_back(std::move(group));
  }
  // Boost.JSON objects keep insertion order, so "hooks" comes before "tui" and the same path gives
  // the same text each time.
  boost::json::object doc;
  doc["hooks"] = std::move(hooks);
  doc["tui"] = "fullscreen";
  return json::to_pretty_text(doc);
}

// Publishes the script, then settings that point at it; a failure at any step returns a message
// and leaves the later steps undone.
std::expected<std::filesystem::path, std::string> claude_hooks_install(vuvudazid::AppFolders& folders) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected("resolve data dir: " + data.error().chain());
  const std::filesystem::path script = *data / std::string(kClaudeHookScriptName);
  // A failed read counts as a mismatch, so a missing or unreadable script is written anew. Only
  // the bytes are compared, not the file's mode, so a read-only copy with the right content passes
  // without a write.
  if (auto have = fs::read_file(script); !have || *have != kHookScript) {
    AtomicConfigWrite exec;
    exec.executable = true;
    if (auto w = claude_config_write_atomic(script, kHookScript, exec); !w)
      return std::unexpected("publishing " + script.string() + ": " + w.error().message);
  }
  // A POSIX path may hold any bytes, but this one becomes part of a JSON string, which has to be
  // UTF-8. The check comes before the settings are built; the script is already in place by then.
  if (!text::utf8_valid(script.native())) return std::unexpected(std::string("hook script path is not valid UTF-8"));
  // Both files must share a folder: claude_terminal_bypass_settings works out the script's path
  // from the settings file's path.
  const std::filesystem::path settings = *data / std::string(kClaudeHookSettingsName);
  if (auto w = claude_config_write_atomic(settings, claude_hooks_settings_build(script.native())); !w)
    return std::unexpected("publishing " + settings.string() + ": " + w.error().message);
  return settings;
}

// Does over a transport what claude_hooks_install does locally, but without reading the present
// script first. The first failed write ends it with the transport's error.
std::expected<std::string, std::string> claude_hooks_write_host(std::string_view base,
                                                                const transport::HostTransport& t) {
  if (!text::utf8_valid(base)) return std::unexpected(std::string("remote path is not valid UTF-8"));
  using transport::PathFlavour;
  const auto script =
      transport::remote_path_join(PathFlavour::Transport, std::string(base), {"support", std::string(kClaudeHookScriptName)});
  const auto settings = transport::remote_path_join(PathFlavour::Transport, std::string(base),
                                                    {"support", std::string(kClaudeHookSettingsName)});
  // Tested again on the joined path, because that is the text that goes into the settings. Both
  // checks run before the first write, so a bad path changes nothing on the host.
  if (!text::utf8_valid(script.native())) return std::unexpected(std::string("remote path is not valid UTF-8"));
  // If this write fails the settings are not sent, so whatever settings file the host had before
  // stays as it was.
  if (auto w = transport::transport_write_file(t, script, kHookScript, transport::FileMode::executable); !w)
    return std::unexpected(w.error());
  if (auto w = transport::transport_write_file(t, settings, claude_hooks_settings_build(script.native()),
                                               transport::FileMode::plain);
      !w)
    return std::unexpected(w.error());
  return settings.native();
}

// Edits argv in place, either replacing the value after "--settings" or inserting a new pair.
void claude_terminal_bypass_settings(std::vector<std::string>& argv) {
  auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
  // Leaves argv untouched when the flag is absent, is the last word with no value, or has any
  // other mode after it.
  if (mode == argv.end() || std::next(mode) == argv.end() || *std::next(mode) != "bypassPermissions") return;
  boost::json::object doc;
  auto settings = std::find(argv.begin(), argv.end(), "--settings");
  if (settings != argv.end() && std::next(settings) != argv.end()) {
    // The settings file is never opened; only its path is used, so it may name a file on another
    // machine. For "/h/support/quorrin-hooks-settings.json" the last slash is at index 10, the
    // first 11 characters give "/h/support/", and the script's name is added to that. A path
    // without a slash gives the bare script name.
    const std::string& path = *std::next(settings);
    const auto slash = path.rfind('/');
    const std::string script =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(kClaudeHookScriptName);
    boost::json::error_code ec;
    // The builder returns text, so it is parsed back into an object that can take one more member.
    // With the error code overload a parse failure does not throw: doc stays empty and the launch
    // still gets the skip member.
    auto built = boost::json::parse(claude_hooks_settings_build(script), ec);
    if (!ec && built.is_object()) doc = std::move(built.as_object());
  }
  doc["skipDangerousModePermissionPrompt"] = true;
  std::string inline_settings = boost::json::serialize(doc);
  if (settings != argv.end() && std::next(settings) != argv.end()) {
    *std::next(settings) = std::move(inline_settings);
    return;
  }
  // Without "--append-system-prompt" the search gives end() and the pair goes last. Otherwise it
  // goes just before that flag: with the flag at index 7 of 9 words, "--settings" lands at 7, the
  // JSON at 8 and the flag moves to 9.
  auto at = std::find(argv.begin(), argv.end(), "--append-system-prompt");
  // The insertion may reallocate and invalidate older iterators, so the returned one is kept for
  // placing the value right after the flag.
  at = argv.insert(at, "--settings");
  argv.insert(std::next(at), std::move(inline_settings));
}

// Turns the result of claude_hooks_write_host into a log line, as a detached thread has no caller
// to return it to; the settings path is dropped.
void claude_hooks_refresh_host(const std::string& base, const transport::HostTransport& t) {
  if (auto r = claude_hooks_write_host(base, t); r)
    kit::info("hooks.refresh host support=updated").text(" base=" + transport::host_app_path(base));
  else
    kit::warn("hooks.refresh host failed").text(": " + r.error());
}

}  // namespace quorrin::harness
