// A notification a person sees, from a copy of the app that is not
// installed (as `make run` runs it from its build tree), in Chromium against
// the real quorrin, tillerd and Claude Code CLI offline against the fake
// model server. The person starts a turn and minimises the window; when the
// turn ends its "Finished" reaches them on the terminal the app runs in, in
// toasts.jsonl, and, with a desktop notification service on the session bus
// (dunst on a display of the test's own, on a private bus), on the desktop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OUT, asWindowsPage, closeAll, git, gitRepo, openBrowser, openChat, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });
let model, engine, app, browser, page, desktop;
const logged = (re, what, ms = 20000) => waitFor(() => new RegExp(re).test(app.log()), what, ms, { detail: () => app.log().slice(-4000) });
const has = (p) => spawnSync("sh", ["-c", `command -v ${p}`]).status === 0;

// A session bus of the test's own with dunst answering on it, drawing on an
// Xvfb display of its own; none when those programs are not installed.
async function desktopUp(dir) {
  if (!["dbus-daemon", "Xvfb", "dunst", "dunstctl"].every(has)) return null;
  const bus = join(dir, "bus");
  writeFileSync(
    join(dir, "bus.conf"),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n`,
  );
  const procs = [];
  const stop = () => procs.reverse().forEach((p) => p.kill("SIGTERM"));
  try {
    return await desktopStart(dir, bus, procs, stop);
  } catch (e) {
    stop();
    throw e;
  }
}

async function desktopStart(dir, bus, procs, stop) {
  procs.push(spawn("dbus-daemon", [`--config-file=${join(dir, "bus.conf")}`, "--nofork"], { stdio: "ignore" }));
  await waitFor(() => existsSync(bus), "the session bus", 10000);
  const x = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
  procs.push(x);
  const display = await new Promise((resolve, reject) => {
    let b = "";
    x.stdout.on("data", (d) => {
      b += d;
      if (b.includes("\n")) resolve(`:${b.trim()}`);
    });
    x.once("exit", () => reject(new Error("Xvfb ended")));
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}`, DISPLAY: display };
  procs.push(spawn("dunst", [], { env, stdio: "ignore" }));
  const ctl = (...a) => spawnSync("dunstctl", a, { env, encoding: "utf8" });
  await waitFor(() => ctl("is-paused").status === 0, "dunst on the bus", 10000);
  return { address: env.DBUS_SESSION_BUS_ADDRESS, ctl, stop };
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    desktop = await desktopUp(root);
    model = await startModel({ rules: [{ when: { lastUserText: "finish the notes" }, reply: { text: "notes finished", delayMs: 4000 } }], default: { text: "ok" } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "notes");
    gitRepo(proj, "notes\n");
    const clone = join(root, "clones", "w-1");
    git(["clone", "-q", proj, clone], root);
    const agent = { id: "w-1", kind: "claude", label: "writer", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone };
    writeDocument(dirs, { schemaVersion: 1, projects: [{ id: "p1", name: "notes", path: proj, createdAt: 1718000000, agents: [agent] }] });
    return { ...engine.appEnv, ...(desktop ? { DBUS_SESSION_BUS_ADDRESS: desktop.address } : {}) };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await asWindowsPage(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
});

after(async () => {
  await closeAll({ browser, engine, model, app });
  desktop?.stop();
});

test("a turn that ends while the window is minimised gives a Finished the person sees", async () => {
  await logged("INFO notify.installed installed=0 toasts=1", "the notifier, not installed, with toasts");
  await openChat(page, "writer", { ms: 60000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("finish the notes");
  await composer.press("Enter");
  await logged("INFO tray.state state=busy running=1 waiting=0", "the agent busy", 60000);
  // The person looks away: the window minimised from its title bar.
  await page.getByRole("button", { name: "Minimize" }).click();
  await logged("INFO notify.toast kind=done thread=w-1 shown=1", "the Finished toast", 60000);
  assert.doesNotMatch(app.log(), /reason=installedOnly/);

  // The terminal the app runs in.
  await waitFor(() => /notification: writer — Finished/.test(app.output()), "the terminal's line", 10000, { detail: () => app.output().slice(-2000) });
  // toasts.jsonl, as the README says.
  const toasts = readFileSync(join(app.dirs.run, "toasts.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(toasts.length, 1, JSON.stringify(toasts));
  assert.equal(toasts[0].launch, "com.quorrin.nightly:notify?thread=w-1");
  assert.match(toasts[0].xml, /<text>writer<\/text><text>Finished<\/text>/);
  // The desktop's notification service showed it.
  if (desktop) {
    await waitFor(() => desktop.ctl("count", "displayed").stdout.trim() === "1", "the desktop's notification", 10000, { detail: () => desktop.ctl("count", "history").stdout });
    desktop.ctl("close-all");
    const shown = await waitFor(() => {
      const h = JSON.parse(desktop.ctl("history").stdout || "{}");
      return (h.data?.[0] ?? []).find((n) => n.summary?.data === "writer") ?? null;
    }, "the notification in the desktop's history", 10000);
    assert.equal(shown.body.data, "Finished");
    assert.equal(shown.appname.data, "Quorrin");
  } else {
    console.log("no dbus-daemon, Xvfb and dunst here: the desktop's service is not checked");
  }
});
