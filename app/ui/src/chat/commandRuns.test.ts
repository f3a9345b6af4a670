// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { ackBackoffMs, commandAnchor, commandResultText, looksLikeTemplate, runButtonText, runViewOf, splitCommandBlocks, type CommandRunStatus } from "./commandRuns";
import { commandSendId } from "./sendTracker";

const st = (o: Partial<CommandRunStatus>): CommandRunStatus => ({
  runId: "r1", anchor: "a", script: "ls", state: "finished", exitCode: 0, cancelled: false, output: "", durationMs: 1, note: null, truncated: false, ...o,
});

describe("command blocks", () => {
  const anchor = (i: number) => `m-${i}`;
  it("cuts shell fences out of the Markdown and leaves the rest", () => {
    const md = "Try:\n\n```bash\nnpm test\n```\n\nthen\n\n```js\nx()\n```\n\n~~~sh\nls -la\necho done\n~~~\n";
    const segs = splitCommandBlocks(md, anchor);
    expect(segs.map((s) => s.kind)).toEqual(["text", "command", "text", "command", "text"]);
    expect(segs[1]).toEqual({ kind: "command", script: "npm test", shell: "bash", anchor: "m-0" });
    expect(segs[3]).toMatchObject({ script: "ls -la\necho done", anchor: "m-1" });
    expect((segs[2] as { text: string }).text).toContain("```js");
  });
  it.each([
    ["a streaming fence stays text", "```bash\nnpm te"],
    ["an empty block is not runnable", "```bash\n\n```"],
    ["no language is not a shell", "```\nls\n```"],
  ])("%s", (_n, md) => {
    expect(splitCommandBlocks(md, anchor).every((s) => s.kind === "text")).toBe(true);
  });
  it("knows zsh and longer fences holding ```", () => {
    const segs = splitCommandBlocks("````zsh\necho '```'\n````", anchor);
    expect(segs).toEqual([{ kind: "command", script: "echo '```'", shell: "zsh", anchor: "m-0" }]);
  });
  it("makes anchors a send id can carry", () => {
    const a = commandAnchor("msg_01/ABC:def", 2, 0);
    expect(a).toBe("msg_01_ABC_def-2-0");
    expect(commandSendId(a)).toBe(`cmd-${a}`);
    const long = commandAnchor("x".repeat(100), 0, 3);
    expect(long.length).toBe(60);
    expect(long.endsWith("-0-3")).toBe(true);
  });
});

describe("run buttons", () => {
  it.each([
    ["never run", undefined, false, "Run command"],
    ["a template, armed", undefined, true, "Run anyway?"],
    ["starting", st({ state: "starting" }), false, "Starting…"],
    ["running", st({ state: "running" }), false, "Stop"],
    ["waiting for input", st({ state: "needsInput" }), false, "Stop"],
    ["succeeded", st({ exitCode: 0 }), false, "Succeeded — run again"],
    ["failed", st({ exitCode: 3 }), false, "Failed (exit 3) — run again"],
    ["stopped", st({ exitCode: 130, cancelled: true }), false, "Stopped — run again"],
  ])("%s", (_n, s, armed, want) => {
    expect(runButtonText(runViewOf(s), armed)).toBe(want);
  });
  it("shows a start failure as an idle block with its note", () => {
    expect(runViewOf(st({ state: "startFailed", note: "hostUnreachable" }))).toEqual({ kind: "idle", error: "hostUnreachable" });
  });
  it.each([
    ["git checkout <branch>", true],
    ["git push origin <your branch>", true],
    ["curl -H 'Authorization: {{token}}' x", true],
    ["export KEY=YOUR_API_KEY", true],
    ["cat <<EOF > f\nx\nEOF", false],
    ["make 2>&1 | tee log", false],
    ["echo ${HOME}", false],
  ])("template? %s", (script, want) => {
    expect(looksLikeTemplate(script)).toBe(want);
  });
  it("backs the acknowledgement off from 1 s to 30 s", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(ackBackoffMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });
  it("tells the agent the script, the outcome and the output", () => {
    expect(commandResultText(st({ script: "printf hi; exit 3", exitCode: 3, output: "hi" }))).toBe(
      "I ran this command:\n```\nprintf hi; exit 3\n```\nIt exited with status 3.\nIts output:\n```\nhi\n```",
    );
    const t = commandResultText(st({ cancelled: true, output: "a ``` b", truncated: true, note: "Lost connection to Box" }));
    expect(t).toContain("It was stopped.\nLost connection to Box\nIts output (cut short):\n````\na ``` b\n````");
    expect(commandResultText(st({ output: null }))).toContain("It printed nothing.");
  });
});
