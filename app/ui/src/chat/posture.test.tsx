// @vitest-environment happy-dom
// A Codex permission pick in the pane's header: Codex's refusal can come
// before the app has answered the pick's command, and the header and the
// pane then both go back to the mode the thread stays in, with the words.
import { act } from "react";
import { expect, it, vi } from "vitest";
import type { Agent, Project } from "../client/document";
import { setInvoker } from "../client/commands";
import { connectAnswers, controller, emit, mount } from "./fixtures/pane";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
vi.mock("./MessageList", async () => (await import("./fixtures/pane")).EveryRowList);
const { ChatPane } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const coder: Agent = { id: "a1", kind: "codex", label: "Coder", createdAt: 1, permissionMode: "ask" };
const project: Project = { id: "p1", name: "P", path: "/p", agents: [coder] };
const wait = (ms: number) => act(async () => void (await new Promise((r) => setTimeout(r, ms))));

// Codex's refusal while the app's answer to the pick is on its way, or
// with it, drawn in the same batch.
it.each([
  ["before the pick's answer", false],
  ["with the pick's answer, in one batch", true],
])("a refusal that comes %s undoes the pick in the header and says so", async (_when, together) => {
  const asked: unknown[] = [];
  let answerPick: () => void = () => {};
  const connect = connectAnswers(() => ({ type: "hydrated", windowStart: 0, records: [] }));
  setInvoker(async (cmd, args) => {
    if (cmd.endsWith("|gui_set_permission_mode")) {
      asked.push(args);
      // The first pick is answered only when the test says so.
      if (asked.length === 1) await new Promise<void>((r) => (answerPick = r));
      return null;
    }
    return connect(cmd, args);
  });
  const { host, root } = await mount(<ChatPane controller={controller} project={project} agent={coder} active={true} />);
  await wait(50);
  const mode = host.querySelector<HTMLSelectElement>("select[aria-label='Permission mode']")!;
  expect(mode.value).toBe("ask");

  await act(async () => {
    mode.value = "autoReview";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
  });
  expect(asked).toEqual([{ projectId: "p1", agentId: "a1", mode: "autoReview" }]);
  const refuse = () => emit("gui:event:a1", { type: "event", payload: { id: "posture-1", error: { code: -32600, message: "invalid sandbox policy" } } });
  if (together) {
    await act(async () => {
      answerPick();
      await new Promise((r) => setTimeout(r, 0));
      refuse();
      await new Promise((r) => setTimeout(r, 150));
    });
  } else {
    await act(async () => refuse());
    await wait(150);
    answerPick();
  }
  await wait(50);

  expect(host.textContent).toContain("Couldn't switch Codex to Approve for me. This thread stays in Ask for approval.");
  expect(mode.value).toBe("ask");
  // The agent's record goes back with it.
  expect(asked.at(-1)).toEqual({ projectId: "p1", agentId: "a1", mode: "ask" });
  act(() => root.unmount());
});
