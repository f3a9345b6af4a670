// @vitest-environment happy-dom
// A Rere Doru agent's permission modes: "Auto" only where its reviewer
// runs, a profile adopted by the native side is taken, other harnesses
// never ask.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { CLAUDE, MUSE } from "./harness";
import { shownModes, useMusePermissionState } from "./musePermission";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: { cmd: string; args: unknown }[] = [];
afterEach(() => (calls = []));

function Probe({ kind, onAdopted, out }: { kind: string; onAdopted: (m: string) => void; out: { auto?: boolean } }) {
  out.auto = useMusePermissionState(kind, "p1", "m1", onAdopted);
  return null;
}

async function mount(kind: string, answer: unknown) {
  setInvoker(async (cmd, args) => {
    calls.push({ cmd, args });
    return answer;
  });
  const adopted: string[] = [];
  const out: { auto?: boolean } = {};
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<Probe kind={kind} onAdopted={(m) => adopted.push(m)} out={out} />));
  await act(async () => {});
  act(() => root.unmount());
  return { adopted, auto: out.auto };
}

it.each([
  ["reviewer there", { autoReview: true, agent: null }, true, []],
  ["no reviewer", { autoReview: false, agent: null }, false, []],
  ["a profile adopted", { autoReview: true, agent: { id: "m1", permissionMode: "auto" } }, true, ["auto"]],
  ["an odd answer", "nonsense", false, []],
])("a Rere Doru agent asks once: %s", async (_n, answer, auto, adopted) => {
  const r = await mount("muse", answer);
  expect(calls).toEqual([{ cmd: "plugin:agents|gui_muse_permission_state", args: { projectId: "p1", agentId: "m1" } }]);
  expect(r.auto).toBe(auto);
  expect(r.adopted).toEqual(adopted);
  const labels = shownModes("muse", MUSE.modes, r.auto!).map((m) => m.label);
  expect(labels.includes("Auto")).toBe(auto);
});

it("other harnesses never ask, and keep their hidden modes hidden", async () => {
  const r = await mount("claude", { autoReview: true, agent: null });
  expect(calls).toEqual([]);
  expect(shownModes("claude", [...CLAUDE.modes, { value: "x", label: "X", hidden: true }], true).map((m) => m.value)).toEqual(CLAUDE.modes.map((m) => m.value));
  expect(r.auto).toBe(false);
});
