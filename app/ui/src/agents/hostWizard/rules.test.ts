import { describe, expect, it } from "vitest";
import {
  addFailedText,
  aliasOptions,
  Generation,
  harnessLinesFromRecord,
  harnessLineText,
  historyText,
  importFailureText,
  probeRows,
  ProbeOnce,
  resumeStep,
  setupRows,
} from "./rules";

describe("history text", () => {
  it.each([
    ["unparseable", "supported", "connected", "Retention not enforced — settings.json is not valid JSON", true],
    ["enforced", "tooOld", "afterSetup", "Box daemon too old", true],
    ["enforced", "supported", "connected", "Ready", false],
    [null, null, "beforeSetup", "Checked after setup", false],
    ["enforced", "unknown", "afterSetup", "Checked when the host connects", false],
    [undefined, "supported", "connected", "Not checked yet", true],
  ] as const)("%s / %s / %s", (r, d, stage, text, warn) => expect(historyText(r, d, stage)).toEqual({ text, warn }));
});

describe("probe rows", () => {
  it("marks what is missing, an old tmux and mosh's absence", () => {
    const rows = probeRows({ reachable: true, os: "Linux", arch: "x86_64", home: "/home/u", gitPath: "/usr/bin/git", tmuxPath: "/usr/bin/tmux", tmuxVersion: "3.2a", tmuxBelowFloor: true, githubReachable: false });
    const by = Object.fromEntries(rows.map((r) => [r.label, [r.value, r.mark]]));
    expect(rows.map((r) => r.label)).toEqual(["OS / arch", "Home", "git", "node", "tmux", "claude", "mosh", "GitHub SSH", "Thread history"]);
    expect(by["OS / arch"]).toEqual(["Linux / x86_64", "ok"]);
    expect(by.node).toEqual(["Not found", "missing"]);
    expect(by.tmux).toEqual(["/usr/bin/tmux (3.2a)", "warn"]);
    expect(by.mosh).toEqual(["not installed — agents attach over ssh", "warn"]);
    expect(by["GitHub SSH"]).toEqual(["unreachable", "warn"]);
    expect(by["Thread history"]).toEqual(["Checked after setup", "ok"]);
    expect(probeRows({ reachable: true, tmuxPath: "/t" }).find((r) => r.label === "tmux")!.value).toBe("/t (unknown version)");
  });
  it("lists setup results with the push key only when one was made", () => {
    expect(setupRows({ provisioned: true, tmuxVersion: "3.4", deployPublicKey: "ssh-ed25519 AAA", historyRetention: "enforced" }, "supported").map((r) => `${r.label}=${r.value}`)).toEqual([
      "Install=Claude, Node & tmux ready",
      "tmux=3.4",
      "Push key=generated on the host",
      "Thread history=Ready",
    ]);
    // Its "Try again" is a control of the row, not words of it.
    expect(setupRows({ provisioned: false }, null).map((r) => [r.value, r.retry === true])).toEqual([
      ["Some tools are still missing.", true],
      ["unknown version", false],
      ["Checked when the host connects", false],
    ]);
  });
});

describe("steps and choices", () => {
  it.each([
    [{ id: "h", alias: "a" }, "connecting"],
    [{ id: "h", alias: "a", provisioned: true, remoteClaudePath: "/c" }, "login"],
    [{ id: "h", alias: "a", provisioned: true, remoteClaudePath: "/c", claudeAuthed: true }, "done"],
    // Set up without Claude Code: connected again, never to a sign-in.
    [{ id: "h", alias: "a", provisioned: true }, "connecting"],
  ])("resumes %j at %s", (h, step) => expect(resumeStep(h)).toBe(step));
  it("disables aliases already added", () => {
    expect(aliasOptions(["a", "b"], ["b"])).toEqual([
      { value: "a", label: "a", disabled: false },
      { value: "b", label: "b (already added)", disabled: true },
    ]);
  });
  it("words a refused add by platform and import refusals", () => {
    expect(addFailedText(false)).toMatch(/in your SSH config\.$/);
    expect(addFailedText(true)).toMatch(/\(~\/\.ssh\/config there\)\.$/);
    // The app's own reason, and for a typed port the way to give one.
    const alias = "host alias cannot start with '-' or contain whitespace or ':'";
    expect(addFailedText(false, alias, "root@127.0.0.1:47585")).toBe(
      `Couldn't add that host: ${alias}. To reach a host on another port, give it a Host entry with its HostName, Port and User in your SSH config and add that alias.`,
    );
    expect(addFailedText(false, "a host with this alias is already registered", "box")).toBe("Couldn't add that host: a host with this alias is already registered.");
    expect(importFailureText("sshConfigUnreadable", "x")).toMatch(/permission denied/);
    expect(importFailureText("sshConfigUnreadable", "x", "")).toBe("Couldn't read your SSH files (permission denied). Nothing was copied.");
    expect(importFailureText("sshImportTooLarge: 9 MiB", "x")).toMatch(/too large to merge/);
    expect(importFailureText("other", "the refusal")).toBe("the refusal");
  });
});

describe("harness lines", () => {
  it.each([
    [{ id: "h", alias: "a", provisioned: true, remoteClaudePath: "/c", claudeAuthed: true }, ["Claude: installed, signed in", "Rere Doru: not installed", "Codex: not installed"]],
    // Set up, its path not recorded: the set-up installed it.
    [{ id: "h", alias: "a", provisioned: true, remoteClaudePath: null, claudeAuthed: false }, ["Claude: installed, not signed in", "Rere Doru: not installed", "Codex: not installed"]],
    [{ id: "h", alias: "a", remoteClaudePath: "/c", claudeAuthed: false, remoteMusePath: "/m", museAuthed: false }, ["Claude: installed, not signed in", "Rere Doru: installed", "Codex: not installed"]],
    [{ id: "h", alias: "a", remoteCodexPath: "/x", codexAuthed: true }, ["Claude: not installed", "Rere Doru: not installed", "Codex: installed, signed in"]],
    [{ id: "h", alias: "a", provisioned: true }, ["Claude: installed", "Rere Doru: not installed", "Codex: not installed"]],
    [{ id: "h", alias: "a" }, ["Claude: not installed", "Rere Doru: not installed", "Codex: not installed"]],
  ])("%j", (h, lines) => expect(harnessLinesFromRecord(h).map(harnessLineText)).toEqual(lines));
});

describe("guards", () => {
  it("drops answers of an older generation and probes once until reset", () => {
    const g = new Generation();
    const asked = g.advance();
    expect(g.live(asked)).toBe(true);
    g.advance();
    expect(g.live(asked)).toBe(false);
    const p = new ProbeOnce();
    expect([p.fire(), p.fire()]).toEqual([true, false]);
    p.reset();
    expect(p.fire()).toBe(true);
  });
});
