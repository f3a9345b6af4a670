import { describe, expect, it } from "vitest";
import { asFileList, insertMention, mentionAt, slashMatches } from "./completion";
import { CLAUDE, CODEX } from "./harness";
import { effortChoices, effortHint, modelChoices, pickerFor, summary, targetChoices, targetHint, whereText } from "./pickers";

describe("header pickers", () => {
  it("Codex's live models join the harness's own, an unknown current model stays visible", () => {
    const live = [{ value: "gpt-fake", label: "gpt-fake", efforts: ["low", "medium"] }];
    expect(modelChoices(CODEX, live, "sol").map((c) => c.value)).toEqual(["sol", "luna", "astra", "terra", "gpt-fake"]);
    expect(modelChoices(CLAUDE, null, "claude-opus-4-7")[0]).toEqual({ value: "claude-opus-4-7", label: "claude-opus-4-7" });
    expect(effortChoices(CODEX, live, "gpt-fake").map((c) => c.value)).toEqual(["default", "low", "medium"]);
  });
  it.each([
    ["Claude at the model's own level", CLAUDE, "Opus", "opus", "default", "This agent runs Opus at default effort."],
    ["Claude at a named level", CLAUDE, "Opus", "opus", "xhigh", "This agent runs Opus at extra high effort."],
    ["Codex's own level for luna", CODEX, "Luna", "luna", "default", "This agent runs Luna at max effort."],
  ])("summary: %s", (_n, d, label, model, effort, text) => expect(summary(d, label, model, effort)).toBe(text));
  it("the effort hint says when a change restarts the process", () => {
    expect(effortHint(CLAUDE)).toMatch(/restarts the Claude process/);
    expect(effortHint(CODEX)).toMatch(/takes effect on the running conversation immediately/);
  });
  it.each([
    ["/model", "model"],
    ["  /effort ", "effort"],
    ["/models", null],
    ["please /model", null],
  ])("%j opens %s", (t, p) => expect(pickerFor(t)).toBe(p));
  it("where the thread runs, before and after its first message", () => {
    expect(whereText("This PC", false)).toMatch(/Changeable until the first message/);
    expect(whereText("This PC", true)).toMatch(/fixed once it has sent a message/);
  });
  it.each<[string, Parameters<typeof targetChoices>[0], string[]]>([
    ["no host records: only this PC", [], ["This PC"]],
    ["hosts by label, never by id", [{ id: "h-9f3a", label: "Build box", alias: "bb" }, { id: "h-2", alias: "lab" }, { id: "h-3" }], ["This PC", "Build box", "lab", "Unnamed host"]],
    ["a record without an id is left out", [{ id: "", label: "ghost" }], ["This PC"]],
  ])("thread targets: %s", (_n, hosts, labels) => expect(targetChoices(hosts).map((c) => c.label)).toEqual(labels));
  it("the target's hint names the host by its label and says when it is still setting up", () => {
    const hosts = [{ id: "h-1", label: "Build box", provisioned: false }];
    expect(targetHint("h-1", hosts, false)).toBe(
      "This thread runs on Build box. Changeable until the first message — after that the conversation lives on that machine. Build box is still setting up — threads can run there once the first-run checklist finishes.",
    );
    expect(targetHint("h-gone", hosts, true)).toBe("This thread runs on a remote host. Where a thread runs is fixed once it has sent a message.");
    expect(targetHint(null, hosts, false)).toMatch(/^This thread runs on This PC\./);
  });
});

describe("composer completion", () => {
  const harness = ["compact", "clear", "cost", "context", "/custom-a", "c1", "c2", "c3", "c4", "c5"];
  it.each<[string, string[]]>([
    ["/", ["mcp", "model", "effort", "config", "compact", "clear", "cost", "context"]],
    ["/mo", ["model"]],
    ["/c", ["config", "compact", "clear", "cost", "context", "custom-a", "c1", "c2"]],
    ["/model", []],
    ["/model x", []],
    ["hello /mo", []],
    ["/zzz", []],
  ])("%j lists %j", (t, want) => expect(slashMatches(t, harness)).toEqual(want));
  it.each<[string, number, { start: number; word: string } | null]>([
    ["look at @src/ma", 15, { start: 8, word: "src/ma" }],
    ["@", 1, { start: 0, word: "" }],
    ["mail me@example", 15, null],
    ["@a b", 4, null],
  ])("mention in %j at %d", (t, at, m) => expect(mentionAt(t, at)).toEqual(m));
  it("inserting a file replaces the mention with the path and a blank", () => {
    expect(insertMention("see @ma and more", 7, "src/main.ts")).toEqual({ text: "see @src/main.ts  and more", caret: 17 });
  });
  it("file lists come as texts or objects with a path", () => {
    expect(asFileList(["a", { path: "b" }, 3])).toEqual(["a", "b"]);
    expect(asFileList({ files: [{ path: "c" }] })).toEqual(["c"]);
    expect(asFileList(null)).toEqual([]);
  });
});

describe("login expiry notice", async () => {
  const { asLoginExpiry, expiryShown, expiryText } = await import("./loginExpiry");
  const e = { daysLeft: 2, expiresAtMs: 1000 };
  it.each<[string, unknown, unknown, boolean]>([
    ["no answer", null, null, false],
    ["a fresh expiry", e, null, true],
    ["the same one dismissed", e, e, false],
    ["fewer days left than when dismissed", { ...e, daysLeft: 1 }, e, true],
    ["another expiry", { ...e, expiresAtMs: 2000 }, e, true],
    ["a malformed answer", { daysLeft: "2", expiresAtMs: 1 }, null, false],
  ])("%s", (_n, got, dis, shown) => expect(expiryShown(asLoginExpiry(got), asLoginExpiry(dis))).toBe(shown));
  it("counts days", () => {
    expect(expiryText({ daysLeft: 1, expiresAtMs: 0 })).toBe("Your login expires in 1 day");
    expect(expiryText({ daysLeft: 3, expiresAtMs: 0 })).toBe("Your login expires in 3 days");
  });
});
