// The About page's update status in Chromium against the real quorrin and a
// release feed of the test's own (tests/fakes/update_feed.mjs over HTTPS,
// its CA made by openssl and its signatures by minisign for the run): not
// checked yet, up to date after "Check now", then a newer nightly
// downloaded and verified to "Update ready" with its restart button.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { httpsFeed } from "./https_feed.mjs";
import { OUT, openAgentsPage, openBrowser, startQuorrin } from "./quorrin.mjs";

const FROM = "0.12.0-nightly.2";
const TO = "0.12.0-nightly.10";

let dir, feed, port, app, browser, page;
const www = () => feed.www;
const put = (rel, bytes) => feed.put(rel, bytes);
const latest = (version, url, signature) =>
  put("nightly/linux-x86_64/latest.json", JSON.stringify({ version, notes: "- faster\n- fewer bugs", pub_date: "2026-12-01T10:00:00Z", platforms: { "linux-x86_64": { url, signature } } }));

before(async () => {
  feed = await httpsFeed("quorrin-update-feed-");
  ({ dir, port } = feed);
  execFileSync("minisign", ["-G", "-W", "-f", "-p", "release.pub", "-s", "release.key"], { cwd: dir, stdio: "ignore" });
  latest(FROM, `https://127.0.0.1:${port}/none`, "");
  const config = {
    endpoints: [`https://127.0.0.1:${port}/nightly/{{target}}-{{arch}}/latest.json`],
    pubkey: readFileSync(join(dir, "release.pub")).toString("base64"),
    caFile: feed.ca,
    requireSignedVersion: true,
    windows: { installMode: "quiet" },
  };
  writeFileSync(join(dir, "updater.json"), JSON.stringify(config));
  app = await startQuorrin(() => ({ QUORRIN_TEST_UPDATER_CONFIG: join(dir, "updater.json"), QUORRIN_TEST_VERSION: FROM }));
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  feed?.stop();
});

test("the About page shows the real update status from a check to a verified, ready nightly", async () => {
  await page.keyboard.press("Control+Comma");
  const nav = page.getByRole("navigation", { name: "Settings sections" });
  await nav.getByRole("button", { name: "About" }).click();
  const state = page.locator("#update-state");
  await state.waitFor();
  assert.equal(await state.getAttribute("data-state"), "idle");
  assert.equal(await state.textContent(), "Not checked yet");
  assert.equal(await page.locator("#updates-not-available").count(), 0);

  await page.getByRole("button", { name: "Check now" }).click();
  await page.locator("#update-state[data-state=upToDate]").waitFor({ timeout: 20000 });
  assert.match(await state.textContent(), /^Up to date · checked /);

  const archive = Buffer.concat([Buffer.from(`MZ\nquorrin-test-build version=${TO}\n`), Buffer.alloc(1 << 20, 120)]);
  put("b.exe", archive);
  execFileSync("minisign", ["-S", "-s", "release.key", "-m", join(www(), "b.exe"), "-x", "b.minisig", "-t", `timestamp:1\tversion:${TO}`], { cwd: dir, stdio: "ignore" });
  latest(TO, `https://127.0.0.1:${port}/b.exe`, readFileSync(join(dir, "b.minisig")).toString("base64"));
  await page.getByRole("button", { name: "Check now" }).click();
  await page.locator("#update-state[data-state=ready]").waitFor({ timeout: 30000 });
  assert.equal(await state.textContent(), `Update ready: ${TO}`);
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).count(), 1);
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: join(OUT, "update-ready.png") });
  assert.match(app.log(), new RegExp(`INFO update.ready version=${TO.replace(/\./g, "\\.")}`));
});
