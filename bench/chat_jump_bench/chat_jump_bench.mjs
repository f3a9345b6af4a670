// "Jump to your message" in the chat pane of the real quorrin, with the real
// tillerd and Claude Code CLI offline against the fake model server, against
// a plain page measured in the same browser, same run: a hydrated
// 10,000-message transcript and one live turn whose reply is many windows
// tall, so the message that opened the turn is not drawn at the end. The
// pane's jump (a click on the turn's end, until the message is painted in
// view) against a plain page holding the same messages as plain elements
// scrolling the same element into view (goal p50 at most 1.5 x).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { git, gitRepo, openBrowser, startEngine, startModel, startQuorrin } from "../../tests/browser/quorrin.mjs";

const MESSAGES = Number(process.env.QUORRIN_JUMP_BENCH_MESSAGES ?? 10000);
const RUNS = Number(process.env.QUORRIN_JUMP_BENCH_RUNS ?? 15);
// A folder for a Chromium trace of each page's jumps (where their frames go).
const TRACE = process.env.QUORRIN_JUMP_BENCH_TRACE ?? "";
const SESSION = "8d2f4a6b-1c3e-4d5f-9a7b-0e1f2a3b4c5d";
const ASK = "a tall reply please";
const TALL = Array.from({ length: 400 }, (_, i) => `[tall ${i}] a paragraph of the long reply.`);

function transcript(cwd) {
  const lines = [];
  const texts = [];
  let parent = null;
  const t0 = Date.parse("2026-12-01T09:00:00Z");
  for (let i = 0; i < MESSAGES; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const base = { parentUuid: parent, cwd, sessionId: SESSION, uuid, timestamp: new Date(t0 + i * 1000).toISOString() };
    const text = `[m${i}] ${i % 2 ? "Answer" : "Question"} ${i}`;
    texts.push(text);
    if (i % 2 === 0) lines.push(JSON.stringify({ ...base, type: "user", message: { role: "user", content: text } }));
    else lines.push(JSON.stringify({ ...base, type: "assistant", message: { id: `msg_b${i}`, role: "assistant", content: [{ type: "text", text }], stop_reason: "end_turn" } }));
    parent = uuid;
  }
  return { text: lines.join("\n") + "\n", texts };
}

let model, engine, texts;
const app = await startQuorrin(async (dirs) => {
  const root = join(dirs.home, "..");
  model = await startModel({ rules: [{ when: { lastUserText: "tall" }, reply: { text: TALL.join("\n\n") } }], default: { text: "ok" } }, root);
  engine = await startEngine(dirs, model);
  const proj = gitRepo(join(root, "work", "bench"), "bench\n");
  const clone = join(root, "clones", "jump-1");
  git(["clone", "-q", proj, clone], root);
  const t = transcript(clone);
  texts = t.texts;
  const tdir = join(dirs.home, ".claude", "projects", clone.replace(/[^a-zA-Z0-9]/g, "-"));
  mkdirSync(tdir, { recursive: true });
  writeFileSync(join(tdir, `${SESSION}.jsonl`), t.text);
  const doc = {
    schemaVersion: 1,
    projects: [
      {
        id: "p1",
        name: "bench",
        path: proj,
        createdAt: 1718000000,
        agents: [{ id: "jump-1", kind: "claude", label: "jumper", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone, claudeSessionId: SESSION }],
      },
    ],
  };
  writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
  return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
});
const browser = await openBrowser();
const sorted = (a) => [...a].sort((x, y) => x - y);
const pct = (a, p) => sorted(a)[Math.min(a.length - 1, Math.floor(a.length * p))];
const fmt = (a) => `p50 ${pct(a, 0.5).toFixed(1)} ms (min ${Math.min(...a).toFixed(1)}, p90 ${pct(a, 0.9).toFixed(1)}, max ${Math.max(...a).toFixed(1)})`;
const step = (what) => process.stderr.write(`chat_jump_bench: ${new Date().toISOString().slice(11, 19)} ${what}\n`);

// In the page: run `act`, then wait until the element `find` returns lies
// inside `scroller`'s box, and for the frame that paints it (one rule for
// both pages: a page that draws the element in a task after the act is seen
// in that frame's callback, and the frame counts, not the one after it).
const PAINTED = `(scroller, find, act) => new Promise((res) => {
  performance.mark("jump-start");
  const t0 = performance.now();
  act();
  performance.mark("jump-acted");
  const done = () => setTimeout(() => (performance.mark("jump-done"), res(performance.now() - t0)), 0);
  // Seen in view before a frame: the next frame paints it. Seen in a
  // frame's callback: that frame paints it.
  const look = (inFrame) => {
    const row = find();
    const box = scroller.getBoundingClientRect();
    const b = row && row.getBoundingClientRect();
    if (b && b.top >= box.top - 1 && b.bottom <= box.bottom + 1) inFrame ? done() : requestAnimationFrame(done);
    else requestAnimationFrame(() => look(true));
  };
  look(false);
})`;

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^jumper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });
  await page.waitForFunction((n) => Number(document.querySelector(".pane.on .messages")?.getAttribute("data-count") ?? 0) >= n, MESSAGES, { timeout: 60000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill(ASK);
  await composer.press("Enter");
  await page.locator(".pane.on").getByText("[tall 0] a paragraph", { exact: false }).waitFor({ timeout: 60000 });
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 60000 });
  await page.locator(".pane.on .messages").focus();
  await page.keyboard.press("End");
  await page.locator(".pane.on").getByRole("button", { name: "Jump to your message" }).last().waitFor({ timeout: 30000 });
  const count = Number(await page.locator(".pane.on .messages").getAttribute("data-count"));
  step(`pane ready, ${count} rows in the list`);

  const pane = [];
  if (TRACE) await browser.startTracing(page, { path: join(TRACE, "pane.json"), screenshots: false });
  for (let i = 0; i < RUNS + 1; i++) {
    // From the end, where the message is not drawn.
    const atEnd = await page.evaluate(() => {
      const el = document.querySelector(".pane.on .messages");
      const b = [...document.querySelectorAll(".pane.on button")].find((x) => x.textContent === "Jump to newest");
      b?.click();
      return el.scrollHeight - el.scrollTop - el.clientHeight;
    });
    await page.waitForTimeout(150);
    const drawn = await page.evaluate((ask) => [...document.querySelectorAll(".pane.on .vrow")].some((r) => r.textContent.includes(ask)), ASK);
    if (drawn) throw new Error(`the message is drawn at the end (${atEnd} px from it): nothing to measure`);
    const ms = await page.evaluate(
      ({ painted, ask }) => {
        const el = document.querySelector(".pane.on .messages");
        const jumps = [...document.querySelectorAll(".pane.on button")].filter((x) => x.textContent === "Jump to your message");
        const find = () => [...el.querySelectorAll(".vrow")].find((r) => r.textContent.includes(ask));
        return (0, eval)(painted)(el, find, () => jumps[jumps.length - 1].click());
      },
      { painted: PAINTED, ask: ASK },
    );
    // The first is a warm-up.
    if (i > 0) pane.push(ms);
  }
  if (TRACE) await browser.stopTracing();
  await page.close();
  step("pane done");

  // The plain page: every message a plain element in one scroller, the
  // reply's paragraphs in one element, scrolled to its end; the same
  // element is scrolled into view.
  const plainHtml = `<!doctype html><html><body style="margin:0"><script>
    const ms = ${JSON.stringify(texts)};
    const list = document.createElement("div");
    list.id = "list";
    list.style.cssText = "height:760px;overflow:auto;padding:16px";
    for (const text of ms) {
      const d = document.createElement("div");
      d.textContent = text;
      list.appendChild(d);
    }
    const mine = document.createElement("div");
    mine.id = "mine";
    mine.textContent = ${JSON.stringify(ASK)};
    list.appendChild(mine);
    const reply = document.createElement("div");
    for (const t of ${JSON.stringify(TALL)}) {
      const p = document.createElement("p");
      p.textContent = t;
      reply.appendChild(p);
    }
    list.appendChild(reply);
    document.body.appendChild(list);
  </script></body></html>`;
  const plain = [];
  const bp = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await bp.goto("data:text/html;base64," + Buffer.from(plainHtml).toString("base64"));
  if (TRACE) await browser.startTracing(bp, { path: join(TRACE, "plain.json"), screenshots: false });
  for (let i = 0; i < RUNS + 1; i++) {
    await bp.evaluate(() => {
      const el = document.getElementById("list");
      el.scrollTop = el.scrollHeight;
    });
    await bp.waitForTimeout(150);
    const ms = await bp.evaluate((painted) => {
      const el = document.getElementById("list");
      const mine = document.getElementById("mine");
      return (0, eval)(painted)(el, () => mine, () => mine.scrollIntoView({ block: "start" }));
    }, PAINTED);
    if (i > 0) plain.push(ms);
  }
  if (TRACE) await browser.stopTracing();
  await bp.close();

  const load = (await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ");
  const r = pct(pane, 0.5) / pct(plain, 0.5);
  console.log(`chat_jump_bench: real quorrin, tillerd and Claude Code CLI (headless chromium), load average ${load}`);
  console.log(`  ${MESSAGES} hydrated messages and a reply ${TALL.length} paragraphs tall (${count} rows), ${RUNS} jumps each`);
  console.log(`  "Jump to your message" until painted: the pane ${fmt(pane)}`);
  console.log(`  plain page scrolling the same element into view: ${fmt(plain)}`);
  console.log(`  ratio ${r.toFixed(2)} (goal <= 1.50: ${r <= 1.5 ? "met" : "missed"})`);
} finally {
  await browser.close();
  await engine?.stop();
  model?.stop();
  await app.stop();
}
