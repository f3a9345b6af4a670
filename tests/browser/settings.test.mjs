// The settings overlay in Chromium against the real quorrin and a real
// tillerd: opened by the rail, its chord and a page's request; the About
// page from the real app information with updates calmly not available;
// the defaults page saving into agents.json and restoring the last saved
// value when a save is refused; the Runtime page's engine line. Every page
// leaves a screenshot, light and dark, under QUORRIN_TEST_OUT.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerCommands, asWindowsPage, eventSocket, openBrowser, pageInvoke, routeCommands, startEngine, startModel, startQuorrin, OUT, openAgentsView, closeAll, waitFor as until, watchCommands } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let model, engine, app, browser, page, agentsJson, sock;
const shot = (name) => page.screenshot({ path: join(OUT, `settings-${name}.png`) });
const dialog = () => page.getByRole("dialog", { name: "Settings" });
const nav = () => page.getByRole("navigation", { name: "Settings sections" });
const current = () => nav().locator("button[aria-current='page']").textContent();
// Opens the overlay unless a failed test before left it open.
async function openSettings() {
  if ((await dialog().count()) === 0) await page.keyboard.press("Control+Comma");
  await dialog().waitFor();
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    model = await startModel({ rules: [], default: { text: "ok" } }, join(dirs.home, ".."));
    engine = await startEngine(dirs, model);
    const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    agentsJson = join(agentsDir, "agents.json");
    writeFileSync(agentsJson, JSON.stringify({ schemaVersion: 1, projects: [] }));
    return engine.appEnv;
  });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app));
});

after(() => closeAll({ browser, engine, model, app }));

test("the overlay opens by the rail, its chord and a page's request, and closes by Escape and the backdrop", async () => {
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  await dialog().waitFor();
  assert.equal(await current(), "Appearance");
  // Focus is in the dialog; Escape closes it.
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), true);
  await page.keyboard.press("Escape");
  await dialog().waitFor({ state: "detached" });

  await page.keyboard.press("Control+Comma");
  await dialog().waitFor();
  // A press on the backdrop itself closes; one inside the dialog does not.
  await page.locator(".overlay-page h3").click();
  assert.equal(await dialog().count(), 1);
  await page.mouse.click(5, 5);
  await dialog().waitFor({ state: "detached" });

  // A request for the providers' section opens Models & defaults; the same
  // request after moving away selects it again.
  const request = () => page.evaluate(() => window.dispatchEvent(new CustomEvent("vuvudazid:open-settings", { detail: { app: "agents", section: "model-providers" } })));
  await request();
  await dialog().waitFor();
  await page.locator(".defaults[data-loaded='true']").waitFor();
  assert.equal(await current(), "Models & defaults");
  await nav().getByRole("button", { name: "Runtime" }).click();
  assert.equal(await current(), "Runtime");
  await request();
  await page.waitForFunction(() => document.querySelector("nav[aria-label='Settings sections'] button[aria-current='page']")?.textContent === "Models & defaults");
  await page.keyboard.press("Escape");
  await dialog().waitFor({ state: "detached" });
});

test("every page shows what this build has, and calmly what it lacks", async () => {
  const info = (await pageInvoke(page, "shell_app_info")).value;
  for (const theme of ["light", "dark"]) {
    await page.keyboard.press("Control+Comma");
    await dialog().waitFor();
    if (theme === "dark") {
      const dark = page.getByRole("switch", { name: "Dark mode" });
      if ((await dark.getAttribute("aria-checked")) !== "true") await dark.click();
    }
    for (const name of ["Appearance", "Apps", "About", "Models & defaults", "Runtime", "Remote hosts", "Browser"]) {
      await nav().getByRole("button", { name, exact: true }).click();
      await page.waitForFunction((n) => document.querySelector(".overlay-page h3")?.textContent === n, name);
      if (name === "About") await page.locator("#app-info").waitFor();
      if (name === "Runtime") await page.waitForFunction(() => !/checking/.test(document.querySelector("#engine-status")?.textContent ?? "checking"));
      if (name === "Remote hosts" || name === "Browser") await page.locator(".overlay-page ul, .overlay-page .empty-box").first().waitFor();
      await page.waitForFunction(() => !document.querySelector(".overlay-page")?.textContent?.includes("Checking…"), null, { timeout: 10000 }).catch(() => {});
      await shot(`${name.toLowerCase().replace(/[^a-z]+/g, "-")}-${theme}`);
      // No page shows a failure for a feature this build does not have.
      const text = await page.locator(".overlay-page").textContent();
      assert.doesNotMatch(text, /fail|error|couldn't|could not/i, `${name}: ${text}`);
      assert.equal(await page.locator(".overlay-page [role=alert]").count(), 0, name);
    }
    await page.keyboard.press("Escape");
  }
  await openSettings();
  await nav().getByRole("button", { name: "About" }).click();
  await page.locator("#app-info[data-version]").waitFor();
  // The rows come from the real app information; the updater is disabled,
  // so "Updates" is hidden and nothing stands in its place.
  const rows = await page.locator("#app-info dt, #app-info dd").allTextContents();
  assert.deepEqual(rows.slice(0, 6), ["Version", info.version, "Channel", `Daruziz${info.isLocalBuild ? " (local build)" : ""}`, "Commit", info.commit]);
  assert.equal(await page.getByRole("region", { name: "Updates" }).count(), 0);
  assert.equal(await page.locator(".settings-rows").getByText(/[Uu]pdate/).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Check now" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: `Get ${info.otherChannel.name}` }).count(), 1);
  // Back to light for the tests after.
  await nav().getByRole("button", { name: "Appearance" }).click();
  await page.getByRole("switch", { name: "Dark mode" }).click();
  await page.keyboard.press("Escape");
  assert.doesNotMatch(app.log(), /update\.check_started/);
});

test("the zoom field commits on leaving it: letters restore, 37 gives 50, 112 gives 110", async () => {
  await openSettings();
  await nav().getByRole("button", { name: "Appearance" }).click();
  const field = page.getByRole("spinbutton", { name: "Zoom percentage" });
  const zoom = () => page.evaluate(() => document.documentElement.style.getPropertyValue("--shell-zoom"));
  for (const [typed, shown, z] of [
    ["37", "50", "0.5"],
    ["112", "110", "1.1"],
  ]) {
    await field.fill(typed);
    await field.press("Enter");
    assert.equal(await field.inputValue(), shown);
    assert.equal(await zoom(), z);
  }
  // Letters cannot be typed into a number field; an emptied one restores.
  await field.fill("");
  await field.blur();
  assert.equal(await field.inputValue(), "110");
  await page.getByRole("button", { name: "Reset" }).click();
  assert.equal(await zoom(), "1");
  assert.equal(await page.getByRole("button", { name: "Reset" }).isDisabled(), true);
  await page.keyboard.press("Escape");
});

test("the defaults page saves into agents.json and restores the last saved value when a save is refused", async () => {
  await openSettings();
  await nav().getByRole("button", { name: "Models & defaults" }).click();
  await page.locator(".defaults[data-loaded='true']").waitFor();
  // The terminal surface is not in this build: no "Surface" select.
  assert.equal(await page.getByRole("combobox", { name: "Surface" }).count(), 0);
  const model = page.getByRole("combobox", { name: "Claude default model" });
  await model.selectOption("sonnet");
  const saved = () => JSON.parse(readFileSync(agentsJson, "utf8")).settings ?? {};
  const end = Date.now() + 5000;
  while (saved().defaultModels?.claude !== "sonnet" && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(saved().defaultModels?.claude, "sonnet");
  await page.getByRole("combobox", { name: "Claude effort for Opus · Strong, cheaper" }).selectOption("high");
  while (saved().defaultEfforts?.opus !== "high" && Date.now() < end + 5000) await page.waitForTimeout(50);
  assert.equal(saved().defaultEfforts.opus, "high");
  await page.getByRole("switch", { name: "Auto-resume after a usage limit" }).click();
  while (saved().autoResumeAtUsageLimit !== false && Date.now() < end + 10000) await page.waitForTimeout(50);
  assert.equal(saved().autoResumeAtUsageLimit, false);
  await shot("defaults-saved");

  // A newer build wrote the file meanwhile: the save is refused, the page
  // shows the last saved value again and says why.
  const doc = JSON.parse(readFileSync(agentsJson, "utf8"));
  writeFileSync(agentsJson, JSON.stringify({ ...doc, schemaVersion: 99 }));
  await model.selectOption("fable");
  const alert = page.locator(".defaults [role=alert]");
  await alert.waitFor({ timeout: 10000 });
  assert.equal(await alert.textContent(), "This vuvudazid was saved by a newer version of the app. Update this app to continue.");
  assert.equal(await model.inputValue(), "sonnet");
  assert.equal(JSON.parse(readFileSync(agentsJson, "utf8")).settings.defaultModels.claude, "sonnet");
  await shot("defaults-refused");
  writeFileSync(agentsJson, JSON.stringify(doc));
  await page.keyboard.press("Escape");
});

test("the Surface select shows only when the build has a terminal surface", async () => {
  // This build answers terminalSurface false; a routed true shows the select.
  const caps = /\/ipc\/plugin(%3A|:)agents(%7C|\|)gui_capabilities$/;
  await page.route(caps, (route) =>
    route.fulfill({
      status: 200,
      headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" },
      body: JSON.stringify({ terminalSurface: true, harnesses: [{ kind: "codex", installed: true }] }),
    }),
  );
  try {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("vuvudazid:open-settings", { detail: { app: "agents", section: "model-providers" } })));
    await page.locator(".defaults[data-loaded='true']").waitFor();
    await page.getByRole("combobox", { name: "Surface" }).waitFor();
    // Codex, listed as installed, gets its own field set; luna runs at max.
    assert.equal(await page.getByRole("combobox", { name: "Codex effort for Luna" }).inputValue(), "max");
    assert.equal(await page.getByRole("combobox", { name: "Codex effort for Sol" }).inputValue(), "high");
    await shot("defaults-surface");
  } finally {
    await page.keyboard.press("Escape");
    await page.unroute(caps);
  }
});

test("the About page and the Runtime page's engine line name the commit this tree was built from", async () => {
  const head = execFileSync("git", ["rev-parse", "--short=8", "HEAD"], { cwd: new URL("../..", import.meta.url).pathname }).toString().trim();
  await openSettings();
  await nav().getByRole("button", { name: "About" }).click();
  await page.locator("#app-info[data-version]").waitFor();
  const rows = await page.locator("#app-info dt, #app-info dd").allTextContents();
  assert.equal(rows[rows.indexOf("Commit") + 1], head);
  assert.match(rows[rows.indexOf("Version") + 1], new RegExp(`\\+${head.slice(0, 7)}$`));
  await nav().getByRole("button", { name: "Runtime" }).click();
  const want = `Up to date · ${head}`;
  await page
    .waitForFunction((t) => document.querySelector("#daemon-status")?.textContent === t, want, { timeout: 20000 })
    .catch(async () => assert.fail(`the engine line says ${await page.locator("#daemon-status").textContent()}, not ${want}`));
  await page.keyboard.press("Escape");
});

test("the Runtime page shows the real engine's status line", async () => {
  // Claude Code's versions are not in this build: routed for this test.
  const cli = /\/ipc\/plugin(%3A|:)agents(%7C|\|)claude_cli_status$/;
  await page.route(cli, (r) =>
    r.fulfill({
      status: 200,
      headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" },
      body: JSON.stringify({
        devices: [
          { id: "local", label: "This computer", state: "current", version: "2.1.0", error: null },
          { id: "h1", label: "build box", state: "failed", version: "2.0.9", error: "disk full" },
        ],
        target: "2.1.0",
        targetSource: "newestDevice",
        syncing: false,
        checkedAtMs: Date.now() - 120000,
      }),
    }),
  );
  await openSettings();
  await nav().getByRole("button", { name: "Runtime" }).click();
  await dialog().getByText("Keeping every device on 2.1.0 (newest on your devices — the release feed was unreachable) · checked 2 min ago").waitFor();
  assert.deepEqual(await dialog().getByRole("list", { name: "Devices" }).getByRole("listitem").allTextContents(), [
    "This computer — 2.1.0 · up to date",
    "build box — 2.0.9 · update failed: disk full",
  ]);
  await page.unroute(cli);
  const line = page.getByRole("status", { name: "Engine" });
  await page.waitForFunction(() => !/checking/.test(document.querySelector("#engine-status")?.textContent ?? "checking"), null, { timeout: 15000 });
  const real = (await pageInvoke(page, "plugin:agents|gui_engine_status")).value;
  const text = await line.textContent();
  assert.match(text, /^Engine: /);
  assert.ok(text.startsWith(`Engine: ${real.state}`), `${text} vs ${JSON.stringify(real)}`);
  if (real.keeper === "app" && real.fallbackReason === "keeperFailed") assert.match(text, /kept by the app \(keeper failed\)$|kept by the app \(keeper failed\) · /);
  if (real.keeper === "task") {
    // This build's keeper cannot be removed here: the real refusal puts the
    // previous status back.
    await dialog().getByRole("button", { name: "Stop keeping the engine running" }).click();
    await page.waitForFunction((t) => document.querySelector("#engine-status")?.textContent === t, text, { timeout: 10000 });
    assert.equal(await dialog().getByRole("button", { name: "Stop keeping the engine running" }).isDisabled(), false);
  }
  assert.notEqual(await page.locator("#daemon-status").textContent(), "Checking…");
  // An update that waits on a working agent asks before stopping it; a
  // change of the state's kind leaves the question.
  await sock.inject("tillerd:update", { kind: "waiting", blockers: [{ agentId: "a1", work: "turn" }], canStop: true, moved: null, total: null });
  await dialog().getByText("Update waiting on 1 working agent").waitFor();
  await dialog().getByRole("button", { name: "Update now" }).click();
  await dialog().getByText("Stop 1 mid-work and update? It gets “continue” after.").waitFor();
  await dialog().getByRole("button", { name: "Stop & update" }).waitFor();
  await shot("runtime-confirm");
  await dialog().getByRole("button", { name: "Cancel" }).click();
  await dialog().getByText("Update waiting on 1 working agent").waitFor();
  await dialog().getByRole("button", { name: "Update now" }).click();
  await sock.inject("tillerd:update", { kind: "current", commit: "0a9fc429" });
  await dialog().getByText("Up to date · 0a9fc429").waitFor();
  assert.equal(await dialog().getByRole("button", { name: "Stop & update" }).count(), 0);
  await page.keyboard.press("Escape");
});

test("with a Windows user agent the tray switch shows and saves; elsewhere it is absent", async () => {
  // The Linux page above has no tray row.
  await openSettings();
  await nav().getByRole("button", { name: "Appearance" }).click();
  assert.equal(await page.getByRole("switch", { name: "Keep running in the tray when the window is closed" }).count(), 0);
  await page.keyboard.press("Escape");

  const win = await startQuorrin();
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    // This PC already set up, so its checklist does not gate the app.
    await asWindowsPage(p);
    await p.goto(win.url);
    await p.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
    await p.getByRole("button", { name: "Quorrin settings" }).click();
    const tray = p.getByRole("switch", { name: "Keep running in the tray when the window is closed" });
    await tray.waitFor();
    assert.equal(await tray.getAttribute("aria-checked"), "true");
    await tray.click();
    assert.equal(await tray.getAttribute("aria-checked"), "false");
    let saved;
    const end = Date.now() + 5000;
    do saved = (await pageInvoke(p, "shell_vuvudazid_load")).value;
    while (saved.windows?.closeToTray !== false && Date.now() < end);
    assert.equal(saved.windows.closeToTray, false);
    await p.screenshot({ path: join(OUT, "settings-appearance-windows.png") });
  } finally {
    await p.close();
    await win.stop();
  }
});

test("a second app whose token the engine on its port refuses shows its engine down on the Runtime page, and its log says why", async () => {
  // Another sandbox's app, pointed at this test's engine with a token of its own.
  const other = await startQuorrin(async (dirs) => {
    const tokenFile = join(dirs.data, "other-token");
    writeFileSync(tokenFile, "f".repeat(64), { mode: 0o600 });
    return { QUORRIN_TEST_ENGINE_ATTACH: String(engine.port), QUORRIN_TEST_ENGINE_TOKEN_FILE: tokenFile };
  });
  const p2 = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await routeCommands(p2);
    await p2.goto(other.url);
    await p2.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
    await p2.keyboard.press("Control+Comma");
    const d = p2.getByRole("dialog", { name: "Settings" });
    await d.waitFor();
    await d.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
    await p2.waitForFunction(() => document.querySelector("#engine-status")?.textContent === "Engine: down", null, { timeout: 30000 });
    await p2.screenshot({ path: join(OUT, "settings-runtime-port-foreign.png") });
    assert.match(other.log(), /tillerd\.cycle_failed endpoint=local reason=connectFailed err=tillerd handshake: http\n/);
  } finally {
    await p2.close();
    await other.stop();
  }
  // This app's own link to that engine is untouched.
  assert.equal((await pageInvoke(page, "plugin:agents|gui_tillerd_status")).value.kind, "ready");
});

test("with a Windows user agent the Runtime page shows This PC's readiness and words This PC's Claude Code row by it (CLI versions routed)", async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await asWindowsPage(p, {}, { keep: true });
    await routeCommands(p);
    // This PC's distribution reads as ready for the checklist; Claude Code's
    // versions are not in this build, and the check never answers, so the
    // page stays in its checking state.
    const r = await answerCommands(p, (name) => {
      if (name === "distro_status" || name === "distro_presence") return { value: { state: "ready" } };
      if (name === "claude_cli_status")
        return { value: { devices: [{ id: "local", label: "This computer", state: "notInstalled", version: null, error: null }, { id: "h1", label: "build box", state: "current", version: "2.1.0", error: null }], target: "2.1.0", targetSource: "release", syncing: false, checkedAtMs: null } };
      if (name === "claude_cli_sync") return new Promise(() => {});
      return undefined;
    });
    await p.goto(app.url);
    await p.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
    await p.getByRole("button", { name: "Quorrin settings" }).click();
    const d = p.getByRole("dialog", { name: "Settings" });
    await d.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
    const ready = d.getByRole("status", { name: "This PC" });
    await ready.getByText("This PC: ready · threads run in its own Linux engine").waitFor();
    const rows = () => d.getByRole("list", { name: "Devices" }).getByRole("listitem").allTextContents();
    await d.getByText("This PC — Not found in This PC's engine · Windows itself doesn't need it").waitFor();
    assert.deepEqual(await rows(), ["This PC — Not found in This PC's engine · Windows itself doesn't need it", "build box — 2.1.0 · up to date"]);
    assert.equal(await d.locator("li.warn").count(), 1);
    await d.getByRole("button", { name: "Check now" }).click();
    await d.getByText("This PC — Checking This PC's engine…").waitFor();
    assert.equal(r.of("claude_cli_sync").length, 1);
    // Until This PC is set up its gate takes the whole window, so the page
    // shows readiness only once set up; the other lines are the Vitest table's.
    await p.screenshot({ path: join(OUT, "settings-runtime-windows-light.png") });
    await p.evaluate(() => document.documentElement.classList.add("dark"));
    await p.screenshot({ path: join(OUT, "settings-runtime-windows-dark.png") });
    await r.stop();
  } finally {
    await p.close();
  }
});

test("with a Windows user agent the model providers are This PC's engine's harnesses, and a card's set-up button opens This PC's checklist", async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    // The engine is set up; Claude is not signed in there yet.
    await asWindowsPage(p, { claude: "todo" });
    await p.goto(app.url);
    await p.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
    await p.getByRole("button", { name: "Quorrin settings" }).click();
    const d = p.getByRole("dialog", { name: "Settings" });
    await d.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Models & defaults" }).click();
    const card = (kind) => d.locator(`.provider-card[data-provider='${kind}']`);
    await card("claude").getByRole("status").filter({ hasText: "Installed in This PC's engine · Not signed in" }).waitFor();
    for (const [kind, name] of [["muse", "Rere Doru"], ["codex", "Codex"]]) {
      assert.equal(await card(kind).getByRole("status").textContent(), "Comes with This PC's engine · Signs in from a This PC thread");
      assert.equal(await card(kind).getByRole("button").count(), 0);
      await card(kind).getByText(`Windows itself doesn't need ${name}: This PC's threads use the one in its engine.`).waitFor();
    }
    // None of Windows' own sign-ins is offered.
    assert.equal(await d.getByRole("button", { name: /^(Install|Sign in to)/ }).count(), 0);
    await p.screenshot({ path: join(OUT, "settings-models-windows.png") });
    await card("claude").getByRole("button", { name: "Set up This PC" }).click();
    await d.waitFor({ state: "hidden" });
  } finally {
    await p.close();
  }
});

// The CLI syncs say which version they keep each harness on; a later
// target is said as an update. Another harness's event is not this card's.
// The status is the page's own answer: the app's reads every provider as
// not installed.
test("a provider card's version follows the CLI syncs' target, and says when it was updated (provider status routed)", async () => {
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)provider_status$/;
  await page.route(re, async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    const codex = body.provider === "codex";
    const value = { provider: body.provider, installed: codex, version: codex ? "0.50.0" : null, signedIn: codex, viaApiKey: false };
    await route.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" }, body: JSON.stringify(value) });
  });
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Models & defaults" }).click();
    const line = dialog().locator(".provider-card[data-provider='codex']").getByRole("status");
    await line.filter({ hasText: /^Ready · Signed in to ChatGPT/ }).waitFor({ timeout: 20000 });
    await sock.inject("agents:cli-status", { harness: "codex", target: "0.60.0", devices: [] });
    await line.filter({ hasText: /· Codex 0\.60\.0$/ }).waitFor();
    await sock.inject("agents:cli-status", { harness: "muse", target: "9.9.9", devices: [] });
    await sock.inject("agents:cli-status", { harness: "codex", target: "0.61.0", devices: [] });
    await line.filter({ hasText: /· Codex updated to 0\.61\.0$/ }).waitFor();
    assert.doesNotMatch(await dialog().locator(".provider-card[data-provider='codex']").textContent(), /9\.9\.9/);
  } finally {
    await page.keyboard.press("Escape");
    await page.unroute(re);
  }
});

test("Codex's setup runs install, sign-in and confirm; a verdict for another agent is ignored (provider commands routed)", async () => {
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)provider_(status|install|login_begin)$/;
  let signedIn = false;
  const calls = [];
  await page.route(re, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname).split("|").pop();
    const body = JSON.parse(route.request().postData() ?? "{}");
    calls.push(`${name}:${body.provider}`);
    const codex = body.provider === "codex";
    const value =
      name === "provider_login_begin"
        ? "https://sign-in.invalid/codex"
        : name === "provider_install"
          ? { provider: "codex", installed: true, version: "0.50.0", signedIn: false }
          : { provider: body.provider, installed: codex && calls.includes("provider_install:codex"), version: codex ? "0.50.0" : null, signedIn: codex && signedIn };
    await route.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" }, body: JSON.stringify(value) });
  });
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Models & defaults" }).click();
    const card = dialog().locator(".provider-card[data-provider='codex']");
    await card.getByText("Not installed").waitFor();
    await card.getByRole("button", { name: "Set up Codex" }).click();
    await card.getByRole("button", { name: "Open ChatGPT sign-in" }).waitFor();
    await shot("provider-codex-signin");
    // Another agent's verdict is not this card's.
    await sock.inject("codex:login", { agentId: "a1", authed: true, retryable: false });
    await page.waitForTimeout(200);
    assert.equal(await card.locator("li[data-state='running']").textContent().then((t) => /Sign in to ChatGPT/.test(t)), true);
    signedIn = true;
    await sock.inject("codex:login", { agentId: "provider:codex", authed: true, retryable: false });
    await card.getByText("Ready · Signed in to ChatGPT · Codex 0.50.0").waitFor();
    await card.getByRole("button", { name: "Sign out of ChatGPT" }).waitFor();
    assert.deepEqual(calls.filter((c) => c.endsWith(":codex")), ["provider_status:codex", "provider_install:codex", "provider_login_begin:codex", "provider_status:codex"]);
    await shot("provider-codex-ready");
  } finally {
    await page.keyboard.press("Escape");
    await page.unroute(re);
  }
});

test("Claude Code's sign-in: the link panel, a pasted code sent trimmed, a retryable verdict, then signed in (provider commands routed)", async () => {
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)provider_(status|login_begin|login_submit)$/;
  let signedIn = false;
  const submitted = [];
  await page.route(re, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname).split("|").pop();
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (name === "provider_login_submit") submitted.push(body.code);
    const value =
      name === "provider_login_begin"
        ? "https://sign-in.invalid/claude"
        : name === "provider_login_submit"
          ? null
          : { provider: body.provider, installed: body.provider === "claude", version: "2.1.0", signedIn: body.provider === "claude" && signedIn };
    await route.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" }, body: JSON.stringify(value) });
  });
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Models & defaults" }).click();
    const card = dialog().locator(".provider-card[data-provider='claude']");
    await card.getByText("Installed · Signed out · Claude Code 2.1.0").waitFor();
    await card.getByRole("button", { name: "Sign in to Claude" }).click();
    await card.getByRole("button", { name: "Open Claude sign-in" }).waitFor();
    const code = card.getByRole("textbox", { name: "Sign-in code" });
    await code.fill("  abc-123  ");
    await shot("provider-claude-panel");
    await code.press("Enter");
    await card.getByRole("button", { name: "Signing in…" }).waitFor();
    assert.deepEqual(submitted, ["abc-123"]);
    await sock.inject("claude:login", { agentId: "provider:claude", authed: false, retryable: true });
    await card.getByText("That code wasn't accepted. Check you copied all of it.").waitFor();
    signedIn = true;
    await sock.inject("claude:login", { agentId: "provider:claude", authed: true, retryable: false });
    await card.getByText("Ready · Signed in to Claude · Claude Code 2.1.0").waitFor();
    await card.getByRole("button", { name: "Sign out" }).waitFor();
  } finally {
    await page.keyboard.press("Escape");
    await page.unroute(re);
  }
});

test("the Remote hosts page: each host re-checked once, its history and Tailscale lines; a host in use is kept (host commands routed)", async () => {
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)host_(list|probe|history_status|remove)$/;
  const calls = [];
  await page.route(re, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname).split("|").pop();
    calls.push(name);
    const answers = {
      host_list: {
        ok: true,
        value: [
          { id: "h1", label: "build box", provisioned: true, remoteClaudePath: "/c", claudeAuthed: true, remoteCodexPath: "/x" },
          { id: "h2", label: "new box", provisioned: false },
          { id: "h3", label: "set box", provisioned: true },
        ],
      },
      host_probe: { ok: true, value: null },
      host_history_status: {
        ok: true,
        value: { h1: { historyRetention: "enforced", historyDaemon: "supported" }, h2: { historyRetention: "enforced", historyDaemon: "unknown" } },
      },
      host_remove: { ok: false, value: "host has agents attached" },
    };
    const a = answers[name];
    await route.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": a.ok ? "ok" : "error" }, body: JSON.stringify(a.value) });
  });
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Remote hosts" }).click();
    const list = dialog().getByRole("list", { name: "Registered hosts" });
    await list.getByText("Connected", { exact: true }).waitFor();
    const row = (i) => list.locator(":scope > li").nth(i);
    assert.match(await row(1).textContent(), /new box.*Not connected/);
    // Under each label: its harnesses as its record holds them, and its thread
    // history as far as its stage lets it be known.
    const harnesses = (label) => dialog().getByRole("list", { name: `Agent CLIs on ${label}` }).getByRole("listitem").allTextContents();
    // Each with its mark; a host set up has its Claude, whose path the record may not hold.
    assert.deepEqual(await harnesses("build box"), ["✓ Claude: installed, signed in", "✗ Rere Doru: not installed", "✓ Codex: installed"]);
    assert.deepEqual(await harnesses("new box"), ["✗ Claude: not installed", "✗ Rere Doru: not installed", "✗ Codex: not installed"]);
    assert.deepEqual(await harnesses("set box"), ["✓ Claude: installed", "✗ Rere Doru: not installed", "✗ Codex: not installed"]);
    // "Add host" stands at the top right, above the list.
    const add = await dialog().getByRole("button", { name: "Add host" }).boundingBox();
    const listBox = await list.boundingBox();
    assert.ok(add.y + add.height <= listBox.y && add.x > listBox.x + listBox.width / 2 && add.x + add.width >= listBox.x + listBox.width, JSON.stringify({ add, listBox }));
    await row(0).getByText("Thread history: Ready", { exact: true }).waitFor();
    await row(1).getByText("Thread history: Checked after setup", { exact: true }).waitFor();
    const reach = dialog().getByRole("list", { name: "Tailscale reachability" });
    await reach.waitFor();
    const lines = await reach.getByRole("listitem").allTextContents();
    assert.match(lines[0], /^Tailscale on this computer: /);
    assert.match(lines[1], /^build box — /);
    await dialog().getByRole("button", { name: "Remove host build box" }).click();
    await dialog().getByRole("button", { name: "Remove build box" }).click();
    await dialog().getByText("Still in use — close this host's agents first.").waitFor();
    await shot("remote-hosts-routed");
    // Only the provisioned hosts were re-checked, each once, then the list read again.
    const end = Date.now() + 3000;
    while (calls.filter((c) => c === "host_list").length < 3 && Date.now() < end) await page.waitForTimeout(50);
    assert.equal(calls.filter((c) => c === "host_probe").length, 2);
  } finally {
    await page.keyboard.press("Escape");
    await page.unroute(re);
  }
});

test("the Browser page: the built-in profile has no actions, a profile added with leading blanks is sent as typed and shows trimmed, a taken name says so, a delete asks first and erases its store", async () => {
  const stored = () => JSON.parse(readFileSync(agentsJson, "utf8")).browserProfiles ?? [];
  const work = await pageInvoke(page, "plugin:agents|browser_profile_add", { name: "Work" });
  assert.equal(work.ok, true);
  const r = watchCommands(page);
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Browser" }).click();
    const list = dialog().getByRole("list", { name: "Browser profiles" });
    await list.getByText("Work", { exact: true }).waitFor();
    // The built-in profile has no actions.
    assert.equal(await dialog().getByRole("button", { name: "Rename profile Default" }).count(), 0);
    assert.equal(await dialog().getByRole("button", { name: "Delete profile Default" }).count(), 0);
    await dialog().getByRole("button", { name: "Add profile" }).click();
    await dialog().getByRole("textbox", { name: "New profile name" }).fill("  Travel");
    await dialog().getByRole("button", { name: "Add", exact: true }).click();
    await list.getByText("Travel", { exact: true }).waitFor();
    await until(() => r.answered("browser_profile_add").length === 1, "the add");
    const [add] = r.answered("browser_profile_add");
    assert.deepEqual([add.args, add.answer.name], [{ name: "  Travel" }, "Travel"]);
    await until(() => stored().some((p) => p.id === add.answer.id && p.name === "Travel"), "Travel in agents.json");
    // Its actions come with its id from the app.
    await dialog().getByRole("button", { name: "Rename profile Travel" }).waitFor();
    await dialog().getByRole("button", { name: "Rename profile Work" }).click();
    await dialog().getByRole("textbox", { name: "Rename profile Work" }).fill("Travel");
    await dialog().getByRole("button", { name: "Save" }).click();
    await dialog().getByText("That name is already taken.").waitFor();
    await dialog().getByRole("button", { name: "Cancel" }).click();
    await list.getByText("Work", { exact: true }).waitFor();
    await dialog().getByRole("button", { name: "Delete profile Work" }).click();
    await dialog().getByText('Delete "Work"? Its logins and cookies are erased.').waitFor();
    await dialog().getByRole("button", { name: "Delete", exact: true }).click();
    await until(() => r.answered("browser_profile_remove").length === 1, "the removal");
    assert.deepEqual(r.answered("browser_profile_remove")[0].answer, { storeWiped: true });
    await until(async () => (await list.getByText("Work", { exact: true }).count()) === 0, "Work gone from the list");
    assert.equal(await dialog().getByText("Profile removed; its cookies could not be erased.").count(), 0);
    assert.deepEqual(stored().map((p) => p.name), ["Travel"]);
    assert.match(app.log(), new RegExp(`INFO browser\\.profile_removed id=${work.value.id} store=removed`));
    await shot("browser-profiles");
    // Travel goes too: the next test starts from the Default profile alone.
    await dialog().getByRole("button", { name: "Delete profile Travel" }).click();
    await dialog().getByRole("button", { name: "Delete", exact: true }).click();
    await until(() => stored().length === 0, "no stored profile");
    await until(async () => (await list.getByText("Travel", { exact: true }).count()) === 0, "Travel gone from the list");
  } finally {
    r.stop();
    await page.keyboard.press("Escape");
  }
});

// Last: its changes of agents.json are followed by the document's own
// events a moment later, which make an open Browser page read the list again.
test("the Browser page against the real app: added trimmed, 40 characters and not 41, a name taken in another case, renamed and removed, each kept in agents.json", async () => {
  const stored = () => JSON.parse(readFileSync(agentsJson, "utf8")).browserProfiles ?? [];
  const r = watchCommands(page);
  try {
    await openSettings();
    await nav().getByRole("button", { name: "Browser" }).click();
    const list = dialog().getByRole("list", { name: "Browser profiles" });
    await list.getByText("Default", { exact: true }).waitFor();
    // The page ignores an edit while another runs: each waits for the last
    // one's answer and the list read after it.
    const settled = () =>
      until(() => {
        const mine = r.calls.filter((c) => c.name.startsWith("browser_profile"));
        return mine.every((c) => c.answer !== undefined) && mine.at(-1)?.name === "browser_profiles_list";
      }, "the page's last profile edit and its list");
    const addNamed = async (typed) => {
      if ((await dialog().getByRole("textbox", { name: "New profile name" }).count()) === 0) await dialog().getByRole("button", { name: "Add profile" }).click();
      await dialog().getByRole("textbox", { name: "New profile name" }).fill(typed);
      await dialog().getByRole("button", { name: "Add", exact: true }).click();
      await settled();
    };
    await addNamed("  Travel  ");
    await until(() => stored().length === 1, "the stored profile");
    const [travel] = stored();
    assert.match(travel.id, /^[0-9a-f]{8}$/);
    assert.equal(travel.name, "Travel");
    await list.getByText("Travel", { exact: true }).waitFor();
    // Refused names keep the form with the text as typed, and say why.
    const forty = "é".repeat(40);
    for (const [typed, said] of [
      ["tRAVEL", "That name is already taken."],
      [forty + "x", "Keep the name to 40 characters."],
      ["   ", "Name the profile — it can't be empty."],
    ]) {
      await addNamed(typed);
      await dialog().getByRole("alert").getByText(said).waitFor();
      assert.equal(await dialog().getByRole("textbox", { name: "New profile name" }).inputValue(), typed);
    }
    assert.equal(stored().length, 1);
    await addNamed(forty);
    await list.getByText(forty, { exact: true }).waitFor();
    await until(() => stored().length === 2, "the second profile");
    await shot("browser-profiles-real");

    // Rename: a taken name is refused, another one kept.
    await dialog().getByRole("button", { name: "Rename profile Travel" }).click();
    await dialog().getByRole("textbox", { name: "Rename profile Travel" }).fill(forty.toUpperCase());
    await dialog().getByRole("button", { name: "Save" }).click();
    await settled();
    // "É" is no ASCII letter: another name, so it is kept.
    await until(() => stored()[0].name === forty.toUpperCase(), "the rename");
    await dialog().getByRole("button", { name: `Rename profile ${forty.toUpperCase()}`, exact: true }).click();
    await dialog().getByRole("textbox", { name: `Rename profile ${forty.toUpperCase()}`, exact: true }).fill(` ${forty} `);
    await dialog().getByRole("button", { name: "Save" }).click();
    await settled();
    await dialog().getByRole("alert").getByText("That name is already taken.").waitFor();
    await dialog().getByRole("button", { name: "Cancel" }).click();
    await dialog().getByRole("button", { name: `Rename profile ${forty.toUpperCase()}`, exact: true }).click();
    await dialog().getByRole("textbox", { name: `Rename profile ${forty.toUpperCase()}`, exact: true }).fill("Trips");
    await dialog().getByRole("button", { name: "Save" }).click();
    await settled();
    await list.getByText("Trips", { exact: true }).waitFor();
    await until(() => stored()[0].name === "Trips" && stored()[0].id === travel.id, "Trips kept under its id");

    // Removal: the built-in profile and an unknown id are refused first.
    for (const [id, word] of [["default", "profileIsDefault"], ["00000000", "profileUnknown"]]) {
      const refused = await pageInvoke(page, "plugin:agents|browser_profile_remove", { id });
      assert.deepEqual([refused.ok, refused.value], [false, word]);
    }
    await dialog().getByRole("button", { name: "Delete profile Trips" }).click();
    await dialog().getByRole("button", { name: "Delete", exact: true }).click();
    const removal = () => r.answered("browser_profile_remove").filter((c) => c.args.id === travel.id);
    await until(() => removal().length > 0, "the removal");
    assert.deepEqual(removal()[0].answer, { storeWiped: true });
    assert.equal(await dialog().getByText("Profile removed; its cookies could not be erased.").count(), 0);
    await until(() => stored().length === 1 && stored()[0].name === forty, "the removal in agents.json");
    assert.equal(await list.getByText("Trips", { exact: true }).count(), 0);
    const gone = await pageInvoke(page, "plugin:agents|browser_profile_rename", { id: travel.id, name: "Back" });
    assert.deepEqual([gone.ok, gone.value], [false, "profileUnknown"]);
    // The last one goes too.
    await dialog().getByRole("button", { name: `Delete profile ${forty}`, exact: true }).click();
    await dialog().getByRole("button", { name: "Delete", exact: true }).click();
    await until(() => stored().length === 0, "no stored profile");
  } finally {
    r.stop();
    await page.keyboard.press("Escape");
  }
});
