import { describe, expect, it } from "vitest";
import { asCliStatus, cliAge, cliSummary, deviceText } from "./cliStatus";

const now = 10_000_000;
const st = (o: object) => asCliStatus({ devices: [{ id: "local", label: "This computer", state: "current", version: "2.1.0" }], target: "2.1.0", targetSource: "release", syncing: false, checkedAtMs: null, ...o })!;

describe("Claude Code versions", () => {
  it.each<[string, object, string, boolean]>([
    ["no devices yet", { devices: [] }, "Checking…", false],
    ["no target while syncing", { target: null, syncing: true }, "Checking…", false],
    ["no target, every device unreachable", { target: null, devices: [{ id: "local", state: "unreachable" }] }, "No version found — the release feed and every device were unreachable", true],
    ["no target, no CLI anywhere", { target: null, devices: [{ id: "local", state: "notInstalled" }, { id: "h", state: "unreachable" }] }, "No version found — the release feed and every device were unreachable", true],
    ["the latest release, checked 5 min ago", { checkedAtMs: now - 5 * 60_000 }, "Keeping every device on 2.1.0 (latest release) · checked 5 min ago", false],
    ["the newest device while the feed is down", { targetSource: "newestDevice" }, "Keeping every device on 2.1.0 (newest on your devices — the release feed was unreachable)", true],
    ["checking now", { syncing: true, checkedAtMs: now }, "Keeping every device on 2.1.0 (latest release) · checking now", false],
  ])("%s", (_n, o, text, warn) => expect(cliSummary(st(o), now)).toEqual({ text, warn }));
  it.each([
    [30_000, "just now"],
    [90_000, "1 min ago"],
    [2 * 3600_000, "2 h ago"],
    [3 * 86400_000, "3 d ago"],
  ])("age %d", (ago, t) => expect(cliAge(now - ago, now)).toBe(t));
  it.each<[string, string | null, string | null, string, boolean]>([
    ["current", "2.1.0", null, "2.1.0 · up to date", false],
    ["ahead", "2.2.0", null, "2.2.0 · newer than the target, left as is", false],
    ["behind", null, null, "unknown version · update pending", true],
    ["failed", "2.0.0", "disk full", "2.0.0 · update failed: disk full", true],
    ["failed", "2.0.0", null, "2.0.0 · update failed", true],
    ["notInstalled", null, null, "Claude Code not installed", true],
    ["unreachable", null, null, "Unreachable — will retry at the next check", true],
  ])("device %s", (state, version, error, text, warn) => expect(deviceText({ id: "d", label: "d", state, version, error })).toEqual({ text, warn }));
  it("a status without a device list is not accepted", () => {
    expect(asCliStatus({ devices: null })).toBeNull();
    expect(asCliStatus("x")).toBeNull();
  });
});
