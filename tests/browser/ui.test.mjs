// The page of the real quorrin in Debian's chromium: it loads under its
// policy, reaches app shell commands through the IPC, receives events, and
// is refused by the permission sets; requests without the key, from a
// foreign origin or with a forged Host reach nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { openBrowser, pageInvoke, startQuorrin } from "./quorrin.mjs";

let app;
let browser;
let page;

before(async () => {
  app = await startQuorrin();
  browser = await openBrowser();
  page = await browser.newPage();
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  // The build and the update status are shown in the settings overlay.
  await page.click("button[aria-label='Quorrin settings']");
  await page.click("nav[aria-label='Settings sections'] button:has-text('About')");
  await page.waitForSelector("#app-info[data-version]", { timeout: 10000 });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the page loads from the asset table, reveals the window and shows the build", async () => {
  const version = await page.getAttribute("#app-info", "data-version");
  // The build part is the commit the tree was built from.
  assert.match(version, /^0\.12\.0-nightly\.20261027065513\+[0-9a-f]{7}$/);
  // The key left the visible address, and the policy came with the page.
  assert.equal(new URL(page.url()).hash, "");
  const csp = await page.evaluate(async () => (await fetch("/")).headers.get("content-security-policy"));
  assert.match(csp, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src/);
  assert.match(app.log(), /\[vuvudazid\] INFO window\.reveal mode=normal outcome=shownFocused/);
  assert.ok(app.log().includes(`[vuvudazid] INFO shell.window headless=1 url=${app.origin}/ url_file=`));
  // The font faces are served from the table.
  const font = await page.evaluate(async () => {
    const r = await fetch("/fonts/JetBrainsMonoNLNerdFontMono-Bold.ttf");
    return { type: r.headers.get("content-type"), size: (await r.arrayBuffer()).byteLength };
  });
  assert.equal(font.type, "font/ttf");
  assert.ok(font.size > 100000);
});

test("an inline script does not run under the policy", async () => {
  const ran = await page.evaluate(async () => {
    window.__inlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.appendChild(s);
    await new Promise((r) => setTimeout(r, 50));
    return window.__inlineRan;
  });
  assert.equal(ran, false);
});

test("an app shell command answers through the IPC", async () => {
  const r = await pageInvoke(page, "log_event", { level: "warn", event: "browser_test", detail: "k=v" });
  assert.deepEqual(r, { status: 200, ok: true, value: null });
  assert.match(app.log(), /\[vuvudazid\] WARN ui\.browser_test k=v\n/);
  const info = await pageInvoke(page, "shell_app_info");
  assert.equal(info.value.channel, "nightly");
});

test("an event reaches the page", async () => {
  // A raw event socket of the page's own: the engine link's status, which
  // the app sends while it looks for its engine, arrives on it.
  const got = page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const key = sessionStorage.getItem("quorrin.window-key");
        const ws = new WebSocket(`ws://${location.host}/events`, [`quorrin-key.${key}`]);
        ws.onopen = () => resolve(true);
        ws.onerror = () => reject(new Error("the event socket failed"));
        ws.onmessage = (m) => {
          if (JSON.parse(String(m.data)).event === "tillerd:status") window.__changed = true;
        };
        window.__ws = ws;
      }),
  );
  await got;
  await page.waitForFunction(() => window.__changed === true, null, { timeout: 10000 });
  // A build given no release feed: a check starts nothing and the state stays disabled.
  const u = await pageInvoke(page, "shell_update_check");
  assert.equal(u.value.state, "disabled");
  assert.doesNotMatch(app.log(), /update\.check_started/);
});

test("commands outside the permission sets are refused with the ACL text", async () => {
  for (const cmd of ["plugin:window|set_title", "plugin:agents|no_such_command", "plugin:updater|check"]) {
    const r = await pageInvoke(page, cmd, { value: "x" });
    assert.deepEqual(r, { status: 200, ok: false, value: `Command ${cmd} not allowed by ACL` });
  }
});

test("the agents plugin answers from the page through its dispatcher", async () => {
  const doc = await pageInvoke(page, "plugin:agents|vuvudazid_load");
  assert.equal(doc.ok, true);
  assert.ok(Array.isArray(doc.value.projects));
  const patched = await pageInvoke(page, "plugin:agents|ui_state_patch", { patch: {} });
  assert.equal(patched.ok, true);
  const reorder = await pageInvoke(page, "plugin:agents|agent_reorder", { projectId: "none", orderedIds: [] });
  assert.deepEqual([reorder.ok, reorder.value], [false, "project not found"]);
  const missing = await pageInvoke(page, "plugin:agents|agent_reorder", { projectId: "none" });
  assert.equal(missing.value, "command agent_reorder missing required key orderedIds");
  const hosts = await pageInvoke(page, "plugin:agents|host_list");
  assert.deepEqual([hosts.ok, hosts.value], [true, []]);
  const ready = await pageInvoke(page, "plugin:agents|host_claude_ready", { hostId: "none" });
  assert.deepEqual([ready.ok, ready.value], [false, "host not found"]);
  const profiles = await pageInvoke(page, "plugin:agents|browser_profiles_list");
  assert.deepEqual([profiles.ok, profiles.value], [true, [{ id: "default", name: "Default" }]]);
  const task = await pageInvoke(page, "plugin:agents|task_start", { projectId: "none", taskId: "t", agentId: "a" });
  assert.deepEqual([task.ok, task.value], [false, "project not found"]);
  const mcp = await pageInvoke(page, "plugin:agents|gui_mcp", { agentId: "a", requestId: "r", op: { kind: "Status" } });
  assert.match(mcp.value, /^invalid args `op` for command `gui_mcp`: unknown variant `Status`, expected one of /);
  // No engine is there for the page's app: an MCP operation says so.
  const noEngine = await pageInvoke(page, "plugin:agents|gui_mcp", { agentId: "a", requestId: "r", op: { kind: "status" } });
  assert.deepEqual([noEngine.ok, noEngine.value], [false, "tillerd not connected"]);
  const added = await pageInvoke(page, "plugin:agents|agent_add", { projectId: "none", kind: "vim" });
  assert.deepEqual([added.ok, added.value], [false, "unknownValue"]);
  // No hosts: the rows of this machine's tmux server of the app, if any.
  const polled = await pageInvoke(page, "plugin:agents|state_poll");
  assert.equal(polled.ok, true);
  assert.ok(Array.isArray(polled.value));
});

function raw(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

test("requests without the key, from another origin or with a forged Host reach nothing", async () => {
  const port = Number(new URL(app.origin).port);
  const host = `127.0.0.1:${port}`;
  const body = JSON.stringify({ level: "error", event: "must_not_run", detail: "" });
  const base = { host: "127.0.0.1", port, method: "POST", path: "/ipc/log_event" };
  const json = { "content-type": "application/json" };
  const cases = {
    "no key": { ...json, host, origin: app.origin },
    "foreign origin": { ...json, host, origin: "http://evil.example", "x-quorrin-key": app.key },
    "forged host": { ...json, host: "evil.example", origin: app.origin, "x-quorrin-key": app.key },
    "no origin": { ...json, host, "x-quorrin-key": app.key },
  };
  for (const [name, headers] of Object.entries(cases)) {
    const r = await raw({ ...base, headers }, body);
    assert.equal(r.status, 403, name);
  }
  // A page of another origin in the same browser cannot call either.
  const other = await browser.newPage();
  await other.goto("data:text/html,<p>elsewhere</p>");
  const fromElsewhere = await other.evaluate(async (origin) => {
    try {
      const r = await fetch(`${origin}/ipc/log_event`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ level: "error", event: "must_not_run", detail: "" }),
      });
      return r.status;
    } catch (e) {
      return "blocked";
    }
  }, app.origin);
  assert.ok(fromElsewhere === 403 || fromElsewhere === "blocked", String(fromElsewhere));
  await other.close();
  assert.doesNotMatch(app.log(), /must_not_run/);
  assert.doesNotMatch(app.log(), new RegExp(app.key));
});
