// A terminal agent the app's idle reaper stopped, in the agents view of the
// real quorrin: the view says it was paused to free memory, with the idle
// hours the reaper gave, and the sidebar row says "Paused (idle)". The
// harness is a small stand-in in real tmux in this PC's distribution (the
// wsl.exe stand-in). Screenshots, light and dark.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openBrowser, startQuorrin, OUT, STANDINS, standinTmux, useStandins, standinBin, writeDocument, writeScript, standinScript } from "./quorrin.mjs";


// Waits quietly: idle, so the reaper takes it.
const FAKE_CLAUDE = `#!/bin/sh
printf 'fake-claude ready agent=%s\\n' "$QUORRIN_AGENT_ID"
while IFS= read -r line; do printf 'you said: %s\\n' "$line"; done
`;

let app, browser, dirs;
const localTmux = mkdtempSync(join(tmpdir(), "quorrin-tmux-"));

const tmux = (...words) => standinTmux(dirs, ...words);

before(async () => {
  useStandins(localTmux);
  app = await startQuorrin((d) => {
    dirs = d;
    const bin = standinScript(d, "claude", FAKE_CLAUDE);
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    const agent = (id) => ({ id, kind: "claude", label: id, createdAt: 1, uiMode: "terminal" });
    const doc = { schemaVersion: 1, projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1, agents: [agent("a1"), agent("a2")] }] };
    writeDocument(d, doc);
    // The reaper's threshold and sweep, short for the test.
    return { QUORRIN_REAP_IDLE_SECS: "2", QUORRIN_REAP_SWEEP_SECS: "1", QUORRIN_TEST_REAP_KILL_WAIT_MS: "600" };
  });
  browser = await openBrowser();
  mkdirSync(OUT, { recursive: true });
});

after(async () => {
  if (dirs) tmux("kill-server");
  await browser?.close();
  await app?.stop();
  rmSync(localTmux, { recursive: true, force: true });
});

test("a terminal agent the idle reaper stopped shows as paused to free memory, in the view and the sidebar", async () => {
  for (const theme of ["light", "dark"]) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
    await page.addInitScript((theme) => localStorage.setItem("shell:theme", theme), theme);
    await page.goto(app.url);
    const nav = page.getByRole("navigation", { name: "Projects" });
    const row = nav.getByRole("button", { name: /^a1/ });
    await row.click();
    await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
    // The reaper leaves the agent on screen alone: a2 is shown meanwhile.
    await nav.getByRole("button", { name: /^a2/ }).click();
    // (a2 may be paused too, from the round before, while a1 was shown.)
    await row.filter({ hasText: "Paused (idle)" }).waitFor({ timeout: 20000 }).catch(async (e) => {
      throw new Error(`a1 was never paused: ${await nav.textContent()}\n${e.message}\n${app.log().slice(-3000)}`);
    });
    await row.click();
    const paused = page.locator(".pane.on [role='alertdialog'][aria-label='Paused to free memory']");
    await paused.waitFor({ timeout: 20000 }).catch(async (e) => {
      throw new Error(`the pause never showed: ${await page.locator(".pane.on").textContent()}\n${e.message}\n${app.log().slice(-3000)}`);
    });
    assert.match(await paused.textContent(), /Idle for 0 h, so the app stopped this Claude\. Restart to resume the conversation — nothing was lost\./);
    assert.match(await row.textContent(), /Paused \(idle\)/);
    assert.ok(!tmux("list-sessions", "-F", "#{session_name}").split("\n").includes("quorrin-p1-a1"));
    await page.screenshot({ path: join(OUT, `terminal-paused-${theme}.png`) });
    // Restart: the harness comes back, and the pause is gone from the row.
    await paused.getByRole("button", { name: "Restart" }).click();
    await paused.waitFor({ state: "detached", timeout: 15000 });
    assert.doesNotMatch(await row.textContent(), /Paused/);
    await page.close();
  }
});
