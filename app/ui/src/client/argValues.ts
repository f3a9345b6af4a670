// An argument record as the values in its command's key order, trailing
// left-out ones dropped: how the page's scripted native sides in tests read
// a call.
import { AGENT_COMMANDS } from "./agent_commands";
import type { AgentCommand } from "./commands";

export function argValues(cmd: string, record: unknown): unknown[] {
  const keys: readonly string[] = AGENT_COMMANDS[cmd as AgentCommand] ?? [];
  const r = (record ?? {}) as Record<string, unknown>;
  const out = keys.map((k) => r[k.replace(/\?$/, "")]);
  while (out.length && out[out.length - 1] === undefined) out.pop();
  return out;
}
