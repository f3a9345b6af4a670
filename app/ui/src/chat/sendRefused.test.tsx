// @vitest-environment happy-dom
// A send the app refuses without delivering anything, for a reason the
// person can act on, gives its text back to the empty composer: among them
// "threadMoved", a send that waited while its thread moved elsewhere. Any
// other failure leaves the composer empty; the pane says it either way.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { agent, connectAnswers, controller, mount, project } from "./fixtures/pane";

vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
vi.mock("./MessageList", async () => (await import("./fixtures/pane")).EveryRowList);
const { ChatPane } = await import("./ChatPane");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const wait = (ms: number) => act(async () => void (await new Promise((r) => setTimeout(r, ms))));

it.each([
  ["threadMoved", true],
  ["targetBindFailed", true],
  ["permissionChangePending", true],
  ["tillerd not connected", false],
])("a send refused with %s gives its text back to the composer: %s", async (refusal, back) => {
  const connect = connectAnswers(() => ({ type: "hydrated", windowStart: 0, records: [] }));
  const sent: unknown[] = [];
  setInvoker(async (cmd, args) => {
    if (cmd.endsWith("|gui_send")) {
      sent.push(args);
      throw new Error(refusal);
    }
    return connect(cmd, args);
  });
  const { host, root } = await mount(<ChatPane controller={controller} project={project} agent={agent} active={true} />);
  for (let i = 0; i < 40 && !host.querySelector(".chat-pane[data-phase='ready']"); i++) await wait(10);
  const box = host.querySelector<HTMLTextAreaElement>("textarea[aria-label='Message']")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, "hello on the host");
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  await wait(50);
  expect(sent).toHaveLength(1);
  expect(box.value).toBe(back ? "hello on the host" : "");
  act(() => root.unmount());
});
