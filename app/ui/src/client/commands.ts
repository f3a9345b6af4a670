// Typed access to the native commands. Agents commands go as
// "plugin:agents|" + name with an argument record the generated table types
// (a wrong key, a missing one or a value of another type fails the page's
// build); app shell commands by their bare names.
//
// Web UI shell (`app/ui/src`): `client/` is the only way to the native side:
// `commands.ts` (`agents("<name>", {record})`, the record typed by
// `agent_commands.ts`, generated from the native command table with each
// command's argument keys in send order, nulls for the "?" ones, its argument
// record's TypeScript types and its answer type; shell commands and desktop
// services as typed functions over `shell_commands.ts`, generated in the
// same way from the shell's command table, app/shell_command_table.h;
// raw-body upload with percent-encoded headers), `document.ts` (the document's records), `answers.ts` (answer
// readers several views share), `listen.ts` (the
// one listening service: removal retried at 16/100/500/2000 ms, late
// registrations removed, no callback after removal), `log.ts` (`log_event` as
// the only log path), `refusals.ts` (refusal codes to user texts, whether
// bare or inside a handler's sentence; `knownRefusalText` answers null for a
// code it does not know, so a caller tells a known refusal by its code). `shell/` holds the rule modules
// (chords, zoom, theme, update texts, platform) as plain functions that
// Vitest tables cover, and the React parts: the error boundary, the theme and
// zoom providers, the app shell (rail, app area, settings overlay frame
// loaded lazily, caption buttons on Windows, first-run gate), which calls
// `shell_reveal_window` once, on the frame after its first render. `make
// test` runs the Vitest tables as the ctest `ui_vitest`, and the page's
// import layers (docs/design.md) as `ui_imports`.
import { invoke, IpcError } from "../ipc";
import { AGENT_COMMANDS, type AgentCommandTypes } from "./agent_commands";
import type { ShellCommandTypes } from "./shell_commands";

type Invoker = (cmd: string, args?: Record<string, unknown> | { body: BodyInit; headers: Record<string, string> }) => Promise<unknown>;
let call: Invoker = invoke;
export function setInvoker(i: Invoker): void {
  call = i;
}

// The one place an answer takes the type its command declares: the native
// side writes it from the C++ type both generated tables are derived from,
// which the compiler cannot follow across the wire.
function declared<T>(answer: Promise<unknown>): Promise<T> {
  return answer as Promise<T>;
}

// Argument keys of each agents command, generated from the native commands'
// declarations.
export { AGENT_COMMANDS };

export type AgentCommand = keyof AgentCommandTypes;
export type ArgsOf<K extends AgentCommand> = AgentCommandTypes[K]["args"];
export type ResultOf<K extends AgentCommand> = AgentCommandTypes[K]["result"];

// The argument object of an agents command as it is sent: its keys in the
// table's order, a key the table marks "?" as null when the record leaves it
// out, any other left-out key not at all.
export function agentArgs<K extends AgentCommand>(cmd: K, args: ArgsOf<K>): Record<string, unknown> {
  const keys: readonly string[] = AGENT_COMMANDS[cmd];
  const given = args as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const k of keys) {
    const optional = k.endsWith("?");
    const name = optional ? k.slice(0, -1) : k;
    const v = given[name];
    if (v === undefined) {
      if (optional) out[name] = null;
      continue;
    }
    out[name] = v;
  }
  return out;
}

// A command without arguments may be called without a record.
export type ArgsParam<K extends AgentCommand> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

export function agents<K extends AgentCommand>(cmd: K, ...args: ArgsParam<K>): Promise<ResultOf<K>> {
  const record = (args[0] ?? {}) as ArgsOf<K>;
  return declared(call(`plugin:agents|${cmd}`, agentArgs(cmd, record)));
}

// Sign-in checks that take a harness kind only when one is given.
export function hostLoginVerify(hostId: string, kind: string): Promise<ResultOf<"host_login_verify">> {
  return agents("host_login_verify", { hostId, kind });
}
export function hostLoginBegin(hostId: string, kind: string): Promise<ResultOf<"host_login_begin">> {
  return agents("host_login_begin", { hostId, kind });
}

export type FirstrunRecord =
  | { kind: "step"; step: string; outcome: string; durMs: number }
  | { kind: "resumed"; step: string }
  | { kind: "reboot" };
export function firstrunLog(rec: FirstrunRecord): Promise<ResultOf<"firstrun_log">> {
  return agents("firstrun_log", rec);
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
export function guiUpload(body: BodyInit, fileName: string, agentId: string, uploadId?: string): Promise<ResultOf<"gui_upload">> {
  return declared(call("plugin:agents|gui_upload", { body, headers: uploadHeaders(fileName, agentId, uploadId) }));
}

export function saveTaskImage(bytes: Uint8Array): Promise<string> {
  return agents("save_task_image", { bytes: Array.from(bytes) });
}

// The answer comes as raw bytes or as a JSON array of numbers.
export function toBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  throw new Error("not a byte array");
}
export async function guiReadAttachment(projectId: string, agentId: string, path: string): Promise<Uint8Array> {
  return toBytes(await agents("gui_read_attachment", { projectId, agentId, path }));
}

// The address the shell serves a granted video at, to this window alone.
export async function guiAllowMedia(projectId: string, agentId: string, path: string): Promise<string> {
  return (await agents("gui_allow_media", { projectId, agentId, path })) as string;
}

// The shell's own commands and the platform's that the page calls, by their
// bare names, typed by `shell_commands.ts` (generated from the shell's
// command table): each one's argument record and answer.
export type ShellCommand = keyof ShellCommandTypes;
export type ShellArgsOf<K extends ShellCommand> = ShellCommandTypes[K]["args"];
export type ShellResultOf<K extends ShellCommand> = ShellCommandTypes[K]["result"];
type ShellArgsParam<K extends ShellCommand> = {} extends ShellArgsOf<K> ? [args?: ShellArgsOf<K>] : [args: ShellArgsOf<K>];

export function shellCommand<K extends ShellCommand>(cmd: K, ...args: ShellArgsParam<K>): Promise<ShellResultOf<K>> {
  const record: Record<string, unknown> | undefined = args[0];
  return declared(record === undefined ? call(cmd) : call(cmd, record));
}

// App shell commands. The page reads these members of its settings.
export type AppInfo = ShellResultOf<"shell_app_info">;
export type ShellSettings = Pick<ShellResultOf<"shell_vuvudazid_load">, "schemaVersion" | "enabledApps" | "lastActiveApp">;
export const shell = {
  appInfo: () => shellCommand("shell_app_info"),
  load: (): Promise<ShellSettings> => shellCommand("shell_vuvudazid_load"),
  setAppEnabled: (appId: string, enabled: boolean) => shellCommand("shell_set_app_enabled", { appId, enabled }),
  setLastActiveApp: (appId: string) => shellCommand("shell_set_last_active_app", { appId }),
  setCloseToTray: (enabled: boolean) => shellCommand("shell_set_close_to_tray", { enabled }),
  releaseJobStatus: () => shellCommand("shell_release_job_status"),
  updateState: () => shellCommand("shell_update_state"),
  updateCheck: () => shellCommand("shell_update_check"),
  updateRestart: () => shellCommand("shell_update_restart"),
  revealWindow: () => shellCommand("shell_reveal_window"),
};

// Desktop shell services.
export const desktop = {
  openUrl: (url: string, withApp: string | null = null) => shellCommand("plugin:opener|open_url", { url, with: withApp }),
  revealItemInDir: (paths: string[]) => shellCommand("plugin:opener|reveal_item_in_dir", { paths }),
  writeText: (text: string) => shellCommand("plugin:clipboard-manager|write_text", { text }),
  readText: () => shellCommand("plugin:clipboard-manager|read_text"),
  pickFolder: () => shellCommand("plugin:dialog|open", { options: { directory: true, multiple: false } }),
  minimize: () => shellCommand("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => shellCommand("plugin:window|toggle_maximize", { label: "main" }),
  close: () => shellCommand("plugin:window|close", { label: "main" }),
  isMaximized: () => shellCommand("plugin:window|is_maximized", { label: "main" }),
};

// The open-folder chooser a page draws when the shell has no window to open
// its picker in: the picker's own calls, naming the dialog they answer.
export type FolderListing = ShellResultOf<"folder_picker|list">;
export const folderPicker = {
  state: (dialog: string) => shellCommand("folder_picker|state", { dialog }),
  list: (dialog: string, path: string) => shellCommand("folder_picker|list", { dialog, path }),
  choose: (dialog: string, path: string) => shellCommand("folder_picker|choose", { dialog, path }),
  cancel: (dialog: string) => shellCommand("folder_picker|cancel", { dialog }),
};

// The text of a rejection.
export function errorText(e: unknown): string {
  if (e instanceof IpcError) return typeof e.value === "string" ? e.value : JSON.stringify(e.value);
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}
