// An agents.json saved by a newer version of the app, against the real
// quorrin: the page says so in its banner, every edit is refused in words,
// and neither the file nor the project's folder changes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OUT, eventSocket, openBrowser, pageInvoke, routeCommands, startQuorrin, watchCommands } from "./quorrin.mjs";

const NEWER_TEXT = "This vuvudazid was saved by a newer version of the app. Update this app to continue.";
// A refusal word or state name of the native side, as it would show raw.
const RAW = /\b(vuvudazid(NewerSchema|ReadOnly|Unreadable)|newerSchema|readOnly)\b/;

let app, browser, page, docFile, docBytes, folder, watched;
const errors = [];

before(async () => {
  app = await startQuorrin((dirs) => {
    const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    folder = join(dirs.home, "..", "work", "later");
    mkdirSync(folder, { recursive: true });
    docFile = join(agentsDir, "agents.json");
    docBytes = JSON.stringify({
      schemaVersion: 99,
      projects: [{ id: "p-later", name: "later", path: folder, createdAt: 1718000000, agents: [], futureField: { kept: true } }],
      browserProfiles: [{ id: "bp-work", name: "Work" }],
    });
    writeFileSync(docFile, docBytes);
  });
  mkdirSync(OUT, { recursive: true });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await routeCommands(page);
  watched = watchCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const errorBanner = () => page.getByRole("alert").filter({ hasText: "Error" });

async function refusedWith(text, shot) {
  const banner = errorBanner();
  await banner.waitFor({ timeout: 10000 });
  assert.equal((await banner.locator("span").textContent()).trim(), text);
  assert.doesNotMatch(await page.locator("body").innerText(), RAW);
  await page.screenshot({ path: join(OUT, `compat-${shot}.png`) });
  await banner.getByRole("button", { name: "Dismiss error" }).click();
  await banner.waitFor({ state: "detached" });
}

test("a newer-schema document is announced, its edits are refused in words, and nothing is written", async () => {
  const compat = page.getByRole("status", { name: "Document compatibility" });
  await compat.waitFor({ timeout: 10000 });
  assert.equal(
    (await compat.innerText()).replace(/\s+/g, " ").trim(),
    "This vuvudazid needs a newer version of the app This vuvudazid was saved by a newer version of the app. Update this app to make changes. Nothing has been modified.",
  );
  // One banner area: the kept-aside notice would stand beside it, fed by
  // the same one read at the start.
  assert.equal(await page.locator(".doc-banners [role='status']").count(), 1);
  assert.equal(watched.of("vuvudazid_compat").length, 1);

  const sidebar = page.getByRole("navigation", { name: "Projects" });
  await sidebar.getByRole("button", { name: "later", exact: true }).waitFor({ timeout: 10000 });

  // A task added in the overview.
  await sidebar.getByRole("button", { name: /^Overview/ }).click();
  const overview = page.getByRole("region", { name: "Overview" });
  await overview.getByRole("combobox", { name: "Scope" }).selectOption({ label: "later" });
  const column = overview.getByRole("region", { name: "Tasks" });
  await column.getByRole("textbox", { name: "New task title" }).fill("not saved");
  await column.getByRole("button", { name: "Add task" }).click();
  await refusedWith(NEWER_TEXT, "task-refused");
  assert.equal(await column.getByRole("group", { name: "not saved" }).count(), 0);

  // The project renamed from its menu.
  await sidebar.getByRole("button", { name: "More actions for later" }).click();
  await page.getByRole("menuitem", { name: "Rename…" }).click();
  const edit = page.getByRole("textbox", { name: "Rename project later" });
  await edit.fill("sooner");
  await edit.press("Enter");
  // This one comes back inside the handler's sentence.
  await refusedWith(NEWER_TEXT, "rename-refused");
  await sidebar.getByRole("button", { name: "later", exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await sidebar.getByRole("button", { name: "sooner", exact: true }).count(), 0);
  // The reload after the rename brings back no refused task.
  assert.equal(await column.getByRole("group", { name: "not saved" }).count(), 0);
  assert.equal(await overview.getByText("Tasks (0)").count(), 1);

  // The project's browser profile for new threads: the refusal is told in
  // the dialog, which stays open on the profile that was in force.
  await sidebar.getByRole("button", { name: "More actions for later" }).click();
  await page.getByRole("menuitem", { name: "Browser profile for new threads…", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Browser profile for new threads in later" });
  await dialog.getByRole("list", { name: "Browser profiles" }).getByRole("button", { name: "Work" }).click();
  await dialog.getByText(NEWER_TEXT, { exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await dialog.getByRole("alert").count(), 0, "said calmly");
  assert.equal(await errorBanner().count(), 0, "said in the dialog alone");
  assert.equal(await dialog.getByRole("status").textContent(), "Default browser profile: Default");
  assert.equal(await dialog.getByRole("button", { name: "Default", pressed: true }).count(), 1);
  await page.screenshot({ path: join(OUT, "compat-profile-refused.png") });
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });

  assert.ok(existsSync(folder), "the project's folder stays where it was");
  assert.equal(readFileSync(docFile, "utf8"), docBytes);
  assert.doesNotMatch(await page.locator("body").innerText(), RAW);
  assert.deepEqual(errors, []);
});

// agents.json of this version beside a backup of a newer one: the start
// reads only agents.json, so the page is told at the first refused save,
// once, and stays told across the refreshes of the edits and reads after it.
test("a newer backup refuses each save and the page is told once", async () => {
  let later, laterPage;
  const doc = (dirs) => join(dirs.data, "quorrin", "apps", "agents", "agents.json");
  const bak = (dirs) => join(dirs.home, ".quorrin", "vuvudazid-backup.json");
  const backupText = JSON.stringify({ schemaVersion: 5, projects: [] });
  let docText;
  try {
    later = await startQuorrin((dirs) => {
      const here = join(dirs.home, "..", "work", "now");
      mkdirSync(here, { recursive: true });
      mkdirSync(join(dirs.data, "quorrin", "apps", "agents"), { recursive: true });
      mkdirSync(join(dirs.home, ".quorrin"), { recursive: true });
      docText = JSON.stringify({ schemaVersion: 1, projects: [{ id: "p-now", name: "now", path: here, createdAt: 1718000000, agents: [] }] });
      writeFileSync(doc(dirs), docText);
      writeFileSync(bak(dirs), backupText);
    });
    laterPage = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const events = await eventSocket(laterPage);
    await laterPage.goto(later.url);
    await laterPage.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    const compat = laterPage.getByRole("status", { name: "Document compatibility" });
    const newer = { state: "newerSchema", found: 5, readable: 2 };

    const sidebar = laterPage.getByRole("navigation", { name: "Projects" });
    await sidebar.getByRole("button", { name: "now", exact: true }).waitFor({ timeout: 10000 });
    assert.equal(await compat.count(), 0, "agents.json itself is of this version");
    await sidebar.getByRole("button", { name: /^Overview/ }).click();
    const overview = laterPage.getByRole("region", { name: "Overview" });
    await overview.getByRole("combobox", { name: "Scope" }).selectOption({ label: "now" });
    const column = overview.getByRole("region", { name: "Tasks" });
    const banner = laterPage.getByRole("alert").filter({ hasText: "Error" });
    for (const title of ["first", "second"]) {
      await column.getByRole("textbox", { name: "New task title" }).fill(title);
      await column.getByRole("button", { name: "Add task" }).click();
      await banner.waitFor({ timeout: 10000 });
      assert.equal((await banner.locator("span").textContent()).trim(), NEWER_TEXT);
      await banner.getByRole("button", { name: "Dismiss error" }).click();
      await banner.waitFor({ state: "detached" });
      await compat.waitFor({ timeout: 10000 });
      // A read refreshes from agents.json, which parses: the state stays.
      assert.equal((await pageInvoke(laterPage, "plugin:agents|vuvudazid_load")).ok, true);
      assert.deepEqual((await pageInvoke(laterPage, "plugin:agents|vuvudazid_compat")).value, newer);
    }
    await laterPage.screenshot({ path: join(OUT, "compat-newer-backup.png") });
    assert.deepEqual(events.of("agents:vuvudazid-compat"), [newer]);
    assert.equal(later.log().match(/save_refused found=5 readable=2/g)?.length, 2);
    assert.equal(readFileSync(doc(later.dirs), "utf8"), docText);
    assert.equal(readFileSync(bak(later.dirs), "utf8"), backupText);
  } finally {
    await laterPage?.close();
    await later?.stop();
  }
});
