import { describe, expect, it } from "vitest";
import { asBuildInfo, channelText, commitZoom, laterRequestPage, livePage, openingPage, releaseJobText, settingsGroups, type AppLike } from "./settingsRules";

const APPS: AppLike[] = [
  {
    id: "agents",
    name: "Agents",
    settingsPages: [
      { id: "models", title: "Models & defaults", sections: ["model-providers"] },
      { id: "runtime", title: "Runtime" },
    ],
  },
  { id: "notes", name: "Notes", settingsPages: [] },
];
const on = { agents: true, notes: true };

describe("overlay selection", () => {
  const groups = settingsGroups(APPS, on);
  it("lists the shell's pages, then each enabled app that has pages", () => {
    expect(groups.map((g) => [g.label, g.pages.map((p) => p.key)])).toEqual([
      ["Quorrin", ["quorrin/appearance", "quorrin/apps", "quorrin/about"]],
      ["Agents", ["agents/models", "agents/runtime"]],
    ]);
  });
  it.each([
    ["no request", null, "quorrin/appearance"],
    ["the providers section", { app: "agents", section: "model-providers", n: 1 }, "agents/models"],
    ["an unknown section: the app's first page", { app: "agents", section: "nope", n: 1 }, "agents/models"],
    ["an app without pages", { app: "notes", section: null, n: 1 }, "quorrin/appearance"],
    ["an unknown app", { app: "zzz", section: null, n: 1 }, "quorrin/appearance"],
  ])("opening with %s", (_n, req, page) => expect(openingPage(groups, req)).toBe(page));
  it("the same request again after moving away selects that page again", () => {
    const req = { app: "agents", section: "model-providers", n: 2 };
    expect(laterRequestPage(groups, req, "agents/runtime")).toBe("agents/models");
    expect(laterRequestPage(groups, { ...req, n: 3 }, "quorrin/about")).toBe("agents/models");
  });
  it("a later request for the shell's own group keeps the current page", () => {
    expect(laterRequestPage(groups, { app: "quorrin", section: null, n: 4 }, "agents/runtime")).toBe("agents/runtime");
  });
  it("an app switched off while its page shows falls back to Appearance", () => {
    const off = settingsGroups(APPS, { agents: false, notes: true });
    expect(off).toHaveLength(1);
    expect(livePage(off, "agents/runtime")).toBe("quorrin/appearance");
    expect(livePage(groups, "agents/runtime")).toBe("agents/runtime");
  });
});

describe("zoom field commits", () => {
  it.each([
    ["letters restore the current value", "abc", 1.25, 1.25, "125"],
    ["empty restores", "  ", 0.9, 0.9, "90"],
    ["37 clamps to 50", "37", 1, 0.5, "50"],
    ["112 rounds to 110", "112", 1, 1.1, "110"],
    ["113 rounds to 115", "113", 1, 1.15, "115"],
    ["500 clamps to 200", "500", 1, 2, "200"],
    ["Infinity is not finite", "Infinity", 1.1, 1.1, "110"],
  ])("%s", (_n, field, cur, zoom, shown) => expect(commitZoom(field, cur)).toEqual({ zoom, field: shown }));
});

describe("build information", () => {
  const good = { version: "0.12.0", channel: "nightly", commit: "abc123", isLocalBuild: false, otherChannel: { name: "Quorrin", downloadUrl: "https://x/#stable" } };
  it.each<[string, unknown, boolean]>([
    ["complete", good, true],
    ["no other channel", { ...good, otherChannel: null }, true],
    ["isLocalBuild a text", { ...good, isLocalBuild: "true" }, false],
    ["commit missing", { ...good, commit: undefined }, false],
    ["otherChannel without url", { ...good, otherChannel: { name: "Quorrin" } }, false],
    ["otherChannel absent", { version: "1", channel: "dev", commit: "c", isLocalBuild: true }, false],
    ["null", null, false],
  ])("%s", (_n, v, ok) => expect(asBuildInfo(v) !== null).toBe(ok));
  it.each([
    ["stable", false, "Stable"],
    ["nightly", false, "Daruziz"],
    ["dev", true, "Dev (local build)"],
    ["devpeer", false, "Dev peer"],
    ["canary-x", false, "canary-x"],
  ])("channel %s", (channel, local, text) => expect(channelText({ ...good, channel, isLocalBuild: local })).toBe(text));
});

describe("the last nightly job row", () => {
  const base = { status: "ok", version: "0.12.0", finishedAt: "not a date" };
  it.each<[string, unknown, string | null]>([
    ["plain, an unparsable date shown as is", base, "ok · not a date · 0.12.0"],
    ["failed with its step", { ...base, status: "failed", step: "upload" }, "failed · not a date · 0.12.0 · upload"],
    ["a step on success is left out", { ...base, step: "upload" }, "ok · not a date · 0.12.0"],
    ["token expiring without a date", { ...base, tokenWarning: true }, "ok · not a date · 0.12.0 · Upload token expiring"],
    ["token expiring on a bad date", { ...base, tokenWarning: true, tokenExpiresOn: "soon" }, "ok · not a date · 0.12.0 · Upload token expires soon"],
    ["step of another type", { ...base, step: 3 }, null],
    ["tokenWarning a text", { ...base, tokenWarning: "yes" }, null],
    ["null", null, null],
  ])("%s", (_n, v, t) => expect(releaseJobText(v)).toBe(t));
});
