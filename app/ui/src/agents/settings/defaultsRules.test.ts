import { describe, expect, it } from "vitest";
import { CLAUDE, CODEX, MUSE } from "../../chat/harness";
import { currentEffort, currentModel, modelOptions, shownHarnesses, withMapEntry, type AgentDefaults } from "./defaultsRules";

describe("efforts from the newer map or the older fields", () => {
  const older: AgentDefaults = { model: "sonnet", effort: "high", museEffort: "low" };
  it.each<[string, typeof CLAUDE, AgentDefaults, string, string]>([
    ["codex luna without a stored effort: max", CODEX, {}, "luna", "max"],
    ["codex sol: high", CODEX, {}, "sol", "high"],
    ["codex another model: its own level", CODEX, {}, "astra", "high"],
    ["a stored codex effort wins", CODEX, { defaultEfforts: { luna: "low" } }, "luna", "low"],
    ["claude's default model takes the older effort", CLAUDE, older, "sonnet", "high"],
    ["a claude model that is not the default shows Default", CLAUDE, older, "opus", "default"],
    ["muse's default model takes museEffort", MUSE, older, "muse-spark-1.3", "low"],
    ["another muse wonder model: high", MUSE, older, "muse-wonder-1.0", "high"],
    ["another muse model: max", MUSE, { defaultModels: { muse: "muse-wonder-1.0" } }, "muse-spark-1.3", "max"],
  ])("%s", (_n, d, s, m, e) => expect(currentEffort(d, s, m)).toBe(e));
  it("the default model: defaultModels, then the older field, then the descriptor's", () => {
    expect(currentModel(CLAUDE, { defaultModels: { claude: "fable" }, model: "sonnet" })).toBe("fable");
    expect(currentModel(CLAUDE, { model: "sonnet" })).toBe("sonnet");
    expect(currentModel(CODEX, { model: "sonnet" })).toBe("sol");
  });
});

describe("model options with a live list", () => {
  it("takes the live rows' labels and efforts and appends models the descriptor lacks", () => {
    const live = [
      { value: "gpt-fake", label: "Fake", efforts: ["low"] },
      { value: "luna", label: "Luna live", sublabel: "new", efforts: [] },
    ];
    const opts = modelOptions(CODEX, live);
    expect(opts.map((o) => o.value)).toEqual(["sol", "luna", "astra", "terra", "gpt-fake"]);
    expect(opts[1]).toMatchObject({ label: "Luna live", sublabel: "new" });
    expect(opts[1].efforts).toEqual(opts[0].efforts);
    expect(opts[4].efforts).toEqual(["low"]);
  });
  it("without a list: the descriptor's models with all its levels (Claude's default is its own option)", () => {
    expect(modelOptions(CLAUDE, null)[0].efforts).not.toContain("default");
  });
});

describe("shown harnesses and saves", () => {
  it.each<[string, unknown, string[]]>([
    ["failed capabilities: Claude only", null, ["claude"]],
    ["codex installed", { harnesses: [{ kind: "codex", installed: true }, { kind: "muse", installed: false }] }, ["claude", "codex"]],
    ["all", { harnesses: [{ kind: "codex", installed: true }, { kind: "muse", installed: true }] }, ["claude", "muse", "codex"]],
  ])("%s", (_n, caps, kinds) => expect(shownHarnesses(caps).map((d) => d.kind)).toEqual(kinds));
  it("a map entry replaces one key and keeps the rest of the object", () => {
    const s: AgentDefaults = { harness: "codex", defaultEfforts: { sol: "low" }, extra: 1 };
    expect(withMapEntry(s, "defaultEfforts", "luna", "max")).toEqual({ harness: "codex", defaultEfforts: { sol: "low", luna: "max" }, extra: 1 });
  });
});
