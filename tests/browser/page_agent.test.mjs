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
import { openBrowser, treeGiven } from "./quorrin.mjs";

const PRINT = treeGiven("QUORRIN_PAGE_SCRIPT_PRINT");
const MARKER_HOST = "vuvudazid-marker.invalid";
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
  const markerRequests = [];
  await context.route(`**://${MARKER_HOST}/**`, (route) => {
    markerRequests.push(route.request().url());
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
  return { context, page, markerRequests };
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

test("console capture: the cap, long texts, levels, cursors, errors, pagehide", async () => {
  const html = `<script>
  console.info("info", { n: 1 }, [2], null, undefined);
  const loop = {}; loop.self = loop;
  console.warn(loop);
  console.error("x".repeat(2500));
  setTimeout(() => { throw new TypeError("boom   spread\\n over lines"); });
  Promise.reject(new RangeError("rejected one"));
</script>`;
  const { context, page } = await open("/console", html);
  try {
    await page.waitForFunction(([h]) => window[h].console(null, null, 0).entries.length >= 5, [HANDLE]);
    const first = await call(page, "console", null, null, 0);
    assert.equal(first.nextSeq, 5);
    assert.match(first.gen, /^[0-9a-z]+$/);
    assert.deepEqual(first.lines[0], `[info] info {"n":1} [2] null undefined (page:0)`);
    assert.deepEqual(first.lines[1], `[warn] [object Object] (page:0)`);
    assert.equal(first.entries[2].text, "x".repeat(2000) + "\u2026");
    const errors = first.entries.slice(3).map((e) => [e.level, e.text, e.source === "" ? "" : "src", e.line > 0]);
    assert.deepEqual(
      errors.sort((a, b) => a[1].localeCompare(b[1])),
      [
        ["error", "RangeError: rejected one", "", false],
        ["error", "TypeError: boom spread", "src", true],
      ],
    );
    // The page's console still works as before.
    assert.equal(await page.evaluate(() => console.log("back") === undefined), true);

    // 501 more: the oldest go, the numbering stays.
    await page.evaluate(() => { for (let i = 1; i <= 501; i++) console.log("n" + i); });
    const all = await call(page, "console", "", "", 0);
    assert.equal(all.entries.length, 500);
    assert.equal(all.nextSeq, 507);
    assert.deepEqual([all.entries[0].seq, all.entries[0].text], [8, "n2"]);
    assert.deepEqual((await call(page, "console", "log", null, 505)).lines, ["[log] n500 (page:0)", "[log] n501 (page:0)"]);
    assert.deepEqual((await call(page, "console", "warn", null, 0)).entries, []);
    assert.deepEqual((await call(page, "console", null, "^n49[0-9]$", 0)).lines.length, 10);
    assert.equal((await call(page, "console", null, null, 507)).lines.length, 0);

    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    const hidden = await call(page, "console", null, null, 0);
    assert.deepEqual([hidden.entries.length, hidden.nextSeq, hidden.gen], [0, 507, first.gen]);

    // A new document: a new generation, numbered from 0.
    await page.reload();
    const fresh = await call(page, "console", null, null, 0);
    assert.notEqual(fresh.gen, first.gen);
    assert.equal(fresh.entries[0].seq, 1);
  } finally {
    await context.close();
  }
});

test("filter patterns: the matcher agrees with the page's own, refuses what would backtrack, stays linear", async () => {
  const { context, page } = await open("/patterns", "<p>patterns</p>");
  const matchOf = (pattern, text) =>
    page.evaluate(
      ([h, pattern, text]) => {
        // One fresh console entry per probe, read back through the filter.
        console.log(text);
        const all = window[h].console(null, null, 0);
        const r = window[h].console(null, pattern, all.nextSeq - 1);
        return r.error ? r.error : r.entries.length === 1;
      },
      [HANDLE, pattern, text],
    );
  try {
    // Each pattern against texts, compared with the page's RegExp (safe here:
    // none of these backtracks badly).
    const table = [
      ["abc", ["xabcx", "ab", "ABC"]],
      ["^ab", ["abc", "cab"]],
      ["bc$", ["abc", "bca"]],
      ["a|b|", ["", "zzz"]],
      ["colou?r", ["color", "colour", "colouur"]],
      ["a{2}", ["a", "aa"]],
      ["^a{2,}$", ["a", "aa", "aaaa", "aab"]],
      ["^a{1,3}b$", ["ab", "aaab", "aaaab"]],
      ["x{,2}", ["x{,2}", "xx"]],
      ["a{", ["a{", "a"]],
      ["]", ["]", "["]],
      ["[a-c]+x", ["bbx", "dx"]],
      ["[^a-c]", ["abc", "abcd"]],
      ["[\\d-z]", ["-", "5", "q"]],
      ["[\\-]", ["-", "a"]],
      ["[\\b]", ["\b", "b"]],
      ["[]", ["", "a"]],
      ["[^]", ["", "\n"]],
      ["a.c", ["abc", "a\nc", "a\u2028c"]],
      ["\\bfoo\\b", ["a foo b", "afoob", "foo"]],
      ["\\Boo", ["foo", "oo"]],
      ["\\d+\\.\\d", ["v1.2", "v1x2"]],
      ["\\w\\W\\s\\S", ["a! b", "ab b", "a!\u00a0b"]],
      ["\\x41\\u0042", ["AB", "ab"]],
      ["\\cJ", ["\n", "J"]],
      ["\\t\\v\\f", ["\t\v\f", "tvf"]],
      ["\\0", ["\0", "0"]],
      ["\\q\\/", ["q/", "\\q"]],
      ["\\u{2}", ["uu", "u{2}"]],
      ["(?:ab)+c", ["ababc", "abac"]],
      ["(?<word>ab)c", ["abc", "ac"]],
      ["(a|bc)*d", ["bcad", "bd"]],
      ["(a*)*b", ["aaab", "aaa"]],
      ["a+?b", ["aab", "b"]],
      ["😀+", ["😀😀", "x"]],
      ["[😀]", ["\ud83d", "x"]],
    ];
    for (const [pattern, texts] of table) {
      for (const text of texts) {
        const want = await page.evaluate(([p, t]) => new RegExp(p).test(t), [pattern, text]);
        assert.equal(await matchOf(pattern, text), want, `/${pattern}/ on ${JSON.stringify(text)}`);
      }
    }
    for (const [pattern, error] of [
      ["a".repeat(201), "Invalid pattern"],
      ["(a", "Invalid pattern"],
      ["a)", "Invalid pattern"],
      ["[a", "Invalid pattern"],
      ["*a", "Invalid pattern"],
      ["a\\", "Invalid pattern"],
      ["(a)\\1", "patternTooExpensive"],
      ["\\12", "patternTooExpensive"],
      ["a{2001}", "patternTooExpensive"],
      ["a{1,2001}", "patternTooExpensive"],
      ["(?=a)b", "patternTooExpensive"],
      ["(?!a)b", "patternTooExpensive"],
      ["(?<=a)b", "patternTooExpensive"],
      ["(?<n>a)\\k<n>", "patternTooExpensive"],
      ["\\c1", "patternTooExpensive"],
      ["(a{100}){100}", "patternTooExpensive"],
      ["[a-z]{0,1000}b", "patternTooExpensive"],
    ]) {
      assert.equal(await matchOf(pattern, "aaa"), error, pattern);
    }
    assert.equal(await matchOf("a".repeat(200), "a".repeat(200)), true);
    assert.equal(await matchOf("\\k", "k"), true);

    // The classic catastrophic pattern over 100,000 letters answers at once;
    // the page's own backtracking engine would not come back.
    const started = Date.now();
    assert.equal(await matchOf("(a+)+$", "a".repeat(100000) + "b"), false);
    const took = Date.now() - started;
    assert.ok(took < 5000, `took ${took} ms`);
    // A program just under the size limit compiles and matches; over 500
    // long entries its work passes the step budget, shared by the entries of
    // one call, and the call ends.
    assert.equal(await matchOf("[a-z]{0,900}b", "xxb"), true);
    const budget = await page.evaluate(([h]) => {
      for (let i = 0; i < 500; i++) console.log("a".repeat(2000));
      return window[h].console(null, "[a-z]{0,900}b", 0);
    }, [HANDLE]);
    assert.deepEqual(budget, { error: "patternTooExpensive" });
  } finally {
    await context.close();
  }
});

test("network capture: fetch and XHR outcomes, pending at 10 and 16 s, stored URLs, timing rows", async () => {
  PAGES["/pixel"] = `<img src="${OTHER}/img.png"><img src="/img.png">`;
  const { context, page } = await open("/network", "<p>net</p>", { clock: true });
  const net = (status = null, pattern = null, since = 0) => call(page, "network", status, pattern, since);
  try {
    await page.evaluate(() => {
      window.results = {};
      fetch("/data.json?token=secret#frag").then((r) => (results.ok = r.status));
      fetch(new Request("/data.json?status=404", { method: "post" })).then((r) => (results.missing = r.status));
      fetch("http://127.0.0.1:1/refused").catch((e) => (results.failed = e.name));
      fetch("data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==").then((r) => r.text()).then((t) => (results.data = t));
      fetch("/hold/slow").then((r) => r.text()).then((t) => (results.slow = t));
      // An XHR object reused from its own load handler.
      const x = new XMLHttpRequest();
      x.open("GET", "/data.json?status=201");
      x.onload = () => {
        if (results.first) return;
        results.first = x.status;
        x.open("PUT", "/data.json?status=500");
        x.onload = () => (results.second = x.status);
        x.send("again");
      };
      x.send();
    });
    await page.waitForFunction(() => ["ok", "missing", "failed", "data", "first", "second"].every((k) => k in window.results));
    const host = new URL(ORIGIN).host;
    const byUrl = (r) => Object.fromEntries(r.entries.map((e) => [`${e.kind} ${e.method} ${e.url}`, e]));
    let r = await net();
    let seen = byUrl(r);
    assert.deepEqual(
      [seen[`fetch GET ${host}/data.json`].status, seen[`fetch POST ${host}/data.json`].status, seen["fetch GET 127.0.0.1:1/refused"].status],
      [200, 404, 0],
    );
    assert.ok(seen["fetch GET data:text/plain;base64,SGVsbG8sIFdvcm"], Object.keys(seen).join("\n"));
    assert.equal(seen[`fetch GET ${host}/data.json`].bytes, JSON.stringify({ ok: true }).length);
    const xhrs = r.entries.filter((e) => e.kind === "xhr").map((e) => [e.method, e.status, e.bytes]);
    assert.deepEqual(xhrs, [["GET", 201, 11], ["PUT", 500, 11]]);
    assert.ok(!r.lines.some((l) => /secret|frag|\?/.test(l)), r.lines.join("\n"));
    assert.ok(r.lines.includes(`GET ${host}/data.json 200 fetch ${seen[`fetch GET ${host}/data.json`].ms}ms 11B`), r.lines.join("\n"));
    // The held request is not listed while young.
    assert.ok(!r.lines.some((l) => l.includes("/hold/slow")));
    for (const [status, urls] of [
      ["2xx", [`GET ${host}/data.json`, `GET ${host}/data.json`, "GET data:text/plain;base64,SGVsbG8sIFdvcm"]],
      ["4xx", [`POST ${host}/data.json`]],
      ["5xx", [`PUT ${host}/data.json`]],
      ["failed", ["GET 127.0.0.1:1/refused"]],
    ]) {
      const got = (await net(status)).entries.map((e) => `${e.method} ${e.url}`).filter((u) => !u.endsWith("/favicon.ico"));
      assert.deepEqual(got.sort(), urls.sort(), status);
    }
    assert.deepEqual((await net(null, "^127\\.0\\.0\\.1:1/")).entries.length, 1);

    await page.clock.fastForward(10000);
    assert.ok(!(await net()).lines.some((l) => l.includes("/hold/slow")));
    await page.clock.fastForward(6000);
    r = await net();
    assert.ok(r.lines.includes(`GET ${host}/hold/slow pending`), r.lines.join("\n"));
    const pending = r.entries.find((e) => e.url.endsWith("/hold/slow"));
    assert.deepEqual([pending.status, pending.pending], [null, true]);
    assert.ok((await net("failed")).lines.includes(`GET ${host}/hold/slow pending`));
    const cursor = r.nextSeq;
    assert.deepEqual((await net(null, null, cursor)).entries, []);
    release("/hold/slow");
    await page.waitForFunction(() => window.results.slow === "done");
    const after = await net(null, null, cursor);
    assert.deepEqual(after.entries.map((e) => [e.url, e.status, e.pending]), [[`${host}/hold/slow`, 200, false]]);
    assert.deepEqual((await net(null, null, after.nextSeq)).entries, []);

    // Timing rows: a cross-origin image has no status to tell.
    await page.goto(ORIGIN + "/pixel");
    await page.waitForFunction(([h]) => window[h].network(null, null, 0).entries.length >= 2, [HANDLE]);
    const images = byUrl(await net());
    const otherHost = new URL(OTHER).host;
    assert.deepEqual([images[`img GET ${otherHost}/img.png`].status, images[`img GET ${otherHost}/img.png`].kind], [null, "img"]);
    assert.ok((await net()).lines.includes(`GET ${otherHost}/img.png unknown img ${images[`img GET ${otherHost}/img.png`].ms}ms ${images[`img GET ${otherHost}/img.png`].bytes}B`));
    assert.deepEqual((await net("2xx")).entries.map((e) => e.url).filter((u) => !u.endsWith("/favicon.ico")), [`${host}/img.png`]);

    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    const hidden = await net();
    assert.equal(hidden.entries.length, 0);
    assert.ok(hidden.nextSeq >= 2);
  } finally {
    await context.close();
  }
});

test("key forwarding: chords leave the page as key markers, everything else reaches it", async () => {
  const html = `<input id="t"><button id="b">B</button>
<script>
  window.seen = [];
  const note = (where) => (e) => seen.push(where + ":" + (e.ctrlKey ? "C-" : "") + (e.altKey ? "A-" : "") + e.key);
  window.addEventListener("keydown", note("window"), true);
  document.addEventListener("keydown", note("document"));
  document.getElementById("t").addEventListener("keydown", note("input"));
  // A page that later replaces or blocks window.open does not stop markers.
  window.open = () => { throw new Error("blocked"); };
</script>`;
  const { context, page } = await open("/keys-forward", html);
  const keyQuery = (m) => query(m.replace(/^https:\/\/[^/]+\/__browser_key/, "https://x/"));
  try {
    await page.focus("#t");
    // [keys, forwarded query or null, seen by the page]
    const cases = [
      ["Control+p", { key: "p", code: "KeyP", ctrl: "0", meta: "1", shift: "0", alt: "0", editable: "1", nonce: KEY }, false],
      ["Control+Shift+P", { key: "P", code: "KeyP", ctrl: "0", meta: "1", shift: "1", alt: "0", editable: "1", nonce: KEY }, false],
      ["Control+Alt+p", null, true],
      ["Control+j", { key: "j", code: "KeyJ", ctrl: "0", meta: "1", shift: "0", alt: "0", editable: "1", nonce: KEY }, false],
      ["Control+Shift+J", null, true],
      ["Escape", null, true],
      ["Meta+p", null, true],
      ["a", null, true],
    ];
    for (const [keys, want, reaches] of cases) {
      await page.evaluate(() => {
        window.seen = [];
        window.__markers.length = 0;
      });
      await page.keyboard.press(keys);
      const got = await markers(page);
      const keyMarkers = got.filter((u) => u.includes("/__browser_key"));
      if (want) {
        assert.equal(keyMarkers.length, 1, `${keys}: ${got}`);
        assert.ok(keyMarkers[0].startsWith(`https://${MARKER_HOST}/__browser_key?key=`), keyMarkers[0]);
        assert.deepEqual(keyQuery(keyMarkers[0]), want, keys);
      } else {
        assert.deepEqual(keyMarkers, [], keys);
      }
      const seen = await page.evaluate(() => window.seen);
      assert.equal(seen.some((s) => !/^(window|document|input):(C-)?(A-)?(Control|Shift|Alt|Meta)$/.test(s)), reaches, `${keys}: ${seen}`);
    }
    // Every marker opened a new window target.
    assert.ok((await page.evaluate(() => window.__markers)).every((m) => m.target === "_blank"));

    // Ctrl+Tab, then letting Control go: one key marker, one release marker;
    // releasing Shift while Control is held sends nothing.
    await page.evaluate(() => (window.__markers.length = 0));
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.press("Tab");
    await page.keyboard.up("Shift");
    assert.equal((await markers(page)).filter((u) => u.includes("/__browser_key")).length, 1);
    await page.keyboard.up("Control");
    const tab = (await markers(page)).filter((u) => u.includes("/__browser_key"));
    assert.equal(tab.length, 2, tab.join("\n"));
    assert.deepEqual(keyQuery(tab[0]), { key: "Tab", code: "Tab", ctrl: "1", meta: "0", shift: "1", alt: "0", editable: "1", nonce: KEY });
    assert.equal(tab[1], `https://${MARKER_HOST}/__browser_key?key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=0&released=1&nonce=${KEY}`);

    // Escape: forwarded only while the app says fullscreen, and not from a field.
    await page.evaluate((tok) => window.dispatchEvent(new CustomEvent(tok, { detail: true })), TOK);
    for (const [focus, forwarded] of [["#t", false], ["#b", true]]) {
      await page.evaluate(() => (window.__markers.length = 0));
      await page.focus(focus);
      await page.keyboard.press("Escape");
      const esc = (await markers(page)).filter((u) => u.includes("/__browser_key"));
      assert.equal(esc.length, forwarded ? 1 : 0, focus);
      if (forwarded) assert.deepEqual(keyQuery(esc[0]), { key: "Escape", code: "Escape", ctrl: "0", meta: "0", shift: "0", alt: "0", editable: "0", nonce: KEY });
    }
    await page.evaluate((tok) => window.dispatchEvent(new CustomEvent(tok, { detail: false })), TOK);
    await page.evaluate(() => (window.__markers.length = 0));
    await page.keyboard.press("Escape");
    assert.deepEqual((await markers(page)).filter((u) => u.includes("/__browser_key")), []);

    // A keydown the page makes up is neither forwarded nor a gesture.
    await page.evaluate(() => {
      window.__markers.length = 0;
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "p", code: "KeyP", ctrlKey: true, bubbles: true }));
      document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    });
    assert.deepEqual(await markers(page), []);
  } finally {
    await context.close();
  }
});

test("paint, gesture and passkey markers; fullscreen reaches child frames", async () => {
  PAGES["/child"] = `<p>child</p>`;
  const html = `<p>top</p><iframe id="f1" src="/child"></iframe><iframe id="f2" src="/child"></iframe>`;
  const { context, page } = await open("/signals", html);
  try {
    // One paint marker, from the top document only, after its load.
    await page.waitForFunction(() => window.__markers.some((m) => m.url.includes("/__browser_paint")));
    assert.deepEqual((await markers(page)).filter((u) => u.includes("/__browser_paint")), [`https://${MARKER_HOST}/__browser_paint?nonce=${KEY}`]);
    for (const f of page.frames().slice(1)) assert.deepEqual((await markers(f)).filter((u) => u.includes("paint")), []);

    // Twenty clicks within a second: one gesture marker.
    await page.evaluate(() => (window.__markers.length = 0));
    for (let i = 0; i < 20; i++) await page.mouse.click(5, 5);
    assert.deepEqual(await markers(page), [`https://${MARKER_HOST}/__browser_gesture?nonce=${KEY}`]);

    // Fullscreen: a frame made while it is set asks its parent and learns it;
    // a tagged message from a sibling does not set a frame's flag.
    const escapeIn = async (frame) => {
      await frame.evaluate(() => (window.__markers.length = 0));
      await frame.locator("body").click();
      await page.keyboard.press("Escape");
      return (await markers(frame)).filter((u) => u.includes("/__browser_key")).length;
    };
    const frameOf = async (sel) => (await page.$(sel)).contentFrame();
    const [f1, f2] = [await frameOf("#f1"), await frameOf("#f2")];
    await f2.evaluate((tok) => parent.frames[0].postMessage({ t: tok, v: true }, "*"), TOK);
    await page.waitForTimeout(100);
    assert.equal(await escapeIn(f1), 0);
    await page.evaluate((tok) => window.dispatchEvent(new CustomEvent(tok, { detail: true })), TOK);
    assert.equal(await escapeIn(f1), 1);
    await page.evaluate(() => {
      const f = document.createElement("iframe");
      f.src = "/child";
      f.id = "late";
      document.body.append(f);
      return new Promise((r) => f.addEventListener("load", r));
    });
    const late = await frameOf("#late");
    await page.waitForFunction(() => true);
    assert.equal(await escapeIn(late), 1);

    // Passkeys: a refused modal request sends one marker and the page still
    // sees its error; a conditional one sends none.
    const cdp = await context.newCDPSession(page);
    await cdp.send("WebAuthn.enable");
    await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true },
    });
    await page.goto(ORIGIN.replace("127.0.0.1", "localhost") + "/signals");
    const ask = (mediation) =>
      page.evaluate(async (mediation) => {
        window.__markers.length = 0;
        const opts = { publicKey: { challenge: new Uint8Array(16), rpId: "localhost", allowCredentials: [{ type: "public-key", id: new Uint8Array(16) }], timeout: 2000 } };
        if (mediation) opts.mediation = mediation;
        const c = new AbortController();
        if (mediation === "conditional") setTimeout(() => c.abort(new DOMException("gone", "NotAllowedError")), 200);
        opts.signal = c.signal;
        try {
          await navigator.credentials.get(opts);
          return "resolved";
        } catch (e) {
          return e.name;
        }
      }, mediation);
    assert.equal(await ask(null), "NotAllowedError");
    assert.deepEqual((await markers(page)).filter((u) => u.includes("passkey")), [`https://${MARKER_HOST}/__browser_passkey?nonce=${KEY}`]);
    assert.equal(await ask("conditional"), "NotAllowedError");
    assert.deepEqual((await markers(page)).filter((u) => u.includes("passkey")), []);
  } finally {
    await context.close();
  }
});

test("tracer: only with the switch at 1, at most 200 messages of 200 characters", async () => {
  for (const [value, traced] of [["true", false], ["1", true]]) {
    const { context, page } = await open("/trace", "<p>t</p>", { script: initScript({ QUORRIN_BROWSER_TRACE: value }) });
    try {
      await page.evaluate(() => {
        for (let i = 0; i < 250; i++) window.dispatchEvent(new ErrorEvent("error", { message: "m".repeat(500), lineno: i }));
      });
      const traces = (await markers(page)).filter((u) => u.includes("/__browser_trace"));
      if (!traced) {
        assert.deepEqual(traces, [], value);
        continue;
      }
      assert.equal(traces.length, 200);
      assert.deepEqual(query(traces[0]), { k: "err", v: "tracer installed", nonce: KEY });
      const v = query(traces[1]).v;
      assert.equal(v.length, 200);
      assert.ok(v.startsWith("mmm"));
    } finally {
      await context.close();
    }
  }
});

test("no marker reaches the network, nor the page's own network history", async () => {
  const { context, page, markerRequests } = await open("/quiet", `<p>q</p><input id="t">`);
  try {
    await page.focus("#t");
    await page.keyboard.press("Control+k");
    await page.mouse.click(3, 3);
    await page.evaluate(() => fetch("/data.json"));
    const r = await call(page, "network", null, null, 0);
    assert.ok(!r.lines.some((l) => l.includes(MARKER_HOST)), r.lines.join("\n"));
    assert.ok(r.lines.some((l) => l.includes("/data.json")), r.lines.join("\n"));
    // paint, key, gesture
    assert.equal((await markers(page)).length, 3, (await markers(page)).join("\n"));
    assert.deepEqual(markerRequests, []);
  } finally {
    await context.close();
  }
});

test("a second run in one window installs nothing more", async () => {
  const { context, page } = await open("/twice", "<button>Once</button>");
  try {
    const before = await page.evaluate(([h]) => window[h], [HANDLE]);
    assert.ok(before);
    await page.evaluate(() => console.log("one"));
    await page.evaluate((s) => (0, eval)(s), SCRIPT);
    await page.evaluate(() => console.log("two"));
    const r = await call(page, "console", null, null, 0);
    assert.deepEqual(r.lines, ["[log] one (page:0)", "[log] two (page:0)"]);
  } finally {
    await context.close();
  }
});

test("names and roles: the sources of a name in order, explicit roles, flags", async () => {
  const html = `<span id="l1">First</span><span id="l2">Second</span>
<button id="a" aria-label=" Labelled   here " aria-labelledby="l1">text</button>
<button id="b" aria-labelledby="l1 missing l2">text</button>
<input id="c"><label for="c">For label</label>
<label>Around <textarea id="d"></textarea></label>
<input id='q"x'><label for='q"x'>Quoted id</label>
<img id="e" alt="Alt text" title="Title text" src="/img.png">
<div id="f" title="Title only">inner</div>
<input id="g" placeholder="Placeholder">
<div id="h" role="button">Div button</div>
<div id="i" role="IMG link">Picture</div>
<div id="j" role="presentation">Plain</div>
<span id="k" role="checkbox" aria-checked="true" aria-disabled="true">Agree</span>
<input id="m" type="radio" disabled>
<input id="n" type="submit" value="Go">
<svg id="o" width="10" height="10"><title>Chart</title></svg>
<h3 id="p">Heading three</h3>`;
  const { context, page } = await open("/names", html);
  try {
    for (const [id, line] of [
      ["a", `button "Labelled here"`],
      ["b", `button "First Second"`],
      ["c", `textbox "For label"`],
      ["d", `textbox "Around"`],
      ['q\\"x', `textbox "Quoted id"`],
      ["e", `image "Alt text"`],
      ["f", `text "Title only"`],
      ["g", `textbox "Placeholder"`],
      ["h", `button "Div button"`],
      ["i", `image "Picture"`],
      ["j", `text "Plain"`],
      ["k", `checkbox "Agree"`],
      ["m", `checkbox ""`],
      ["n", `button "Go"`],
      ["o", `image "Chart"`],
      ["p", `heading "Heading three"`],
    ]) {
      const hits = (await call(page, "find", `css:#${id.replace(/^q\\"x$/, 'q\\"x')}`)).hits;
      assert.equal(hits.replace(/^\[\d+\] /, ""), line, id);
    }
    const tree = (await call(page, "read", "full")).tree.split("\n");
    assert.ok(tree.some((l) => l.endsWith(`checkbox "Agree" checked,disabled`)), tree.join("\n"));
    assert.ok(tree.some((l) => l.endsWith(`checkbox "" disabled`)), tree.join("\n"));
  } finally {
    await context.close();
  }
});

test("XHR replaced, aborted and sent twice: each request gets its true outcome once", async () => {
  const { context, page } = await open("/xhr", "<p>xhr</p>");
  try {
    const outcome = await page.evaluate(async () => {
      const done = (x) => new Promise((r) => x.addEventListener("loadend", r, { once: true }));
      // Opened again while in flight: the first request failed.
      const a = new XMLHttpRequest();
      a.open("GET", "/hold/replaced");
      a.send();
      a.open("POST", "/data.json?status=202");
      const aEnd = done(a);
      a.send();
      await aEnd;
      // Aborted while in flight.
      const b = new XMLHttpRequest();
      b.open("GET", "/hold/aborted");
      b.send();
      b.abort();
      // Sent twice: the second send throws and leaves the first in charge.
      const c = new XMLHttpRequest();
      c.open("GET", "/data.json?status=203");
      const cEnd = done(c);
      c.send();
      let threw = "";
      try {
        c.send();
      } catch (e) {
        threw = e.name;
      }
      await cEnd;
      return threw;
    });
    assert.equal(outcome, "InvalidStateError");
    const host = new URL(ORIGIN).host;
    const rows = (await call(page, "network", null, null, 0)).entries
      .filter((e) => e.kind === "xhr")
      .map((e) => [e.method, e.url, e.status]);
    assert.deepEqual(rows, [
      ["GET", `${host}/hold/replaced`, 0],
      ["POST", `${host}/data.json`, 202],
      ["GET", `${host}/hold/aborted`, 0],
      ["GET", `${host}/data.json`, 203],
      ["GET", `${host}/data.json`, 0],
    ]);
  } finally {
    await context.close();
  }
});
