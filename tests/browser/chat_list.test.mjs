// The chat pane's windowed conversation in Chromium against the real
// quorrin, tillerd and Claude Code CLI offline against the fake model
// server: a resumed transcript longer than one hydrate window opens at its
// end with only the rows near the viewport in the page, the keyboard pages
// through it, "Load N earlier lines" at its top loads the older page without
// moving what the user reads, and a reply keeps the list at its end only while the
// user is there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { crc32, deflateSync } from "node:zlib";
import { join } from "node:path";
import { git, openBrowser, startEngine, startModel, startQuorrin, OUT, gitRepo, harnessPids, waitFor, pngEncode, openChat, signal } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const N = 7000;
const SESSION = "7c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
const FILLER = "lorem ipsum dolor sit amet ".repeat(24).trim();

let model, engine, app, browser, page, clone;

// A reply of 300 paragraphs, each tagged [m-<tag><n>].
const TALL = (tag) => Array.from({ length: 300 }, (_, i) => `[m-${tag}${i}] a paragraph of the long streamed reply.`).join("\n\n");

// A grey PNG of w × h.
function png(w, h) {
  const raw = Buffer.alloc((w + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw[y * (w + 1) + 1 + x] = (x + y) & 255;
  return pngEncode(w, h, raw);
}


// A Claude Code transcript of N messages of about 800 bytes each, past the
// 4 MiB window a pane hydrates first. Every text starts with its tag.
function transcript(cwd) {
  const lines = [];
  let parent = null;
  const t0 = Date.parse("2026-12-01T09:00:00Z");
  for (let i = 0; i < N; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const base = { parentUuid: parent, cwd, sessionId: SESSION, uuid, timestamp: new Date(t0 + i * 1000).toISOString() };
    const text = `[m${i}] ${i % 2 ? "Answer" : "Question"}: ${FILLER}`;
    if (i % 2 === 0) lines.push(JSON.stringify({ ...base, type: "user", message: { role: "user", content: text } }));
    else lines.push(JSON.stringify({ ...base, type: "assistant", message: { id: `msg_l${i}`, role: "assistant", content: [{ type: "text", text }], stop_reason: "end_turn" } }));
    parent = uuid;
  }
  return lines.join("\n") + "\n";
}

const list = () => page.locator(".pane.on .messages");
const count = async () => Number(await list().getAttribute("data-count"));
// The list's scroll state and the tags of the rows inside its viewport.
const view = () =>
  list().evaluate((el) => {
    const box = el.getBoundingClientRect();
    const seen = [...el.querySelectorAll(".vrow")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    const tag = (r) => /\[m([-\w]+)\]/.exec(r.textContent)?.[1] ?? null;
    return {
      top: el.scrollTop,
      fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
      rows: el.querySelectorAll(".vrow").length,
      seen: seen.map(tag),
      firstTop: seen.length ? seen[0].getBoundingClientRect().top - box.top : null,
    };
  });

// The paragraphs inside the viewport (a reply's row may be many windows
// tall), by tag, and where the first of them stands.
const paras = () =>
  list().evaluate((el) => {
    const box = el.getBoundingClientRect();
    const ps = [...el.querySelectorAll(".vrow p")].filter((p) => {
      const b = p.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    const tag = (p) => /\[m([-\w]+)\]/.exec(p.textContent)?.[1] ?? null;
    const all = el.querySelectorAll(".vrow p");
    const last = all.length ? all[all.length - 1].getBoundingClientRect() : null;
    return {
      fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
      seen: ps.map(tag),
      firstTop: ps.length ? ps[0].getBoundingClientRect().top - box.top : null,
      lastIn: !!last && last.bottom <= box.bottom + 1 && last.top >= box.top - 1,
      text: el.textContent,
    };
  });

const until = (pred, what, ms = 15000) => waitFor(pred, what, ms, { every: 30 });

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel(
      {
        rules: [
          { when: { lastUserText: "one more" }, reply: { text: "[m-reply] Here is one more." } },
          // Half of a reply many windows tall, a pause, then the rest.
          { when: { lastUserText: "stream a tall one" }, reply: { text: TALL("a"), stallMs: 4000 } },
          { when: { lastUserText: "stream another" }, reply: { text: TALL("b"), stallMs: 4000 } },
        ],
        default: { text: "[m-ok] ok" },
      },
      root,
    );
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "long");
    gitRepo(proj, "long\n");
    clone = join(root, "clones", "long-1");
    git(["clone", "-q", proj, clone], root);
    const tdir = join(dirs.home, ".claude", "projects", clone.replace(/[^a-zA-Z0-9]/g, "-"));
    mkdirSync(tdir, { recursive: true });
    writeFileSync(join(tdir, `${SESSION}.jsonl`), transcript(clone));
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "history",
          path: proj,
          createdAt: 1718000000,
          agents: [{ id: "long-1", kind: "claude", label: "long", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone, claudeSessionId: SESSION }],
        },
      ],
    };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await openChat(page, "long", { ms: 60000 });
});

after(async () => {
  await browser?.close();
  // The engine's harnesses write in the sandbox's home: they end before
  // the app's stop removes it.
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

test("a long transcript opens at its end with only the rows near the viewport drawn, and the keyboard pages through it", async () => {
  const first = await until(async () => ((await count()) > 1000 ? count() : 0), "the hydrated window");
  assert.ok(first < N, `the first window holds part of the transcript (${first} of ${N})`);
  let v = await until(async () => {
    const x = await view();
    return x.seen.includes(String(N - 1)) && x.fromEnd < 2 ? x : null;
  }, "the last message at the end of the list");
  assert.ok(v.rows < 80, `${v.rows} rows in the page for ${first} messages`);
  await page.screenshot({ path: join(OUT, "chat-list-end.png") });

  // Paging up moves through rows that were not drawn at the open, each
  // drawn under the viewport's top as the user scrolls.
  await list().focus();
  for (let i = 0; i < 12; i++) await page.keyboard.press("PageUp");
  // Still only once it has left the end: a loaded page may not have begun
  // its smooth scroll by the first look.
  await until(async () => {
    await page.waitForTimeout(100);
    const x = await view();
    const still = x.top === v.top && x.fromEnd > 0;
    v = x;
    return still;
  }, "the list paged up and still");
  const shownTags = v.seen.map(Number);
  assert.ok(v.fromEnd > 3000 && Math.min(...shownTags) < N - 20, `rows far above the end are shown (${shownTags}, ${v.fromEnd} px from the end)`);
  assert.ok(v.rows < 80);
  // The tags in view follow one another: no row is missing or doubled.
  for (let i = 1; i < shownTags.length; i++) assert.equal(shownTags[i], shownTags[i - 1] + 1, `rows in order: ${shownTags}`);
  await page.keyboard.press("End");
  await until(async () => {
    const x = await view();
    return x.seen.includes(String(N - 1)) && x.fromEnd < 2;
  }, "End back at the last message");
});

test("Load N earlier lines at the top loads the older page without moving what the user reads, then the first message is reached", async () => {
  const before = await count();
  const windowFirst = N - before;
  // At the top of what is loaded the control names the lines before it;
  // scrolling there loads nothing by itself.
  await list().evaluate((el) => (el.scrollTop = 0));
  const more = list().getByRole("button", { name: `Load ${windowFirst} earlier lines` });
  await more.waitFor({ timeout: 10000 });
  assert.equal(await count(), before, "nothing older loaded by scrolling");
  await page.screenshot({ path: join(OUT, "chat-list-load-earlier.png") });
  // Pressed (at once, so the row first in view is known), the older page
  // comes in front.
  await more.click();
  await until(async () => (await count()) > before, "the older page merged");
  // Once the rows put in front are measured, the view stands still.
  let v = await view();
  await until(async () => {
    await page.waitForTimeout(100);
    const x = await view();
    const still = x.top === v.top && x.seen.join() === v.seen.join();
    v = x;
    return still;
  }, "the view settled");
  // The message that was first stays in view, near the top where it was.
  assert.ok(v.seen.includes(String(windowFirst)), `[m${windowFirst}] still in view after the older page: ${v.seen}`);
  assert.ok(v.top > 1000, `the viewport kept its rows, not the list's new top (${v.top})`);
  assert.equal(await count(), N);
  // The whole transcript is in: nothing earlier to offer.
  assert.equal(await list().getByRole("button", { name: /earlier lines$/ }).count(), 0);
  await page.screenshot({ path: join(OUT, "chat-list-older.png") });
  await list().focus();
  await page.keyboard.press("Home");
  await until(async () => (await view()).seen.includes("0"), "the first message of the transcript");
  assert.equal(await count(), N, "nothing older to load, nothing doubled");
});

test("a reply keeps the list at its end while the user is there, and leaves a scrolled-up view where it is", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await list().focus();
  await page.keyboard.press("End");
  await until(async () => (await view()).fromEnd < 2, "at the end");
  await composer.fill("say ok");
  await composer.press("Enter");
  await until(async () => {
    const x = await view();
    return x.seen.includes("-ok") && x.fromEnd < 2;
  }, "the reply at the end of the list");

  // Scrolled up, the next reply lands below without pulling the view down.
  await list().evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 5000));
  const held = await until(async () => {
    const x = await view();
    return x.fromEnd > 4000 && x.seen.length ? x : null;
  }, "scrolled up");
  const n0 = await count();
  await composer.fill("one more");
  await composer.press("Enter");
  await until(async () => (await page.locator(".pane.on .chat-pane[data-status='idle']").count()) > 0 && (await count()) >= n0 + 2, "the second reply");
  const after = await view();
  assert.deepEqual(after.seen, held.seen, "the same rows in view");
  assert.ok(Math.abs(after.firstTop - held.firstTop) < 2, `the first row in view stayed (${held.firstTop} → ${after.firstTop})`);
  await page.screenshot({ path: join(OUT, "chat-list-held.png") });
});

test("a streamed reply taller than the window keeps the list at its end while the user is there, and leaves a scrolled-up view where it is", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  const idle = () => page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 40000 });
  await idle();
  await list().focus();
  await page.keyboard.press("End");
  await until(async () => (await paras()).fromEnd < 2, "at the end");
  await composer.fill("stream a tall one");
  await composer.press("Enter");
  // The first half, many windows tall, is followed to its end.
  await until(async () => {
    const x = await paras();
    return x.text.includes("[m-a120]") && !x.text.includes("[m-a299]");
  }, "the first half", 40000);
  await page.waitForTimeout(400);
  const half = await paras();
  assert.ok(!half.text.includes("[m-a299]"), "still within the pause");
  assert.ok(half.fromEnd < 2 && half.lastIn, `at the end after the first half (${half.fromEnd} px from it, last paragraph in view: ${half.lastIn})`);
  await page.screenshot({ path: join(OUT, "chat-list-stream-half.png") });
  // And so is the rest.
  const whole = await until(async () => {
    const x = await paras();
    return x.seen.includes("-a299") ? x : null;
  }, "the reply's last paragraph in view", 40000);
  assert.ok(whole.fromEnd < 2, `at the end after the rest (${whole.fromEnd} px from it)`);
  await idle();
  await until(async () => (await paras()).fromEnd < 2, "still at the end once the turn ended");
  await page.screenshot({ path: join(OUT, "chat-list-stream-followed.png") });

  // Scrolled up while the next one streams, the view stays where the user
  // put it.
  await composer.fill("stream another");
  await composer.press("Enter");
  await until(async () => (await paras()).text.includes("[m-b120]"), "the next reply's first half", 40000);
  await list().evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 3000));
  const held = await until(async () => {
    const x = await paras();
    return x.fromEnd > 2500 && x.seen.length ? x : null;
  }, "scrolled up");
  assert.ok(!held.text.includes("[m-b299]"), "scrolled up within the pause");
  await until(() => list().evaluate((el) => el.textContent.includes("[m-b299]")), "the rest of the reply", 40000);
  await idle();
  const after = await paras();
  // The viewport may grow at the turn's end (the composer's busy line
  // goes), so a paragraph more can show at its foot; its top stays.
  assert.equal(after.seen[0], held.seen[0], `the same paragraph first in view (${held.seen} → ${after.seen})`);
  assert.ok(Math.abs(after.firstTop - held.firstTop) < 2, `the first paragraph in view stayed (${held.firstTop} → ${after.firstTop})`);
  assert.ok(after.fromEnd > 2500, `not pulled down (${after.fromEnd} px from the end)`);
  await page.screenshot({ path: join(OUT, "chat-list-stream-held.png") });
});

test("an upload without its receipt when the harness is started again goes again under its own id, once; the sent picture opens full size", async () => {
  const pane = page.locator(".pane.on");
  const tray = pane.getByRole("group", { name: "Attachments" });
  const composer = pane.getByRole("textbox", { name: "Message" });
  await list().focus();
  await page.keyboard.press("End");
  await until(async () => (await view()).fromEnd < 2, "at the end");
  // The first try of the upload is held on its way (as over a link that
  // stalled); every later one goes through.
  const tries = [];
  let held = null;
  await page.route(
    (url) => decodeURIComponent(url.pathname).endsWith("|gui_upload"),
    (route) => {
      tries.push(route.request().headers()["x-vuvudazid-upload-id"]);
      if (tries.length === 1) held = route;
      else route.continue();
    },
  );
  await composer.evaluate((el, bytes) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(bytes)], "clip.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [...png(300, 200)]);
  await tray.getByText("Uploading clip.png…").waitFor();
  await until(() => held, "the first upload on its way");

  // The harness dies; the next message finds it gone, the pane starts it
  // again, sends the message again and the upload after it.
  const pids = harnessPids(clone);
  assert.ok(pids.length > 0, "the harness runs in the agent's clone");
  for (const pid of pids) signal(pid, "SIGKILL");
  // Reaped, so the engine knows the harness is gone before the message.
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  await until(() => !pids.some(alive), "the harness reaped");
  await composer.fill("are you back");
  await composer.press("Enter");
  const attached = tray.getByRole("button", { name: /^Remove clip.*\.png$/ });
  await attached.waitFor({ timeout: 40000 }).catch((e) => {
    const lines = app.log().split("\n").filter((l) => /upload|recover|noChild|spawn|send/.test(l));
    const eng = engine.log().split("\n").filter((l) => /long-1|child|exit/.test(l));
    throw new Error(`${e.message}\ntries ${tries}\n${lines.slice(-30).join("\n")}\n--- engine\n${eng.slice(-30).join("\n")}`);
  });
  assert.equal(tries.length, 2, `two tries: ${tries}`);
  assert.equal(tries[0], tries[1], "the same upload id both times");
  assert.match(app.log(), /uploads_resent/);
  // The stalled first try failing now changes nothing.
  await held.abort();
  await page.waitForTimeout(300);
  assert.equal(await tray.locator(".attachment").count(), 1);
  assert.equal(await pane.locator(".msg.notice").filter({ hasText: "Couldn't attach" }).count(), 0);
  const stored = readdirSync(join(clone, ".git", "quorrin-pasted-images")).filter((n) => n.startsWith("clip"));
  assert.equal(stored.length, 1, String(stored));
  await page.unroute((url) => decodeURIComponent(url.pathname).endsWith("|gui_upload"));
  await pane.locator(".msg.user").filter({ hasText: "are you back" }).waitFor();
  assert.equal(await pane.locator(".msg.user").filter({ hasText: "are you back" }).count(), 1);
  await pane.locator(".chat-pane[data-status='idle']").waitFor({ timeout: 40000 });

  // Sent, the picture shows as a thumbnail that opens it at its own size,
  // read back from the clone.
  await composer.fill("here is the picture");
  await composer.press("Enter");
  const open = pane.locator(".msg.user").filter({ hasText: "here is the picture" }).getByRole("button", { name: /^Open clip.*\.png full size$/ });
  await open.waitFor({ timeout: 20000 });
  await open.click();
  const viewer = page.getByRole("dialog", { name: /^clip.*\.png$/ });
  const img = viewer.locator("img");
  await img.waitFor();
  await until(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), "the picture loaded");
  assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [300, 200]);
  await page.screenshot({ path: join(OUT, "chat-list-picture.png") });
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "detached" });
});
