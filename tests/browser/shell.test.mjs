// The UI shell in the real quorrin's page: it renders and reveals the
// window, keeps theme and zoom across a reload, acts on its chords, and
// shows a failed save as the switched-back text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, startQuorrin, waitFor, OUT } from "./quorrin.mjs";


let app;
let browser;
let page;

async function revealed() {
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
}

before(async () => {
  mkdirSync(OUT, { recursive: true });
  app = await startQuorrin();
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  await page.goto(app.url);
  await revealed();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the shell renders its rail and reveals the window after its first frame", async () => {
  const agents = page.locator("nav[aria-label='Apps'] button[aria-label='Agents']");
  assert.equal(await agents.getAttribute("aria-current"), "page");
  assert.equal(await page.getAttribute("html", "data-input-modality"), "pointer");
  const timing = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const mark = performance.getEntriesByName("shell.reveal")[0];
    return { reveal: mark.startTime - nav.startTime };
  });
  assert.ok(timing.reveal > 0);
  writeFileSync(join(OUT, "reveal-timing.json"), JSON.stringify(timing) + "\n");
  assert.match(app.log(), /\[vuvudazid\] INFO window\.reveal mode=normal outcome=shownFocused/);
  assert.match(app.log(), /\[vuvudazid\] INFO ui\.shell\.setup-gate gated=false\n/);
  await page.screenshot({ path: join(OUT, "shell.png") });
});

test("chords open the settings and step the zoom", async () => {
  await page.keyboard.press("Control+Comma");
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  assert.equal(await page.getAttribute("button[aria-label='Quorrin settings']", "aria-pressed"), "true");
  await page.click("nav[aria-label='Settings sections'] button:has-text('About')");
  await page.waitForSelector("#app-info[data-version]");
  await page.screenshot({ path: join(OUT, "settings.png") });
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector("[role='dialog']", { state: "detached" });
  await page.keyboard.press("Control+Equal");
  await page.keyboard.press("Control+Equal");
  await page.keyboard.press("Control+Minus");
  const zoom = await page.evaluate(() => document.documentElement.style.getPropertyValue("--shell-zoom"));
  assert.equal(zoom, "1.05");
  // App 2 does not exist: nothing happens.
  await page.keyboard.press("Control+2");
  assert.equal(await page.getAttribute("button[aria-label='Agents']", "aria-current"), "page");
  await page.waitForFunction(() => true);
  assert.match(app.log(), /\[vuvudazid\] DEBUG ui\.chord\.resolved action=toggleSettings context=global platform=linux\n/);
});

test("a text field's context menu offers its edits with their chords", async () => {
  await page.evaluate(() => {
    const i = document.createElement("input");
    i.id = "probe";
    i.value = "hello";
    document.body.append(i);
    i.select();
  });
  await page.click("#probe", { button: "right" });
  await page.waitForSelector("[role='menu']", { timeout: 10000 });
  const items = await page.$$eval("[role='menuitem']", (bs) => bs.map((b) => [b.textContent, b.disabled]));
  assert.deepEqual(items.map((i) => i[0]), ["CutCtrl+X", "CopyCtrl+C", "PasteCtrl+V", "Select allCtrl+A"]);
  assert.equal(items[3][1], false);
  await page.keyboard.press("Escape");
  await page.waitForSelector("[role='menu']", { state: "detached" });
  await page.evaluate(() => document.getElementById("probe").remove());
});

test("an unhandled rejection is written to the native log", async () => {
  await page.evaluate(() => {
    void Promise.reject(new TypeError("lost"));
  });
  const line = /\[vuvudazid\] ERROR ui\.ui\.unhandled_rejection action=unhandled_rejection reason=TypeError\n/;
  for (let i = 0; i < 200 && !line.test(app.log()); i++) await new Promise((r) => setTimeout(r, 25));
  assert.match(app.log(), line);
});

test("theme and zoom survive a reload through their storage keys", async () => {
  await page.evaluate(() => {
    localStorage.setItem("shell:theme", "dark");
    localStorage.setItem("shell:zoom", "0.47");
  });
  await page.reload();
  await revealed().catch(() => {});
  await page.waitForSelector("nav[aria-label='Apps']");
  const st = await page.evaluate(() => ({
    dark: document.documentElement.classList.contains("dark"),
    zoom: document.documentElement.style.getPropertyValue("--shell-zoom"),
    bg: getComputedStyle(document.documentElement).getPropertyValue("--shell-chrome-bg").trim(),
  }));
  assert.deepEqual(st, { dark: true, zoom: "0.5", bg: "#121110" });
  await page.keyboard.press("Control+Minus");
  assert.equal(await page.evaluate(() => localStorage.getItem("shell:zoom")), "0.5");
  await page.screenshot({ path: join(OUT, "shell-dark.png") });
});

test("a failed save switches the app back and says so", async () => {
  // A folder where the settings file belongs: the load falls back, every save fails.
  const broken = await startQuorrin((dirs) => mkdirSync(join(dirs.data, "quorrin", "vuvudazid.json"), { recursive: true }));
  const p = await browser.newPage();
  try {
    await p.goto(broken.url);
    await p.waitForSelector("nav[aria-label='Apps'] button[aria-label='Agents']", { timeout: 20000 });
    await p.click("button[aria-label='Quorrin settings']");
    await p.click("nav[aria-label='Settings sections'] button:has-text('Apps')");
    const box = p.locator("button[role='switch'][aria-label='Enable Agents']");
    assert.equal(await box.getAttribute("aria-checked"), "true");
    await box.click();
    await p.waitForSelector("text=Could not save the Agents setting, so it was switched back.");
    assert.equal(await box.getAttribute("aria-checked"), "true");
    assert.match(broken.log(), /\[vuvudazid\] WARN ui\.shell\.app-enabled-save-failed app=agents enabled=false rolledBack=true\n/);
  } finally {
    await p.close();
    await broken.stop();
  }
});

test("with no app enabled the shell says so, and enabling one mounts it at once", async () => {
  const none = await startQuorrin((dirs) => {
    mkdirSync(join(dirs.data, "quorrin"), { recursive: true });
    writeFileSync(
      join(dirs.data, "quorrin", "vuvudazid.json"),
      JSON.stringify({ schemaVersion: 1, enabledApps: { agents: false }, lastActiveApp: null }),
    );
  });
  const p = await browser.newPage();
  try {
    await p.goto(none.url);
    await p.waitForSelector("text=No apps enabled", { timeout: 20000 });
    assert.equal(await p.locator("nav[aria-label='Apps'] button[aria-label='Agents']").count(), 0);
    await p.click("button:has-text('Open settings (Ctrl+,)')");
    await p.click("nav[aria-label='Settings sections'] button:has-text('Apps')");
    await p.locator("button[role='switch'][aria-label='Enable Agents']").click();
    await p.waitForSelector("nav[aria-label='Apps'] button[aria-label='Agents'][aria-current='page']");
    await p.waitForSelector("section[aria-label='Agents'][data-active='0']");
    assert.equal(await p.locator("text=No apps enabled").count(), 0);
    // The page's log line travels on its own; it may land after the mount.
    const enabled = /\[vuvudazid\] INFO ui\.shell\.app-enabled app=agents enabled=true\n/;
    await waitFor(() => enabled.test(none.log()), "the app-enabled log line", 5000);
  } finally {
    await p.close();
    await none.stop();
  }
});

test("the page opened without its key, or with a wrong one, says so, names the address file and stops asking", async () => {
  const file = join(app.root, "run", "com.quorrin.nightly-window-url");
  const cases = [
    { name: "no key", address: app.origin + "/", text: /This address lacks its window key/, calls: 0 },
    { name: "a wrong key", address: app.origin + "/#key=" + "0".repeat(64), text: /does not accept this page's window key/, calls: null },
  ];
  for (const c of cases) {
    // A fresh context: no key kept from another page.
    const ctx = await browser.newContext();
    const p = await ctx.newPage();
    const asked = [];
    p.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/ipc/") || path === "/events") asked.push(path);
    });
    try {
      await p.goto(c.address);
      const alert = p.locator("[role='alert'][aria-label='Window key']");
      await alert.waitFor({ timeout: 20000 });
      await p.waitForSelector(`code:text-is("${file}")`, { timeout: 10000 });
      assert.match(await alert.innerText(), c.text, c.name);
      // Refused calls are not retried: the count stops growing.
      const settled = asked.length;
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal(asked.length, settled, `${c.name}: ${asked.join(" ")}`);
      if (c.calls !== null) assert.equal(asked.length, c.calls, c.name);
      await p.screenshot({ path: join(OUT, `window-key-${c.name.replaceAll(" ", "-")}.png`) });
    } finally {
      await ctx.close();
    }
  }
});
