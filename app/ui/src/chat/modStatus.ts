// The harness's project mods as the composer lists them: what
// `gui_mod_statuses` answers, then every "agents:mod-status" notice for the
// agent; per mod the notice with the newest `at` wins.
export type ModStatus = { plugin: string; state: "ready" | "error" | "notLoaded"; message: string | null; event: string | null; at: string };

const STATES = new Set(["ready", "error", "notLoaded"]);

export function asModStatus(v: unknown, agentId: string): ModStatus | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (o.agentId !== agentId || typeof o.plugin !== "string" || o.plugin === "" || typeof o.state !== "string" || !STATES.has(o.state)) return null;
  return {
    plugin: o.plugin,
    state: o.state as ModStatus["state"],
    message: typeof o.message === "string" && o.message.trim() ? o.message : null,
    event: typeof o.event === "string" ? o.event : null,
    at: typeof o.at === "string" ? o.at : "",
  };
}

const when = (at: string) => {
  const t = Date.parse(at);
  return Number.isFinite(t) ? t : -Infinity;
};

// The list with one record merged in, sorted by mod name.
export function mergeModStatus(list: readonly ModStatus[], rec: ModStatus): ModStatus[] {
  const i = list.findIndex((m) => m.plugin === rec.plugin);
  if (i >= 0 && when(list[i].at) > when(rec.at)) return list as ModStatus[];
  const next = i >= 0 ? list.map((m, j) => (j === i ? rec : m)) : [...list, rec];
  return next.sort((a, b) => (a.plugin < b.plugin ? -1 : a.plugin > b.plugin ? 1 : 0));
}

export function modStatusText(m: ModStatus): string {
  const word = m.state === "ready" ? "ready" : m.state === "error" ? "failed" : "not loaded";
  return m.message ? `${m.plugin}: ${word} — ${m.message}` : `${m.plugin}: ${word}`;
}

// `gui_local_commands`: the project's and the user's own slash commands.
export type LocalCommand = { name: string; description: string | null; scope: string };
export function asLocalCommands(v: unknown): LocalCommand[] {
  if (!Array.isArray(v)) return [];
  const out: LocalCommand[] = [];
  for (const e of v) {
    if (!e || typeof e !== "object") continue;
    const o = e as Record<string, unknown>;
    const name = typeof o.name === "string" ? o.name.replace(/^\//, "") : "";
    if (!/^[\w:.-]+$/.test(name)) continue;
    out.push({ name, description: typeof o.description === "string" && o.description.trim() ? o.description.trim() : null, scope: typeof o.scope === "string" ? o.scope : "" });
  }
  return out;
}
