import { describe, expect, it, vi } from "vitest";
import {
  CLAUDE_CATALOG,
  MUSE_CATALOG,
  CODEX_CATALOG,
  catalogFor,
  claudeAfterApply,
  codexRows,
  labelFromKey,
  mergeSchema,
  moveHighlight,
  museChanges,
  museNotice,
  PendingApply,
  preview,
  queryWords,
  readSchema,
  resolveRows,
  rowMatches,
  storageOf,
} from "./configCatalog";

describe("catalogs", () => {
  it("have their rows in order and a catalog for every kind", () => {
    expect(CLAUDE_CATALOG.rows).toHaveLength(38);
    expect(MUSE_CATALOG.rows).toHaveLength(17);
    expect(CLAUDE_CATALOG.rows[0]!.key).toBe("autoCompact");
    expect(CLAUDE_CATALOG.rows.at(-1)!.key).toBe("remoteControl");
    expect(catalogFor("something-else")).toBe(CLAUDE_CATALOG);
    expect(catalogFor("codex")).toBe(CODEX_CATALOG);
    for (const c of [CLAUDE_CATALOG, MUSE_CATALOG]) for (const r of c.rows) expect(c.groups).toContain(r.group);
  });
});

describe("labelFromKey", () => {
  it.each([
    ["fooBarEnabled", "Foo bar"],
    ["tui.voice_mode", "Tui voice mode"],
    ["v2Thing", "V2 thing"],
    ["x", "X"],
  ])("%s → %s", (k, l) => expect(labelFromKey(k)).toBe(l));
});

describe("mergeSchema", () => {
  const schema = readSchema([
    { key: "autoCompact", label: "Compact automatically", options: ["true", "false"] },
    { key: "model", options: ["sonnet", "opus"] },
    { key: "language", options: null },
    { key: "timeFormat", options: ["auto", "12-hour"], storage: ["user"] },
    { key: "fooBarEnabled", options: ["true", "false"], default: true },
    { key: "newLimit", options: null, default: 4 },
    { key: "" },
    "junk",
  ])!;
  const rows = mergeSchema(CLAUDE_CATALOG.rows, schema);
  const byKey = Object.fromEntries(rows.map((r) => [r.key, r]));

  it("keeps listed and consent-gated rows in catalog order, then the schema's own", () => {
    expect(rows.map((r) => r.key)).toEqual(["autoCompact", "model", "timeFormat", "language", "artifacts", "chrome", "fooBarEnabled", "newLimit"]);
  });
  it("takes the schema's label and types, and drops a fallback the type cannot hold", () => {
    expect(byKey.autoCompact!.label).toBe("Compact automatically");
    expect(byKey.model!.type).toEqual({ kind: "choice", options: ["sonnet", "opus"] });
    expect(byKey.model!.fallback).toBe("");
    expect(byKey.language!.type).toEqual({ kind: "text", placeholder: "Default (English)" });
    expect(byKey.timeFormat!.fallback).toBe("auto");
  });
  it("appends unknown keys under Advanced with a made label and the schema's default", () => {
    expect(byKey.fooBarEnabled).toMatchObject({ label: "Foo bar", group: "Advanced", type: { kind: "bool" }, fallback: "true" });
    expect(byKey.newLimit).toMatchObject({ label: "New limit", type: { kind: "text" }, fallback: "4" });
  });
  it("uses the built-in catalog without a schema, and collects storage lists", () => {
    expect(mergeSchema(CLAUDE_CATALOG.rows, null)).toBe(CLAUDE_CATALOG.rows);
    expect(mergeSchema(CLAUDE_CATALOG.rows, [])).toBe(CLAUDE_CATALOG.rows);
    expect(storageOf(rows, schema)).toEqual({ timeFormat: ["user"] });
    expect(storageOf(rows, null)).toBeNull();
  });
});

describe("resolveRows", () => {
  const rows = resolveRows(
    CLAUDE_CATALOG.rows,
    [
      { key: "model", value: "sonnet", source: "user" },
      { key: "permissionMode", value: "plan", source: "project" },
      { key: "verbose", value: true, source: "projectLocal" },
      { key: "switchModelsOnFlag", value: true, source: "user" },
      { key: "language", value: 3, source: "legacy" },
      { key: "tips", value: { odd: 1 }, source: "user" },
      { key: "reduceMotion", value: Infinity, source: "user" },
    ],
    { model: "opus", permissionMode: "" },
  );
  const v = Object.fromEntries(rows.map((r) => [r.key, [r.value, r.source]]));
  it.each([
    ["model", "opus", "session"],
    ["permissionMode", "plan", "project"],
    ["verbose", "true", "projectLocal"],
    ["switchModelsOnFlag", "Switch automatically", "user"],
    ["language", "3", "legacy"],
    ["tips", "true", "default"],
    ["reduceMotion", "false", "default"],
    ["autoCompact", "true", "default"],
  ])("%s reads %s from %s", (k, value, source) => expect(v[k]).toEqual([value, source]));
  it("gives the fallbacks when the read failed", () => {
    expect(resolveRows(MUSE_CATALOG.rows, null).every((r) => r.source === "default" && r.value === r.fallback)).toBe(true);
  });
});

describe("codexRows", () => {
  it("keeps named, boolean, beta or stable features", () => {
    const rows = codexRows([
      { name: "web_search", displayName: "Web search", description: "Search", enabled: true, stage: "stable" },
      { name: "shell_snapshot", displayName: "", description: "", enabled: false, stage: "beta" },
      { name: "secret", enabled: true, stage: "underDevelopment" },
      { name: "", enabled: true, stage: "beta" },
      { name: "half", enabled: "yes", stage: "beta" },
    ]);
    expect(rows.map((r) => [r.key, r.label, r.value, r.description])).toEqual([
      ["web_search", "Web search", "true", "Search"],
      ["shell_snapshot", "shell_snapshot", "false", undefined],
    ]);
    expect(codexRows(null)).toEqual([]);
  });
});

describe("search", () => {
  const model = CLAUDE_CATALOG.rows.find((r) => r.key === "model")!;
  it.each([
    ["", true],
    ["  MODEL  ", true],
    ["opusplan", true],
    ["model sonnet", true],
    ["model vim", false],
    ["composer's picker", true],
  ])("%j matches the Model row: %s", (q, ok) => expect(rowMatches(model, queryWords(q))).toBe(ok));
});

describe("sheet keys and preview", () => {
  it("moves the highlight cyclically", () => {
    expect([moveHighlight(-1, 3, 1), moveHighlight(2, 3, 1), moveHighlight(0, 3, -1), moveHighlight(-1, 3, -1), moveHighlight(0, 0, 1)]).toEqual([0, 0, 2, 2, -1]);
  });
  it("previews the pairs in the order changed", () => {
    const p = new Map([
      ["verbose", "true"],
      ["model", "opus"],
    ]);
    expect(preview(CLAUDE_CATALOG, p)).toBe("/config verbose=true model=opus");
    expect(preview(MUSE_CATALOG, p)).toBe("settings.json: verbose=true model=opus");
  });
});

describe("applying", () => {
  it("sends Rere Doru booleans, a null default effort and the provider with a model", () => {
    const p = new Map([
      ["tui.voice_enabled", "false"],
      ["reasoning_effort", "default"],
      ["model", "muse-wonder-1.0"],
      ["run.workflow_trigger_mode", "off"],
    ]);
    expect(museChanges(MUSE_CATALOG.rows, p)).toEqual({ "tui.voice_enabled": false, reasoning_effort: null, model: "muse-wonder-1.0", "run.workflow_trigger_mode": "off", provider: "meta" });
    expect(museChanges(MUSE_CATALOG.rows, new Map([["reasoning_effort", "high"]]))).toEqual({ reasoning_effort: "high" });
  });
  it.each([
    ["museSettingsBusy", "is being changed by another Rere Doru window"],
    ["museSettingsRemote: h1", "This thread runs on a remote host"],
    ["ioError", "Could not save Rere Doru's settings. Nothing was changed."],
  ])("Rere Doru refusal %s", (code, text) => expect(museNotice(code)).toContain(text));

  const p = new Map([
    ["verbose", "true"],
    ["model", "opus"],
  ]);
  it.each([
    ["persisted, idle: tell the harness its keys", { forCli: ["model"], persisted: true }, false, "/config model=opus", "now"],
    ["persisted, busy: the files carry it", { forCli: ["model"], persisted: true }, true, null, "now"],
    ["not persisted, busy: still tell it", { forCli: ["model", "verbose"], persisted: false }, true, "/config verbose=true model=opus", "whenIdle"],
    ["a failed apply tells every key", null, false, "/config verbose=true model=opus", "whenIdle"],
    ["nothing for the harness", { forCli: [], persisted: true }, false, null, "now"],
  ])("Claude Code after apply: %s", (_n, answer, busy, message, reread) => {
    expect(claudeAfterApply(p, answer, busy)).toEqual({ message, reread });
  });

  it("applies once, 700 ms after the last change, and at once on a flush", () => {
    vi.useFakeTimers();
    const batches: string[][] = [];
    const q = new PendingApply((c) => batches.push([...c].map(([k, v]) => `${k}=${v}`)));
    q.change("a", "1");
    vi.advanceTimersByTime(500);
    q.change("b", "2");
    q.change("a", "3");
    vi.advanceTimersByTime(699);
    expect(batches).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches).toEqual([["b=2", "a=3"]]);
    q.change("c", "4");
    q.flush();
    q.flush();
    vi.advanceTimersByTime(1000);
    expect(batches).toEqual([["b=2", "a=3"], ["c=4"]]);
    vi.useRealTimers();
  });
});
