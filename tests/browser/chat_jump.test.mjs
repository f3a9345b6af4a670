// The chat pane's way around a long conversation in Chromium against the
// real quorrin, tillerd and Claude Code CLI offline against the fake model
// server: a 10,000-message transcript, larger than two hydrate windows,
// shows "Loading this conversation…" while it hydrates; "Jump to your
// message" at the end of its last turn, a turn that began pages back,
// loads the older pages, then draws the message that opened the turn,
// scrolls it into view and focuses it; after a reply taller than the
// window, the jump draws the message that opened that turn (not in the
// page before); "Jump to newest" goes back to the end; and while the
// composer holds text, the jump leaves the focus with the typing. The
// session's own title becomes the agent's label, and a reply's file links
// are offered only for files that are there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { git, openBrowser, startEngine, startModel, startQuorrin, watchCommands, openChat, OUT } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const N = 10000;
const SESSION = "3e9a7b21-5c4d-4f6e-8a1b-2c3d4e5f6a7b";
// A reply many windows tall: the message before it is far out of the
// rows drawn at the end.
const TALL = Array.from({ length: 400 }, (_, i) => `[tall ${i}] a paragraph of the long reply.`).join("\n\n");
// The transcript's last turn: opened by this message, early in the file,
// followed by thousands of replies of about 900 bytes and the turn's
// result, so the first two windows a pane loads hold its end only.
const OPENER_AT = 300;
const OPENER = "[opener] run the long job";
const FILLER = "lorem ipsum dolor sit amet ".repeat(28).trim();
const TITLE = "Long jumps through history";
const LINKS = "See [the readme](./README.md) and [the old notes](./notes/gone.txt).";

let model, engine, app, browser, page, docFile, clone;

function transcript(cwd) {
  const lines = [];
  let parent = null;
  const t0 = Date.parse("2026-12-01T09:00:00Z");
  for (let i = 0; i < N - 1; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const base = { parentUuid: parent, cwd, sessionId: SESSION, uuid, timestamp: new Date(t0 + i * 1000).toISOString() };
    const user = i < OPENER_AT ? i % 2 === 0 : i === OPENER_AT;
    const text = i === OPENER_AT ? OPENER : `[m${i}] ${user ? "Question" : "Answer"} ${i}: ${FILLER}`;
    if (user) lines.push(JSON.stringify({ ...base, type: "user", message: { role: "user", content: text } }));
    else lines.push(JSON.stringify({ ...base, type: "assistant", message: { id: `msg_j${i}`, role: "assistant", content: [{ type: "text", text }], stop_reason: "end_turn" } }));
    parent = uuid;
  }
  lines.push(JSON.stringify({ type: "result", subtype: "success", is_error: false, duration_ms: 5400000, num_turns: N - OPENER_AT, result: "done", session_id: SESSION, timestamp: new Date(t0 + N * 1000).toISOString() }));
  return lines.join("\n") + "\n";
}

const pane = () => page.locator(".pane.on");
const list = () => pane().locator(".messages");
// Whether a row is in the page, and whether it is inside the viewport.
const rowState = (text) =>
  list().evaluate((el, text) => {
    const box = el.getBoundingClientRect();
    const row = [...el.querySelectorAll(".vrow")].find((r) => r.textContent.includes(text));
    if (!row) return { drawn: false, seen: false, focused: false };
    // The paragraph that holds the text: a row may be taller than the view.
    const part = [...row.querySelectorAll("p, .bubble")].find((x) => x.textContent.includes(text)) ?? row;
    const b = part.getBoundingClientRect();
    return { drawn: true, seen: b.top >= box.top - 1 && b.bottom <= box.bottom + 1, focused: document.activeElement === row, fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight };
  }, text);

async function until(pred, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 30));
  }
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel({ rules: [{ when: { lastUserText: "tall" }, reply: { text: TALL } }, { when: { lastUserText: "links please" }, reply: { text: LINKS } }], default: { text: "[m-ok] ok" } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "jump");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, "README.md"), "jump\n");
    git(["add", "README.md"], proj);
    git(["commit", "-q", "-m", "first"], proj);
    clone = join(root, "clones", "jump-1");
    git(["clone", "-q", proj, clone], root);
    const tdir = join(dirs.home, ".claude", "projects", clone.replace(/[^a-zA-Z0-9]/g, "-"));
    mkdirSync(tdir, { recursive: true });
    writeFileSync(join(tdir, `${SESSION}.jsonl`), transcript(clone));
    // The title given to the session inside Claude Code, beside its transcript.
    mkdirSync(join(tdir, SESSION), { recursive: true });
    writeFileSync(join(tdir, SESSION, "custom-title.json"), JSON.stringify({ customTitle: `  ${TITLE}  ` }));
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "jumps",
          path: proj,
          createdAt: 1718000000,
          agents: [{ id: "jump-1", kind: "claude", label: "jumper", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone, claudeSessionId: SESSION }],
        },
      ],
    };
    docFile = join(dirs.data, "quorrin", "apps", "agents", "agents.json");
    writeFileSync(docFile, JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  // Every pane state the page shows, as it shows them.
  await page.addInitScript(() => {
    window.__states = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll(".pane-state")) if (!window.__states.includes(el.textContent)) window.__states.push(el.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await openChat(page, "jumper", { ms: 60000 });
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

const count = async () => Number(await list().getAttribute("data-count"));

test("the transcript loads under its own notice; a jump from the end of a turn that began pages back loads them, then draws, shows and focuses its opener", async () => {
  assert.ok((await page.evaluate(() => window.__states)).includes("Loading this conversation…"), `pane states seen: ${await page.evaluate(() => window.__states)}`);
  const first = await until(async () => ((await count()) > 1000 ? count() : 0), "the hydrated window");
  assert.ok(first < N - OPENER_AT - 1000, `the first window holds the turn's end only (${first} of ${N})`);
  const seen = watchCommands(page);
  const jump = pane().getByRole("button", { name: "Jump to your message" }).last();
  await jump.waitFor({ timeout: 20000 });
  assert.equal((await rowState(OPENER)).drawn, false);
  await jump.click();
  const at = await until(async () => {
    const s = await rowState(OPENER);
    return s.seen && s.focused ? s : null;
  }, "the opener loaded, drawn, in view and focused", 60000);
  const older = seen.of("gui_hydrate").filter((c) => c.args.beforeByte !== null);
  seen.stop();
  assert.ok(older.length >= 2, `older pages loaded one after another: ${JSON.stringify(older.map((c) => c.args.beforeByte))}`);
  assert.ok((await count()) > first + 4000, `the older pages are in the list (${await count()})`);
  assert.ok(at.fromEnd > 100000, `far from the end (${at.fromEnd} px)`);
  await page.screenshot({ path: join(OUT, "chat-jump-older-pages.png") });
  const newest = pane().getByRole("button", { name: "Jump to newest" });
  await newest.click();
  await newest.waitFor({ state: "detached" });
});

test("after a reply taller than the window, a jump from its turn's end draws, shows and focuses the message that opened it", async () => {
  assert.equal(await pane().getByRole("button", { name: "Jump to newest" }).count(), 0, "at the end, no way to the end is offered");

  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("a tall reply please");
  await composer.press("Enter");
  await pane().getByText("[tall 0] a paragraph", { exact: false }).waitFor({ timeout: 40000 });
  await pane().locator(".chat-pane[data-status='idle']").waitFor({ timeout: 40000 });
  // At the end of the conversation, under the reply.
  await list().focus();
  await page.keyboard.press("End");
  const jump = pane().getByRole("button", { name: "Jump to your message" }).last();
  await jump.waitFor({ timeout: 20000 });
  await until(async () => (await rowState("[tall 399]")).seen, "the end of the tall reply in view");
  const mine = "a tall reply please";
  assert.equal((await rowState(mine)).drawn, false, "the message is not in the page before the jump");

  await jump.click();
  const at = await until(async () => {
    const s = await rowState(mine);
    return s.seen && s.focused ? s : null;
  }, "the message drawn, in view and focused");
  assert.ok(at.fromEnd > 3000, `the list left its end (${at.fromEnd} px from it)`);
  // Drawn first with only the rows that meet the view, then the rows
  // around it: those come in above it without moving it or its focus.
  const place = () =>
    list().evaluate((el, text) => {
      const row = [...el.querySelectorAll(".vrow")].find((r) => r.textContent.includes(text));
      return row ? { index: Number(row.dataset.rowIndex), top: row.getBoundingClientRect().top - el.getBoundingClientRect().top, first: Number(el.dataset.drawn.split("-")[0]) } : null;
    }, mine);
  const jumped = await place();
  const around = await until(async () => {
    const p = await place();
    return p && p.first < p.index - 3 ? p : null;
  }, "the rows above the message drawn too");
  assert.ok(Math.abs(around.top - jumped.top) <= 1, `the message stayed in place (${jumped.top} → ${around.top})`);
  const still = await rowState(mine);
  assert.ok(still.seen && still.focused, `still in view and focused: ${JSON.stringify(still)}`);
  await page.screenshot({ path: join(OUT, "chat-jump-mine.png") });

  // Scrolled up now: the way back to the end is offered, and taken.
  const newest = pane().getByRole("button", { name: "Jump to newest" });
  await newest.waitFor();
  await newest.click();
  await until(async () => (await rowState("[tall 399]")).seen, "back at the end");
  await newest.waitFor({ state: "detached" });
  assert.equal((await rowState(mine)).drawn, false);
});

test("while the composer holds text, the jump brings the message into view and leaves the focus in the composer", async () => {
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("half typed");
  await pane().getByRole("button", { name: "Jump to your message" }).last().click();
  await until(async () => (await rowState("a tall reply please")).seen, "the message in view");
  await until(() => composer.evaluate((el) => document.activeElement === el), "the focus back in the composer");
  await page.keyboard.type(" and more");
  assert.equal(await composer.inputValue(), "half typed and more");
  await composer.fill("");
});

test("the title the session carries becomes the agent's label, once", async () => {
  const row = page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: new RegExp(`^${TITLE}`) });
  await row.waitFor({ timeout: 15000 });
  await until(() => JSON.parse(readFileSync(docFile, "utf8")).projects[0].agents[0].label === TITLE, "the label stored");
  await page.screenshot({ path: join(OUT, "chat-session-title.png") });
});

test("a reply's file links are offered only for files in the agent's folder; the one there is revealed", async () => {
  const seen = watchCommands(page);
  // At the end, where the reply is drawn.
  const newest = pane().getByRole("button", { name: "Jump to newest" });
  if (await newest.count()) await newest.click();
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("links please");
  await composer.press("Enter");
  const reply = pane().locator(".msg").filter({ hasText: "the old notes" }).last();
  await reply.waitFor({ timeout: 40000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-file-links-failed.png") });
    const asked = model.requests().map((r) => r.lastUserText).slice(-5);
    throw new Error(`${e.message}\nthe model was asked: ${JSON.stringify(asked)}\nthe pane ends: ${(await pane().locator(".messages").textContent()).slice(-600)}`);
  });
  const there = reply.getByRole("link", { name: "the readme" });
  await there.waitFor();
  const gone = reply.getByText("the old notes");
  await until(async () => (await gone.getAttribute("data-path-state")) === "missing", "the missing file marked");
  assert.equal(await reply.getByRole("link", { name: "the old notes" }).count(), 0, "no link to a file that is not there");
  assert.equal(await gone.getAttribute("title"), "Not found in this agent's folder");
  // Links drawn at different moments (the reply's first words are drawn at
  // once, the rest a frame or more later) may be checked in separate calls;
  // each path is asked once and answered for itself.
  const checked = seen.answered("gui_paths_exist").flatMap((c) => c.args.paths.map((p, k) => [p, c.answer[k]]));
  assert.deepEqual(checked.sort(), [["./README.md", true], ["./notes/gone.txt", false]]);
  await gone.click();
  await there.click();
  await until(() => seen.of("gui_reveal_path").length > 0, "the reveal asked");
  assert.deepEqual(seen.of("gui_reveal_path").map((c) => c.args.path), ["./README.md"]);
  seen.stop();
  await page.screenshot({ path: join(OUT, "chat-file-links.png") });
});
