// Signing the harnesses in from the chat pane, in Chromium against the real
// quorrin and the real tillerd: the real Claude Code CLI meets a refused key
// at the fake model server and the pane shows its sign-in card; the sign-in
// itself runs inside This PC's distribution (the wsl.exe stand-in), where
// the sign-in stand-in of tests/fakes answers as `claude`, `codex` and
// `muse`. Codex and Muse agents not signed in show their cards at once. The
// MCP servers sheet signs a real web MCP server out through the real CLI,
// and the settings pages show each host's sign-in state. No code
// or state of a sign-in reaches a log. Every step leaves a screenshot.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerCommands, closeAll, git, gitRepo, harnessPids, openAgentsView, openBrowser, OUT, startEngine, startModel, startQuorrin, waitFor } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const SIGNIN = join(import.meta.dirname, "..", "fakes", "signin");
const MCP_SERVER = join(import.meta.dirname, "..", "fakes", "mcp_http_server.mjs");
const HARNESS_BIN = join(import.meta.dirname, "..", "harness", "node_modules", ".bin");
const MARKER = { schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" };
// What the sign-in stand-in accepts and shows: none of it may be logged.
const SECRETS = ["GOOD", "st4te", "n0pe", "ABCD-1234", "WXYZ-0001"];

const SCENARIO = {
  rules: [
    // The key refused once: the real CLI reports the turn unauthenticated.
    { when: { lastUserText: "who signs in", tools: true }, times: 1, reply: { status: 401, body: { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } } } },
  ],
  default: { text: "Hello! I am the fake model." },
};

let model, engine, app, browser, page, root, ctl, codexHome, clone, openLog, mcp, mcpLog, vault;
let step = 0;
const shot = (name) => page.screenshot({ path: join(OUT, `signin-${String(++step).padStart(2, "0")}-${name}.png`) });
const logs = () => app.log() + engine.log();
const until = (pred, what, ms = 15000) => waitFor(pred, what, ms, { detail: () => app.log().slice(-3000) });

// A web MCP server the Claude CLI connects to, logging its requests to
// `log`: { port, stop }.
async function startMcp(log, ...flags) {
  const child = spawn(process.execPath, [MCP_SERVER, "--log", log, ...flags], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let buf = "";
    child.stdout.on("data", (d) => {
      buf += d;
      const m = /^listening (\d+)/m.exec(buf);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", () => reject(new Error("the MCP server ended")));
  });
  return { port, stop: () => child.stdin.end() };
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    root = join(dirs.home, "..");
    model = await startModel(SCENARIO, root);
    mcpLog = join(root, "mcp-requests.jsonl");
    mcp = await startMcp(mcpLog);
    // One that needs a sign-in.
    vault = await startMcp(join(root, "vault-requests.jsonl"), "--auth");
    // The Claude CLI's user configuration names the web MCP servers.
    mkdirSync(join(dirs.home, ".claude"), { recursive: true });
    const server = (port) => ({ type: "http", url: `http://127.0.0.1:${port}/mcp` });
    writeFileSync(join(dirs.home, ".claude", ".claude.json"), JSON.stringify({ mcpServers: { docs: server(mcp.port), vault: server(vault.port) } }));
    // One try per turn, so a refused key ends the turn at once.
    engine = await startEngine(dirs, model, null, { env: { CLAUDE_CODE_MAX_RETRIES: "0" } });
    // The Codex CLI runs on the provider's key; without this record the
    // app counts Codex as not signed in.
    codexHome = engine.appEnv.CODEX_HOME;
    rmSync(join(codexHome, "auth.json"));
    // This PC's distribution, its CLIs the sign-in stand-in.
    const distro = join(dirs.data, "quorrin", "wsl-standin", "Quorrin");
    mkdirSync(join(distro, "etc", "quorrin"), { recursive: true });
    writeFileSync(join(distro, "etc", "quorrin", "distro.json"), JSON.stringify(MARKER));
    // The app runs the harness by the path the distribution gives, so
    // `claude` and `codex` there are the real CLIs but for their sign-in
    // forms, which the stand-in answers; `muse` is the stand-in alone.
    const bin = join(distro, "usr", "local", "bin");
    const standin = join(distro, "opt", "signin");
    mkdirSync(bin, { recursive: true });
    mkdirSync(standin, { recursive: true });
    for (const name of ["claude", "codex", "muse"]) {
      copyFileSync(SIGNIN, join(standin, name));
      chmodSync(join(standin, name), 0o755);
    }
    const wrapper = (name, forms) =>
      `#!/bin/bash\ncase "$1 $2" in\n${forms}) exec '${join(standin, name)}' "$@" ;;\nesac\nexec '${join(HARNESS_BIN, name)}' "$@"\n`;
    writeFileSync(join(bin, "claude"), wrapper("claude", '"auth login"|"auth status"'), { mode: 0o755 });
    writeFileSync(join(bin, "codex"), wrapper("codex", '"login --device-auth"|"login status"'), { mode: 0o755 });
    copyFileSync(SIGNIN, join(bin, "muse"));
    chmodSync(join(bin, "muse"), 0o755);
    mkdirSync(join(distro, "home", "quorrin"), { recursive: true });
    writeFileSync(join(distro, "home", "quorrin", ".profile"), `PATH='${bin}':"$PATH"\n`);
    ctl = join(root, "signin-ctl");
    mkdirSync(ctl, { recursive: true });
    // The Claude sign-in's URL comes in pieces with pauses between them.
    writeFileSync(join(ctl, "pause"), "0.3");
    const seeded = join(root, "work", "seeded");
    gitRepo(seeded, "seeded\n");
    const clones = {};
    for (const id of ["chat-1", "codex-1", "muse-1"]) {
      clones[id] = join(root, "clones", id);
      git(["clone", "-q", seeded, clones[id]], root);
    }
    clone = clones["chat-1"];
    const agent = (id, kind, label, model, permissionMode) => ({ id, kind, label, createdAt: 1718000000, model, effort: "default", uiMode: "gui", bare: false, permissionMode, clonePath: clones[id] });
    const doc = {
      schemaVersion: 1,
      hosts: [{ id: "h-dev", alias: "devbox", label: "Dev box", createdAt: 1718000000, provisioned: true, remoteClaudePath: "/usr/bin/claude", claudeAuthed: false, remoteCodexPath: "/usr/bin/codex", codexAuthed: true }],
      projects: [
        {
          id: "p-seeded",
          name: "seeded",
          path: seeded,
          createdAt: 1718000000,
          agents: [agent("chat-1", "claude", "helper", "opus", "acceptEdits"), agent("codex-1", "codex", "coder", "sol", "ask"), agent("muse-1", "muse", "thinker", "default", "askMe")],
        },
      ],
    };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    // The system browser: each address the app opens, one a line.
    openLog = join(root, "open.log");
    const browserBin = join(root, "browser-bin");
    mkdirSync(browserBin, { recursive: true });
    writeFileSync(join(browserBin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openLog}'\n`, { mode: 0o755 });
    return {
      ...engine.appEnv,
      PATH: `${browserBin}:${engine.appEnv.PATH}`,
      QUORRIN_SIGNIN_CTL: ctl,
      XDG_CONFIG_HOME: join(root, "config"),
      QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000",
    };
  });
  browser = await openBrowser();
  ({ page } = await openAgentsView(browser, app));
});

after(async () => {
  mcp?.stop();
  vault?.stop();
  await closeAll({ browser, engine, model, app });
});

const opened = () => (existsSync(openLog) ? readFileSync(openLog, "utf8") : "");
const agentButton = (label) => page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: new RegExp(`^${label}`) });
const noSecretsLogged = () => {
  for (const s of SECRETS) assert.equal(logs().includes(s), false, `${s} reached a log`);
};

// The settings overlay on `section`.
async function settingsOn(section) {
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section }).click();
  return dialog;
}
const claudeCard = (dialog) => dialog.locator(".provider-card[data-provider='claude']").getByRole("status");

// This PC's provider card reads nothing of the machine (provider set-up is
// not offered): not installed, before the sign-ins and after them.
test("the settings pages show each host's sign-in state on Remote hosts; This PC's Claude card reads not installed", async () => {
  const dialog = await settingsOn("Models & defaults");
  await claudeCard(dialog).filter({ hasText: /^Not installed$/ }).waitFor({ timeout: 20000 });
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  const lines = dialog.getByRole("list", { name: "Agent CLIs on Dev box" }).getByRole("listitem");
  await lines.filter({ hasText: /^✓ Claude: installed, not signed in$/ }).waitFor({ timeout: 20000 });
  await lines.filter({ hasText: /^✓ Codex: installed, signed in$/ }).waitFor();
  await shot("runtime-signed-out");
  await page.keyboard.press("Escape");
});

test("Claude refused for its key: the pane's sign-in card signs it in inside This PC's distribution, and the agent's session is released so the next turn runs", async () => {
  await agentButton("helper").click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("who signs in");
  await composer.press("Enter");
  const card = page.locator(".pane.on").getByRole("region", { name: "Sign in to Claude" });
  await card.waitFor({ timeout: 30000 });
  await card.getByText("This agent's Claude has no usable credential, so its turns can't run. Signing in here fixes it for every agent on the machine this one runs on.").waitFor();
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
  const before = harnessPids(clone);
  assert.ok(before.length > 0, "the CLI still runs in the agent's clone");
  await shot("claude-card");

  // A sign-in that fails to start asks to try again.
  const refused = await answerCommands(page, (name) => (name === "claude_login_begin" ? { ok: false, value: "could not start the Claude sign-in" } : undefined));
  try {
    await card.getByRole("button", { name: "Sign in" }).click();
    await card.getByText("Couldn't start the sign-in. Try again.", { exact: true }).waitFor();
  } finally {
    await refused.stop();
  }
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.getByText("Sign in in the page that opened. This updates on its own once you finish.").waitFor({ timeout: 20000 });
  // The URL came in pieces with pauses, and the page opened it whole.
  await until(() => opened().includes("redirect_uri=https%3A%2F%2Fclaude.test%2Fcallback"), "the sign-in page opened");
  assert.match(opened(), /https:\/\/claude\.test\/oauth\/authorize\?code=true&client_id=9d1c&state=st4te&redirect_uri=https%3A%2F%2Fclaude\.test%2Fcallback/);
  await card.getByRole("button", { name: "Page didn't load?" }).click();
  await card.getByText("This usually closes on its own. If you end up with a code — or on a page that won't load — paste it, or that page's address, here.").waitFor();
  await shot("claude-waiting");

  const field = card.getByRole("textbox", { name: "Paste the code, or the address that failed to load" });
  await field.fill("n0pe");
  await card.getByRole("button", { name: "Finish sign-in" }).click();
  await card.getByText("That code wasn't accepted. Check you copied all of it.").waitFor({ timeout: 15000 });
  await shot("claude-wrong-code");
  // A pasted callback address, with white space around it.
  await field.fill("  https://claude.test/callback?code=GOOD&state=st4te ");
  await card.getByRole("button", { name: "Finish sign-in" }).click();
  await card.waitFor({ state: "detached", timeout: 30000 });
  await page.locator(".pane.on .msg.notice").filter({ hasText: "Signed in. Send your message again to continue." }).waitFor();
  await shot("claude-signed-in");
  // The engine let the agent's CLI go, so its next turn starts a fresh one
  // that reads the new sign-in.
  await until(() => /INFO claude_login\.relaunch agent=chat-1 release=released/.test(app.log()), "the released session");
  await until(() => /INFO claude_login\.settled agent=chat-1 authed=true/.test(app.log()), "the settled line");

  await composer.fill("who signs in");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).last().waitFor({ timeout: 40000 });
  const after = harnessPids(clone);
  assert.ok(after.length > 0 && after.every((p) => !before.includes(p)), `a new CLI: ${before} then ${after}`);
  await shot("claude-answers");
  noSecretsLogged();
});

test("Codex not signed in: its card shows the device code once and closes when the page approves; the pane then chats", async () => {
  await agentButton("coder").click();
  const card = page.locator(".pane.on").getByRole("region", { name: "Sign in to Codex" });
  await card.waitFor({ timeout: 30000 });
  await card.getByText("This thread's Codex has no usable credential, so its turns can't run. Signing in here fixes it for every Codex thread on this machine.").waitFor();
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.getByText("The page asks you to confirm this code ABCD-1234").waitFor({ timeout: 20000 });
  assert.equal(await card.getByRole("textbox").count(), 0, "Codex takes no pasted code");
  await until(() => opened().includes("https://auth.codex.test/codex/device"), "the device page opened");
  // Redrawn five times, announced once.
  await until(() => /codex_login\.device_code agent=codex-1/.test(app.log()), "the device code line");
  assert.equal(app.log().match(/codex_login\.device_code agent=codex-1/g).length, 1);
  await shot("codex-device-code");

  writeFileSync(join(ctl, "approve"), "");
  try {
    await card.waitFor({ state: "detached", timeout: 30000 });
  } finally {
    rmSync(join(ctl, "approve"), { force: true });
  }
  assert.ok(existsSync(join(codexHome, "auth.json")), "the credential is where the app looks");
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hello codex");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).last().waitFor({ timeout: 40000 });
  await shot("codex-answers");
  noSecretsLogged();
});

test("Rere Doru not signed in: its card shows the code to confirm, then asks for a pasted one after a restart, and closes once signed in", async () => {
  await agentButton("thinker").click();
  const card = page.locator(".pane.on").getByRole("region", { name: "Sign in to Rere Doru" });
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.getByText("The page asks you to confirm this code WXYZ-0001").waitFor({ timeout: 20000 });
  await shot("muse-confirm");
  // Cancelled, then started again with the paste form.
  await card.getByRole("button", { name: "Cancel" }).click();
  await card.getByRole("button", { name: "Sign in" }).waitFor();
  await until(() => /INFO muse_login\.cancel agent=muse-1/.test(app.log()), "the cancel line");
  writeFileSync(join(ctl, "muse_mode"), "paste");
  writeFileSync(join(ctl, "muse_code"), "MUSE-CODE");
  await card.getByRole("button", { name: "Sign in" }).click();
  const field = card.getByRole("textbox", { name: "Paste the code, or the address that failed to load" });
  await field.waitFor({ timeout: 20000 });
  await field.fill(" MUSE-CODE ");
  await shot("muse-paste");
  await card.getByRole("button", { name: "Finish sign-in" }).click();
  await card.waitFor({ state: "detached", timeout: 30000 });
  assert.ok(existsSync(join(root, "config", "muse", "auth.json")), "the credential is where the app looks");
  await until(() => /INFO muse_login\.verified agent=muse-1/.test(app.log()), "the verified line");
  await shot("muse-signed-in");
  assert.equal(logs().includes("MUSE-CODE"), false, "the pasted code reached a log");
});

// The helper agent's chat, its "/mcp" typed: the MCP servers sheet.
async function openMcpSheet() {
  await agentButton("helper").click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("/mcp");
  await composer.press("Enter");
  const sheet = page.getByRole("dialog", { name: "MCP servers" });
  await sheet.waitFor();
  return sheet;
}

test("the MCP servers sheet signs a web server out only after Sign out everywhere? is confirmed, through the real CLI", async () => {
  const sheet = await openMcpSheet();
  try {
    const row = sheet.locator("li[data-status='connected']").filter({ hasText: "docs" });
    await row.waitFor({ timeout: 30000 });
    assert.match(await row.textContent(), /connected · 1 tools · user/);
    // The app's own browser server (when listed) is no sign-in of the user's.
    assert.equal(await sheet.locator("li").filter({ hasText: "quorrin-browser" }).getByRole("button", { name: "Sign out" }).count(), 0);
    await row.getByRole("button", { name: "Sign out" }).click();
    const ask = row.getByRole("group", { name: "Sign out everywhere?" });
    await ask.waitFor();
    await shot("mcp-sign-out-everywhere");
    // Kept: nothing is sent.
    await ask.getByRole("button", { name: "Keep docs signed in" }).click();
    await ask.waitFor({ state: "detached" });
    assert.doesNotMatch(app.log(), /gui\.mcp agent=chat-1 op=clearAuth/);
    const initsBefore = readFileSync(mcpLog, "utf8").split("\n").filter((l) => l.includes('"initialize"')).length;
    await row.getByRole("button", { name: "Sign out" }).click();
    await ask.getByRole("button", { name: "Confirm sign out docs" }).click();
    await until(() => /INFO gui\.mcp agent=chat-1 op=clearAuth/.test(app.log()), "the clearAuth line");
    // The CLI dropped the server's sign-in and connected to it afresh; the
    // sheet re-read the list.
    await until(() => readFileSync(mcpLog, "utf8").split("\n").filter((l) => l.includes('"initialize"')).length > initsBefore, "the server reconnected");
    await sheet.locator("li[data-status='connected']").filter({ hasText: "docs" }).waitFor({ timeout: 20000 });
    assert.equal(await sheet.locator("p.error").count(), 0, await sheet.textContent());
    await shot("mcp-signed-out");
  } finally {
    await sheet.getByRole("button", { name: "Close MCP servers" }).click();
    await sheet.waitFor({ state: "detached" });
  }
});

// "Log in" on a server that needs a sign-in: the real CLI names its sign-in
// page, the app opens it in the system browser, and once the person is
// back in the window the server is connected again.
test("the MCP servers sheet's Log in opens the server's sign-in page and reconnects the server on return, through the real CLI", async () => {
  const sheet = await openMcpSheet();
  try {
    const row = sheet.locator("li[data-status='needs-auth']").filter({ hasText: "vault" });
    await row.waitFor({ timeout: 30000 });
    const before = opened();
    await row.getByRole("button", { name: "Log in" }).click();
    await until(() => /INFO gui\.mcp agent=chat-1 op=authenticate/.test(app.log()), "the authenticate line");
    await until(() => opened().length > before.length, "the sign-in page opened");
    const url = new URL(opened().slice(before.length).trim().split("\n").at(-1));
    assert.equal(`${url.origin}${url.pathname}`, `http://127.0.0.1:${vault.port}/authorize`);
    assert.equal(url.searchParams.get("client_id"), "fake-client");
    await shot("mcp-log-in");
    // Not before the person is back.
    assert.doesNotMatch(app.log(), /gui\.mcp agent=chat-1 op=reconnect/);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => /INFO gui\.mcp agent=chat-1 op=reconnect/.test(app.log()), "the reconnect line");
    // No sign-in was finished in that page: the CLI's answer to the
    // reconnect says the server still needs one, and the row stays.
    await sheet.getByText("needs-auth", { exact: false }).first().waitFor();
    await sheet.locator("li[data-status='needs-auth']").filter({ hasText: "vault" }).waitFor();
  } finally {
    await sheet.getByRole("button", { name: "Close MCP servers" }).click();
    await sheet.waitFor({ state: "detached" });
  }
});

test("a Claude sign-in that runs out within three days: the pane warns from the distribution's credential file, and Log in opens the sign-in card", async () => {
  // The sign-in above left a refresh expiry 36 hours ahead.
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await agentButton("helper").click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const notice = page.locator(".pane.on .login-expiry");
  await notice.waitFor({ timeout: 20000 });
  assert.match(await notice.textContent(), /Renew your Claude login.*Your login expires in 2 days/);
  await shot("expiry-notice");
  await notice.getByRole("button", { name: "Log in" }).click();
  const card = page.locator(".pane.on").getByRole("region", { name: "Sign in to Claude" });
  await card.waitFor();
  await card.getByRole("button", { name: "Sign in" }).click();
  await card.getByRole("button", { name: "Cancel" }).waitFor({ timeout: 20000 });
  await card.getByRole("button", { name: "Cancel" }).click();
  await until(() => /INFO claude_login\.cancel agent=chat-1/.test(app.log()), "the cancel line");
  await shot("expiry-card-cancelled");
});

test("after the sign-ins This PC's Claude card still reads not installed, having read nothing", async () => {
  const dialog = await settingsOn("Models & defaults");
  await claudeCard(dialog).filter({ hasText: /^Not installed$/ }).waitFor({ timeout: 20000 });
  assert.doesNotMatch(logs(), /provider\.status/);
  await shot("runtime-signed-in");
  await page.keyboard.press("Escape");
  noSecretsLogged();
});
