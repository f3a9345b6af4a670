// Generated from the agents commands' declarations by command_table_gen
// (the build runs it); do not edit: change a declaration and build.
//
// Argument keys of each agents command, in the order the native side takes
// them. A key ending in "?" is sent as null when the caller leaves it out;
// the others are sent as given.
import type { Agent, Host, Project, Vuvudazid } from "./document";

export const AGENT_COMMANDS = {
  agent_add: ["projectId", "label", "uiMode", "bare", "kind"],
  agent_add_remote: ["projectId", "hostId", "label"],
  agent_attach: ["agentId", "rows", "cols"],
  agent_close_assessment: ["projectId", "agentId"],
  agent_defaults_get: [],
  agent_defaults_set: ["defaults"],
  agent_detach: [],
  agent_focus: ["agentId"],
  agent_folder_holders: ["projectId", "agentId"],
  agent_probe_session: ["agentId"],
  agent_reclaim_caches: ["agentId"],
  agent_remove: ["projectId", "agentId", "promoteFiles"],
  agent_rename: ["projectId", "agentId", "label", "syncSession"],
  agent_reorder: ["projectId", "orderedIds"],
  agent_resolve_baseline: ["projectId", "agentId", "apply"],
  agent_restart: ["agentId"],
  agent_set_important: ["projectId", "agentId", "important"],
  agent_stop_folder_holders: ["projectId", "agentId", "holders"],
  attach_dropped_image: ["agentId", "localPath", "uploadId"],
  attachment_paths_existing: ["paths"],
  browser_close_all: ["agentId"],
  browser_copy: ["agentId", "tabId", "cut"],
  browser_cursor: ["agentId", "tabId", "x", "y"],
  browser_device_scale: ["scale"],
  browser_download_progress: ["path"],
  browser_download_unblock: ["agentId", "blockId"],
  browser_frame_ack: ["agentId", "tabId", "ack"],
  browser_fullscreen_flag: ["agentId", "tabId", "on"],
  browser_history: ["agentId", "tabId", "delta"],
  browser_input: ["agentId", "tabId", "inputs"],
  browser_load_state: ["agentId", "tabId"],
  browser_open: ["projectId", "agentId", "tabId", "url", "bounds", "navigate"],
  browser_page_menu: ["agentId", "tabId", "x", "y"],
  browser_popup_ack: ["label", "ack"],
  browser_popup_bounds: ["label", "width", "height"],
  browser_popup_close: ["label"],
  browser_popup_copy: ["label", "cut"],
  browser_popup_cursor: ["label", "x", "y"],
  browser_popup_input: ["label", "inputs"],
  browser_popup_menu: ["label", "x", "y"],
  browser_popups: ["agentId"],
  browser_profile_add: ["name"],
  browser_profile_remove: ["id"],
  browser_profile_rename: ["id", "name"],
  browser_profiles_list: [],
  browser_reload: ["agentId", "tabId"],
  browser_set_bounds: ["agentId", "bounds"],
  browser_stop: ["agentId", "tabId"],
  browser_tabs_snapshot: ["agentId"],
  browser_tabs_sync: ["agentId", "projectId", "tabs"],
  browser_take_over: ["agentId", "tabId"],
  browser_unload: ["agentId", "reason"],
  browser_unload_orphan: [],
  capture_pane: ["agentId"],
  capture_split_ratio: ["agentId"],
  claude_cli_status: [],
  claude_cli_sync: [],
  claude_login_begin: ["projectId", "agentId"],
  claude_login_cancel: ["agentId"],
  claude_login_submit: ["agentId", "code"],
  claude_set_theme: ["theme"],
  claude_subset_sync: [],
  codex_login_begin: ["projectId", "agentId"],
  codex_login_cancel: ["agentId"],
  delete_task_images: ["paths"],
  disk_usage_list: [],
  distro_claude_login_begin: [],
  distro_claude_login_status: [],
  distro_create: [],
  distro_git_setup: [],
  distro_presence: [],
  distro_remove: ["confirm"],
  distro_status: [],
  effort_defaults_get: [],
  firstrun_arm_runonce: [],
  firstrun_log: ["kind", "step", "outcome", "durMs"],
  firstrun_restart_now: [],
  git_init: ["path"],
  gui_ack_command: ["agentId", "runId"],
  gui_allow_media: ["projectId", "agentId", "path"],
  gui_await_settled: ["agentId"],
  gui_branch: ["projectId", "agentId"],
  gui_cancel_command: ["agentId", "runId"],
  gui_capabilities: [],
  gui_claude_config: ["projectId", "agentId", "keys", "storage"],
  gui_claude_config_apply: ["projectId", "agentId", "changes"],
  gui_claude_config_schema: [],
  gui_codex_config: ["projectId", "agentId"],
  gui_codex_config_set: ["projectId", "agentId", "key", "enabled"],
  gui_control_response: ["agentId", "payload"],
  gui_engine_keeper_stop: [],
  gui_engine_status: [],
  gui_harness_models: ["kind", "hostId"],
  gui_hydrate: ["projectId", "agentId", "beforeByte?"],
  gui_interrupt: ["agentId", "cancelQueued"],
  gui_list_commands: ["agentId"],
  gui_list_files: ["projectId", "agentId", "query", "limit"],
  gui_local_commands: ["projectId", "agentId"],
  gui_login_expiry: ["configDir"],
  gui_mcp: ["agentId", "requestId", "op"],
  gui_mod_statuses: ["agentId"],
  gui_muse_config: ["projectId", "agentId", "keys"],
  gui_muse_config_set: ["projectId", "agentId", "changes"],
  gui_muse_permission_state: ["projectId", "agentId"],
  gui_observe: ["agentIds"],
  gui_open_html: ["projectId", "agentId", "path"],
  gui_open_shell: ["projectId", "agentId", "rows", "cols"],
  gui_paths_exist: ["projectId", "agentId", "paths"],
  gui_prewarm_shell: ["projectId", "agentId"],
  gui_quota: ["configDir"],
  gui_read_attachment: ["projectId", "agentId", "path"],
  gui_reattach_shell: ["projectId", "agentId", "rows", "cols"],
  gui_reopen_as_gui: ["projectId", "agentId"],
  gui_reveal_path: ["projectId", "agentId", "path"],
  gui_run_command: ["projectId", "agentId", "script", "steps", "shell", "anchor"],
  gui_send: ["agentId", "content", "messageId"],
  gui_serve_html: ["projectId", "agentId", "path"],
  gui_session_title: ["projectId", "agentId", "sessionId"],
  gui_set_browser_profile: ["projectId", "agentId", "profileId"],
  gui_set_harness: ["agentId", "kind", "model?"],
  gui_set_model: ["projectId", "agentId", "model?", "effort?"],
  gui_set_permission_mode: ["projectId", "agentId", "mode"],
  gui_set_target: ["projectId", "agentId", "hostId"],
  gui_show_command: ["projectId", "agentId", "runId", "rows", "cols"],
  gui_spawn: ["projectId", "agentId"],
  gui_subscribe: ["agentId"],
  gui_switch_to_terminal: ["projectId", "agentId"],
  gui_take_thread: ["agentId"],
  gui_tillerd_status: [],
  gui_tillerd_update: [],
  gui_tillerd_update_now: [],
  gui_unsubscribe: ["agentId"],
  gui_upload: [],
  gui_workflow_cancel: ["agentId", "runId"],
  gui_workflow_script: ["projectId", "agentId", "path"],
  harness_cli_sync: [],
  history_query: ["query", "limit?", "currentProjectId?", "refresh?"],
  history_reopen: ["sessionId", "hostId", "projectId"],
  host_add: ["alias", "label"],
  host_claude_ready: ["hostId"],
  host_connect: ["hostId", "rows", "cols"],
  host_distro_key: ["generate"],
  host_history_status: [],
  host_list: [],
  host_login: ["hostId", "rows", "cols"],
  host_login_begin: ["hostId", "kind"],
  host_login_cancel: ["hostId"],
  host_login_submit: ["hostId", "code"],
  host_login_verify: ["hostId", "kind"],
  host_probe: ["hostId"],
  host_provision: ["hostId", "copyClaudeConfig"],
  host_remove: ["hostId"],
  host_ssh_aliases: [],
  host_tailnet_status: [],
  local_claude_setup_status: [],
  muse_login_begin: ["projectId", "agentId"],
  muse_login_cancel: ["agentId"],
  muse_login_submit: ["agentId", "code"],
  orphan_clone_remove: ["path"],
  orphan_clones_list: [],
  orphan_close_assessment: ["path"],
  path_is_git_repo: ["path"],
  project_add: ["path"],
  project_add_promote_ignore: ["projectId", "pattern"],
  project_close_assessment: ["projectId"],
  project_heal: ["projectId"],
  project_merge_into: ["sourceProjectId", "targetProjectId"],
  project_relocate: ["projectId", "path"],
  project_remove: ["projectId", "lossyCount"],
  project_remove_promote_ignore: ["projectId", "pattern"],
  project_rename: ["projectId", "name"],
  project_reorder: ["orderedIds"],
  project_set_default_browser_profile: ["projectId", "profileId"],
  project_sync_to_origin: ["projectId", "discardCommits", "overwriteFiles"],
  provider_install: ["provider"],
  provider_login_begin: ["provider"],
  provider_login_cancel: ["provider"],
  provider_login_submit: ["provider", "code"],
  provider_sign_out: ["provider"],
  provider_status: ["provider"],
  pty_is_alive: ["sessionKey"],
  read_attachment_thumbnail: ["localPath"],
  read_dropped_image: ["localPath"],
  read_task_image: ["path"],
  resize_pty: ["agentId", "rows", "cols"],
  restart_gate_reply: ["allow"],
  save_remote_clipboard_image: ["agentId"],
  save_task_image: ["bytes"],
  split_terminal: ["agentId", "direction"],
  ssh_import_windows: ["keys"],
  ssh_import_windows_scan: [],
  stat_dropped_file: ["localPath"],
  state_ack: ["sessionName"],
  state_interrupt: ["sessionName"],
  state_poll: [],
  subscribe_pty: ["agentId"],
  task_add: ["projectId", "title", "details", "attachments"],
  task_assign_project: ["taskId", "projectId"],
  task_remove: ["projectId", "taskId"],
  task_reorder: ["orderedIds"],
  task_start: ["projectId", "taskId", "agentId"],
  task_update: ["projectId", "taskId", "title", "details", "attachments"],
  titlebar_caption_rect: ["rect?", "scale"],
  ui_state_load: [],
  ui_state_patch: ["patch"],
  unsubscribe_pty: ["agentId"],
  upload_remote_paste_file: ["agentId", "localPath"],
  vuvudazid_compat: [],
  vuvudazid_load: [],
  write_to_pty: ["agentId", "data"],
  wsl_enable_begin: [],
} as const satisfies Record<string, readonly string[]>;

export type CssRect = { x: number; y: number; width: number; height: number };

// A task of the document, as its record writes it.
export type Task = { id: string; title: string; details: string; projectId?: string; createdAt: number; status: "todo" | "inprogress" | "unknown"; agentId: string | null; order: number | null; attachments: { n: number; path: string; [k: string]: unknown }[]; [k: string]: unknown };

// Each command's argument record (an argument that may be left out is
// optional and may be null) and the type of its answer ("unknown" where the
// answer is a free JSON value or its declaration names none; an answer may
// be one of the document's records, client/document.ts).
export type AgentCommandTypes = {
  agent_add: { args: { projectId: string; label?: string | null; uiMode?: string | null; bare?: boolean | null; kind?: string | null }; result: Agent };
  agent_add_remote: { args: { projectId: string; hostId: string; label?: string | null }; result: Agent };
  agent_attach: { args: { agentId: string; rows: number; cols: number }; result: null };
  agent_close_assessment: { args: { projectId: string; agentId: string }; result: { case: "noWork" | "landed" | "pushedNoPr" | "onlyLocal"; branch?: string; hasRemote: boolean; dirty: boolean; ahead: boolean; localFiles: { file: string; kind: string; collision: boolean; changedKeys: string[]; size: number }[]; nestedUnsafe: string[]; couldNotVerify: boolean; skippedDirs: { dir: string; files: number }[] } };
  agent_defaults_get: { args: {}; result: { model: string; effort: string; uiMode: "terminal" | "gui" | "unknown"; harness?: string; museEffort?: string; defaultModels?: Record<string, string>; defaultEfforts?: Record<string, string>; autoResumeAtUsageLimit?: boolean; [k: string]: unknown } };
  agent_defaults_set: { args: { defaults: object }; result: null };
  agent_detach: { args: {}; result: null };
  agent_focus: { args: { agentId?: string | null }; result: null };
  agent_folder_holders: { args: { projectId: string; agentId: string }; result: { pid: number; start: string; command: string; leftover: boolean }[] };
  agent_probe_session: { args: { agentId: string }; result: string };
  agent_reclaim_caches: { args: { agentId: string }; result: { dirs: string[]; estBytes: number } };
  agent_remove: { args: { projectId: string; agentId: string; promoteFiles: readonly string[] }; result: null };
  agent_rename: { args: { projectId: string; agentId: string; label: string; syncSession: boolean }; result: Agent };
  agent_reorder: { args: { projectId: string; orderedIds: readonly string[] }; result: null };
  agent_resolve_baseline: { args: { projectId: string; agentId: string; apply: boolean }; result: null };
  agent_restart: { args: { agentId: string }; result: null };
  agent_set_important: { args: { projectId: string; agentId: string; important: boolean }; result: Agent };
  agent_stop_folder_holders: { args: { projectId: string; agentId: string; holders: readonly { pid: number; start: unknown }[] }; result: { signalled: number; remaining: { pid: number; start: string; command: string; leftover: boolean }[] } };
  attach_dropped_image: { args: { agentId: string; localPath: string; uploadId: string }; result: { filename: string; thumbnail: number[] } };
  attachment_paths_existing: { args: { paths: readonly string[] }; result: string[] };
  browser_close_all: { args: { agentId: string }; result: null };
  browser_copy: { args: { agentId: string; tabId: string; cut: boolean }; result: string };
  browser_cursor: { args: { agentId: string; tabId: string; x: number; y: number }; result: string };
  browser_device_scale: { args: { scale: number }; result: null };
  browser_download_progress: { args: { path: string }; result: number };
  browser_download_unblock: { args: { agentId: string; blockId: string }; result: null };
  browser_frame_ack: { args: { agentId: string; tabId: string; ack: number }; result: null };
  browser_fullscreen_flag: { args: { agentId: string; tabId: string; on: boolean }; result: null };
  browser_history: { args: { agentId: string; tabId: string; delta: number }; result: null };
  browser_input: { args: { agentId: string; tabId: string; inputs: unknown }; result: null };
  browser_load_state: { args: { agentId: string; tabId: string }; result: { committed: boolean; loading: boolean; failed: boolean } | null };
  browser_open: { args: { projectId: string; agentId: string; tabId: string; url: string; bounds: CssRect; navigate: boolean }; result: null };
  browser_page_menu: { args: { agentId: string; tabId: string; x: number; y: number }; result: { name: string; label: string }[] };
  browser_popup_ack: { args: { label: string; ack: number }; result: null };
  browser_popup_bounds: { args: { label: string; width: number; height: number }; result: null };
  browser_popup_close: { args: { label: string }; result: null };
  browser_popup_copy: { args: { label: string; cut: boolean }; result: string };
  browser_popup_cursor: { args: { label: string; x: number; y: number }; result: string };
  browser_popup_input: { args: { label: string; inputs: unknown }; result: null };
  browser_popup_menu: { args: { label: string; x: number; y: number }; result: { name: string; label: string }[] };
  browser_popups: { args: { agentId: string }; result: { label: string; agentId: string; tabId: string; title: string; width: number; height: number }[] };
  browser_profile_add: { args: { name: string }; result: { id: string; name: string; [k: string]: unknown } };
  browser_profile_remove: { args: { id: string }; result: { storeWiped: boolean } };
  browser_profile_rename: { args: { id: string; name: string }; result: { id: string; name: string; [k: string]: unknown } };
  browser_profiles_list: { args: {}; result: { id: string; name: string; [k: string]: unknown }[] };
  browser_reload: { args: { agentId: string; tabId: string }; result: null };
  browser_set_bounds: { args: { agentId: string; bounds: CssRect }; result: null };
  browser_stop: { args: { agentId: string; tabId: string }; result: null };
  browser_tabs_snapshot: { args: { agentId: string }; result: { tabs: { id: string; url: string; title: string; active: boolean }[]; held: string[] } };
  browser_tabs_sync: { args: { agentId: string; projectId: string; tabs: readonly { id: string; active: boolean; title: string; url: string }[] }; result: null };
  browser_take_over: { args: { agentId: string; tabId: string }; result: null };
  browser_unload: { args: { agentId: string; reason: string }; result: null };
  browser_unload_orphan: { args: {}; result: null };
  capture_pane: { args: { agentId: string }; result: string };
  capture_split_ratio: { args: { agentId: string }; result: null };
  claude_cli_status: { args: {}; result: { target: string | null; targetSource: string | null; syncing: boolean; checkedAtMs: number | null; devices: ({ id: string; label: string; version: string | null; state: string; error: string | null })[] } };
  claude_cli_sync: { args: {}; result: boolean };
  claude_login_begin: { args: { projectId: string; agentId: string }; result: string };
  claude_login_cancel: { args: { agentId: string }; result: null };
  claude_login_submit: { args: { agentId: string; code: string }; result: null };
  claude_set_theme: { args: { theme: string }; result: null };
  claude_subset_sync: { args: {}; result: { files: number; bytes: number } };
  codex_login_begin: { args: { projectId: string; agentId: string }; result: string };
  codex_login_cancel: { args: { agentId: string }; result: null };
  delete_task_images: { args: { paths: readonly string[] }; result: null };
  disk_usage_list: { args: {}; result: { agentId: string; divergedBytes: number; cacheBytes: number; computedAt: number }[] };
  distro_claude_login_begin: { args: {}; result: string };
  distro_claude_login_status: { args: {}; result: { signedIn: boolean; text: string } };
  distro_create: { args: {}; result: { state: string; distro: string; revision?: number; generation?: string; user?: string; reason?: string } };
  distro_git_setup: { args: {}; result: { identity: string; credentialHelper: string; note?: string } };
  distro_presence: { args: {}; result: "present" | "absent" | "unknown" };
  distro_remove: { args: { confirm: string }; result: { state: string; distro: string; revision?: number; generation?: string; user?: string; reason?: string } };
  distro_status: { args: {}; result: { state: string; distro: string; revision?: number; generation?: string; user?: string; reason?: string } };
  effort_defaults_get: { args: {}; result: { models: Record<string, string> } };
  firstrun_arm_runonce: { args: {}; result: null };
  firstrun_log: { args: { kind: string; step?: string | null; outcome?: string | null; durMs?: number | null }; result: null };
  firstrun_restart_now: { args: {}; result: null };
  git_init: { args: { path: string }; result: null };
  gui_ack_command: { args: { agentId: string; runId: string }; result: null };
  gui_allow_media: { args: { projectId: string; agentId: string; path: string }; result: string };
  gui_await_settled: { args: { agentId: string }; result: null };
  gui_branch: { args: { projectId: string; agentId: string }; result: string | null };
  gui_cancel_command: { args: { agentId: string; runId: string }; result: null };
  gui_capabilities: { args: {}; result: { flavor: string; terminalSurface: boolean; windowTitle: string; peerTitle: string; browserProfilesIsolated: boolean; harnesses: { kind: string; installed: boolean; daemonReady: boolean; workflowControl: boolean }[] } };
  gui_claude_config: { args: { projectId: string; agentId: string; keys: readonly string[]; storage?: Record<string, readonly string[]> | null }; result: { key: string; value: unknown; source: string }[] };
  gui_claude_config_apply: { args: { projectId: string; agentId: string; changes: readonly (readonly [string, string])[] }; result: { forCli: string[]; persisted: boolean } };
  gui_claude_config_schema: { args: {}; result: null };
  gui_codex_config: { args: { projectId: string; agentId: string }; result: ({ name: string; displayName: string | null; description: string | null; enabled: boolean; stage: string })[] };
  gui_codex_config_set: { args: { projectId: string; agentId: string; key: string; enabled: boolean }; result: null };
  gui_control_response: { args: { agentId: string; payload: unknown }; result: null };
  gui_engine_keeper_stop: { args: {}; result: null };
  gui_engine_status: { args: {}; result: { state: string; keeper: string; fallbackReason?: string; keeperMode?: string; keeperStandin?: boolean; build?: number; engineIdShort?: string } };
  gui_harness_models: { args: { kind: string; hostId?: string | null }; result: { rows: ({ value: string; label: string; sublabel: string | null; efforts: string[]; defaultEffort: string | null })[]; source: string; version: string | null } };
  gui_hydrate: { args: { projectId: string; agentId: string; beforeByte?: number | null }; result: null };
  gui_interrupt: { args: { agentId: string; cancelQueued?: boolean | null }; result: null };
  gui_list_commands: { args: { agentId: string }; result: ({ runId: string; anchor: string; script: string; state: string; exitCode: number | null; cancelled: boolean; output: string | null; durationMs: number | null; note: string | null; truncated: boolean; totalBytes: number })[] };
  gui_list_files: { args: { projectId: string; agentId: string; query: string; limit: number }; result: { path: string; isDir: boolean }[] };
  gui_local_commands: { args: { projectId: string; agentId: string }; result: ({ name: string; description: string | null; scope: string })[] };
  gui_login_expiry: { args: { configDir?: string | null }; result: { daysLeft: number; expiresAtMs: number } | null };
  gui_mcp: { args: { agentId: string; requestId: string; op: { kind: string; [key: string]: unknown } }; result: null };
  gui_mod_statuses: { args: { agentId: string }; result: ({ agentId: string; plugin: string; state: "ready" | "error" | "notLoaded"; event: string | null; message: string | null; sessionId: string | null; at: string })[] };
  gui_muse_config: { args: { projectId: string; agentId: string; keys: readonly string[] }; result: { key: string; value: unknown; source: string }[] };
  gui_muse_config_set: { args: { projectId: string; agentId: string; changes: object }; result: null };
  gui_muse_permission_state: { args: { projectId: string; agentId: string }; result: { autoReview: boolean; agent: Agent | null } };
  gui_observe: { args: { agentIds: readonly string[] }; result: null };
  gui_open_html: { args: { projectId: string; agentId: string; path: string }; result: null };
  gui_open_shell: { args: { projectId: string; agentId: string; rows: number; cols: number }; result: string };
  gui_paths_exist: { args: { projectId: string; agentId: string; paths: readonly string[] }; result: boolean[] };
  gui_prewarm_shell: { args: { projectId: string; agentId: string }; result: null };
  gui_quota: { args: { configDir?: string | null }; result: { fiveHour: { percent: number | null; resetsAt: string | null; label: string | null } | null; sevenDay: { percent: number | null; resetsAt: string | null; label: string | null } | null; scoped: { percent: number | null; resetsAt: string | null; label: string | null } | null; ageMs: number } | null };
  gui_read_attachment: { args: { projectId: string; agentId: string; path: string }; result: null };
  gui_reattach_shell: { args: { projectId: string; agentId: string; rows: number; cols: number }; result: string };
  gui_reopen_as_gui: { args: { projectId: string; agentId: string }; result: Agent };
  gui_reveal_path: { args: { projectId: string; agentId: string; path: string }; result: null };
  gui_run_command: { args: { projectId: string; agentId: string; script: string; steps?: readonly string[] | null; shell: string; anchor: string }; result: { runId: string } };
  gui_send: { args: { agentId: string; content: unknown; messageId?: string | null }; result: null };
  gui_serve_html: { args: { projectId: string; agentId: string; path: string }; result: string };
  gui_session_title: { args: { projectId: string; agentId: string; sessionId: string }; result: string | null };
  gui_set_browser_profile: { args: { projectId: string; agentId: string; profileId: string }; result: Agent };
  gui_set_harness: { args: { agentId: string; kind: string; model?: string | null }; result: Agent };
  gui_set_model: { args: { projectId: string; agentId: string; model?: string | null; effort?: string | null }; result: Agent };
  gui_set_permission_mode: { args: { projectId: string; agentId: string; mode: string }; result: Agent };
  gui_set_target: { args: { projectId: string; agentId: string; hostId?: string | null }; result: Agent };
  gui_show_command: { args: { projectId: string; agentId: string; runId: string; rows: number; cols: number }; result: string };
  gui_spawn: { args: { projectId: string; agentId: string }; result: { cwd: string; resuming: boolean; bare: boolean; bareConfigDir?: string; model?: string; effort?: string; heldByPeer: boolean; settling: boolean; peerTitle: string | null } };
  gui_subscribe: { args: { agentId: string }; result: null };
  gui_switch_to_terminal: { args: { projectId: string; agentId: string }; result: Agent };
  gui_take_thread: { args: { agentId: string }; result: { outcome: "taken" | "peerBusy" | "peerUnreachable" | "timeout" | "sharedEngine"; reason?: string; peerTitle: string } };
  gui_tillerd_status: { args: {}; result: { kind: string; daemonVersion?: string; daemonProtocol?: number; appProtocol?: number; daemonBuild?: string; appBuild?: string; autoSwap?: boolean; reason?: string } };
  gui_tillerd_update: { args: {}; result: { kind: string; commit?: string | null; reason?: string; blockers?: { agentId: string; work: string }[]; moved?: number | null; total?: number | null; canStop?: boolean; remaining?: number } };
  gui_tillerd_update_now: { args: {}; result: null };
  gui_unsubscribe: { args: { agentId: string }; result: null };
  gui_upload: { args: {}; result: null };
  gui_workflow_cancel: { args: { agentId: string; runId: string }; result: null };
  gui_workflow_script: { args: { projectId: string; agentId: string; path: string }; result: string | null };
  harness_cli_sync: { args: {}; result: null };
  history_query: { args: { query: string; limit?: number | null; currentProjectId?: string | null; refresh?: boolean | null }; result: { rows: ({ sessionId: string; hostId: string | null; hostName: string | null; projectId: string | null; projectName: string | null; displayTitle: string; defaultLabel: string | null; branch: string | null; lastAt: number; snippet: string | null; matchedIn: string | null; state: string; openAgentId: string | null })[]; hosts: ({ hostId: string | null; state: string; indexedFiles: number; totalFiles: number })[] } };
  history_reopen: { args: { sessionId: string; hostId?: string | null; projectId: string }; result: Agent };
  host_add: { args: { alias: string; label?: string | null }; result: Host };
  host_claude_ready: { args: { hostId: string }; result: boolean };
  host_connect: { args: { hostId: string; rows: number; cols: number }; result: string };
  host_distro_key: { args: { generate: boolean }; result: { present: boolean; publicKey: string | null } };
  host_history_status: { args: {}; result: Record<string, { historyRetention: string; historyDaemon: string }> };
  host_list: { args: {}; result: Host[] };
  host_login: { args: { hostId: string; rows: number; cols: number }; result: string };
  host_login_begin: { args: { hostId: string; kind: string }; result: string };
  host_login_cancel: { args: { hostId: string }; result: null };
  host_login_submit: { args: { hostId: string; code: string }; result: boolean };
  host_login_verify: { args: { hostId: string; kind: string }; result: boolean };
  host_probe: { args: { hostId: string }; result: { reachable: boolean; os: string | null; arch: string | null; home: string | null; gitPath: string | null; nodePath: string | null; tmuxPath: string | null; tmuxVersion: string | null; moshPath: string | null; claudePath: string | null; musePath: string | null; codexPath: string | null; codexAuthed: boolean; githubReachable: boolean; tmuxBelowFloor: boolean; historyRetention: string; historyDaemon: string } };
  host_provision: { args: { hostId: string; copyClaudeConfig: boolean }; result: { deployPublicKey: string | null; tmuxVersion: string | null; remoteSettingsPath: string; provisioned: boolean; claudePath: string | null; musePath: string | null; codexPath: string | null; historyRetention: string } };
  host_remove: { args: { hostId: string }; result: null };
  host_ssh_aliases: { args: {}; result: string[] };
  host_tailnet_status: { args: {}; result: { self: { state: string; keyExpiresInDays: number | null; keyExpired: boolean }; hosts: Record<string, { kind: string; path?: string; lastSeenMs?: number | null }>; readAtMs: number } };
  local_claude_setup_status: { args: {}; result: "installTriggered" | "alreadyInstalled" };
  muse_login_begin: { args: { projectId: string; agentId: string }; result: string };
  muse_login_cancel: { args: { agentId: string }; result: null };
  muse_login_submit: { args: { agentId: string; code: string }; result: null };
  orphan_clone_remove: { args: { path: string }; result: null };
  orphan_clones_list: { args: {}; result: { path: string; name: string }[] };
  orphan_close_assessment: { args: { path: string }; result: { case: "noWork" | "landed" | "pushedNoPr" | "onlyLocal"; branch?: string; hasRemote: boolean; dirty: boolean; ahead: boolean; localFiles: { file: string; kind: string; collision: boolean; changedKeys: string[]; size: number }[]; nestedUnsafe: string[]; couldNotVerify: boolean; skippedDirs: { dir: string; files: number }[] } };
  path_is_git_repo: { args: { path: string }; result: boolean };
  project_add: { args: { path: string }; result: Project };
  project_add_promote_ignore: { args: { projectId: string; pattern: string }; result: null };
  project_close_assessment: { args: { projectId: string }; result: ({ agentId: string; label: string; assessment: { case: "noWork" | "landed" | "pushedNoPr" | "onlyLocal"; branch?: string; hasRemote: boolean; dirty: boolean; ahead: boolean; localFiles: { file: string; kind: string; collision: boolean; changedKeys: string[]; size: number }[]; nestedUnsafe: string[]; couldNotVerify: boolean; skippedDirs: { dir: string; files: number }[] }; couldNotVerify: boolean })[] };
  project_heal: { args: { projectId: string }; result: Project | null };
  project_merge_into: { args: { sourceProjectId: string; targetProjectId: string }; result: Project };
  project_relocate: { args: { projectId: string; path: string }; result: Project };
  project_remove: { args: { projectId: string; lossyCount?: number | null }; result: null };
  project_remove_promote_ignore: { args: { projectId: string; pattern: string }; result: null };
  project_rename: { args: { projectId: string; name: string }; result: Project };
  project_reorder: { args: { orderedIds: readonly string[] }; result: null };
  project_set_default_browser_profile: { args: { projectId: string; profileId?: string | null }; result: Project };
  project_sync_to_origin: { args: { projectId: string; discardCommits: readonly string[]; overwriteFiles: readonly string[] }; result: { ok: boolean; colliding: string[]; noOrigin: boolean; divergedCommits?: number; divergedTips?: string[]; branch?: string; rescued?: { dir: string; paths: string[] }; rescueFailed: boolean } };
  provider_install: { args: { provider: string }; result: null };
  provider_login_begin: { args: { provider: string }; result: null };
  provider_login_cancel: { args: { provider: string }; result: null };
  provider_login_submit: { args: { provider: string; code: string }; result: null };
  provider_sign_out: { args: { provider: string }; result: null };
  provider_status: { args: { provider: string }; result: { provider: string; installed: boolean; version: string | null; signedIn: boolean; viaApiKey: boolean } };
  pty_is_alive: { args: { sessionKey: string }; result: boolean };
  read_attachment_thumbnail: { args: { localPath: string }; result: number[] };
  read_dropped_image: { args: { localPath: string }; result: { bytes: number[]; filename: string } };
  read_task_image: { args: { path: string }; result: number[] };
  resize_pty: { args: { agentId: string; rows: number; cols: number }; result: null };
  restart_gate_reply: { args: { allow: boolean }; result: null };
  save_remote_clipboard_image: { args: { agentId: string }; result: string };
  save_task_image: { args: { bytes: readonly number[] }; result: string };
  split_terminal: { args: { agentId: string; direction: string }; result: null };
  ssh_import_windows: { args: { keys: unknown }; result: { config: "copied" | "absent" | "skipped"; knownHosts: "copied" | "absent" | "skipped"; keysCopied: number; keysSkipped: number; keysCopiedNames: string[]; windowsPrograms: number; filesSkipped: number; filesSkippedNames: string[]; summary: string } };
  ssh_import_windows_scan: { args: {}; result: { config: boolean; knownHosts: boolean; keys: string[] } };
  stat_dropped_file: { args: { localPath: string }; result: { size: number; isDir: boolean } };
  state_ack: { args: { sessionName: string }; result: null };
  state_interrupt: { args: { sessionName: string }; result: boolean };
  state_poll: { args: {}; result: ({ name: string; state: string; bgRunning: boolean; activityEpoch: number | null; attached: boolean; monitor: boolean; claudeSessionId: string | null })[] };
  subscribe_pty: { args: { agentId: string }; result: null };
  task_add: { args: { projectId?: string | null; title: string; details: string; attachments: readonly object[] }; result: Task };
  task_assign_project: { args: { taskId: string; projectId: string }; result: Task };
  task_remove: { args: { projectId?: string | null; taskId: string }; result: null };
  task_reorder: { args: { orderedIds: readonly string[] }; result: null };
  task_start: { args: { projectId: string; taskId: string; agentId: string }; result: Task };
  task_update: { args: { projectId?: string | null; taskId: string; title: string; details: string; attachments: readonly object[] }; result: Task };
  titlebar_caption_rect: { args: { rect?: CssRect | null; scale: number }; result: null };
  ui_state_load: { args: {}; result: { schemaVersion: number; activeAgentId: string | null; composerDrafts: Record<string, string>; savedDrafts: Record<string, string[]>; readOnly?: boolean; [k: string]: unknown } };
  ui_state_patch: { args: { patch: object }; result: { schemaVersion: number; activeAgentId: string | null; composerDrafts: Record<string, string>; savedDrafts: Record<string, string[]>; readOnly?: boolean; [k: string]: unknown } };
  unsubscribe_pty: { args: { agentId: string }; result: null };
  upload_remote_paste_file: { args: { agentId: string; localPath: string }; result: string };
  vuvudazid_compat: { args: {}; result: { state: "ok" } | { state: "newerSchema"; found: number; readable: number } | { state: "readOnly"; reason: string } };
  vuvudazid_load: { args: {}; result: Vuvudazid };
  write_to_pty: { args: { agentId: string; data: string }; result: null };
  wsl_enable_begin: { args: {}; result: { rebootRequired: boolean; stepText?: string } };
};
