// With a display (Xvfb here), quorrin opens its page in Debian's chromium in
// app mode with its own profile; the page reveals the window; closing the
// browser window quits the app, as no tray icon is shown to bring it back,
// and says so on its terminal; a second start brings the window forward;
// ending the app closes its browser window. The window opens also when the
// app's TMPDIR is too long for Chromium's socket.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appFolders, endProcessesUnder, QUORRIN_BIN, alive, waitFor, xWindows } from "./quorrin.mjs";

const until = (pred, limitMs, what) => waitFor(pred, what, limitMs);

test("the window is a chromium app window; closing it quits the app, which no tray could bring back", async () => {
  const root = mkdtempSync(join(tmpdir(), "quorrin-window-"));
  const { dirs, env: folders } = appFolders(root);
  // The app's TMPDIR is too deep for the single-instance socket Chromium
  // binds in its temporary folder: the app gives its window one that fits.
  folders.TMPDIR = join(folders.TMPDIR, "d".repeat(Math.max(8, 80 - folders.TMPDIR.length)));
  mkdirSync(folders.TMPDIR, { mode: 0o700 });
  // Xvfb picks a free display and writes its number to the descriptor given.
  // Its screen is smaller than the window's default size.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1600x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let display = "";
  xvfb.stdio[3].on("data", (d) => (display += d));
  let app;
  try {
    await until(() => display.includes("\n"), 20000, "Xvfb");
    const env = { ...process.env, DISPLAY: `:${display.trim()}`, ...folders };
    delete env.WAYLAND_DISPLAY;
    const log = () => {
      const f = join(dirs.data, "com.quorrin.nightly", "logs", "vuvudazid.log");
      return existsSync(f) ? readFileSync(f, "utf8") : "";
    };
    let out = "";
    app = spawn(QUORRIN_BIN, [], { env, stdio: ["ignore", "pipe", "ignore"] });
    app.stdout.on("data", (d) => (out += d));
    // The page loaded in chromium and asked for its window to be shown.
    await until(() => /window\.reveal mode=normal outcome=shownFocused/.test(log()), 60000, "the page's reveal");
    const first = Number(/shell\.browser window=main pid=(\d+)/.exec(log())[1]);
    // Opened at its default size, the window fits itself within the screen.
    await until(() => /INFO ui\.window\.fit from=1830x1116\+\S+ to=\d+x\d+\+\S+ area=1600x900\+0\+0/.test(log()), 20000, "the window's fit");
    const main = () => xWindows(`:${display.trim()}`).find((w) => w.class.includes('"Chromium"') && w.w > 200);
    await until(() => {
      const w = main();
      return w && w.x >= 0 && w.y >= 0 && w.x + w.w <= 1600 && w.y + w.h <= 900;
    }, 20000, "the window within the screen").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(xWindows(`:${display.trim()}`))}`);
    });
    // The browser came in through its one-time address, and the window's
    // key stands in no process's command line or environment.
    assert.match(log(), /shell\.window_opened window=main/);
    const key = new URL(readFileSync(join(dirs.run, "com.quorrin.nightly-window-url"), "utf8").trim()).hash.replace(/^#key=/, "");
    assert.equal(key.length, 64);
    const seen = [];
    for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      for (const what of ["cmdline", "environ"]) {
        try {
          if (readFileSync(`/proc/${pid}/${what}`).includes(key)) seen.push(`${pid}/${what}`);
        } catch {
          // gone, or not ours to read
        }
      }
    }
    assert.deepEqual(seen, [], "the window key stands in these processes");
    // What does stand there, the one-time address, is refused a second time.
    const argv = readFileSync(`/proc/${first}/cmdline`, "utf8").split("\0");
    const open = argv.find((a) => a.startsWith("--app=")).slice(6);
    assert.match(open, /^http:\/\/127\.0\.0\.1:\d+\/open\/[0-9a-f]{64}$/);
    const reused = await fetch(open, { redirect: "manual" });
    assert.equal(reused.status, 403);
    assert.match(await reused.text(), /Open a fresh window/);
    await until(() => /shell\.window_open_refused reason=used/.test(log()), 5000, "the refusal logged");
    assert.ok(existsSync(join(dirs.data, "com.quorrin.nightly", "browser-window", "main")), "its own profile");
    assert.match(log(), /shell\.window headless=0/);

    // The user closes the browser window: no tray icon is shown here, so
    // the app quits rather than run on unseen, and its terminal says so.
    const quit = new Promise((r) => app.once("exit", r));
    process.kill(first, "SIGTERM");
    await quit;
    assert.equal(app.exitCode, 0);
    assert.match(log(), /\[vuvudazid\] WARN window\.hidden_to_tray skipped=trayNotShown\n/);
    assert.doesNotMatch(log(), /INFO window\.hidden_to_tray\n/);
    assert.match(out, /the window was closed and this desktop shows no tray icon to bring it back, so the app quits; its engine and agents keep running\./);

    // Started again, a second start brings its window forward.
    app = spawn(QUORRIN_BIN, [], { env, stdio: "ignore" });
    await until(() => (log().match(/shell\.browser window=main pid=/g) ?? []).length === 2, 60000, "a new browser window");
    const again = Number([...log().matchAll(/shell\.browser window=main pid=(\d+)/g)][1][1]);
    await until(() => (log().match(/window\.reveal mode=normal outcome=shownFocused/g) ?? []).length === 2, 60000, "the page's reveal");
    const second = spawnSync(QUORRIN_BIN, [], { env, timeout: 20000 });
    assert.equal(second.status, 0);
    await until(() => /from=secondInstance/.test(log()), 20000, "the window shown again");

    // Ending the app closes its browser window.
    const exited = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    await exited;
    assert.equal(app.exitCode, 0);
    await until(() => !alive(again), 20000, "the browser window to close");
  } finally {
    if (app && app.exitCode === null) app.kill("SIGKILL");
    // A copy the app relaunched holds its output open: it ends too.
    await endProcessesUnder(root);
    xvfb.kill("SIGKILL");
    // Chromium's helper processes (crash handler, renderers) end shortly
    // after its browser process; the folder goes once they have.
    const users = () => spawnSync("pgrep", ["-f", root]).status === 0;
    await until(() => !users(), 20000, "chromium's helpers to end").catch(() => {});
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
