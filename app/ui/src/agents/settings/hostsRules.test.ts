import { describe, expect, it } from "vitest";
import { asTailnet, historyChanged, hostLine, hostsDiffer, removeError, selfLine } from "./hostsRules";

const now = 50_000_000;
describe("tailnet lines", () => {
  const self = (o: object) => ({ state: "running", keyExpiresInDays: null, keyExpired: false, ...o });
  it.each<[string, object, string, boolean]>([
    ["connected", {}, "Tailscale on this computer: connected", false],
    ["expires today", { keyExpiresInDays: 0 }, "Tailscale on this computer: connected · key expires today", true],
    ["in one day", { keyExpiresInDays: 1 }, "Tailscale on this computer: connected · key expires in 1 day", true],
    ["in 30 days", { keyExpiresInDays: 30 }, "Tailscale on this computer: connected · key expires in 30 days", false],
    ["expired", { keyExpired: true }, "Tailscale on this computer: key expired — re-authenticate Tailscale to reach tailnet hosts", true],
    ["stopped", { state: "stopped" }, "Tailscale on this computer: turned off", true],
    ["needs login", { state: "needsLogin" }, "Tailscale on this computer: signed out", true],
    ["unknown", { state: "weird" }, "Tailscale on this computer: status unavailable", false],
  ])("%s", (_n, o, text, warn) => expect(selfLine(self(o))).toEqual({ text, warn }));
  it.each<[string, object | undefined, string]>([
    ["direct", { kind: "online", path: "direct" }, "box — online on your tailnet · direct"],
    ["relayed", { kind: "online", path: "relay" }, "box — online on your tailnet · relayed"],
    ["last seen", { kind: "offline", lastSeenMs: now - 3 * 3600_000 }, "box — offline on your tailnet · last seen 3 h ago"],
    ["offline", { kind: "offline", lastSeenMs: null }, "box — offline on your tailnet"],
    ["not on it", { kind: "notOnTailnet" }, "box — not on your tailnet"],
    ["no entry", undefined, "box — tailnet status unavailable"],
  ])("host %s", (_n, h, text) => expect(hostLine("box", h as never, now)).toBe(text));
  it("an answer without self and hosts is the empty status", () => {
    expect(asTailnet({ readAtMs: 5 }).self.state).toBe("unknown");
    expect(asTailnet(null).hosts).toEqual({});
  });
});

describe("host list and history", () => {
  it.each<[string[] | null, string[], boolean]>([
    [null, ["a"], true],
    [["a", "b"], ["b", "a"], false],
    [["a"], ["a", "b"], true],
    [["a", "b"], ["a", "c"], true],
  ])("listed %j, event %j", (l, e, d) => expect(hostsDiffer(l, e)).toBe(d));
  it("a history answer replaces the shown one only when it differs", () => {
    const a = { h1: { historyRetention: "enforced", historyDaemon: "supported" } };
    expect(historyChanged(null, a)).toBe(true);
    expect(historyChanged(a, { h1: { historyRetention: "enforced", historyDaemon: "supported" } })).toBe(false);
    expect(historyChanged(a, { h1: { historyRetention: "enforced", historyDaemon: "tooOld" } })).toBe(true);
    expect(historyChanged(a, {})).toBe(true);
  });
  it("a host with agents cannot be removed", () => {
    expect(removeError("host has agents attached")).toBe("Still in use — close this host's agents first.");
    expect(removeError("boom")).toBe("Couldn't remove that host: boom");
  });
});
