// The About page's update status in Chromium against the real quorrin and a
// release feed of the test's own (tests/fakes/update_feed.mjs over HTTPS,
// its CA made by openssl and its signatures by minisign for the run): not
// checked yet, up to date after "Check now", then a newer nightly
// downloaded and verified to "Update ready" with its restart button.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { OUT, openAgentsPage, openBrowser, startQuorrin, waitFor } from "./quorrin.mjs";

const FEED = new URL("../fakes/update_feed.mjs", import.meta.url).pathname;
const FROM = "0.12.0-nightly.2";
const TO = "0.12.0-nightly.10";

let dir, feed, port, app, browser, page;
const www = () => join(dir, "www");
const put = (rel, bytes) => {
  mkdirSync(join(www(), rel, ".."), { recursive: true });
  writeFileSync(join(www(), rel), bytes);
};
const latest = (version, url, signature) =>
  put("nightly/linux-x86_64/latest.json", JSON.stringify({ version, notes: "- faster\n- fewer bugs", pub_date: "2026-12-01T10:00:00Z", platforms: { "linux-x86_64": { url, signature } } }));

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "quorrin-update-feed-"));
  mkdirSync(www());
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: "ignore" });
  writeFileSync(join(dir, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=quorrin test feed CA", "-keyout", "ca.key", "-out", "ca.pem"]);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "key.pem", "-out", "req.csr"]);
  run("openssl", ["x509", "-req", "-in", "req.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1", "-extfile", "san.ext", "-out", "cert.pem"]);
  run("minisign", ["-G", "-W", "-f", "-p", "release.pub", "-s", "release.key"]);
  feed = spawn(process.execPath, [FEED, www(), join(dir, "cert.pem"), join(dir, "key.pem"), join(dir, "port")], { stdio: "ignore" });
  port = Number(await waitFor(() => existsSync(join(dir, "port")) && readFileSync(join(dir, "port"), "utf8"), "the feed's port"));
  latest(FROM, `https://127.0.0.1:${port}/none`, "");
  const config = {
    endpoints: [`https://127.0.0.1:${port}/nightly/{{target}}-{{arch}}/latest.json`],
    pubkey: readFileSync(join(dir, "release.pub")).toString("base64"),
    caFile: join(dir, "ca.pem"),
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
  feed?.kill("SIGKILL");
  if (dir) rmSync(dir, { recursive: true, force: true });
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
