// The open-folder dialog as a person meets it: with a display (Xvfb here)
// the page asks for a folder, quorrin opens its picker in a window of its
// own, the person goes into a folder and chooses it, and the page's call
// answers with that folder. Playwright drives the picker's page at the
// address quorrin opened its window on. Without a display the page that
// asked draws the chooser itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appFolders, QUORRIN_BIN, openBrowser, startQuorrin, OUT, alive, waitFor, xWindows } from "./quorrin.mjs";


const until = (pred, limitMs, what) => waitFor(pred, what, limitMs);

// The address a browser window of quorrin was started on.
function windowAddress(pid) {
  const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  return args.find((a) => a.startsWith("--app=")).slice(6);
}

function invoke(page, key, cmd, args) {
  return page.evaluate(
    async ({ key, cmd, args }) => {
      const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "x-quorrin-key": key, "content-type": "application/json" },
        body: JSON.stringify(args),
      });
      return { ok: res.headers.get("x-quorrin-ipc") === "ok", value: await res.json() };
    },
    { key, cmd, args },
  );
}

test("a person picks a folder in the picker window and the page gets it", async () => {
  const root = mkdtempSync(join(tmpdir(), "quorrin-dialog-"));
  const { dirs, env: folders } = appFolders(root);
  const work = join(root, "work");
  mkdirSync(join(work, "alpha"), { recursive: true });
  mkdirSync(join(work, "it's $a \"b\"", "inner"), { recursive: true });
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let display = "";
  xvfb.stdio[3].on("data", (d) => (display += d));
  let app, browser;
  try {
    await until(() => display.includes("\n"), 20000, "Xvfb");
    const env = { ...process.env, DISPLAY: `:${display.trim()}`, ...folders };
    delete env.WAYLAND_DISPLAY;
    delete env.QUORRIN_TEST_FOLDER_DIALOG;
    const log = () => {
      const f = join(dirs.data, "com.quorrin.nightly", "logs", "vuvudazid.log");
      return existsSync(f) ? readFileSync(f, "utf8") : "";
    };
    app = spawn(QUORRIN_BIN, [], { env, stdio: "ignore" });
    const urlFile = join(dirs.run, "com.quorrin.nightly-window-url");
    const mainUrl = await until(() => (existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() : null), 20000, "the address");
    const key = new URL(mainUrl).hash.replace(/^#key=/, "");
    await until(() => /window\.reveal mode=normal outcome=shownFocused/.test(log()), 60000, "the main window");

    browser = await openBrowser();
    const page = await browser.newPage();
    await page.goto(new URL(mainUrl).origin + "/__dialog/folder.css");  // same origin, nothing of the app's page
    const answer = invoke(page, key, "plugin:dialog|open", {
      options: { directory: true, multiple: false, title: "Add project", defaultPath: work },
    });
    // Awaited below; marked handled so a later failure is the one reported.
    answer.catch(() => {});

    const pid = Number(
      (await until(() => /shell\.browser window=folder-picker-1 pid=(\d+)/.exec(log()), 30000, "the picker window"))[1],
    );
    // The window's address works once, and quorrin's own browser window
    // spends it. This page, sent to the same address afterwards, is shown
    // the refusal page, whose button opens the same picker page afresh.
    await until(() => /shell\.window_opened window=folder-picker-1/.test(log()), 30000, "the picker's page to open");
    // A dialog-sized window beside the app's, not a second full-size one.
    assert.ok(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--window-size=640,520"));
    const shown = await until(() => xWindows(`:${display.trim()}`).find((w) => w.name === "Add project" && w.w > 100), 20000, "the picker's X window");
    assert.ok(shown.w <= 660 && shown.h <= 560, JSON.stringify(shown));
    const picker = await browser.newPage();
    await picker.goto(windowAddress(pid));
    await picker.getByRole("button", { name: "Open a fresh window" }).click();
    const quoted = picker.getByRole("option", { name: "it's $a \"b\"" });
    await quoted.waitFor();
    assert.equal(await picker.locator("h1").textContent(), "Add project");
    // Styled as the page's own chooser: its heading, its rounded controls
    // and its primary button in the text colour.
    const look = await picker.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return { h1: css("h1").fontSize, path: css("#path").borderRadius, list: css("#dirs").borderRadius, primary: css("button.primary").backgroundColor, fg: css("body").color };
    });
    assert.deepEqual({ ...look, primary: look.primary === look.fg }, { h1: "17px", path: "6px", list: "6px", primary: true, fg: look.fg });
    await picker.screenshot({ path: join(OUT, "folder-picker-window.png") });
    assert.deepEqual(await picker.getByRole("option").allTextContents(), ["alpha", "it's $a \"b\""]);
    await quoted.click();
    await picker.getByRole("option", { name: "inner" }).waitFor();
    assert.equal(await picker.locator("#path").inputValue(), join(work, "it's $a \"b\""));
    // A folder that is not there is said so, and the person stays where they were.
    await picker.locator("#path").fill(join(work, "missing"));
    await picker.locator("#path").press("Enter");
    await picker.getByRole("alert").filter({ hasText: "not a folder" }).waitFor();
    await picker.getByRole("button", { name: "Choose this folder" }).click();

    const got = await answer;
    assert.deepEqual(got, { ok: true, value: join(work, "it's $a \"b\"") });
    // The picker's window closes with its answer.
    await until(() => !alive(pid), 20000, "the picker window to close");
    assert.match(log(), /shell\.dialog kind=folder answered=chosen by=picker/);
  } catch (e) {
    const f = join(dirs.data, "com.quorrin.nightly", "logs", "vuvudazid.log");
    if (existsSync(f)) process.stderr.write(`--- quorrin's log\n${readFileSync(f, "utf8").slice(-20000)}\n`);
    throw e;
  } finally {
    if (browser) await browser.close();
    if (app && app.exitCode === null) app.kill("SIGKILL");
    xvfb.kill("SIGKILL");
    const users = () => spawnSync("pgrep", ["-f", root]).status === 0;
    await until(() => !users(), 20000, "chromium's helpers to end").catch(() => {});
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});

test("without a display a person adds a project through the chooser the page draws", async () => {
  let work;
  const app = await startQuorrin((d) => {
    work = join(d.home, "work");
    mkdirSync(join(work, "beta"), { recursive: true });
    mkdirSync(join(work, "gamma"), { recursive: true });
    spawnSync("git", ["init", "-q", join(work, "gamma")]);
  });
  let browser;
  try {
    browser = await openBrowser();
    const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
    await page.goto(app.url);
    await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    const sidebar = page.getByRole("navigation", { name: "Projects" });
    await sidebar.getByRole("button", { name: "Add project" }).click();
    const chooser = page.getByRole("dialog", { name: "Choose a folder" });
    await chooser.waitFor({ timeout: 10000 });
    // It starts in the home folder, as the picker window does.
    await chooser.getByRole("option", { name: "work", exact: true }).click();
    await chooser.getByRole("option", { name: "gamma", exact: true }).waitFor();
    assert.deepEqual(await chooser.getByRole("option").allTextContents(), ["beta", "gamma"]);
    await chooser.getByRole("option", { name: "gamma", exact: true }).click();
    await page.waitForFunction(() => document.querySelector(".folder-chooser input")?.value.endsWith("/gamma"));
    // A folder that is not there is said so, and the person stays where they were.
    await chooser.getByRole("textbox", { name: "Folder" }).fill(join(work, "missing"));
    await chooser.getByRole("textbox", { name: "Folder" }).press("Enter");
    await chooser.getByRole("alert").filter({ hasText: "not a folder" }).waitFor();
    await page.screenshot({ path: join(OUT, "folder-chooser-in-page.png") });
    await chooser.getByRole("button", { name: "Choose this folder" }).click();
    await chooser.waitFor({ state: "detached" });
    await sidebar.getByRole("group", { name: "gamma" }).waitFor({ timeout: 20000 });
    assert.match(app.log(), /shell\.dialog kind=folder answered=chosen by=page/);
    assert.doesNotMatch(app.log(), /shell\.browser window=folder-picker/);
    // Cancelled, the page's call answers null and nothing is added.
    await sidebar.getByRole("button", { name: "Add project" }).click();
    await chooser.waitFor();
    await chooser.getByRole("button", { name: "Cancel" }).click();
    await chooser.waitFor({ state: "detached" });
    assert.match(app.log(), /shell\.dialog kind=folder answered=cancelled by=page/);
    await page.screenshot({ path: join(OUT, "folder-chooser-in-page-added.png") });
  } finally {
    await browser?.close();
    await app.stop();
  }
});
