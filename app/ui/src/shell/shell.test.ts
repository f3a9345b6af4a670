import { describe, expect, it } from "vitest";
import { displayChord, eventChord, match, parseChord, type KeyLike } from "./chords";
import { platformOf } from "./platform";
import { readTheme, resolveTheme } from "./theme";
import { clampZoom, readZoom, zoomIn, zoomOut } from "./zoom";
import { ageText, asUpdateState, releaseNoteLines, updateText } from "./update";
import { nextActive } from "./apps";

describe("chord parsing", () => {
  it.each([
    ["Mod+Shift+P", { mod: true, ctrl: false, alt: false, shift: true, key: "P" }],
    ["mod+alt+t", { mod: true, ctrl: false, alt: true, shift: false, key: "T" }],
    ["Ctrl+ArrowDown", { mod: false, ctrl: true, alt: false, shift: false, key: "ArrowDown" }],
    ["Mod+,", { mod: true, ctrl: false, alt: false, shift: false, key: "," }],
    ["Escape", { mod: false, ctrl: false, alt: false, shift: false, key: "Escape" }],
  ])("%s", (text, chord) => expect(parseChord(text)).toEqual(chord));
  it.each([
    ["", "empty chord"],
    ["  ", "empty chord"],
    ["Mod+", "missing key"],
    ["Hyper+K", "unknown modifier: Hyper"],
    ["Mod+mod+K", "duplicate modifier: mod"],
  ])("%j fails with %s", (text, msg) => expect(() => parseChord(text)).toThrow(msg));
});

const key = (k: Partial<KeyLike>): KeyLike => ({ key: "", code: "", metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...k });

describe("key events to chords", () => {
  it.each([
    ["ctrl+t elsewhere", key({ key: "t", code: "KeyT", ctrlKey: true }), "linux", { mod: true, ctrl: false, alt: false, shift: false, key: "T" }],
    ["meta+ctrl gives none", key({ key: "t", metaKey: true, ctrlKey: true }), "macos", null],
    ["windows key gives none", key({ key: "t", metaKey: true }), "windows", null],
    ["AltGr gives none", key({ key: "@", ctrlKey: true, altKey: true }), "windows", null],
    ["mac command is mod, ctrl is ctrl", key({ key: "0", ctrlKey: true }), "macos", { mod: false, ctrl: true, alt: false, shift: false, key: "0" }],
    ["physical letter under Alt", key({ key: "†", code: "KeyT", metaKey: true, altKey: true }), "macos", { mod: true, ctrl: false, alt: true, shift: false, key: "T" }],
    ["physical digit under Shift", key({ key: "!", code: "Digit1", ctrlKey: true, shiftKey: true }), "linux", { mod: true, ctrl: false, alt: false, shift: true, key: "1" }],
    ["plus", key({ key: "+", code: "Equal", ctrlKey: true, shiftKey: true }), "linux", { mod: true, ctrl: false, alt: false, shift: true, key: "Plus" }],
  ] as const)("%s", (_n, ev, p, chord) => expect(eventChord(ev, p)).toEqual(chord));
});

describe("matching", () => {
  const m = (text: string, ctx: Parameters<typeof match>[1], p: Parameters<typeof match>[2], sel = false) =>
    match(parseChord(text), ctx, p, sel)?.action ?? null;
  it.each([
    ["Mod+T", "global", "windows", false, "addAgent"],
    ["Mod+T", "terminal", "windows", false, null],
    ["Mod+Shift+A", "terminal", "windows", false, "addAgent"],
    ["Mod+T", "terminal", "macos", false, "addAgent"],
    ["Mod+R", "terminal", "macos", false, "renameAgent"],
    ["Mod+C", "terminal", "linux", true, "copy"],
    ["Mod+C", "terminal", "linux", false, null],
    ["Mod+Shift+C", "terminal", "linux", false, "copy"],
    ["Mod+0", "global", "macos", false, "overview"],
    ["Ctrl+0", "global", "macos", false, "overview"],
    ["Ctrl+0", "global", "windows", false, null],
    ["Mod+Shift+J", "global", "windows", false, "projectNext"],
    ["Mod+J", "global", "windows", false, null],
    ["Mod+Tab", "global", "linux", false, "recentAgents"],
    ["Ctrl+Tab", "global", "macos", false, "recentAgents"],
    ["Mod+2", "global", "linux", false, "app2"],
    ["Mod+,", "global", "linux", false, "toggleSettings"],
    ["Mod+Shift+Plus", "global", "linux", false, "zoomIn"],
    ["Mod+_", "global", "linux", false, "zoomOut"],
    ["Escape", "browserDock", "linux", false, "collapseBrowser"],
    ["Mod+Shift+B", "browserDock", "linux", false, "toggleBrowserDock"],
    ["Mod+Y", "textField", "windows", false, "redo"],
    ["Mod+Y", "textField", "macos", false, null],
    ["Home", "textField", "windows", false, "lineStart"],
    ["Mod+P", "textField", "linux", false, "quickSwitcher"],
    ["Ctrl+Tab", "textField", "macos", false, null],
  ] as const)("%s in %s on %s (selection %s) is %s", (c, ctx, p, sel, action) => expect(m(c, ctx, p, sel)).toBe(action));

  it.each([
    ["Mod+Shift+P", "macos", "⇧⌘P"],
    ["Ctrl+Alt+ArrowDown", "macos", "⌃⌥↓"],
    ["Mod+Enter", "macos", "⌘↵"],
    ["Mod+Shift+P", "windows", "Ctrl+Shift+P"],
    ["Mod+,", "linux", "Ctrl+,"],
  ] as const)("%s shows on %s as %s", (c, p, shown) => expect(displayChord(c, p)).toBe(shown));
});

describe("platform", () => {
  it.each([
    ["Win32", "", "windows"],
    ["", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["MacIntel", "", "macos"],
    ["", "Mozilla/5.0 (iPad; CPU OS 17_0)", "macos"],
    ["Linux x86_64", "", "linux"],
  ])("%j %j is %s", (p, ua, want) => expect(platformOf(p, ua)).toBe(want));
});

function store(items: Record<string, string>, broken = false): Storage {
  return {
    getItem: (k: string) => {
      if (broken) throw new Error("denied");
      return items[k] ?? null;
    },
    setItem: (k: string, v: string) => {
      if (broken) throw new Error("denied");
      items[k] = v;
    },
  } as Storage;
}

describe("theme and zoom", () => {
  it.each([
    [null, null, "light"],
    ["dark", null, "dark"],
    [null, "dark", "dark"],
    ["light", "dark", "light"],
    ["Dark", null, "light"],
  ])("theme %j over older %j is %s", (a, b, want) => expect(resolveTheme(a, b)).toBe(want));
  it("reads the older key only when the new one is absent", () => {
    expect(readTheme(store({ "quorrin:theme": "dark" }))).toBe("dark");
    expect(readTheme(store({ "shell:theme": "light", "quorrin:theme": "dark" }))).toBe("light");
    expect(readTheme(store({}, true))).toBe("light");
  });
  it.each([
    [null, 1], ["", 1], ["abc", 1], ["Infinity", 1], ["0.47", 0.5], ["0.1", 0.5], ["3", 2],
    ["1.23", 1.25], ["1.1", 1.1], [1.0000001, 1], ["1.024", 1],
  ])("zoom %j reads as %d", (v, want) => expect(clampZoom(v)).toBe(want));
  it("steps by 0.05 and stays within its bounds", () => {
    expect(zoomIn(1)).toBe(1.05);
    expect(zoomOut(1)).toBe(0.95);
    expect(zoomOut(0.5)).toBe(0.5);
    expect(zoomIn(2)).toBe(2);
    let z = 1;
    for (let i = 0; i < 7; i++) z = zoomIn(z);
    expect(z).toBe(1.35);
    expect(readZoom(store({}, true))).toBe(1);
  });
});

describe("update state", () => {
  const now = Date.parse("2026-12-19T12:00:00Z");
  it.each([
    [{ state: "disabled" }, ""],
    [{ state: "idle" }, "Not checked yet"],
    [{ state: "checking" }, "Checking for updates…"],
    [{ state: "upToDate", checkedAt: "2026-12-19T11:59:30Z" }, "Up to date · checked just now"],
    [{ state: "upToDate", checkedAt: "garbage" }, "Up to date · checked just now"],
    [{ state: "downloading", version: "1.2.0", downloaded: 50, total: 200 }, "Downloading 1.2.0… 25%"],
    [{ state: "downloading", version: "1.2.0", downloaded: 50, total: null }, "Downloading 1.2.0…"],
    [{ state: "ready", version: "1.2.0" }, "Update ready: 1.2.0"],
    [{ state: "installing", version: "1.2.0" }, "Installing 1.2.0…"],
    [{ state: "failed", reason: "wrongChannel", stage: "check" }, "Update refused: the server offered a build from another channel"],
    [{ state: "failed", reason: "timeout", stage: "download" }, "Update failed (download): the server stopped responding"],
    [{ state: "failed", reason: "tooLarge", stage: "download" }, "Update failed (download): the download is larger than allowed"],
    [{ state: "failed", reason: "other", stage: "check", message: "boom" }, "Update failed (check): boom"],
  ])("%j", (u, text) => expect(updateText(asUpdateState(u)!, now)).toBe(text));
  it("ignores unknown states", () => {
    for (const p of [{ state: "paused" }, { state: 3 }, null, "ready", {}]) expect(asUpdateState(p)).toBeNull();
  });
  it.each([
    [59, "just now"], [60, "1 minute ago"], [119, "1 minute ago"], [3599, "59 minutes ago"], [3600, "1 hour ago"],
    [86399, "23 hours ago"], [86400, "1 day ago"], [3 * 86400, "3 days ago"],
  ])("%d s is %s", (s, text) => expect(ageText(new Date(now - s * 1000).toISOString(), now)).toBe(text));
  it("splits release notes", () => {
    expect(releaseNoteLines("- one\n\n  -  two \r\nthree\n-\n")).toEqual(["one", "two", "three"]);
  });
});

describe("active app", () => {
  it.each([
    [["agents"], "agents", null, "agents"],
    [["a", "b"], null, "b", "b"],
    [["a", "b"], "c", "c", "a"],
    [[], "a", "a", null],
  ])("enabled %j current %j last %j is %j", (en, cur, last, want) => expect(nextActive(en, cur, last)).toBe(want));
});
