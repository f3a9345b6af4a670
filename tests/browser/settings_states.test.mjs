// What the settings pages say, against the real quorrin in Chromium, one
// state set up per case: This PC's distribution (the wsl.exe stand-in's
// folder) with the real Claude Code CLI in it or without one, the provider's
// variables in the app's environment or not, no release feed given,
// and no PowerShell to keep the engine with. The provider cards' refusals
// and a chat sign-in's come from the real native commands. Every state leaves a screenshot.
import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeAll, git, gitRepo, openAgentsView, openBrowser, OUT, standinBin, standinRoot, startQuorrin, STANDINS, writeDocument, writeScript } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const MARKER = { schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" };
const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
let running = {};
afterEach(() => closeAll(running));

// An app on a sandbox whose distribution `prepare(dirs)` lays out; its page
// with the settings overlay open on `section`.
async function settingsOf(section, prepare, env = {}) {
  running.app = await startQuorrin(async (dirs) => {
    mkdirSync(join(standinRoot(dirs), "Quorrin", "etc", "quorrin"), { recursive: true });
    writeFileSync(join(standinRoot(dirs), "Quorrin", "etc", "quorrin", "distro.json"), JSON.stringify(MARKER));
    prepare(dirs);
    return { PATH: `${STANDINS}:${process.env.PATH}`, ...env };
  });
  return openSettings(section);
}

// Runtime's Claude Code summary, once it reads `text`: it is in the
// warning colour whenever the release feed gave no version.
async function summaryReads(dialog, text) {
  const line = dialog.locator("p[aria-live='polite']").filter({ hasText: text });
  await line.waitFor({ timeout: 30000 });
  assert.equal(await line.getAttribute("class"), "warn");
  // Where each CLI is signed in is told by the Models & defaults cards and
  // the Remote hosts rows, not here.
  assert.equal(await dialog.getByRole("list", { name: "Sign-ins" }).count(), 0);
}

// This PC's Claude Code card on Models & defaults, once it reads `text`.
async function claudeCardReads(dialog, text) {
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Models & defaults" }).click();
  await dialog.locator(".provider-card[data-provider='claude']").getByRole("status").filter({ hasText: text }).waitFor({ timeout: 30000 });
}

// The running app's page with the settings overlay open on `section`.
async function openSettings(section) {
  running.browser = await openBrowser();
  const { page } = await openAgentsView(running.browser, running.app);
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section }).click();
  return { page, dialog };
}

test("Runtime with the real Claude Code in This PC's distribution, signed in by the provider's variables, no feed, no keeper", async () => {
  const version = execFileSync(REAL_CLAUDE, ["--version"], { encoding: "utf8" }).split(" ")[0].trim();
  const { page, dialog } = await settingsOf(
    "Runtime",
    (dirs) => {
      mkdirSync(standinBin(dirs), { recursive: true });
      symlinkSync(REAL_CLAUDE, join(standinBin(dirs), "claude"));
    },
    // The app installs and starts its own engine in the distribution.
    { QUORRIN_TEST_ENGINE_ATTACH: "", ANTHROPIC_API_KEY: "sk-quorrin-fake-model", ANTHROPIC_BASE_URL: "http://127.0.0.1:9" },
  );
  await summaryReads(dialog, `Keeping every device on ${version} (newest on your devices — the release feed was unreachable)`);
  assert.deepEqual(await dialog.getByRole("list", { name: "Devices" }).getByRole("listitem").allTextContents(), [`This PC — ${version} · up to date`]);
  const engine = page.getByRole("status", { name: "Engine" });
  await engine.filter({ hasText: /^Engine: running/ }).waitFor({ timeout: 30000 });
  assert.match(await engine.textContent(), /^Engine: running · no keeper on this platform yet · build \d+ · id [0-9a-f]{8}$/);
  assert.equal(await dialog.getByRole("button", { name: "Stop keeping the engine running" }).count(), 0);
  assert.doesNotMatch(await dialog.textContent(), /failed/);
  await page.screenshot({ path: join(OUT, "settings-states-runtime-cli-signed-in.png") });
  // The provider card reads nothing of the machine: provider set-up is not
  // offered, so Claude Code reads not installed, there and signed in though it is.
  await claudeCardReads(dialog, /^Not installed$/);
  assert.doesNotMatch(running.app.log(), /provider\.status/);
});

test("Runtime under make run's folders before This PC's distribution exists has This PC not set up: its row reads not installed, whatever Claude Code the app's PATH holds", async () => {
  running.app = await startQuorrin(
    (dirs) => {
      // The person's own CLI, on the PATH make run was started with.
      const own = join(dirs.home, "tools");
      mkdirSync(own, { recursive: true });
      symlinkSync(REAL_CLAUDE, join(own, "claude"));
      return { PATH: `${STANDINS}:${own}:${process.env.PATH}`, ANTHROPIC_API_KEY: "sk-quorrin-fake-model", ANTHROPIC_BASE_URL: "http://127.0.0.1:9" };
    },
    { layout: "makeRun" },
  );
  const { page, dialog } = await openSettings("Runtime");
  await summaryReads(dialog, "No version found — the release feed and every device were unreachable");
  assert.deepEqual(await dialog.getByRole("list", { name: "Devices" }).getByRole("listitem").allTextContents(), ["This PC — Claude Code not installed"]);
  await page.screenshot({ path: join(OUT, "settings-states-runtime-cli-beside-app.png") });
  await claudeCardReads(dialog, /^Not installed$/);
  assert.ok(!existsSync(join(running.app.dirs.standinRoot, "Quorrin")), "no distribution was made");
});

test("Runtime without a Claude Code in This PC's distribution and without the provider's variables", async () => {
  const { page, dialog } = await settingsOf("Runtime", () => {}, { ANTHROPIC_API_KEY: "", ANTHROPIC_AUTH_TOKEN: "" });
  await summaryReads(dialog, "No version found — the release feed and every device were unreachable");
  assert.deepEqual(await dialog.getByRole("list", { name: "Devices" }).getByRole("listitem").allTextContents(), ["This PC — Claude Code not installed"]);
  await page.screenshot({ path: join(OUT, "settings-states-runtime-no-cli.png") });
  await claudeCardReads(dialog, /^Not installed$/);
});

test("the provider cards say by its code that this computer needs no CLI of its own, as information, and log each once with its cause", async () => {
  const { page, dialog } = await settingsOf("Models & defaults", () => {});
  const card = (kind) => dialog.locator(`.provider-card[data-provider='${kind}']`);
  await card("claude").getByRole("button", { name: "Install Claude Code" }).click();
  await card("claude").getByRole("status").filter({ hasText: "This computer itself doesn't need Claude Code: This PC's threads use the one in its engine." }).waitFor();
  assert.equal(await card("claude").getByRole("alert").count(), 0);
  for (const [kind, name, button, step, signIn, confirm] of [
    ["muse", "Rere Doru", "Set up Rere Doru", "Install Rere Doru", "Sign in to Diza", "Confirm Rere Doru is ready"],
    ["codex", "Codex", "Set up Codex", "Install Codex", "Sign in to ChatGPT", "Confirm Codex is ready"],
  ]) {
    await card(kind).getByRole("button", { name: button, exact: true }).click();
    const failed = card(kind).locator("li[data-state='failed']");
    await failed.filter({ hasText: `${step} This computer itself doesn't need ${name}: This PC's threads use the one in its engine.` }).waitFor();
    // The run's three steps, in their order.
    const labels = await card(kind).locator("ol.setup-steps > li").evaluateAll((lis) => lis.map((li) => [...li.childNodes].find((n) => n.nodeType === 3)?.textContent));
    assert.deepEqual(labels, [step, signIn, confirm]);
    // Information, not a failure: not in red, no Retry.
    assert.equal(await failed.getByRole("button", { name: "Retry" }).count(), 0);
    assert.equal(await failed.locator(".error").count(), 0);
    // The steps carry their own marks, not list numbers beside them.
    assert.equal(await card(kind).locator("ol.setup-steps").evaluate((ol) => getComputedStyle(ol).listStyleType), "none");
  }
  assert.doesNotMatch(await dialog.textContent(), /connection|Something went wrong/);
  const log = running.app.log();
  for (const p of ["claude", "muse", "codex"]) assert.equal(log.split(`provider.this_pc_only provider=${p} op=install`).length - 1, 1, log);
  await page.screenshot({ path: join(OUT, "settings-states-provider-refusals.png") });
});

// The cards read nothing of the machine: Codex is in This PC's
// distribution and signed in there, Rere Doru is there on its API key and
// signed in on this machine's own HOME too; every card reads not installed
// and offers only the set-up, which is refused as not needed here.
test("the provider cards read no CLI of the machine: installed and signed in, each reads not installed", async () => {
  const { dialog } = await settingsOf(
    "Models & defaults",
    (dirs) => {
      mkdirSync(standinBin(dirs), { recursive: true });
      writeScript(
        join(standinBin(dirs), "codex"),
        `#!/bin/sh\nif [ "$1 $2" = "login status" ]; then\n  [ -s "\${CODEX_HOME:-$HOME/.codex}/auth.json" ] && { echo 'API key configured - sk-quo***del'; exit 0; }\n  echo 'Not logged in'; exit 1\nfi\necho 'codex-cli 0.50.0'\n`,
      );
      writeScript(join(standinBin(dirs), "muse"), "#!/bin/sh\necho 'muse 1.4.2'\n");
      const home = join(standinRoot(dirs), "Quorrin", "home", "quorrin");
      mkdirSync(join(home, ".codex"), { recursive: true });
      writeFileSync(join(home, ".codex", "auth.json"), JSON.stringify({ OPENAI_API_KEY: "sk-quorrin-fake-model" }));
      mkdirSync(join(dirs.home, ".config", "muse"), { recursive: true });
      writeFileSync(join(dirs.home, ".config", "muse", "auth.json"), "{}");
    },
    { CODEX_HOME: "", XDG_CONFIG_HOME: "", META_API_KEY: "sk-quorrin-fake-model" },
  );
  const card = (kind) => dialog.locator(`.provider-card[data-provider='${kind}']`);
  for (const [kind, button] of [["codex", "Set up Codex"], ["muse", "Set up Rere Doru"]]) {
    await card(kind).getByRole("status").filter({ hasText: /^Not installed$/ }).waitFor({ timeout: 30000 });
    await card(kind).getByRole("button", { name: button, exact: true }).waitFor();
    assert.equal(await card(kind).getByRole("button", { name: /^Sign (in|out)/ }).count(), 0);
  }
  assert.doesNotMatch(running.app.log(), /provider\.status/);
  await running.browser.contexts()[0].pages()[0].screenshot({ path: join(OUT, "settings-states-provider-cards-read.png") });
});

test("a Codex sign-in whose program ends without an address: the card asks to try again and the log has one noUrl line", async () => {
  let root;
  running.app = await startQuorrin(async (dirs) => {
    root = join(dirs.home, "..");
    const distro = join(standinRoot(dirs), "Quorrin");
    mkdirSync(join(distro, "etc", "quorrin"), { recursive: true });
    writeFileSync(join(distro, "etc", "quorrin", "distro.json"), JSON.stringify(MARKER));
    // The distribution's Codex, whose sign-in cannot reach its service.
    mkdirSync(standinBin(dirs), { recursive: true });
    writeScript(join(standinBin(dirs), "codex"), "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'codex-cli 0.50.0'; exit 0; }\necho 'error: the sign-in service could not be reached' >&2\nexit 3\n");
    const seeded = gitRepo(join(root, "work", "seeded"), "seeded\n");
    const clonePath = join(root, "clones", "codex-1");
    git(["clone", "-q", seeded, clonePath], root);
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "seeded", path: seeded, createdAt: 1718000000, agents: [{ id: "codex-1", kind: "codex", label: "coder", createdAt: 1718000000, model: "sol", effort: "default", uiMode: "gui", bare: false, permissionMode: "ask", clonePath }] }],
    });
    return { PATH: `${STANDINS}:${process.env.PATH}`, XDG_CONFIG_HOME: join(root, "config"), CODEX_HOME: join(root, "codex-home") };
  });
  running.browser = await openBrowser();
  const { page } = await openAgentsView(running.browser, running.app);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  const card = page.locator(".pane.on").getByRole("region", { name: "Sign in to Codex" });
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.getByText("Couldn't start the sign-in. Try again.", { exact: true }).waitFor({ timeout: 30000 });
  const failed = running.app.log().split("\n").filter((l) => l.includes("codex_login.failed"));
  assert.equal(failed.length, 1, running.app.log());
  assert.match(failed[0], /WARN codex_login\.failed agent=codex-1 reason=noUrl$/);
  await page.screenshot({ path: join(OUT, "settings-states-signin-refusal.png") });
});
