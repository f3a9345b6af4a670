// Typed access to the native commands. Agents commands go as
// "plugin:agents|" + name with their argument keys in the order the UI
// sends them; app shell commands by their bare names.
import { invoke, IpcError } from "../ipc";

type Invoker = (cmd: string, args?: Record<string, unknown> | { body: BodyInit; headers: Record<string, string> }) => Promise<unknown>;
let call: Invoker = invoke;
export function setInvoker(i: Invoker): void {
  call = i;
}

// Argument keys of each agents command. A key ending in "?" is sent as null
// when the caller leaves it out; the others are sent as given.
export const AGENT_COMMANDS = {
  vuvudazid_load: [], vuvudazid_compat: [], ui_state_load: [], ui_state_patch: ["patch"],
  agent_defaults_get: [], agent_defaults_set: ["defaults"], effort_defaults_get: [],
  project_add: ["path"], project_heal: ["projectId"], project_relocate: ["projectId", "path"],
  project_rename: ["projectId", "name"], project_merge_into: ["sourceProjectId", "targetProjectId"],
  project_remove: ["projectId", "lossyCount"], project_close_assessment: ["projectId"],
  project_reorder: ["orderedIds"], project_sync_to_origin: ["projectId", "discardCommits", "overwriteFiles"],
  project_add_promote_ignore: ["projectId", "pattern"], project_remove_promote_ignore: ["projectId", "pattern"],
  project_set_default_browser_profile: ["projectId", "profileId"],
  agent_add: ["projectId", "label", "uiMode", "bare", "kind"], agent_add_remote: ["projectId", "hostId", "label"],
  agent_rename: ["projectId", "agentId", "label", "syncSession"], agent_set_important: ["projectId", "agentId", "important"],
  agent_reorder: ["projectId", "orderedIds"], agent_remove: ["projectId", "agentId", "promoteFiles"],
  agent_close_assessment: ["projectId", "agentId"], agent_folder_holders: ["projectId", "agentId"],
  agent_stop_folder_holders: ["projectId", "agentId", "holders"], agent_restart: ["agentId"],
  agent_probe_session: ["agentId"], agent_focus: ["agentId"], agent_detach: [], agent_attach: ["agentId", "rows", "cols"],
  agent_reclaim_caches: ["agentId"], orphan_clones_list: [], orphan_close_assessment: ["path"],
  orphan_clone_remove: ["path"], disk_usage_list: [],
  task_add: ["projectId", "title", "details", "attachments"], task_update: ["projectId", "taskId", "title", "details", "attachments"],
  task_start: ["projectId", "taskId", "agentId"], task_remove: ["projectId", "taskId"],
  task_assign_project: ["taskId", "projectId"], task_reorder: ["orderedIds"], save_task_image: ["bytes"],
  read_task_image: ["path"], attachment_paths_existing: ["paths"], delete_task_images: ["paths"],
  state_poll: [], state_ack: ["sessionName"], state_interrupt: ["sessionName"], split_terminal: ["agentId", "direction"],
  write_to_pty: ["agentId", "data"], capture_pane: ["agentId"], upload_remote_paste_file: ["agentId", "localPath"],
  read_dropped_image: ["localPath"], stat_dropped_file: ["localPath"], attach_dropped_image: ["agentId", "localPath", "uploadId"],
  read_attachment_thumbnail: ["localPath"], pty_is_alive: ["sessionKey"], subscribe_pty: ["agentId"],
  unsubscribe_pty: ["agentId"], resize_pty: ["agentId", "rows", "cols"], save_remote_clipboard_image: ["agentId"],
  gui_observe: ["agentIds"], gui_subscribe: ["agentId"], gui_unsubscribe: ["agentId"], gui_spawn: ["projectId", "agentId"],
  gui_await_settled: ["agentId"], gui_send: ["agentId", "content", "messageId"], gui_interrupt: ["agentId", "cancelQueued"],
  gui_control_response: ["agentId", "payload"], gui_mcp: ["agentId", "requestId", "op"], gui_workflow_cancel: ["agentId", "runId"],
  gui_hydrate: ["projectId", "agentId", "beforeByte?"], gui_local_commands: ["projectId", "agentId"],
  gui_session_title: ["projectId", "agentId", "sessionId"], gui_claude_config: ["projectId", "agentId", "keys", "storage?"],
  gui_claude_config_schema: [], gui_claude_config_apply: ["projectId", "agentId", "changes"],
  gui_muse_config: ["projectId", "agentId", "keys"], gui_muse_config_set: ["changes"], gui_muse_permission_state: [],
  gui_codex_config: ["projectId", "agentId"], gui_codex_config_set: ["key", "enabled"],
  gui_workflow_script: ["projectId", "agentId", "path"], gui_read_attachment: ["projectId", "agentId", "path"],
  gui_list_files: ["projectId", "agentId", "query", "limit"], gui_branch: ["projectId", "agentId"],
  gui_open_html: ["projectId", "agentId", "path"], gui_serve_html: ["projectId", "agentId", "path"],
  gui_allow_media: ["projectId", "agentId", "path"], gui_paths_exist: ["projectId", "agentId", "paths"],
  gui_reveal_path: ["projectId", "agentId", "path"], gui_quota: ["configDir"], gui_login_expiry: ["configDir"],
  gui_set_harness: ["agentId", "kind", "model?"], gui_harness_models: ["kind", "hostId"],
  gui_set_model: ["projectId", "agentId", "model?", "effort?"], gui_set_permission_mode: ["projectId", "agentId", "mode"],
  gui_set_target: ["projectId", "agentId", "hostId"], gui_switch_to_terminal: ["projectId", "agentId"],
  gui_reopen_as_gui: ["projectId", "agentId"], gui_take_thread: ["agentId"],
  gui_open_shell: ["projectId", "agentId", "rows", "cols"], gui_reattach_shell: ["projectId", "agentId", "rows", "cols"],
  gui_prewarm_shell: ["projectId", "agentId"], gui_run_command: ["projectId", "agentId", "script", "steps", "shell", "anchor"],
  gui_list_commands: ["agentId"], gui_ack_command: ["agentId", "runId"], gui_cancel_command: ["agentId", "runId"],
  gui_show_command: ["projectId", "agentId", "runId", "rows", "cols"], gui_mod_statuses: ["agentId"],
  gui_capabilities: [], gui_tillerd_update: [], gui_tillerd_update_now: [], gui_engine_keeper_stop: [], gui_engine_status: [],
  history_query: ["query", "limit?", "currentProjectId?", "refresh?"], history_reopen: ["sessionId", "hostId", "projectId"],
  host_add: ["alias", "label"], host_probe: ["hostId"], host_provision: ["hostId", "copyClaudeConfig"],
  host_connect: ["hostId", "rows", "cols"], host_login: ["hostId", "rows", "cols"],
  host_login_submit: ["hostId", "code"], host_login_cancel: ["hostId"], host_claude_ready: ["hostId"],
  host_ssh_aliases: [], ssh_import_windows_scan: [], ssh_import_windows: ["keys"], host_distro_key: ["generate"],
  host_tailnet_status: [], host_list: [], host_history_status: [], host_remove: ["hostId"],
  claude_login_begin: ["projectId", "agentId"], muse_login_begin: ["projectId", "agentId"], codex_login_begin: ["projectId", "agentId"],
  claude_login_submit: ["agentId", "code"], muse_login_submit: ["agentId", "code"],
  claude_login_cancel: ["agentId"], muse_login_cancel: ["agentId"], codex_login_cancel: ["agentId"],
  claude_set_theme: ["theme"], local_claude_setup_status: [], harness_cli_sync: [], claude_cli_status: [], claude_cli_sync: [],
  provider_status: [], provider_install: ["provider"], provider_login_begin: ["provider"],
  provider_login_submit: ["provider", "code"], provider_login_cancel: ["provider"], provider_sign_out: ["provider"],
  browser_open: ["projectId", "agentId", "tabId", "url", "bounds", "navigate"], browser_set_bounds: ["agentId", "bounds"],
  browser_history: ["agentId", "tabId", "delta"], browser_reload: ["agentId", "tabId"], browser_stop: ["agentId", "tabId"],
  browser_load_state: ["agentId", "tabId"], browser_fullscreen_flag: ["agentId", "tabId", "on"],
  browser_unload: ["agentId", "reason"], browser_tabs_sync: ["agentId", "projectId", "tabs"],
  browser_tabs_snapshot: ["agentId"], browser_download_unblock: ["agentId", "blockId"], browser_download_progress: ["path"],
  browser_unload_orphan: [], gui_set_browser_profile: ["projectId", "agentId", "profileId"], browser_profiles_list: [],
  browser_profile_add: ["name"], browser_profile_rename: ["id", "name"], browser_profile_remove: ["id"],
  distro_status: [], distro_presence: [], distro_create: [], wsl_enable_begin: [], firstrun_arm_runonce: [],
  firstrun_restart_now: [], distro_claude_login_status: [], distro_claude_login_begin: [], distro_git_setup: [],
  restart_gate_reply: ["allow"], titlebar_caption_rect: ["rect?", "scale"],
} as const satisfies Record<string, readonly string[]>;

export type AgentCommand = keyof typeof AGENT_COMMANDS;

// Builds the argument object of an agents command from values given in the
// table's key order.
export function agentArgs(cmd: AgentCommand, values: readonly unknown[]): Record<string, unknown> {
  const keys: readonly string[] = AGENT_COMMANDS[cmd];
  if (values.length > keys.length) throw new Error(`${cmd} takes ${keys.length} arguments`);
  const out: Record<string, unknown> = {};
  keys.forEach((k, i) => {
    const optional = k.endsWith("?");
    const name = optional ? k.slice(0, -1) : k;
    const v = values[i];
    if (v === undefined) {
      if (optional) out[name] = null;
      return;
    }
    out[name] = v;
  });
  return out;
}

export function agents<T = unknown>(cmd: AgentCommand, ...values: unknown[]): Promise<T> {
  return call(`plugin:agents|${cmd}`, agentArgs(cmd, values)) as Promise<T>;
}

// Sign-in checks that take a harness kind only when one is given.
export function hostLoginVerify<T = unknown>(hostId: string, kind?: string): Promise<T> {
  return call("plugin:agents|host_login_verify", kind === undefined ? { hostId } : { hostId, kind }) as Promise<T>;
}
export function hostLoginBegin<T = unknown>(hostId: string, kind?: string): Promise<T> {
  return call("plugin:agents|host_login_begin", kind === undefined ? { hostId } : { hostId, kind }) as Promise<T>;
}

export type FirstrunRecord =
  | { kind: "step"; step: string; outcome: string; durMs: number }
  | { kind: "resumed"; step: string }
  | { kind: "reboot" };
export function firstrunLog(rec: FirstrunRecord): Promise<unknown> {
  return call("plugin:agents|firstrun_log", rec);
}

// Raw-body upload: the file's bytes as the body, its facts in headers,
// each value percent-encoded so any file name survives a header.
export function uploadHeaders(fileName: string, agentId: string, uploadId?: string): Record<string, string> {
  const h: Record<string, string> = {
    "x-vuvudazid-filename": encodeURIComponent(fileName),
    "x-vuvudazid-agent-id": encodeURIComponent(agentId),
  };
  if (uploadId !== undefined) h["x-vuvudazid-upload-id"] = encodeURIComponent(uploadId);
  return h;
}
export function guiUpload<T = unknown>(body: BodyInit, fileName: string, agentId: string, uploadId?: string): Promise<T> {
  return call("plugin:agents|gui_upload", { body, headers: uploadHeaders(fileName, agentId, uploadId) }) as Promise<T>;
}

export function saveTaskImage(bytes: Uint8Array): Promise<string> {
  return agents<string>("save_task_image", Array.from(bytes));
}

// The answer comes as raw bytes or as a JSON array of numbers.
export function toBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  throw new Error("not a byte array");
}
export async function guiReadAttachment(projectId: string, agentId: string, path: string): Promise<Uint8Array> {
  return toBytes(await agents("gui_read_attachment", projectId, agentId, path));
}

// A file path as a URL of the shell's asset protocol.
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
export async function guiAllowMedia(projectId: string, agentId: string, path: string): Promise<string> {
  return assetUrl(await agents<string>("gui_allow_media", projectId, agentId, path));
}

// App shell commands.
export type AppInfo = { version: string; channel: string; commit: string };
export type ShellSettings = { schemaVersion: number; enabledApps: Record<string, boolean>; lastActiveApp: string | null };
export const shell = {
  appInfo: () => call("shell_app_info") as Promise<AppInfo>,
  load: () => call("shell_vuvudazid_load") as Promise<ShellSettings>,
  setAppEnabled: (appId: string, enabled: boolean) => call("shell_set_app_enabled", { appId, enabled }),
  setLastActiveApp: (appId: string) => call("shell_set_last_active_app", { appId }),
  setCloseToTray: (enabled: boolean) => call("shell_set_close_to_tray", { enabled }),
  releaseJobStatus: () => call("shell_release_job_status"),
  updateState: () => call("shell_update_state"),
  updateCheck: () => call("shell_update_check"),
  updateRestart: () => call("shell_update_restart"),
  revealWindow: () => call("shell_reveal_window"),
};

// Desktop shell services.
export const desktop = {
  openUrl: (url: string, withApp: string | null = null) => call("plugin:opener|open_url", { url, with: withApp }),
  revealItemInDir: (paths: string[]) => call("plugin:opener|reveal_item_in_dir", { paths }),
  writeText: (text: string) => call("plugin:clipboard-manager|write_text", { text }),
  readText: () => call("plugin:clipboard-manager|read_text") as Promise<string>,
  pickFolder: () => call("plugin:dialog|open", { options: { directory: true, multiple: false } }) as Promise<string | null>,
  minimize: () => call("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => call("plugin:window|toggle_maximize", { label: "main" }),
  close: () => call("plugin:window|close", { label: "main" }),
  isMaximized: () => call("plugin:window|is_maximized", { label: "main" }) as Promise<boolean>,
};

// The text of a rejection.
export function errorText(e: unknown): string {
  if (e instanceof IpcError) return typeof e.value === "string" ? e.value : JSON.stringify(e.value);
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}
