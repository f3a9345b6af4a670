// @vitest-environment happy-dom
// The Markdown renderer is loaded apart from the pane's code: a chat pane
// asks for its history only once the renderer is here, so the history is
// drawn as Markdown, never first as plain text; a text drawn before it
// shows as plain text and is drawn again once it comes.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { setInvoker } from "../client/commands";
import { agent, connectAnswers, controller, mount, project } from "./fixtures/pane";

// The renderer's module arrives when the test lets it.
let arrive: () => void = () => {};
const arrived = new Promise<void>((r) => (arrive = r));
vi.mock("./markdown", async () => {
  await arrived;
  return await vi.importActual("./markdown");
});
vi.mock("../terminal", () => ({ LazyEmbeddedTerminal: () => null }));
vi.mock("./MessageList", async () => (await import("./fixtures/pane")).EveryRowList);
const { ChatPane } = await import("./ChatPane");
const { MarkdownWithCommands } = await import("./CommandRuns");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const wait = (ms: number) => act(async () => void (await new Promise((r) => setTimeout(r, ms))));

it("asks for the history once the renderer is here and draws it as Markdown; a text drawn before it is plain until then", async () => {
  const asked: string[] = [];
  setInvoker(
    connectAnswers(
      () => ({
        type: "hydrated",
        windowStart: 0,
        records: [
          { type: "user", uuid: "u0", timestamp: "2026-12-27T10:00:00.000Z", message: { role: "user", content: "hello" } },
          { type: "assistant", uuid: "r0", timestamp: "2026-12-27T10:00:01.000Z", message: { id: "m0", role: "assistant", content: [{ type: "text", text: "a **bold** reply" }] } },
        ],
      }),
      (cmd) => void asked.push(cmd.split("|").pop()!),
    ),
  );
  const { host, root } = await mount(
    <>
      <MarkdownWithCommands text="early *text*" messageId="x" block={0} />
      <ChatPane controller={controller} project={project} agent={agent} active={true} />
    </>,
  );
  // The pane connected as far as the spawn, and waits for the renderer.
  for (let i = 0; i < 50 && !asked.includes("gui_spawn"); i++) await wait(5);
  await wait(50);
  expect(asked).toContain("gui_spawn");
  expect(asked).not.toContain("gui_hydrate");
  expect(host.querySelector(".md")?.textContent).toBe("early *text*");
  expect(host.querySelector("em")).toBeNull();

  arrive();
  for (let i = 0; i < 50 && !asked.includes("gui_hydrate"); i++) await wait(5);
  await wait(150);
  expect(asked).toContain("gui_hydrate");
  expect(host.querySelector(".md em")?.textContent).toBe("text");
  expect(host.querySelector(".md strong")?.textContent).toBe("bold");
  expect(host.textContent).not.toContain("**bold**");
  act(() => root.unmount());
});
