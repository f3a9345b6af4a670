// The scripts every agent browser tab runs, in Debian's chromium: the init
// script exactly as the app builds it (page_script_print prints it for three
// nonces) is installed in a fresh context, fixture pages come from a
// loopback server of the test's own (two origins), and the page agent is
// called as the app calls it, through its global. Markers leave the page
// only through the window.open the script saved at its start; the context's
// own first init script stands in for the app's new-window handling and
// records them, and no marker may reach the network.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { openBrowser } from "./quorrin.mjs";

const PRINT =
  process.env.QUORRIN_PAGE_SCRIPT_PRINT ?? new URL("../../build/dev/plugin/browser/page/page_script_print", import.meta.url).pathname;
const MARKER_HOST = "quorrin-marker.invalid";
const hex = () => randomBytes(16).toString("hex");
const KEY = hex();
const TOK = hex();
const AGENT = hex();
const HANDLE = `zadovuvazAradOveri_${AGENT}`;
const initScript = (env = {}) =>
  execFileSync(PRINT, [KEY, TOK, AGENT], { encoding: "utf8", env: { ...process.env, QUORRIN_BROWSER_TRACE: "", ...env } });

// ---- the fixture server: pages by path, a second origin, held responses ----
const PAGES = {};
const held = new Map(); // path -> responses waiting for release
function serve(req, res) {
  const url = new URL(req.url, "http://x");
  if (url.pathname.startsWith("/hold/")) {
    const list = held.get(url.pathname) ?? [];
    list.push(res);
    held.set(url.pathname, list);
    return;
  }
  if (url.pathname === "/img.png") {
    // one transparent pixel
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");
    res.writeHead(200, { "content-type": "image/png", "content-length": png.length });
    return res.end(png);
  }
  if (url.pathname === "/data.json") {
    const body = JSON.stringify({ ok: true });
    res.writeHead(Number(url.searchParams.get("status") ?? 200), { "content-type": "application/json", "content-length": body.length });
    return res.end(body);
  }
  const page = PAGES[url.pathname];
  if (page === undefined) {
    res.writeHead(404, { "content-type": "text/plain" });
    return res.end("none");
  }
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(typeof page === "function" ? page(url) : page);
}
function release(path, status = 200, body = "done") {
  for (const res of held.get(path) ?? []) {
    res.writeHead(status, { "content-type": "text/plain", "content-length": Buffer.byteLength(body) });
    res.end(body);
  }
  held.delete(path);
}
const listen = (srv) => new Promise((r) => srv.listen(0, "127.0.0.1", () => r(srv.address().port)));

let browser;
let server;
let other;
let ORIGIN;
let OTHER;
let SCRIPT;
let markerRequests = 0;

before(async () => {
  server = createServer(serve);
  other = createServer(serve);
  ORIGIN = `http://127.0.0.1:${await listen(server)}`;
  OTHER = `http://127.0.0.1:${await listen(other)}`;
  SCRIPT = initScript();
  browser = await openBrowser();
});
after(async () => {
  for (const path of held.keys()) release(path);
  await browser?.close();
  server?.closeAllConnections?.();
  other?.closeAllConnections?.();
  server?.close();
  other?.close();
});

// A fresh context with the recorder and the init script, on `path`.
async function open(path, html, { script = SCRIPT, clock = false, origin = null } = {}) {
  if (html !== undefined) PAGES[path] = html;
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  await context.route(`**://${MARKER_HOST}/**`, (route) => {
    markerRequests++;
    return route.abort();
  });
  await context.addInitScript(() => {
    window.__markers = [];
    window.open = (u, target) => {
      window.__markers.push({ url: String(u), target });
      return null;
    };
  });
  await context.addInitScript({ content: script });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto((origin ?? ORIGIN) + path);
  return { context, page };
}
const call = (page, op, ...args) =>
  page.evaluate(([h, op, args]) => window[h][op](...args), [HANDLE, op, args]);
const markers = (pageOrFrame) => pageOrFrame.evaluate(() => window.__markers.map((m) => m.url));
const query = (u) => Object.fromEntries(new URL(u).searchParams);

test("read modes: interactive, full, selector, empty pages, indentation", async () => {
  const body = `<h1>Welcome "home"</h1>
<p>Plain words</p>
<button>OK</button>
<a href="#next">Next page</a>
<label>Remember me <input type="checkbox" checked></label>
<input id="mail" placeholder="Email">
<label for="mail">Mail address</label>
<button disabled aria-label="Send now">S</button>
<div style="display:none"><button>Hidden</button></div>
<div aria-hidden="true"><button>Also hidden</button></div>
<div data-vuvudazid-shield><button>Veil</button></div>
<input type="hidden" value="x"><input type="file">
<select aria-label="Pick"><option>One</option></select>
<img src="/img.png" alt="">
<ul><li>First item</li></ul>
<section id="s"><span>inside</span><button>Deep</button></section>
<div>${"<div>".repeat(12)}<button>Nested</button>${"</div>".repeat(12)}</div>
<iframe src="${OTHER}/plain" width="50" height="50"></iframe>
<iframe src="https://${MARKER_HOST}/__browser_paint" width="50" height="50"></iframe>
<script>var ignored = "script text";</script>`;
  PAGES["/plain"] = "<p>just text</p>";
  const { context, page } = await open("/read", `<!doctype html><title>R</title><body>${body}</body>`);
  const otherHost = new URL(OTHER).host;
  try {
    const interactive = (await call(page, "read", "interactive", null, 0)).tree.split("\n");
    assert.deepEqual(interactive, [
      `[1] heading "Welcome 'home'"`,
      `  [2] text "Plain words"`,
      `[3] button "OK"`,
      `[4] link "Next page"`,
      `  [5] checkbox "Remember me" checked`,
      `[6] textbox "Mail address"`,
      `[7] button "Send now" disabled`,
      `[8] combobox "Pick"`,
      `[9] image ""`,
      `  [10] listitem "First item"`,
      `    [11] text "inside"`,
      `  [12] button "Deep"`,
      `${"  ".repeat(8)}[13] button "Nested"`,
      `[14] frame "${otherHost}"`,
    ]);
    // Containers add a level without a line of their own; depth 13 is
    // indented as 8. Read again: the refs start from 1 again; "" reads as interactive.
    assert.equal((await call(page, "read", "", null, 0)).tree.split("\n")[0], `[1] heading "Welcome 'home'"`);

    const full = (await call(page, "read", "full", null, 0)).tree.split("\n");
    assert.equal(full.filter((l) => l.endsWith(`"OK"`)).length, 2, full.join("\n"));
    assert.ok(full.includes(`  [5] text "OK"`), full.join("\n"));
    assert.ok(full.some((l) => /text "Remember me"/.test(l)));
    assert.ok(!full.some((l) => /Hidden|Veil|script text/.test(l)), full.join("\n"));

    assert.equal((await call(page, "read", "selector", "#s", 0)).tree, `  [1] text "inside"\n[2] button "Deep"\n  [3] text "Deep"`);
    assert.equal((await call(page, "read", "selector", "#none", 0)).tree, "(no matches)");
    assert.equal((await call(page, "read", "selector", "::bad((", 0)).tree, "(no matches)");
  } finally {
    await context.close();
  }
  for (const [path, html, tree] of [
    ["/empty", "", "(empty page)"],
    ["/words", "<p>Just some words</p><p>and more</p>", `  [1] text "Just some words"\n  [2] text "and more"\n(no interactive elements)`],
  ]) {
    const { context, page } = await open(path, html);
    try {
      if (path === "/empty") await page.evaluate(() => document.documentElement.replaceChildren());
      assert.equal((await call(page, "read")).tree, tree, path);
    } finally {
      await context.close();
    }
  }
});

test("refs: stale after pagehide, unknown refs, css finds, plain finds", async () => {
  const html = `<button id="a" onclick="window.hits=(window.hits||0)+1">Alpha "one"</button><button id="b">Beta</button><p>gamma text</p>`;
  const { context, page } = await open("/refs", html);
  try {
    // A css: find before any read hands out refs from 1; a plain find after
    // it finds nothing, since those refs count as a read.
    assert.deepEqual(await call(page, "find", "css:button"), { hits: `[1] button "Alpha "one""\n[2] button "Beta"` });
    assert.deepEqual(await call(page, "find", "Beta"), { hits: "" });
    assert.deepEqual(await call(page, "find", "css:(("), { hits: "" });
    await call(page, "read");
    assert.deepEqual(await call(page, "find", "GAMMA"), { hits: `[3] text "gamma text"` });
    assert.deepEqual(await call(page, "find", "one"), { hits: `[1] button "Alpha "one""` });
    // css: refs follow the read's.
    assert.deepEqual(await call(page, "find", "css:#b"), { hits: `[4] button "Beta"` });
    for (const [ref, want] of [
      [999, { error: "Unknown ref" }],
      ["1", { error: "Unknown ref" }],
      [null, { error: "Unknown ref" }],
      [1.5, { error: "Unknown ref" }],
    ]) {
      assert.deepEqual(await call(page, "click", ref), want, String(ref));
    }
    await page.evaluate(() => document.getElementById("b").remove());
    assert.deepEqual(await call(page, "click", 2), { error: "Unknown ref" });

    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: true })));
    for (const [op, args] of [
      ["click", [1]],
      ["type", [1, "x", false]],
      ["scroll", ["down", 100, 1]],
      ["fill", [[{ ref: 1, value: "x" }]]],
    ]) {
      assert.deepEqual(await call(page, op, ...args), { stale: true }, op);
    }
    // Ref-free calls still answer; a css: find starts a fresh generation.
    assert.deepEqual(await call(page, "title"), { title: "" });
    assert.deepEqual(await call(page, "find", "css:#a"), { hits: `[1] button "Alpha "one""` });
    assert.deepEqual(await call(page, "click", 1), { ok: true, label: `[1] button "Alpha "one""` });
    await call(page, "read");
    assert.equal((await call(page, "click", 1)).ok, true);
    assert.equal(await page.evaluate(() => window.hits), 2);
  } finally {
    await context.close();
  }
});

test("click: events in order, a covered element refused, the probes", async () => {
  const html = `<title>Clicks</title><button id="go">Go</button><a href="#done" id="link">Done</a>
<div id="far" style="margin-top:3000px"><button id="low">Low</button></div>
<div id="veil" style="display:none;position:fixed;inset:0;background:#0003"></div>
<script>
  window.seen = [];
  for (const t of ["pointerdown", "mousedown", "mouseup", "click"]) document.getElementById("go").addEventListener(t, (e) => seen.push(t + ":" + e.bubbles + e.cancelable));
</script>`;
  const { context, page } = await open("/click", html);
  try {
    await call(page, "read");
    assert.deepEqual(await call(page, "click", 1), { ok: true, label: `[1] button "Go"` });
    assert.deepEqual(await page.evaluate(() => window.seen), ["pointerdown:truetrue", "mousedown:truetrue", "mouseup:truetrue", "click:truetrue"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "go");
    // A link below the fold is scrolled to and followed.
    assert.equal((await call(page, "click", 2)).ok, true);
    assert.equal(await page.evaluate(() => location.hash), "#done");
    assert.equal((await call(page, "click", 3)).ok, true);
    assert.ok(await page.evaluate(() => scrollY > 2000));
    await page.evaluate(() => (document.getElementById("veil").style.display = "block"));
    assert.deepEqual(await call(page, "click", 1), { error: "Element not clickable" });
    assert.equal(await page.evaluate(() => window.seen.length), 4);

    assert.deepEqual(await call(page, "title"), { title: "Clicks" });
    for (const [op, arg, present] of [
      ["text_present", "Low", true],
      ["text_present", "Nowhere", false],
      ["text_present", "", true],
      ["selector_present", "#veil", true],
      ["selector_present", "#gone", false],
      ["selector_present", "((", false],
    ]) {
      assert.deepEqual(await call(page, op, arg), { present }, `${op} ${arg}`);
    }
  } finally {
    await context.close();
  }
});

test("type: code points, the page's own setter, rich text, submit, not editable", async () => {
  const html = `<form id="f"><input id="t" value="ab"><textarea id="ta"></textarea><button>Send</button></form>
<div id="rich" contenteditable="true"><b>bold</b></div><input type="checkbox" id="c">
<script>
  window.log = [];
  window.submits = 0;
  document.getElementById("f").addEventListener("submit", (e) => { e.preventDefault(); submits++; });
  for (const t of ["beforeinput", "input", "change"]) document.addEventListener(t, (e) => log.push(t + ":" + (e.data ?? "") + ":" + (e.inputType ?? "")), true);
  // A framework's own setter on the element that drops what it is given.
  const ta = document.getElementById("ta");
  Object.defineProperty(ta, "value", { set() {}, get() { return Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").get.call(this); } });
</script>`;
  const { context, page } = await open("/type", html);
  try {
    await call(page, "read", "full");
    const refOf = (id) =>
      page.evaluate(async ([h, id]) => {
        const hits = window[h].find("css:#" + id).hits;
        return Number(/^\[(\d+)\]/.exec(hits)[1]);
      }, [HANDLE, id]);
    const t = await refOf("t");
    assert.deepEqual(await call(page, "type", t, "é😀", false), { ok: true });
    assert.equal(await page.evaluate(() => document.getElementById("t").value), "abé😀");
    assert.deepEqual(await page.evaluate(() => window.log), [
      "beforeinput:é:insertText",
      "input:é:insertText",
      "beforeinput:😀:insertText",
      "input:😀:insertText",
      "change::",
    ]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "t");

    const ta = await refOf("ta");
    assert.deepEqual(await call(page, "type", ta, "kept", true), { ok: true });
    assert.equal(await page.evaluate(() => document.getElementById("ta").value), "kept");
    assert.equal(await page.evaluate(() => window.submits), 1);

    const rich = await refOf("rich");
    await call(page, "type", rich, " more", false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("rich").innerHTML, document.getElementById("rich").textContent]), [
      "<b>bold</b> more",
      "bold more",
    ]);
    for (const id of ["c", "f"]) assert.deepEqual(await call(page, "type", await refOf(id), "x", false), { error: "Not editable" }, id);
    assert.deepEqual(await call(page, "type", await refOf("t"), null, false), { ok: true });
  } finally {
    await context.close();
  }
});

test("press: the keys the agent performs, and the ones it reports unsupported", async () => {
  const html = `<form id="f"><input id="t" value="ab👍🏽c"><input id="e" type="email" value="a@b"><input id="ro" readonly value="r">
<button type="button" id="btn">B</button><input id="z" tabindex="2"><input id="y" tabindex="1"></form>
<div id="rich" contenteditable="true">hello</div><fieldset disabled><input id="off"></fieldset>
<script>
  window.submits = 0;
  window.keys = [];
  document.getElementById("f").addEventListener("submit", (e) => { e.preventDefault(); submits++; });
  document.addEventListener("keydown", (e) => { keys.push(e.key); if (e.key === "F7") e.preventDefault(); });
</script>`;
  const { context, page } = await open("/keys", html);
  const focus = (id, start = null, end = start) =>
    page.evaluate(([id, s, e]) => {
      const el = document.getElementById(id);
      el.focus();
      if (s !== null) el.setSelectionRange(s, e);
    }, [id, start, end]);
  const state = (id) =>
    page.evaluate((id) => {
      const el = document.getElementById(id);
      return { value: el.value ?? el.textContent, at: el.selectionStart ?? null, to: el.selectionEnd ?? null, active: document.activeElement.id };
    }, id);
  try {
    // [focus, selection, key, mods, answer, value after, caret after]
    const cases = [
      ["t", 0, "Backspace", null, { ok: true }, "ab👍🏽c", 0],
      ["t", 6, "Backspace", null, { ok: true }, "abc", 2],
      ["t", 2, "Delete", null, { ok: true }, "abc", 2],
      ["t", 0, "Delete", [], { ok: true }, "ab👍🏽c".slice(1), 0],
      ["t", 6, "ArrowLeft", null, { ok: true }, "ab👍🏽c", 2],
      ["t", 2, "ArrowRight", null, { ok: true }, "ab👍🏽c", 6],
      ["t", 1, "X", "shift", { ok: true }, "aXb👍🏽c", 2],
      ["t", 1, "k", ["ctrl"], { ok: true }, "ab👍🏽c", 1],
      ["t", 1, "Backspace", ["ctrl"], { error: "unsupported key: Backspace" }, "ab👍🏽c", 1],
      ["t", 1, "Backspace", ["shift"], { error: "unsupported key: Backspace" }, "ab👍🏽c", 1],
      ["t", 1, "PageDown", null, { error: "unsupported key: PageDown" }, "ab👍🏽c", 1],
      ["t", 1, "F7", null, { ok: true }, "ab👍🏽c", 1],
      ["t", 1, "Escape", null, { ok: true }, "ab👍🏽c", 1],
      ["ro", null, "q", null, { ok: true }, "r", null],
      ["ro", null, "Backspace", null, { error: "unsupported key: Backspace" }, "r", null],
      ["e", null, "x", null, { ok: true }, "a@bx", null],
      ["e", null, "ArrowLeft", null, { error: "unsupported key: ArrowLeft" }, "a@b", null],
    ];
    for (const [id, sel, key, mods, want, value, caret] of cases) {
      await page.evaluate(() => {
        document.getElementById("t").value = "ab👍🏽c";
        document.getElementById("e").value = "a@b";
      });
      await focus(id, id === "t" ? sel : null);
      const label = `${key} ${JSON.stringify(mods)} on ${id} at ${sel}`;
      assert.deepEqual(await call(page, "press", key, mods), want, label);
      const s = await state(id);
      assert.equal(s.value, value, label);
      if (caret !== null) assert.equal(s.at, caret, label);
    }
    // Each press went through the page's keydown.
    assert.equal((await page.evaluate(() => window.keys)).length, cases.length);

    // A selection is deleted whole; Enter in an input submits its form.
    await page.evaluate(() => (document.getElementById("t").value = "abcdef"));
    await focus("t", 1, 4);
    assert.deepEqual(await call(page, "press", "Delete"), { ok: true });
    assert.equal((await state("t")).value, "aef");
    await call(page, "press", "Enter");
    assert.equal(await page.evaluate(() => window.submits), 1);

    // Tab order: positive tab indexes first, then document order, wrapping;
    // disabled controls skipped; a text control's text selected.
    const tabs = [];
    await focus("btn");
    for (const mods of [null, null, null, "shift", ["shift"]]) {
      assert.deepEqual(await call(page, "press", "Tab", mods), { ok: true });
      tabs.push((await state("t")).active);
    }
    // (the contenteditable div's own tabIndex is -1 in Chromium: not in the order)
    assert.deepEqual(tabs, ["y", "z", "t", "z", "y"]);
    await focus("t");
    await call(page, "press", "Tab");
    const afterT = await state("e");
    assert.deepEqual([afterT.active, afterT.value], ["e", "a@b"]);
    assert.deepEqual(await call(page, "press", "Tab", "ctrl"), { error: "unsupported key: Tab" });

    // Space on a button is not emulated; a letter outside a text field is a
    // page shortcut.
    await focus("btn");
    assert.deepEqual(await call(page, "press", " "), { error: "unsupported key:  " });
    assert.deepEqual(await call(page, "press", "j"), { ok: true });

    // Rich text: the caret from the window's selection.
    await page.evaluate(() => {
      const r = document.getElementById("rich");
      r.focus();
      const range = document.createRange();
      range.setStart(r.firstChild, 2);
      range.collapse(true);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await call(page, "press", "Backspace");
    await call(page, "press", "Y");
    assert.equal((await state("rich")).value, "hYllo");
  } finally {
    await context.close();
  }
});

test("fill and scroll", async () => {
  const html = `<input id="a"><select id="s"><option value="1">One</option><option value="2">Two</option></select>
<input type="checkbox" id="c"><div id="rich" contenteditable="true"><i>old</i></div><input id="z" value="keep">
<button id="b">B</button><div style="height:5000px"></div><p id="end">end</p>
<script>window.changes = []; document.addEventListener("change", (e) => changes.push(e.target.id));</script>`;
  const { context, page } = await open("/fill", html);
  const values = () =>
    page.evaluate(() => [
      document.getElementById("a").value,
      document.getElementById("s").value,
      document.getElementById("c").checked,
      document.getElementById("rich").innerHTML,
      document.getElementById("z").value,
    ]);
  try {
    await call(page, "read", "full");
    const ref = async (id) => Number(/^\[(\d+)\]/.exec((await call(page, "find", `css:#${id}`)).hits)[1]);
    const refs = {};
    for (const id of ["a", "s", "c", "rich", "z", "b", "end"]) refs[id] = await ref(id);
    assert.deepEqual(
      await call(page, "fill", [
        { ref: refs.a, value: 42 },
        { ref: refs.s, value: "2" },
        { ref: refs.c, value: 1 },
        { ref: refs.rich, value: "new" },
      ]),
      { ok: true, count: 4 },
    );
    assert.deepEqual(await values(), ["42", "2", true, "new", "keep"]);
    assert.deepEqual(await page.evaluate(() => window.changes), ["a", "s", "c"]);
    // The second field's ref is unknown: the first stays filled, the third untouched.
    assert.deepEqual(
      await call(page, "fill", [
        { ref: refs.a, value: "first" },
        { ref: 9999, value: "x" },
        { ref: refs.z, value: "third" },
      ]),
      { error: "Unknown ref" },
    );
    assert.deepEqual((await values()).slice(0, 1).concat((await values()).slice(4)), ["first", "keep"]);
    for (const [fields, want] of [
      [{ ref: refs.a }, { error: "Invalid fields" }],
      [null, { error: "Invalid fields" }],
      [[null], { error: "Unknown ref" }],
      [[{ ref: refs.b, value: "x" }], { error: "Not editable" }],
      [[], { ok: true, count: 0 }],
    ]) {
      assert.deepEqual(await call(page, "fill", fields), want, JSON.stringify(fields));
    }

    for (const [direction, amount, want] of [
      ["down", 0, "Scrolled to y=800"],
      ["down", -300, "Scrolled to y=1100"],
      ["up", 100, "Scrolled to y=1000"],
      ["sideways", null, "Scrolled to y=1800"],
      ["up", 99999, "Scrolled to y=0"],
    ]) {
      assert.deepEqual(await call(page, "scroll", direction, amount, null), { text: want }, `${direction} ${amount}`);
    }
    assert.deepEqual(await call(page, "scroll", "down", 800, refs.end), { text: `Scrolled ref ${refs.end} into view` });
    assert.ok(await page.evaluate(() => scrollY > 4000));
    assert.deepEqual(await call(page, "scroll", "down", 800, 12345), { error: "Unknown ref" });
  } finally {
    await context.close();
  }
});
