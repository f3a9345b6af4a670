// The UI's only logging path: every line goes to the native log through
// log_event, so it sits beside the app's own lines in one file.
import { invoke } from "../ipc";

export type LogLevel = "debug" | "info" | "warn" | "error";
export type LogFields = Record<string, unknown>;

// key=value pairs joined by single blanks; white space inside a value
// would split the pair in the log line, so each run of it becomes "_".
export function formatDetail(fields: LogFields = {}): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(fields)) {
    if (v === null || v === undefined) continue;
    parts.push(`${k}=${String(v).replace(/\s+/g, "_")}`);
  }
  return parts.join(" ");
}

type Sender = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
let send: Sender = invoke;
export function setLogSender(s: Sender): void {
  send = s;
}

function emit(level: LogLevel, event: string, fields?: LogFields): void {
  try {
    send("log_event", { level, event, detail: formatDetail(fields) }).catch(() => {});
  } catch {
    // logging never breaks the caller
  }
}

export const log = {
  debug: (event: string, fields?: LogFields) => emit("debug", event, fields),
  info: (event: string, fields?: LogFields) => emit("info", event, fields),
  warn: (event: string, fields?: LogFields) => emit("warn", event, fields),
  error: (event: string, fields?: LogFields) => emit("error", event, fields),
};

// How an error value is named in a log field.
export function errorName(e: unknown): string {
  if (e === null) return "null";
  if (e instanceof Error) return e.name;
  return typeof e;
}
