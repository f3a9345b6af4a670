// The page's copy of the UI state file (active agent, composer drafts,
// saved drafts). Every change lands in memory at once and is folded into
// one pending patch, written 400 ms after the first change of a batch; a
// failed write is folded back and retried with a doubling delay, so no edit
// is lost to a failure or to a reload from elsewhere.

export type UiState = {
  activeAgentId: string | null;
  composerDrafts: Record<string, string>;
  savedDrafts: Record<string, string[]>;
  readOnly: boolean;
};
export type UiPatch = {
  activeAgentId?: string | null;
  composerDrafts?: Record<string, string | null>;
  savedDrafts?: Record<string, string[] | null>;
};

export type UiStateBackend = {
  load: () => Promise<unknown>;
  patch: (p: UiPatch) => Promise<unknown>;
};
export type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (h: unknown) => void;
};

export const BATCH_MS = 400;
export const RETRY_FIRST_MS = 2000;
export const RETRY_MAX_MS = 60_000;
export const DRAFT_MAX = 100_000;
export const SAVED_MAX = 20;
export const SAVED_LEN_MAX = 20_000;

const empty = (): UiState => ({ activeAgentId: null, composerDrafts: {}, savedDrafts: {}, readOnly: false });

export function mergePatch(a: UiPatch, b: UiPatch): UiPatch {
  const out: UiPatch = { ...a };
  if ("activeAgentId" in b) out.activeAgentId = b.activeAgentId;
  if (b.composerDrafts) out.composerDrafts = { ...(a.composerDrafts ?? {}), ...b.composerDrafts };
  if (b.savedDrafts) out.savedDrafts = { ...(a.savedDrafts ?? {}), ...b.savedDrafts };
  return out;
}

export function applyPatch(s: UiState, p: UiPatch): UiState {
  const out: UiState = { ...s };
  if ("activeAgentId" in p) out.activeAgentId = p.activeAgentId ?? null;
  if (p.composerDrafts) {
    const d = { ...s.composerDrafts };
    for (const [k, v] of Object.entries(p.composerDrafts)) if (v === null) delete d[k]; else d[k] = v;
    out.composerDrafts = d;
  }
  if (p.savedDrafts) {
    const d = { ...s.savedDrafts };
    for (const [k, v] of Object.entries(p.savedDrafts)) if (v === null) delete d[k]; else d[k] = v;
    out.savedDrafts = d;
  }
  return out;
}

function asState(v: unknown): UiState {
  const o = (typeof v === "object" && v !== null ? v : {}) as Partial<UiState>;
  const strMap = (m: unknown): Record<string, string> => {
    const r: Record<string, string> = {};
    if (m && typeof m === "object") for (const [k, x] of Object.entries(m)) if (typeof x === "string") r[k] = x;
    return r;
  };
  const listMap = (m: unknown): Record<string, string[]> => {
    const r: Record<string, string[]> = {};
    if (m && typeof m === "object") for (const [k, x] of Object.entries(m)) if (Array.isArray(x)) r[k] = x.filter((t) => typeof t === "string");
    return r;
  };
  return {
    activeAgentId: typeof o.activeAgentId === "string" ? o.activeAgentId : null,
    composerDrafts: strMap(o.composerDrafts),
    savedDrafts: listMap(o.savedDrafts),
    readOnly: o.readOnly === true,
  };
}

const cutCodePoints = (t: string, n: number) => {
  if (t.length <= n) return t;
  return Array.from(t).slice(0, n).join("");
};

export class UiStateStore {
  private state: UiState = empty();
  private pending: UiPatch | null = null;
  private inFlight: UiPatch | null = null;
  // Patches sent after a load began: re-applied over that load's answer.
  private sentSince: { ticket: number; patch: UiPatch }[] = [];
  private timer: unknown = null;
  private delay = RETRY_FIRST_MS;
  private retrying = false;
  private ticket = 0;
  private applied = 0;
  private subs = new Set<() => void>();
  loaded = false;

  constructor(
    private backend: UiStateBackend,
    private timers: Timers = { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as number) },
  ) {}

  get(): UiState {
    return this.state;
  }
  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }
  private tell() {
    for (const f of this.subs) f();
  }

  // `asked`: an answer to a load the page asked for already, taken as this
  // load's own.
  async load(asked: Promise<unknown> | null = null): Promise<void> {
    const t = ++this.ticket;
    let v: unknown;
    try {
      v = await (asked ?? this.backend.load());
    } catch {
      console.warn("[vuvudazid] ui_state.load failed; drafts stay in memory for this run");
      if (t >= this.applied) this.loaded = true;
      this.tell();
      return;
    }
    this.settle(t, v);
  }
  // An answer the page already holds, taken at once as a load's.
  take(v: unknown): void {
    this.settle(++this.ticket, v);
  }
  private settle(t: number, v: unknown) {
    if (t < this.applied) return;
    this.applied = t;
    let s = asState(v);
    // What was sent after this load began, then what is not sent yet.
    for (const e of this.sentSince) if (e.ticket >= t) s = applyPatch(s, e.patch);
    this.sentSince = this.sentSince.filter((e) => e.ticket > t);
    if (this.inFlight) s = applyPatch(s, this.inFlight);
    if (this.pending) s = applyPatch(s, this.pending);
    this.state = s;
    this.loaded = true;
    this.tell();
  }

  private change(p: UiPatch) {
    this.state = applyPatch(this.state, p);
    this.tell();
    if (this.state.readOnly) return;
    this.pending = this.pending ? mergePatch(this.pending, p) : p;
    if (this.timer === null && !this.inFlight) this.timer = this.timers.set(() => void this.flush(), BATCH_MS);
  }

  private async flush(): Promise<void> {
    this.timer = null;
    if (!this.pending || this.inFlight) return;
    const p = this.pending;
    this.pending = null;
    this.inFlight = p;
    this.sentSince.push({ ticket: this.ticket, patch: p });
    try {
      await this.backend.patch(p);
      this.delay = RETRY_FIRST_MS;
      this.retrying = false;
    } catch {
      // Kept in memory; folded in front of what came since, and retried.
      this.pending = this.pending ? mergePatch(p, this.pending) : p;
      this.inFlight = null;
      const d = this.delay;
      this.delay = Math.min(this.delay * 2, RETRY_MAX_MS);
      this.retrying = true;
      this.timer = this.timers.set(() => void this.flush(), d);
      return;
    }
    this.inFlight = null;
    if (this.pending && this.timer === null) this.timer = this.timers.set(() => void this.flush(), this.retrying ? this.delay : BATCH_MS);
  }

  draft(agentId: string): string {
    return this.state.composerDrafts[agentId] ?? "";
  }
  setDraft(agentId: string, text: string): void {
    const t = cutCodePoints(text, DRAFT_MAX);
    if ((this.state.composerDrafts[agentId] ?? "") === t) return;
    this.change({ composerDrafts: { [agentId]: t === "" ? null : t } });
  }
  saved(agentId: string): string[] {
    return this.state.savedDrafts[agentId] ?? [];
  }
  saveDraft(agentId: string, text: string): boolean {
    const t = text.trim();
    if (t === "" || t.length > SAVED_LEN_MAX) return false;
    const list = this.saved(agentId).filter((x) => x !== t);
    list.push(t);
    this.change({ savedDrafts: { [agentId]: list.slice(-SAVED_MAX) } });
    return true;
  }
  clearDrafts(agentId: string, which: "composer" | "saved" | "both" = "both"): void {
    const p: UiPatch = {};
    if (which !== "saved" && agentId in this.state.composerDrafts) p.composerDrafts = { [agentId]: null };
    if (which !== "composer" && agentId in this.state.savedDrafts) p.savedDrafts = { [agentId]: null };
    if (p.composerDrafts || p.savedDrafts) this.change(p);
  }
  active(): string | null {
    return this.state.activeAgentId;
  }
  setActive(id: string | null): void {
    if (this.state.activeAgentId === id) return;
    this.change({ activeAgentId: id });
  }
}
