// The page's command coverage: every native command the page is meant to
// invoke is invoked somewhere in its sources, or stands in the list below
// with its reason. The sources are read as text: a command
// counts as called where the code names it as a whole string (agents("x",
// …), a "plugin:agents|x" address, a shell command's bare name, a table of
// names its callers read), never in a comment or a test.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AGENT_COMMANDS } from "./agent_commands";

// The commands the page uses, agents plugin and app shell alike.
const PAGE_COMMANDS = [
  "agent_add", "agent_add_remote", "agent_attach", "agent_close_assessment", "agent_defaults_get", "agent_defaults_set",
  "agent_detach", "agent_focus", "agent_folder_holders", "agent_probe_session", "agent_reclaim_caches", "agent_remove",
  "agent_rename", "agent_reorder", "agent_resolve_baseline", "agent_restart", "agent_set_important", "agent_stop_folder_holders",
  "attach_dropped_image", "attachment_paths_existing", "browser_close_all", "browser_download_progress",
  "browser_download_unblock", "browser_fullscreen_flag", "browser_history", "browser_load_state", "browser_open",
  "browser_profile_add", "browser_profile_remove", "browser_profile_rename", "browser_profiles_list", "browser_reload",
  "browser_set_bounds", "browser_stop", "browser_tabs_snapshot", "browser_tabs_sync", "browser_unload", "browser_unload_orphan",
  "capture_pane", "claude_cli_status", "claude_cli_sync", "claude_login_begin", "claude_login_cancel", "claude_login_submit",
  "claude_set_theme", "codex_login_begin", "codex_login_cancel", "delete_task_images", "disk_usage_list",
  "distro_claude_login_begin", "distro_claude_login_status", "distro_create", "distro_git_setup", "distro_presence",
  "distro_status", "effort_defaults_get", "firstrun_arm_runonce", "firstrun_log", "firstrun_restart_now",
  "gui_ack_command", "gui_allow_media", "gui_await_settled", "gui_branch", "gui_cancel_command", "gui_capabilities",
  "gui_claude_config", "gui_claude_config_apply", "gui_claude_config_schema", "gui_codex_config", "gui_codex_config_set",
  "gui_control_response", "gui_engine_keeper_stop", "gui_engine_status", "gui_harness_models", "gui_hydrate",
  "gui_interrupt", "gui_list_commands", "gui_list_files", "gui_local_commands", "gui_login_expiry", "gui_mcp",
  "gui_mod_statuses", "gui_muse_config", "gui_muse_config_set", "gui_muse_permission_state", "gui_observe",
  "gui_open_html", "gui_open_shell", "gui_paths_exist", "gui_prewarm_shell", "gui_quota", "gui_read_attachment",
  "gui_reattach_shell", "gui_reopen_as_gui", "gui_reveal_path", "gui_run_command", "gui_send", "gui_serve_html",
  "gui_session_title", "gui_set_browser_profile", "gui_set_harness", "gui_set_model", "gui_set_permission_mode",
  "gui_set_target", "gui_show_command", "gui_spawn", "gui_subscribe", "gui_switch_to_terminal", "gui_take_thread",
  "gui_tillerd_update", "gui_tillerd_update_now", "gui_unsubscribe", "gui_upload", "gui_workflow_cancel",
  "gui_workflow_script", "harness_cli_sync", "history_query", "history_reopen", "host_add", "host_claude_ready",
  "host_connect", "host_distro_key", "host_history_status", "host_list", "host_login", "host_login_begin",
  "host_login_cancel", "host_login_submit", "host_login_verify", "host_probe", "host_provision", "host_remove",
  "host_ssh_aliases", "host_tailnet_status", "local_claude_setup_status", "log_event", "muse_login_begin",
  "muse_login_cancel", "muse_login_submit", "orphan_clone_remove", "orphan_clones_list", "orphan_close_assessment",
  "project_add", "project_add_promote_ignore", "project_close_assessment", "project_heal", "project_merge_into",
  "project_relocate", "project_remove", "project_remove_promote_ignore", "project_rename", "project_reorder",
  "project_set_default_browser_profile", "project_sync_to_origin", "provider_install", "provider_login_begin",
  "provider_login_cancel", "provider_login_submit", "provider_sign_out", "provider_status", "pty_is_alive",
  "read_attachment_thumbnail", "read_dropped_image", "read_task_image", "resize_pty", "restart_gate_reply",
  "save_remote_clipboard_image", "save_task_image", "shell_app_info", "shell_release_job_status", "shell_reveal_window",
  "shell_set_app_enabled", "shell_set_close_to_tray", "shell_set_last_active_app", "shell_update_check",
  "shell_update_restart", "shell_update_state", "shell_vuvudazid_load", "split_terminal", "ssh_import_windows",
  "ssh_import_windows_scan", "stat_dropped_file", "state_ack", "state_interrupt", "state_poll", "subscribe_pty",
  "task_add", "task_assign_project", "task_remove", "task_reorder", "task_start", "task_update", "titlebar_caption_rect",
  "ui_state_load", "ui_state_patch", "unsubscribe_pty", "upload_remote_paste_file", "vuvudazid_compat", "vuvudazid_load",
  "write_to_pty", "wsl_enable_begin",
];

// Commands the page does not invoke in this build, each with its reason.
const NOT_INVOKED: Record<string, string> = {
  browser_close_all: "an agent's tabs are closed one at a time from the dock; the native side closes them all when the agent goes",
  browser_load_state: "browser dock: reading a tab's load state has no native handler in this build; the dock follows the \"browser:state\" events",
  host_login: "host wizard: signs in through host_login_begin; no view opens the host's interactive sign-in terminal",
  restart_gate_reply: 'agents view: "Interrupt running work?" has neither a native handler nor its event in this build, so nothing asks it',
};

const ROOT = join(__dirname, "..");

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.tsx?$/.test(name) && !/\.(test|bench)\.tsx?$/.test(name) && name !== "agent_commands.ts") out.push(p);
  }
  return out;
}

// The code without its comments (strings are kept whole, so a "//" inside
// one is not taken for a comment).
function code(text: string): string {
  return text.replace(/("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)|\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, (_m, s: string | undefined) => s ?? "");
}

function called(all: string, cmd: string): boolean {
  const q = "[\"'`]";
  const re = new RegExp(`${q}(?:plugin:agents\\|)?${cmd}${q}`);
  return re.test(all);
}

describe("the page's command coverage", () => {
  const all = sources(ROOT).map((p) => code(readFileSync(p, "utf8"))).join("\n");

  it("calls every command it uses, or names it with a reason", () => {
    const missing = PAGE_COMMANDS.filter((c) => !called(all, c) && !(c in NOT_INVOKED));
    expect(missing.sort()).toEqual([]);
    // A listed command that is called after all leaves the list.
    expect(Object.keys(NOT_INVOKED).filter((c) => called(all, c))).toEqual([]);
  });

  it("lists only commands the page uses, and the agents commands are in the native table", () => {
    for (const c of Object.keys(NOT_INVOKED)) expect(PAGE_COMMANDS).toContain(c);
    const shell = (c: string) => c === "log_event" || c.startsWith("shell_");
    const table = Object.keys(AGENT_COMMANDS);
    expect(PAGE_COMMANDS.filter((c) => !shell(c) && !table.includes(c))).toEqual([]);
  });

  it("tells a call from a mention", () => {
    expect(called(code('agents<X>("gui_send", a)'), "gui_send")).toBe(true);
    expect(called(code('call("plugin:agents|gui_upload", {})'), "gui_upload")).toBe(true);
    expect(called(code('const x = "gui_quota_more";\n// agents("gui_quota")'), "gui_quota")).toBe(false);
    expect(called(code('/* agents("gui_quota") */ const u = "http://x"; // agents("gui_quota")'), "gui_quota")).toBe(false);
  });
});
