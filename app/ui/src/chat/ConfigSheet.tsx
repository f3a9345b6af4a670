// A chat agent's harness settings, over the lower part of its pane: the
// catalog of configCatalog.ts read through the harness's config commands,
// changes shown at once and applied together 700 ms after the last one.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { agents, errorText } from "../client/commands";
import { log } from "../client/log";
import { Switch } from "../shell/Switch";
import {
  catalogFor,
  claudeAfterApply,
  codexRows,
  harnessSupports,
  mergeSchema,
  moveHighlight,
  museChanges,
  museNotice,
  PendingApply,
  preview,
  queryWords,
  readSchema,
  readStored,
  resolveRows,
  rowMatches,
  storageOf,
  type Row,
  type RowDef,
  type SchemaEntry,
} from "./configCatalog";
import "./configSheet.css";

// The last schema Claude Code gave, kept for the page: every later sheet
// starts from it before its own answer arrives.
let keptSchema: SchemaEntry[] | null = null;

const ALL = "\u0000all";
// A pane is ready once its spawn is sent; the harness itself comes up a
// little later (Codex after its app-server's handshake), and until then its
// engine answers "noChild". The sheet waits for it while it stays open.
const HARNESS_START_RETRY_MS = 500;
const HARNESS_START_TRIES = 40;
const TERMINAL_HINT = "Affects the terminal surface. The chat pane does not use it.";

export type ConfigSheetProps = {
  projectId: string;
  agentId: string;
  kind: string;
  busy: boolean;
  live: { model: string | null; permissionMode: string | null };
  sendToHarness: (text: string) => void;
  onClose: () => void;
};

export function ConfigSheet({ projectId, agentId, kind, busy, live, sendToHarness, onClose }: ConfigSheetProps) {
  const catalog = catalogFor(kind);
  const [defs, setDefs] = useState<RowDef[]>(() => (catalog.kind === "claude" ? mergeSchema(catalog.rows, keptSchema) : catalog.rows));
  const [rows, setRows] = useState<Row[] | null>(null);
  const [edits, setEdits] = useState<Map<string, string>>(() => new Map());
  const [pending, setPending] = useState<Map<string, string>>(() => new Map());
  const [notice, setNoticeState] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [group, setGroup] = useState<string>(catalog.groups[0]!);
  const [hl, setHl] = useState(-1);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const live$ = useRef(live);
  live$.current = live;
  const busy$ = useRef(busy);
  busy$.current = busy;
  const rereadWhenIdle = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const setNotice = useCallback((n: string | null) => {
    setNoticeState(n);
    if (n !== null) setEdits(new Map());
  }, []);

  // An edit stays shown until the value read back equals it.
  const settle = useCallback((next: Row[]) => {
    setRows(next);
    setEdits((e) => {
      if (e.size === 0) return e;
      const m = new Map(e);
      for (const row of next) if (m.get(row.key) === row.value) m.delete(row.key);
      return m;
    });
  }, []);

  const read = useCallback(
    async (withSchema: boolean, tries = 0): Promise<void> => {
      if (catalog.kind === "codex") {
        try {
          const listed = await agents("gui_codex_config", { projectId, agentId });
          if (!mounted.current) return;
          settle(codexRows(listed));
        } catch (e) {
          if (!mounted.current) return;
          const code = errorText(e);
          if (code === "noChild" && tries < HARNESS_START_TRIES) {
            window.setTimeout(() => mounted.current && void read(withSchema, tries + 1), HARNESS_START_RETRY_MS);
            return;
          }
          settle([]);
        }
        return;
      }
      let merged = defs;
      let schema = keptSchema;
      if (catalog.kind === "claude" && withSchema) {
        try {
          const s = readSchema(await agents("gui_claude_config_schema"));
          if (s) keptSchema = s;
        } catch (e) {
          log.warn("ui.config_schema_failed", { error: errorText(e) });
        }
        schema = keptSchema;
        merged = mergeSchema(catalog.rows, schema);
        if (mounted.current) setDefs(merged);
      }
      let stored = null;
      try {
        stored =
          catalog.kind === "claude"
            ? // The command takes a map: no key with a storage list of its own is an empty one.
              readStored(await agents("gui_claude_config", { projectId, agentId, keys: merged.map((r) => r.key), storage: storageOf(merged, schema) }))
            : readStored(await agents("gui_muse_config", { projectId, agentId, keys: merged.map((r) => r.key) }));
      } catch {
        // A failed read shows the fallbacks.
      }
      if (!mounted.current) return;
      settle(resolveRows(merged, stored, catalog.kind === "claude" ? live$.current : {}));
    },
    [catalog, defs, projectId, agentId, settle],
  );

  useEffect(() => {
    void read(true);
    searchRef.current?.focus();
    // Read once per opening; later reads follow the applies.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Live rows follow the session while the sheet is open.
  useEffect(() => {
    setRows((rs) => (rs && catalog.kind === "claude" ? resolveRowsLive(rs, live) : rs));
  }, [live.model, live.permissionMode, catalog.kind]);

  useEffect(() => {
    if (!busy && rereadWhenIdle.current) {
      rereadWhenIdle.current = false;
      void read(false);
    }
  }, [busy, read]);

  const apply = useCallback(
    async (changes: Map<string, string>) => {
      setPending(new Map());
      if (catalog.kind === "claude") {
        let answer: { forCli?: unknown; persisted?: unknown } | null = null;
        try {
          answer = await agents("gui_claude_config_apply", { projectId, agentId, changes: [...changes] });
        } catch (e) {
          log.warn("ui.config_apply_failed", { agentId, error: errorText(e) });
        }
        const after = claudeAfterApply(changes, answer, busy$.current);
        if (after.message) sendToHarness(after.message);
        if (after.reread === "now" || !busy$.current) void read(false);
        else rereadWhenIdle.current = true;
        return;
      }
      if (catalog.kind === "codex") {
        for (const [key, value] of changes) {
          try {
            await agents("gui_codex_config_set", { projectId, agentId, key: `features.${key}`, enabled: value === "true" });
            if (!mounted.current) continue;
            setRows((rs) => rs?.map((r) => (r.key === key ? { ...r, value } : r)) ?? rs);
            setEdits((e) => {
              const m = new Map(e);
              m.delete(key);
              return m;
            });
          } catch (e) {
            if (mounted.current) setNotice(`Couldn't save ${key}: ${errorText(e)}`);
          }
        }
        return;
      }
      try {
        await agents("gui_muse_config_set", { projectId, agentId, changes: museChanges(catalog.rows, changes) });
      } catch (e) {
        const code = errorText(e);
        log.warn("ui.muse_config_apply_failed", { agentId, keys: [...changes.keys()].join(","), error: code });
        if (mounted.current) setNotice(museNotice(code));
      }
      if (mounted.current) void read(false);
    },
    [catalog, projectId, agentId, read, sendToHarness, setNotice],
  );

  const applyRef = useRef(apply);
  applyRef.current = apply;
  const queue = useMemo(() => new PendingApply((c) => void applyRef.current(c)), []);
  // Closing applies what is pending.
  useEffect(() => () => queue.flush(), [queue]);

  const change = (key: string, value: string) => {
    setEdits((e) => new Map(e).set(key, value));
    queue.change(key, value);
    setPending(queue.snapshot());
  };

  const close = () => {
    queue.flush();
    onClose();
  };

  const shown = useMemo(() => {
    const base = (rows ?? []).filter((r) => r.key !== "remoteControl" || harnessSupports(kind, "remoteControl"));
    return base.map((r) => (edits.has(r.key) ? { ...r, value: edits.get(r.key)! } : r));
  }, [rows, edits, kind]);
  const words = queryWords(query);
  const groups = useMemo(() => {
    const gs = [...catalog.groups];
    for (const r of shown) if (!gs.includes(r.group)) gs.push(r.group);
    return gs.filter((g) => shown.some((r) => r.group === g));
  }, [catalog.groups, shown]);
  const matching = shown.filter((r) => rowMatches(r, words));
  const selected = words.length > 0 ? ALL : groups.includes(group) ? group : (groups[0] ?? group);
  const visible = selected === ALL ? matching : shown.filter((r) => r.group === selected);

  const onQuery = (q: string) => {
    setQuery(q);
    setHl(-1);
    if (queryWords(q).length === 0) setGroup(groups[0] ?? catalog.groups[0]!);
  };

  const activate = (row: Row) => {
    const li = listRef.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(row.key)}"]`);
    if (row.type.kind === "bool") change(row.key, row.value === "true" ? "false" : "true");
    else {
      const ctl = li?.querySelector<HTMLInputElement | HTMLSelectElement>("input, select");
      ctl?.focus();
      if (ctl instanceof HTMLSelectElement) {
        try {
          ctl.showPicker();
        } catch {
          // a picker that cannot open stays focused
        }
      }
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const inRowControl = (e.target as HTMLElement).closest(".config-row") !== null;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (inRowControl && (e.target as HTMLElement).tagName === "SELECT") return;
      e.preventDefault();
      setHl((h) => moveHighlight(h, visible.length, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter" && !inRowControl && hl >= 0 && hl < visible.length) {
      e.preventDefault();
      activate(visible[hl]!);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (query !== "") {
        onQuery("");
        searchRef.current?.focus();
      } else close();
    }
  };

  useEffect(() => {
    if (hl < 0) return;
    listRef.current?.querySelectorAll<HTMLElement>(".config-row")[hl]?.scrollIntoView?.({ block: "nearest" });
  }, [hl]);

  const srcLabel = (r: Row) => catalog.sourceLabels[r.source];
  return (
    <div className="config-sheet" role="dialog" aria-label={catalog.accessibleName} onKeyDown={onKeyDown}>
      <header className="config-head">
        <h2>{catalog.heading}</h2>
        <input
          ref={searchRef}
          type="search"
          placeholder="Search settings…"
          aria-label="Search settings"
          value={query}
          onChange={(e) => onQuery(e.target.value)}
        />
        <button type="button" className="icon" aria-label="Close settings" onClick={close}>
          ×
        </button>
      </header>
      <div className="config-body">
        <nav aria-label="Setting categories" className="config-groups">
          {words.length > 0 && (
            <button type="button" aria-current="true" className="on">
              All results <span className="count">{matching.length}</span>
            </button>
          )}
          {groups.map((g) => {
            const n = matching.filter((r) => r.group === g).length;
            return (
              <button
                key={g}
                type="button"
                className={`${selected === g ? "on" : ""}${words.length > 0 && n === 0 ? " dim" : ""}`}
                aria-current={selected === g ? "true" : undefined}
                onClick={() => {
                  setQuery("");
                  setGroup(g);
                  setHl(-1);
                }}
              >
                {g}
                {words.length > 0 && <span className="count">{n}</span>}
              </button>
            );
          })}
        </nav>
        <div className="config-list-wrap">
          {notice && (
            <p role="alert" className="config-notice">
              {notice}
            </p>
          )}
          {rows === null && <p className="muted">Reading settings…</p>}
          {rows !== null && words.length > 0 && matching.length === 0 && <p className="muted">{`No setting matches “${query.trim()}”.`}</p>}
          <ul className="config-list" ref={listRef} aria-label={selected === ALL ? "All results" : selected}>
            {visible.map((r, i) => (
              <li key={r.key} data-key={r.key} className={`config-row${i === hl ? " hl" : ""}`} aria-current={i === hl ? "true" : undefined}>
                <div className="config-text">
                  <span className="config-label">{r.label}</span>
                  {selected === ALL && <span className="muted config-group">{r.group}</span>}
                  {r.terminalOnly && (
                    <span className="badge" title={TERMINAL_HINT}>
                      terminal only
                    </span>
                  )}
                  {catalog.showSources && (
                    <>
                      {r.type.kind === "bool" && <span className="muted">{r.value === "true" ? "on" : "off"}</span>}
                      <span className="chip">{srcLabel(r)}</span>
                    </>
                  )}
                  {r.description && <span className="muted config-desc">{r.description}</span>}
                  {r.source === "project" && !edits.has(r.key) && <span className="config-lock">{`Set by ${srcLabel(r)} — /config cannot change it.`}</span>}
                </div>
                <RowControl row={r} sourceLabel={srcLabel(r)} onChange={(v) => change(r.key, v)} />
              </li>
            ))}
          </ul>
        </div>
      </div>
      <footer className="config-foot">
        {pending.size > 0 ? (
          <>
            <code className="config-preview">{preview(catalog, pending)}</code>
            <button type="button" onClick={() => queue.flush()}>
              Apply now
            </button>
          </>
        ) : (
          <span className="muted">↑↓ move · Enter change · Esc close</span>
        )}
      </footer>
    </div>
  );
}

function resolveRowsLive(rows: Row[], live: { model: string | null; permissionMode: string | null }): Row[] {
  return rows.map((r) => {
    if (!r.live) return r;
    const v = r.key === "model" ? live.model : live.permissionMode;
    return typeof v === "string" && v !== "" ? { ...r, value: v, source: "session" } : r;
  });
}

function RowControl({ row, sourceLabel, onChange }: { row: Row; sourceLabel: string; onChange: (v: string) => void }) {
  const [draft, setDraft] = useState(row.value);
  useEffect(() => setDraft(row.value), [row.value]);
  if (row.type.kind === "bool") return <Switch label={row.label} on={row.value === "true"} onChange={(v) => onChange(v ? "true" : "false")} />;
  if (row.type.kind === "text") {
    return (
      <input
        type="text"
        aria-label={row.label}
        placeholder={row.type.placeholder}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={() => draft !== row.value && onChange(draft)}
        onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
      />
    );
  }
  const options = row.type.options;
  const inForce = !options.includes(row.value);
  return (
    <select aria-label={row.label} title={`${row.label} · from ${sourceLabel}`} value={row.value} onChange={(e) => onChange(e.target.value)}>
      {inForce && <option value={row.value}>{`${row.value === "" ? "—" : row.value} · In force`}</option>}
      {options.map((o) => (
        <option key={o} value={o}>
          {o === "default" || o === "auto" ? `${o} · Default` : o}
        </option>
      ))}
    </select>
  );
}
