// With a display (Xvfb here): the main window's Chromium killed from
// outside is the page's browser failing; the app starts a fresh copy of
// itself with QUORRIN_RELAUNCH_AFTER_PID and ends, and the copy waits for it
// before it takes the single-instance guard and opens its window again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appFolders, QUORRIN_BIN, alive, descendantsOf, signal, waitFor, writeScript } from "./quorrin.mjs";

// This test's own quorrin processes: the executable, with its runtime folder.
// A child the app has just forked shows the same command line and
// environment until it runs its own program, so a process whose parent is
// one of them is not counted.
function ours(run) {
  const found = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (argv[0] !== QUORRIN_BIN) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`XDG_RUNTIME_DIR=${run}`)) continue;
      const ppid = Number(/^PPid:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      found.set(Number(pid), ppid);
    } catch {
      // gone, or not ours to read
    }
  }
  return [...found].filter(([, ppid]) => !found.has(ppid)).map(([pid]) => pid);
}

// Xvfb on a display of its own, its number once it serves.
function xvfbStart() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1600x900x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let display = "";
  xvfb.stdio[3].on("data", (d) => (display += d));
  return { xvfb, display: () => waitFor(() => display.includes("\n") && display.trim(), "Xvfb", 20000) };
}

// The app's log, shared by every copy of it in these folders.
const logOf = (dirs) => () => {
  const f = join(dirs.data, "com.quorrin.nightly", "logs", "vuvudazid.log");
  return existsSync(f) ? readFileSync(f, "utf8") : "";
};

// Xvfb on a display of its own and a quorrin on it, in folders of the test's.
async function startOnDisplay(args = []) {
  const root = mkdtempSync(join(tmpdir(), "quorrin-recovery-"));
  const { dirs, env: folders } = appFolders(root);
  const { xvfb, display } = xvfbStart();
  const log = logOf(dirs);
  const stop = () => stopAll(xvfb, root, dirs);
  let app;
  try {
    const env = { ...process.env, DISPLAY: `:${await display()}`, ...folders };
    delete env.WAYLAND_DISPLAY;
    delete env.QUORRIN_RELAUNCH_AFTER_PID;
    app = spawn(QUORRIN_BIN, args, { env, stdio: ["ignore", "ignore", "ignore"] });
    await waitFor(() => /window\.reveal mode=normal outcome=shownFocused/.test(log()), "the page's reveal", 60000, { detail: () => log().slice(-3000) });
    await waitFor(() => /INFO webview\.recovery installed=1/.test(log()), "the recovery installed", 10000);
  } catch (e) {
    // The test gets no handle to stop, so what was started ends here.
    await stop();
    throw e;
  }
  return {
    app,
    dirs,
    log,
    browserPid: () => Number([...log().matchAll(/shell\.browser window=main pid=(\d+)/g)].pop()[1]),
    stop,
  };
}

// Xvfb and the folder go whatever the processes' end did.
async function stopAll(xvfb, root, dirs) {
  try {
    // SIGTERM ends the app as Quit does, its browser window with it.
    for (const pid of ours(dirs.run)) signal(pid, "SIGTERM");
    await waitFor(() => ours(dirs.run).length === 0, "the app's end", 15000).catch(() => {
      for (const pid of ours(dirs.run)) signal(pid, "SIGKILL");
    });
    // Its browsers and their helpers (this test's folder in their command
    // line), should any be left: all gone before the folder goes, or one
    // still writes its profile while it is removed.
    const leftovers = () =>
      readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(root);
        } catch {
          return false; // gone
        }
      });
    for (const pid of leftovers()) signal(pid, "SIGKILL");
    await waitFor(() => leftovers().length === 0, "the browsers' end", 15000).catch(() => {});
  } finally {
    xvfb.kill();
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 200 });
  }
}

test("a killed renderer of the page is one reload in the same window", async () => {
  const q = await startOnDisplay();
  try {
    const browser = q.browserPid();
    const renderers = () =>
      descendantsOf(browser).filter((pid) => {
        try {
          const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8");
          return argv.includes("--type=renderer") && !argv.includes("--extension-process");
        } catch {
          return false;
        }
      });
    // The page's renderer: the one whose end the browser reports.
    for (const pid of renderers()) {
      signal(pid, "SIGKILL");
      const seen = await waitFor(() => /WARN webview\.process_failed kind=renderExited recovery=reload/.test(q.log()), "the failure", 3000).then(() => true, () => false);
      if (seen) break;
    }
    await waitFor(() => /INFO webview\.recovered recovery=reload waited_ms=0/.test(q.log()), "the reload", 20000, { detail: () => q.log().slice(-3000) });
    // The page comes back in the same browser and reveals its window again.
    await waitFor(() => (q.log().match(/window\.reveal mode=normal outcome=shownFocused/g) ?? []).length >= 2, "the page again", 30000, { detail: () => q.log().slice(-3000) });
    assert.equal(q.browserPid(), browser);
    assert.ok(alive(browser));
    assert.equal((q.log().match(/webview\.recovered recovery=reload/g) ?? []).length, 1);
    assert.doesNotMatch(q.log(), /webview\.relaunch/);
    // The page's own loads (its one-time address, the page, the reload)
    // passed the navigation guard.
    assert.doesNotMatch(q.log(), /browser\.stray_nav_denied/);
  } finally {
    await q.stop();
  }
});

test("a killed browser window relaunches the app, which waits for its predecessor", async () => {
  const q = await startOnDisplay(["--dev-flag-kept"]);
  const { log } = q;
  try {
    const browserPid = q.browserPid();
    // The app's own browser window (its profile under this test's folder).
    assert.ok(readFileSync(`/proc/${browserPid}/cmdline`, "utf8").includes(`--user-data-dir=${join(q.dirs.data, "com.quorrin.nightly", "browser-window", "main")}`));
    const exited = new Promise((r) => q.app.once("exit", (code) => r(code)));
    process.kill(browserPid, "SIGKILL");
    await waitFor(() => /WARN webview\.process_failed kind=browserExited recovery=relaunch/.test(log()), "the failure", 20000, { detail: () => log().slice(-3000) });
    await waitFor(() => /INFO webview\.relaunch outcome=started attempt=1/.test(log()), "the relaunch", 20000, { detail: () => log().slice(-3000) });
    assert.equal(await exited, 0);
    // The copy waited for this process, then took the guard and opened its window.
    await waitFor(() => /INFO app\.relaunch predecessor_exited=1 waited_ms=\d+/.test(log()), "the copy's wait", 30000, { detail: () => log().slice(-3000) });
    await waitFor(() => (log().match(/window\.reveal mode=normal outcome=shownFocused/g) ?? []).length >= 2, "the copy's window", 60000, { detail: () => log().slice(-3000) });
    const copies = ours(q.dirs.run);
    assert.equal(copies.length, 1, `quorrin processes of this test: ${copies}`);
    // It got the same arguments.
    assert.deepEqual(readFileSync(`/proc/${copies[0]}/cmdline`, "utf8").split("\0").slice(1, 2), ["--dev-flag-kept"]);
  } finally {
    await q.stop();
  }
});

// An app on a display of its own whose window browser is `script` (first
// on its PATH), its standard output kept; `stop` ends all of it.
async function startWithBrowser(script) {
  const root = mkdtempSync(join(tmpdir(), "quorrin-recovery-"));
  const { dirs, env: folders } = appFolders(root);
  const { xvfb, display } = xvfbStart();
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeScript(join(bin, "chromium"), script);
  const env = { ...process.env, DISPLAY: `:${await display()}`, ...folders, PATH: `${bin}:${process.env.PATH}` };
  delete env.WAYLAND_DISPLAY;
  delete env.QUORRIN_RELAUNCH_AFTER_PID;
  delete env.QUORRIN_RELAUNCH_CHAIN;
  // Each copy writes where the first does.
  const app = spawn(QUORRIN_BIN, [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  let exited = null;
  app.stdout.on("data", (d) => (out += d));
  app.once("exit", (code) => (exited = code));
  return { dirs, log: logOf(dirs), out: () => out, exited: () => exited, stop: () => stopAll(xvfb, root, dirs) };
}

test("a window browser that ends at every start is relaunched 3 times in all, then the app stays up and says why", async () => {
  // A moment after each start it ends as a crashed browser does (SIGTRAP's 128 + 5).
  const q = await startWithBrowser("#!/bin/sh\nsleep 1\nexit 133\n");
  const { log, dirs } = q;
  try {
    const started = () => [...log().matchAll(/INFO webview\.relaunch outcome=started attempt=(\d+)/g)].map((m) => Number(m[1]));
    // Until the relaunches give up, or one counts from the start again.
    await waitFor(() => /ERROR webview\.relaunch outcome=gaveUp/.test(log()) || started().filter((a) => a === 1).length > 1, "the relaunches' end", 150000, { detail: () => log().slice(-3000) });
    assert.deepEqual(started(), [1, 2, 3], log().slice(-3000));
    await waitFor(() => q.out().includes("quorrin: the window cannot open: its browser keeps ending as it starts, and 3 relaunches of the app did not bring it back; the page is at http://127.0.0.1:"), "the app saying why", 10000, { detail: () => q.out() });
    // It stays up: one copy of the app, which starts no other and still
    // serves its page.
    const origin = /the page is at (http:\/\/127\.0\.0\.1:\d+)\//.exec(q.out())[1];
    await new Promise((r) => setTimeout(r, 5000));
    assert.deepEqual(started(), [1, 2, 3]);
    const copies = ours(dirs.run);
    assert.equal(copies.length, 1, `quorrin processes of this test: ${copies}`);
    assert.equal((await fetch(`${origin}/`)).status, 200);
  } finally {
    await q.stop();
  }
});

test("a window browser that ends before it shows the page is a window that cannot open: the app stays up and says where its page is", async () => {
  // It ends at once, before it opens the page.
  const q = await startWithBrowser("#!/bin/sh\nexit 1\n");
  const { log, dirs } = q;
  try {
    await waitFor(() => q.out().includes("quorrin: the window cannot open: its browser ended before it showed the page (exit code 1); the page is at http://127.0.0.1:") || q.exited() !== null, "the app saying why", 60000, { detail: () => q.out() + log().slice(-3000) });
    assert.equal(q.exited(), null, `the app ended (${q.exited()}): ${q.out()}`);
    assert.doesNotMatch(q.out(), /so the app quits/);
    await waitFor(() => /INFO webview\.recovery installed=1/.test(log()), "the recovery installed on the window that stays", 20000, { detail: () => log().slice(-3000) });
    assert.match(log(), /WARN shell\.browser_failed window=main code=1 opened=0/);
    // It stays up and serves its page; nothing is relaunched.
    const origin = /the page is at (http:\/\/127\.0\.0\.1:\d+)\//.exec(q.out())[1];
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(q.exited(), null);
    assert.equal(ours(dirs.run).length, 1);
    assert.equal((await fetch(`${origin}/`)).status, 200);
    assert.doesNotMatch(log(), /webview\.relaunch/);
  } finally {
    await q.stop();
  }
});
