// What Settings → Runtime says of two SSH hosts, in Chromium against the
// real quorrin, beside what runs there: each host is a loopback sshd of the
// test with a home of its own, reached by the ssh of this PC's distribution
// (the wsl.exe stand-in). Both were set up earlier, when each had Claude
// Code in ~/.local/bin on its login PATH (so their records hold that path).
// Since then "Box" was signed in on the host itself (Claude Code by a key
// in its own settings, and Codex beside it, signed in by its key),
// while "Bare" lost its CLI. A host agent's terminal on each shows what its
// launch finds.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endProcessesUnder, endSshMasters, openAgentsView, openBrowser, OUT, STANDINS, startQuorrin, startSshd, terminalScreen, untilPainted, openTerminalAgent, sshHostBlock, waitFor, watchCommands, writeDocument } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const CLI = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
const CODEX = new URL("../harness/node_modules/.bin/codex", import.meta.url).pathname;
const KEY = "sk-quorrin-fake-model";
// Short: the distribution's home holds the masters' sockets.
const work = mkdtempSync(join(tmpdir(), "qhr-"));
const standinRoot = join(work, "w");
const hostTmux = join(work, "host-tmux");
let app, browser, box, bare;

const hostHome = (sshd) => join(sshd.dir, "home");
const hostCli = (sshd) => join(hostHome(sshd), ".local", "bin", "claude");

function hostTmuxRun(...words) {
  return spawnSync("tmux", ["-L", "quorrin", ...words], { env: { ...process.env, TMUX_TMPDIR: hostTmux }, encoding: "utf8" }).stdout ?? "";
}

before(async () => {
  box = await startSshd(join(work, "box"), hostTmux);
  bare = await startSshd(join(work, "bare"), hostTmux);
  // Box: Claude Code and Codex where its login shell finds them, signed in
  // by the provider's keys in its own login profile and Codex's own file.
  const bin = join(hostHome(box), ".local", "bin");
  mkdirSync(bin, { recursive: true });
  symlinkSync(CLI, join(bin, "claude"));
  symlinkSync(CODEX, join(bin, "codex"));
  mkdirSync(join(hostHome(box), ".codex"), { recursive: true });
  writeFileSync(join(hostHome(box), ".codex", "auth.json"), JSON.stringify({ OPENAI_API_KEY: KEY }));
  // Claude Code's own settings give its key (so its launch, which reads no
  // login profile, has it too) and the loopback for its model.
  mkdirSync(join(hostHome(box), ".claude"), { recursive: true });
  writeFileSync(join(hostHome(box), ".claude", "settings.json"), JSON.stringify({ apiKeyHelper: `echo ${KEY}`, env: { ANTHROPIC_BASE_URL: "http://127.0.0.1:9", DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1" } }));
  const clone = join(hostHome(box), ".quorrin", "clones", "p1", "b1");
  writeFileSync(join(hostHome(box), ".claude.json"), JSON.stringify({ hasCompletedOnboarding: true, theme: "light", projects: { [clone]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } } }));
  for (const s of [box, bare]) writeFileSync(join(hostHome(s), ".bash_profile"), 'export PATH="$HOME/.local/bin:$PATH"\n');
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  app = await startQuorrin((d) => {
    const distro = join(standinRoot, "Quorrin");
    mkdirSync(join(distro, "usr", "local", "bin"), { recursive: true });
    // The distribution's ssh reads its own user's configuration.
    writeFileSync(join(distro, "usr", "local", "bin", "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(distro, "usr", "local", "bin", "ssh"), 0o755);
    const sshDir = join(distro, "home", "quorrin", ".ssh");
    mkdirSync(sshDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(sshDir, "known_hosts"), box.knownHost + bare.knownHost);
    const known = join(sshDir, "known_hosts");
    writeFileSync(join(sshDir, "config"), [...sshHostBlock("box", box, known), ...sshHostBlock("bare", bare, known), ""].join("\n"));
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    // The hosts as their set-up left them: Claude Code found, not signed in yet.
    const host = (id, alias, label, s) => ({
      id, alias, label, createdAt: 1, provisioned: true, remoteBaseRoot: join(hostHome(s), ".quorrin"), remoteClaudePath: hostCli(s), claudeAuthed: false,
    });
    writeDocument(d, {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1, agents: [
        { id: "b1", kind: "claude", label: "On Box", createdAt: 1, uiMode: "terminal", hostId: "h1" },
        { id: "n1", kind: "claude", label: "On Bare", createdAt: 1, uiMode: "terminal", hostId: "h2" },
      ] }],
      hosts: [host("h1", "box", "Box", box), host("h2", "bare", "Bare", bare)],
    });
    return { QUORRIN_FORCE_SSH: "1", QUORRIN_WSL_STANDIN_ROOT: standinRoot, QUORRIN_FORGE_SSH_HOST: "gone" };
  });
  browser = await openBrowser();
});

// The hosts' tmux server (their engine and agents) goes last, once nothing
// of the app reaches the hosts any more: a start on its way at the app's end
// would outlive a server ended before.
after(async () => {
  await browser?.close();
  await app?.stop();
  endSshMasters(work);
  box?.proc.kill("SIGKILL");
  bare?.proc.kill("SIGKILL");
  hostTmuxRun("kill-server");
  await endProcessesUnder(work);
  // A host CLI the ended tmux server hung up on may still write as it ends.
  rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

test("Runtime says of each host what its CLI is there, and Remote hosts each host's record after its re-check: Box's Codex found signed in, none on Bare", async () => {
  const version = execFileSync(CLI, ["--version"], { encoding: "utf8" }).split(" ")[0].trim();
  const { page } = await openAgentsView(browser, app, { width: 1280, height: 900 });
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
  const devices = dialog.getByRole("list", { name: "Devices" }).getByRole("listitem");
  const detail = () => app.log().slice(-4000);
  await waitFor(async () => (await devices.count()) === 3 && !(await devices.allTextContents()).some((t) => /Checking/.test(t)), "the three devices read", 60000, { detail });
  await dialog.getByText(`Keeping every device on ${version} (newest on your devices — the release feed was unreachable)`, { exact: false }).waitFor({ timeout: 60000 });
  assert.deepEqual(await devices.allTextContents(), ["This PC — Claude Code not installed", `Box — ${version} · up to date`, "Bare — Claude Code not installed"]);
  await page.screenshot({ path: join(OUT, "host-readings-runtime.png") });
  // Remote hosts: each row's harness lines from its record, once the
  // page's re-check has probed each host and read the list again. Claude
  // Code's path is the set-up's to record, so Bare's still reads installed;
  // the re-check finds Box's Codex, signed in, and none on Bare.
  const seen = watchCommands(page);
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  const lines = (label) => dialog.getByRole("list", { name: `Agent CLIs on ${label}` }).getByRole("listitem");
  const relisted = () => {
    const probed = seen.calls.filter((c) => c.name === "host_probe");
    const last = seen.calls.indexOf(probed[1]);
    return probed.length === 2 && probed.every((c) => c.answer !== undefined) && seen.calls.some((c, i) => i > last && c.name === "host_list" && c.answer !== undefined);
  };
  await waitFor(relisted, "the hosts re-checked and listed again", 60000, { detail });
  await waitFor(async () => (await lines("Box").allTextContents()).includes("✓ Codex: installed, signed in"), "Box's Codex drawn", 20000, { detail });
  assert.deepEqual(
    seen.answered("host_probe").map((c) => [c.args.hostId, c.answer.reachable, c.answer.claudePath, c.answer.codexPath]),
    [["h1", true, hostCli(box), join(hostHome(box), ".local", "bin", "codex")], ["h2", true, null, null]],
  );
  assert.deepEqual(await lines("Box").allTextContents(), ["✓ Claude: installed, not signed in", "✗ Rere Doru: not installed", "✓ Codex: installed, signed in"]);
  assert.deepEqual(await lines("Bare").allTextContents(), ["✓ Claude: installed, not signed in", "✗ Rere Doru: not installed", "✗ Codex: not installed"]);
  seen.stop();
  await page.screenshot({ path: join(OUT, "host-readings-remote-hosts.png") });
  await page.close();
});

// The terminal of a host agent, as its launch on the host left it.
async function hostTerminal(agentId) {
  const page = await browser.newPage({ viewport: { width: 1800, height: 700 } });
  await page.addInitScript(() => sessionStorage.setItem("quorrin.test.embedded", "1"));
  await openTerminalAgent(page, app.url, agentId === "b1" ? "On Box" : "On Bare");
  return page;
}

// After Runtime's look at the hosts: Box's launch runs the very version
// Runtime named, signed in; Bare's finds no Claude Code.
test("a host agent's launch runs Box's Claude Code, signed in, and finds none on Bare", async () => {
  const version = execFileSync(CLI, ["--version"], { encoding: "utf8" }).split(" ")[0].trim();
  const onBox = await hostTerminal("b1");
  await untilPainted(onBox, `Claude Code v${version}`, 40000);
  await untilPainted(onBox, "API Usage Billing", 20000);
  // The CLI draws in synchronized updates: the picture once it is on screen.
  await waitFor(async () => (await onBox.screenshot()).length > 10000, "Box's screen drawn", 20000);
  await onBox.screenshot({ path: join(OUT, "host-readings-box-launch.png") });
  await onBox.close();
  const onBare = await hostTerminal("n1");
  let screen = "";
  // The harness's own status is what the ended session says: the shell
  // found no claude to run.
  const ended = onBare.locator("[role='alertdialog']");
  await waitFor(async () => /Claude exited \(code 12[67]\)\./.test((screen = ((await ended.count()) ? await ended.textContent() : await terminalScreen(onBare)) ?? "")), "Bare's launch finding no Claude Code", 30000, {
    detail: () => `${screen}\n--- app log:\n${app.log().slice(-6000)}`,
  });
  await onBare.screenshot({ path: join(OUT, "host-readings-bare-launch.png") });
  await onBare.close();
});
