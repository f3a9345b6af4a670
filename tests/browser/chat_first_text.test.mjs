// The first text of a chat reply in Chromium against the real quorrin,
// tillerd and Claude Code CLI offline against the fake model server: it is
// drawn as soon as it reaches the page, without waiting for the next
// animation frame or the batch's timer, while the deltas after it still
// wait for the frame's batch, for this turn and for the next.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { git, gitRepo, openBrowser, startEngine, startModel, startQuorrin, writeDocument, openChat } from "./quorrin.mjs";

let model, engine, app, browser, page;

// Halves of equal length: the fake model sends the first, waits, then the second.
const REPLY = (n) => `[ft-a${n}] the first half. [ft-b${n}] the second half.`;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel(
      {
        rules: [
          { when: { lastUserText: "first text one" }, reply: { text: REPLY(1), stallMs: 1500 } },
          { when: { lastUserText: "first text two" }, reply: { text: REPLY(2), stallMs: 1500 } },
        ],
        default: { text: "ok" },
      },
      root,
    );
    // The machine's harness count as other runs beside this one fill it
    // (the default cap's worth): this test's spawns are not refused by them.
    engine = await startEngine(dirs, model, null, { env: { QUORRIN_TEST_MACHINE_HARNESS_COUNT: "24" } });
    const proj = join(root, "work", "first");
    gitRepo(proj, "first\n");
    const clone = join(root, "clones", "first-1");
    git(["clone", "-q", proj, clone], root);
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "first",
          path: proj,
          createdAt: 1718000000,
          agents: [{ id: "first-1", kind: "claude", label: "replier", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone }],
        },
      ],
    });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  // While window.__hold is set, animation frames and the batch's timer
  // (100 ms) are kept back until __release() runs them.
  await page.addInitScript(() => {
    const held = [];
    const raf = window.requestAnimationFrame.bind(window);
    const st = window.setTimeout.bind(window);
    window.__hold = false;
    window.requestAnimationFrame = (f) => (window.__hold ? (held.push(() => raf(f)), -1 - held.length) : raf(f));
    window.setTimeout = (f, ms, ...a) => (window.__hold && ms === 100 ? (held.push(() => st(f, ms, ...a)), 0) : st(f, ms, ...a));
    window.__release = () => {
      window.__hold = false;
      for (const f of held.splice(0)) f();
    };
    // The texts the events socket has brought, each noted once the page's
    // own handler (whose listener comes after this one) has run.
    window.__heard = [];
    const Base = window.WebSocket;
    window.WebSocket = class extends Base {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (m) => {
          const text = String(m.data);
          for (const mark of text.match(/\[ft-[ab][0-9]\]/g) ?? []) st(() => window.__heard.push(mark), 0);
        });
      }
    };
  });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await openChat(page, "replier", { ms: 60000 });
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

const shown = (text) => page.evaluate((t) => [...document.querySelectorAll(".pane.on .msg.assistant")].some((m) => m.textContent.includes(t)), text);

test("a turn's first text is drawn at once, the rest of the reply waits for the frame's batch", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  for (const n of [1, 2]) {
    await composer.fill(`first text ${n === 1 ? "one" : "two"}`);
    await composer.press("Enter");
    await page.evaluate(() => (window.__hold = true));
    // Frames and the batch's timer are held: only the first text's own
    // flush can draw it.
    await page.waitForFunction((t) => [...document.querySelectorAll(".pane.on .msg.assistant")].some((m) => m.textContent.includes(t)), `[ft-a${n}]`, { timeout: 30000, polling: 50 });
    // The second half comes after the model's pause, and waits for the frame:
    // once the page has handled it, it is still not drawn.
    await page.waitForFunction((t) => window.__heard.includes(t), `[ft-b${n}]`, { timeout: 30000, polling: 50 });
    assert.equal(await shown(`[ft-b${n}]`), false, "the rest of the reply was drawn without a frame");
    await page.evaluate(() => window.__release());
    await page.waitForFunction((t) => [...document.querySelectorAll(".pane.on .msg.assistant")].some((m) => m.textContent.includes(t)), `[ft-b${n}]`, { timeout: 30000 });
    await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
  }
});
