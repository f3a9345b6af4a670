// The session end held back while an agent of this PC works, and the way
// back from a desktop notification, in Chromium against the real quorrin,
// tillerd and Claude Code CLI offline against the fake model server. The
// session messages reach the main window over the app's test socket; the
// app runs as an installed copy (its own folder with "uninstall.exe"), so
// it registers its URL protocol and shows toasts, and a toast is "clicked"
// by running the command line the registry holds for its scheme.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { OUT, QUORRIN_BIN, STANDINS, asWindowsPage, closeAll, git, gitRepo, openBrowser, openChat, pageInvoke, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });
let model, engine, app, browser, page, socket, exe;

// One native message to a window: the procedures' answer.
async function send(label, msg, wparam, lparam) {
  return new Promise((resolve, reject) => {
    const c = connect(socket);
    let buf = "";
    c.on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) {
        c.end();
        resolve(buf.trim());
      }
    });
    c.on("error", reject);
    c.write(`${label} ${msg} ${wparam} ${lparam}\n`);
  });
}
const query = (lparam = 0) => send("main", "0x11", 0, lparam);
const count = (re) => (app.log().match(new RegExp(re, "g")) ?? []).length;
const logged = (re, what, ms = 20000) => waitFor(() => new RegExp(re).test(app.log()), what, ms, { detail: () => app.log().slice(-4000) });

before(async () => {
  app = await startQuorrin(
    async (dirs) => {
      const root = join(dirs.home, "..");
      // The installed copy: the executable in a folder of its own beside
      // its uninstaller, the stand-ins where the build keeps them.
      mkdirSync(join(root, "install", "app"), { recursive: true });
      exe = join(root, "install", "app", "quorrin");
      copyFileSync(QUORRIN_BIN, exe);
      writeFileSync(join(root, "install", "app", "uninstall.exe"), "");
      symlinkSync(STANDINS, join(root, "install", "standins"));
      socket = join(dirs.run, "window-messages.sock");
      model = await startModel(
        {
          rules: [
            { when: { lastUserText: "hold the session" }, reply: { text: "held on", delayMs: 15000 } },
            { when: { lastUserText: "ask before the notes", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "echo noted > notes.txt", description: "Write the notes" } } } },
          ],
          default: { text: "ok" },
        },
        root,
      );
      engine = await startEngine(dirs, model);
      const proj = join(root, "work", "gate");
      gitRepo(proj, "gate\n");
      const labels = { "hold-1": "holder", "other-1": "bystander", "ask-1": "asker" };
      const agents = Object.keys(labels).map((id) => {
        const clone = join(root, "clones", id);
        git(["clone", "-q", proj, clone], root);
        return { id, kind: "claude", label: labels[id], createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone };
      });
      writeDocument(dirs, { schemaVersion: 1, projects: [{ id: "p1", name: "gate", path: proj, createdAt: 1718000000, agents }] });
      return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000", QUORRIN_TEST_WINDOW_MESSAGES: socket };
    },
    { bin: () => exe },
  );
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
});

after(async () => {
  // The engine (and the CLIs that write in the app's folder) before the app.
  await closeAll({ browser, engine, model, app });
});

test("a session end waits for the working agent, and the user may let it go", async () => {
  await logged("INFO shutdown_block.installed ok=1", "the guard attached");
  await logged("INFO titlebar.windows hit_test=native snap=1", "the title bar installed");
  // Idle: the session may end; the gate is held all the same.
  assert.equal(await query(), "1");
  await logged("INFO shutdown_block.query busy=0 critical=0 vetoed=0", "the idle query");
  await logged("INFO spawn_gate.held reason=queryEndSession", "the gate held");
  assert.equal(await send("main", "0x16", 0, 0), "0");
  await logged("INFO spawn_gate.released reason=endSessionCancelled", "the gate released");

  await openChat(page, "holder", { ms: 60000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hold the session");
  await composer.press("Enter");
  await logged("INFO tray.state state=busy running=1 waiting=0", "the agent busy", 60000);

  // Busy: vetoed, the reason set, the window forward, the page asks.
  assert.equal(await query(), "0");
  await logged("INFO shutdown_block.query busy=1 critical=0 vetoed=1", "the vetoed query");
  await logged("INFO shutdown_block.reason set=1", "the reason set");
  const dialog = page.getByRole("alertdialog", { name: "Interrupt running work?" });
  await dialog.waitFor({ timeout: 10000 });
  assert.match(await dialog.innerText(), /An agent is still working\. Restarting, shutting down, or logging out now will stop it\./);
  await page.screenshot({ path: join(OUT, "restart-gate-dialog.png") });

  // A log-off asks again without a second reason or event; an installer's
  // close and a critical end pass.
  assert.equal(await query(0x80000000), "0");
  await logged("INFO shutdown_block.query busy=1 critical=0 vetoed=1 logoff=1", "the log-off query");
  assert.equal(count("shutdown_block.reason set=1"), 1);
  assert.equal(await query(0x1), "1");
  await logged("INFO shutdown_block.query busy=0 critical=0 vetoed=0 bypass=installerClose", "the installer's close");
  assert.equal(await query(0x40000000), "1");
  await logged("INFO shutdown_block.query busy=1 critical=1 vetoed=0", "the critical end");
  assert.equal(await query(), "0");
  // While the gate is held the app starts no program.
  await logged("INFO spawn_gate.refused program=\\S+ reason=sessionEnding refused=1", "a start refused", 20000);

  // "Keep working": the block stays; the person looks at another agent.
  await dialog.getByRole("button", { name: "Keep working" }).click();
  await logged("INFO shutdown_block.reply allow=0", "the refusal");
  await openChat(page, "bystander", { ready: false });
  // The turn ends: the watcher lifts the block within its 2 s period, and
  // the holder (not the agent in view) gets its "Finished" toast.
  await logged("INFO shutdown_block.idle engine_unreachable=0", "the idle watcher", 40000);
  const lastReason = () => [...app.log().matchAll(/shutdown_block\.reason set=(\d)/g)].pop()?.[1];
  await waitFor(() => lastReason() === "0", "the reason lifted", 10000, { detail: () => app.log().slice(-3000) });
  await logged("INFO notify.toast kind=done thread=hold-1 shown=1", "the toast", 20000);
  // The session went on: 20 s after the last query the gate opens again.
  await logged("INFO spawn_gate.released reason=sessionContinues", "the gate opened again", 40000);

  // A second turn: the page is asked again (it replied), and its "Continue
  // anyway" lets the next queries through for the allow window.
  await openChat(page, "holder", { ready: false });
  const busyBefore = count("INFO tray.state state=busy running=1 waiting=0");
  await composer.fill("hold the session");
  await composer.press("Enter");
  await waitFor(() => count("INFO tray.state state=busy running=1 waiting=0") > busyBefore, "busy again", 60000, { detail: () => app.log().slice(-3000) });
  assert.equal(await query(), "0");
  await dialog.waitFor({ timeout: 10000 });
  await dialog.getByRole("button", { name: "Continue anyway" }).click();
  await logged("INFO shutdown_block.reply allow=1", "the allow");
  await waitFor(() => lastReason() === "0", "the reason lifted on the allow", 10000, { detail: () => app.log().slice(-3000) });
  assert.equal(await dialog.count(), 0);
  assert.equal(await query(), "1");
  await logged("bypass=userAllowed", "the allowed query");
  await openChat(page, "bystander", { ready: false });
});

// A turn that stops at a permission prompt raises one notice, the prompt's,
// and no "Finished" before it.
test("a permission prompt gives one Needs your input toast and no Finished", async () => {
  await openChat(page, "asker", { ms: 60000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("ask before the notes");
  await composer.press("Enter");
  // Looked away, so the prompt's notice is shown as a toast.
  await openChat(page, "bystander", { ready: false });
  await logged("INFO notify.toast kind=attention thread=ask-1 shown=1", "the prompt's toast", 60000);
  assert.deepEqual(app.log().match(/notify\.toast kind=\w+ thread=ask-1/g), ["notify.toast kind=attention thread=ask-1"]);
  const toasts = readFileSync(join(app.dirs.run, "toasts.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l)).filter((t) => t.launch.endsWith("thread=ask-1"));
  assert.equal(toasts.length, 1, JSON.stringify(toasts));
  assert.match(toasts[0].xml, /<text>asker<\/text><text>Needs your input<\/text>/);
  await openChat(page, "asker", { ready: false });
  await page.locator(".pane.on").getByText("Allow Bash?").waitFor({ timeout: 20000 });
  await page.locator(".pane.on").getByRole("button", { name: "Deny" }).click();
  await waitFor(async () => (await page.locator(".pane.on").getByText("Working…").count()) === 0, "the turn's end", 60000);
});

test("a clicked toast brings the app to its agent through a second start", async () => {
  // The registry's command line for the scheme, as written at start.
  const reg = JSON.parse(readFileSync(join(app.dirs.data, "hkcu-registry.json"), "utf8"));
  const key = Object.keys(reg).find((k) => k.endsWith("\\shell\\open\\command") && k.includes("com.quorrin.nightly"));
  assert.ok(key, JSON.stringify(reg));
  const command = reg[key][""];
  assert.equal(command, `"${exe}" "%1"`);
  assert.equal(reg[key.replace("\\shell\\open\\command", "")]["URL Protocol"], "");
  const toasts = readFileSync(join(app.dirs.run, "toasts.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const toast = toasts.find((t) => t.launch.endsWith("thread=hold-1"));
  assert.ok(toast, JSON.stringify(toasts));
  assert.equal(toast.appId, "com.quorrin.nightly");
  assert.match(toast.xml, /<text>holder<\/text><text>Finished<\/text>/);

  // The page shows the bystander; the click brings the holder.
  const [, program, arg] = /^"([^"]+)" "(%1)"$/.exec(command);
  assert.equal(arg, "%1");
  const second = spawn(program, [toast.launch], { env: app.env, stdio: "ignore" });
  const code = await new Promise((r) => second.once("exit", r));
  assert.equal(code, 0);
  await logged("INFO app.second_instance shown=1 thread=hold-1", "the hand-over");
  await logged("INFO notify.activate thread=hold-1 found=1", "the activation");
  await logged("INFO window.shown from=toast mode=normal", "the window shown");
  await page.locator(".pane.on .chat-pane").waitFor({ timeout: 10000 });
  await waitFor(async () => /held on|hold the session/.test(await page.locator(".pane.on").innerText()), "the holder's pane", 15000);
  await page.screenshot({ path: join(OUT, "notify-activate.png") });
});

test("uninstall cleanup takes the URL protocol out of the registry", async () => {
  const reg = () => JSON.parse(readFileSync(join(app.dirs.data, "hkcu-registry.json"), "utf8"));
  assert.ok(Object.keys(reg()).some((k) => k.startsWith("software\\classes\\com.quorrin.nightly")));
  const logs = join(app.dirs.home, "..", "uninstall-appdata");
  const run = spawn(exe, ["--uninstall-cleanup"], { env: { ...app.env, APPDATA: logs }, stdio: "ignore" });
  await new Promise((r) => run.once("exit", r));
  assert.deepEqual(Object.keys(reg()).filter((k) => k.includes("com.quorrin.nightly")), []);
  const log = readFileSync(join(logs, "com.quorrin.nightly", "logs", "vuvudazid.log"), "utf8");
  assert.match(log, /INFO notify\.protocol removed=1/);
});

test("the maximise button's rectangle, hover and press reach the page through the overlay", async () => {
  const wp = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await asWindowsPage(wp);
  await wp.goto(app.url);
  const max = wp.getByRole("button", { name: "Maximize" });
  await max.waitFor({ timeout: 20000 });
  // The overlay answers every hit test as the maximise button (9).
  assert.equal(await send("QuorrinMaximizeOverlay", "0x84", 0, 0), "9");
  // The page reported its rectangle: the main window's hit test at the
  // button's centre (the stand-in's client area starts at the window's
  // position, given back by the page's window module) is the maximise
  // button, a point left of it the client area.
  const box = await max.boundingBox();
  const at = (await pageInvoke(wp, "plugin:window|outer_position", {})).value ?? { x: 0, y: 0 };
  const lp = (x, y) => (((Math.round(at.y + y) & 0xffff) << 16) | (Math.round(at.x + x) & 0xffff)) >>> 0;
  await waitFor(async () => (await send("main", "0x84", 0, lp(box.x + box.width / 2, box.y + box.height / 2))) === "9", "the hit test over the button", 10000);
  assert.equal(await send("main", "0x84", 0, lp(box.x - 60, box.y + box.height / 2)), "1");
  // Hover, press and release through the overlay: the page draws the looks
  // the events name, and the release maximises the window.
  assert.equal(await send("QuorrinMaximizeOverlay", "0xA0", 0, 0), "0");
  await waitFor(async () => (await max.getAttribute("data-hover")) === "1", "the hover look", 10000);
  assert.equal(await send("QuorrinMaximizeOverlay", "0xA1", 0, 0), "0");
  await waitFor(async () => (await max.getAttribute("data-pressed")) === "1", "the pressed look", 10000);
  assert.equal(await send("QuorrinMaximizeOverlay", "0xA2", 0, 0), "0");
  await waitFor(async () => (await pageInvoke(wp, "plugin:window|is_maximized", {})).value === true, "the window maximised", 10000);
  assert.equal(await send("QuorrinMaximizeOverlay", "0x2A2", 0, 0), "0");
  const restore = wp.getByRole("button", { name: /Maximize|Restore/ });
  await waitFor(async () => (await restore.getAttribute("data-hover")) === null, "the hover gone", 10000);
  await wp.close();
});
