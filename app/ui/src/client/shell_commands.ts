// Generated from the app shell's command table (app/shell_command_table.h)
// by command_table_gen (the build runs it); do not edit: change the table
// and build.
//
// Argument keys of each command of the shell and of the platform's modules
// the page calls.
export const SHELL_COMMANDS = {
  log_event: ["level", "event", "detail"],
  shell_app_info: [],
  shell_vuvudazid_load: [],
  shell_release_job_status: [],
  shell_reveal_window: [],
  shell_update_state: [],
  shell_update_check: [],
  shell_update_restart: [],
  shell_set_app_enabled: ["appId", "enabled"],
  shell_set_last_active_app: ["appId"],
  shell_set_close_to_tray: ["enabled"],
  "plugin:opener|open_url": ["url", "with"],
  "plugin:opener|reveal_item_in_dir": ["paths"],
  "plugin:clipboard-manager|write_text": ["text"],
  "plugin:clipboard-manager|read_text": [],
  "plugin:dialog|open": ["options"],
  "plugin:window|minimize": ["label"],
  "plugin:window|toggle_maximize": ["label"],
  "plugin:window|close": ["label"],
  "plugin:window|is_maximized": ["label"],
  "folder_picker|state": ["dialog"],
  "folder_picker|list": ["dialog", "path"],
  "folder_picker|choose": ["dialog", "path"],
  "folder_picker|cancel": ["dialog"],
} as const satisfies Record<string, readonly string[]>;

// Each command's argument record (an argument that may be left out is
// optional and may be null) and the type of its answer.
export type ShellCommandTypes = {
  log_event: { args: { level: string; event: string; detail: string }; result: null };
  shell_app_info: { args: {}; result: { version: string; channel: string; commit: string; isLocalBuild: boolean; otherChannel: { name: string; downloadUrl: string } } };
  shell_vuvudazid_load: { args: {}; result: { schemaVersion: number; enabledApps: Record<string, boolean>; lastActiveApp: string | null; windows: { closeToTray: boolean } } };
  shell_release_job_status: { args: {}; result: { status: string; step: string | null; version: string; finishedAt: string; tokenExpiresOn: string | null; tokenWarning: boolean } | null };
  shell_reveal_window: { args: {}; result: null };
  shell_update_state: { args: {}; result: { state: "disabled"; current: string } | { state: "idle"; current: string } | { state: "checking"; current: string } | { state: "upToDate"; current: string; checkedAt: string } | { state: "downloading"; current: string; version: string; downloaded: number; total: number | null } | { state: "ready"; current: string; version: string; notes: string; pubDate: string | null } | { state: "installing"; current: string; version: string } | { state: "failed"; current: string; stage: string; message: string; checkedAt: string | null; reason: string | null } };
  shell_update_check: { args: {}; result: { state: "disabled"; current: string } | { state: "idle"; current: string } | { state: "checking"; current: string } | { state: "upToDate"; current: string; checkedAt: string } | { state: "downloading"; current: string; version: string; downloaded: number; total: number | null } | { state: "ready"; current: string; version: string; notes: string; pubDate: string | null } | { state: "installing"; current: string; version: string } | { state: "failed"; current: string; stage: string; message: string; checkedAt: string | null; reason: string | null } };
  shell_update_restart: { args: {}; result: null };
  shell_set_app_enabled: { args: { appId: string; enabled: boolean }; result: null };
  shell_set_last_active_app: { args: { appId: string }; result: null };
  shell_set_close_to_tray: { args: { enabled: boolean }; result: null };
  "plugin:opener|open_url": { args: { url: string; with?: string | null }; result: null };
  "plugin:opener|reveal_item_in_dir": { args: { paths: readonly string[] }; result: null };
  "plugin:clipboard-manager|write_text": { args: { text: string }; result: null };
  "plugin:clipboard-manager|read_text": { args: {}; result: string };
  "plugin:dialog|open": { args: { options: object }; result: string | null };
  "plugin:window|minimize": { args: { label?: string | null }; result: null };
  "plugin:window|toggle_maximize": { args: { label?: string | null }; result: null };
  "plugin:window|close": { args: { label?: string | null }; result: null };
  "plugin:window|is_maximized": { args: { label?: string | null }; result: boolean };
  "folder_picker|state": { args: { dialog?: string | null }; result: { title: string; start: string } };
  "folder_picker|list": { args: { dialog?: string | null; path: string }; result: { path: string; parent: string | null; dirs: string[]; truncated: boolean } };
  "folder_picker|choose": { args: { dialog?: string | null; path: string }; result: null };
  "folder_picker|cancel": { args: { dialog?: string | null }; result: null };
};
