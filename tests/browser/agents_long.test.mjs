// A long list of projects and agents in the real quorrin: the sidebar and
// the quick switcher draw only the rows near view, and the keyboard still
// reaches every row. The agents are chat agents with no engine behind
// them; a pane shows its calm failure.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, startQuorrin } from "./quorrin.mjs";

const P = 12, A = 10;
let app, browser, page;

before(async () => {
  app = await startQuorrin((d) => {
    const projects = [];
    for (let p = 0; p < P; p++) {
      const agents = [];
      // Newest first in the sidebar: "agent p-0" has the latest creation time.
      for (let a = 0; a < A; a++) agents.push({ id: `a${p}x${a}`, kind: "claude", label: `agent ${p}-${a}`, createdAt: 2000 - a, uiMode: "gui", model: "opus", effort: "default" });
      projects.push({ id: `p${p}`, name: `project ${String(p).padStart(2, "0")}`, path: join(d.home, "src", `p${p}`), createdAt: p, agents });
    }
    for (const p of projects) mkdirSync(p.path, { recursive: true });
    const dir = join(d.data, "quorrin", "apps", "agents");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "agents.json"), JSON.stringify({ schemaVersion: 1, projects }));
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 600 } });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const drawn = () => page.locator(".sidebar .agent-row").count();

test("the sidebar draws the rows near view; Down walks into rows not drawn yet and opens each, and the scroll reaches the last", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  assert.equal(await sidebar.getAttribute("data-agent-rows"), String(P * A));
  const first = await drawn();
  assert.ok(first > 0 && first < P * A, `${first} rows drawn of ${P * A}`);
  // Down goes through headers and agents into rows not drawn yet, opening
  // each agent. An opened chat pane takes the focus for its composer, so the
  // focus is given back to the row before each key, as a click would.
  const keys = [];
  for (let p = 0; p < 6; p++) keys.push(`p:p${p}`, ...Array.from({ length: A }, (_, a) => `a:a${p}x${a}`));
  const row = (k) => sidebar.locator(`[data-row="${k}"]`);
  // A chat pane mounted (or mounted again after its calm failure) a moment
  // after its row opened takes the focus for its composer, so a key can land
  // there instead. A key from the row before moves to the same row however
  // often it is pressed, so it is pressed again from there.
  const step = async (from, to, key) => {
    for (let attempt = 0; ; attempt++) {
      await row(from).focus();
      await page.keyboard.press(key);
      try {
        await row(to).waitFor({ timeout: 2500 });
        if (key === "ArrowDown" && to.startsWith("a:"))
          await sidebar.locator(`.agent-row.current [data-row="${to}"]`).waitFor({ timeout: 2500 });
        return;
      } catch (e) {
        if (attempt >= 2) throw e;
      }
    }
  };
  for (let i = 1; i < keys.length; i++) await step(keys[i - 1], keys[i], "ArrowDown");
  await row(keys[keys.length - 1]).focus();
  assert.ok(!(await row("a:a0x0").count()), "the first rows are no longer drawn");
  // Up walks back the same way.
  for (let i = keys.length - 2; i >= keys.length - 12; i--) await step(keys[i + 1], keys[i], "ArrowUp");
  await row(keys[keys.length - 12]).focus();
  await sidebar.locator(`.agent-row.current [data-row="a:a4x9"]`).waitFor({ timeout: 5000 });
  // Scrolled to the end, the last project's last agent is drawn and the first are not.
  await page.evaluate(() => {
    const sc = document.querySelector(".sidebar-rows");
    sc.scrollTop = sc.scrollHeight;
  });
  await sidebar.getByRole("button", { name: /^agent 11-9/ }).waitFor();
  assert.equal(await sidebar.getByRole("button", { name: /^agent 0-0/ }).count(), 0);
  assert.ok((await drawn()) < P * A);
  // Tab still reaches the sidebar though its focused row is scrolled away.
  await page.evaluate(() => {
    document.querySelector(".sidebar-rows").scrollTop = 0;
    document.activeElement?.blur();
  });
  await page.waitForTimeout(100);
  assert.ok((await sidebar.locator("[data-row][tabindex='0']").count()) === 1);
});

test("the quick switcher draws a part of many matches, keeps the selected one in view and opens it", async () => {
  await page.keyboard.press("Control+p");
  const dialog = page.getByRole("dialog", { name: "Quick switcher" });
  await dialog.getByRole("textbox", { name: "Switch to" }).fill("agent");
  const list = dialog.getByRole("listbox", { name: "Matches" });
  await page.waitForFunction(() => document.querySelector("[aria-label='Matches']")?.getAttribute("data-count") === "120");
  const options = await list.getByRole("option").count();
  assert.ok(options > 0 && options < P * A, `${options} options drawn`);
  for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowDown");
  const selected = list.locator("[role=option][aria-selected=true]");
  assert.equal(await selected.getAttribute("aria-posinset"), "41");
  const inView = await selected.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const l = el.parentElement.getBoundingClientRect();
    return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
  });
  assert.ok(inView, "the selected match is in view");
  const label = (await selected.textContent()).replace(/ · .*$/, "");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await page.locator(".sidebar .agent-row.current").filter({ hasText: label }).waitFor();
});
