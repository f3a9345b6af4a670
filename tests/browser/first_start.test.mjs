// A first start as `make run` gives it, on a fresh home (scripts/run.sh, the
// release app, no distribution yet, the real Claude Code CLI on the PATH
// the distribution's provisioning links in): the page draws "Set up This
// PC" before any agents view (watched from the page's first script on, not
// by a timer), its "Quorrin engine" step makes the distribution, and once
// the gate has let the agents view through, the checklist's other steps
// stay reachable from Settings → Models & defaults, whose cards are those of
// This PC's engine, told by the checklist. Claude signed in inside the
// distribution by the person themselves reads done once its step is started
// again; the git step is finished from the panel.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { httpsFeed } from "./https_feed.mjs";
import { freePortPair, OUT } from "./quorrin.mjs";
import { makeRunEnd, makeRunStart, TREE } from "./make_run_sandbox.mjs";

const HARNESS_BIN = new URL("../harness/node_modules/.bin", import.meta.url).pathname;

mkdirSync(OUT, { recursive: true });

let s, page;
const shot = (name) => page.screenshot({ path: join(OUT, `first-start-${name}.png`) });
// A command in the app's distribution, as the person runs one there.
const inDistro = (script, run = s) =>
  execFileSync(join(TREE, "standins", "wsl.exe"), ["-d", "Quorrin", "-e", "sh", "-c", script], {
    env: { ...run.env(), XDG_DATA_HOME: run.sandbox, LOCALAPPDATA: join(run.sandbox, "local") },
    encoding: "utf8",
  });

before(async () => {
  s = await makeRunStart({
    prefix: "qfs-",
    port: await freePortPair(),
    viewport: { width: 1200, height: 800 },
    // Every view the page puts in its document, in order, from its first
    // script on: a view added and taken away again within a frame counts.
    initScript: () => {
      const views = [];
      window.__views = views;
      const look = () => {
        const now = document.querySelector(".agents-view") ? "agents" : document.querySelector(".thispc-gate") ? "gate" : null;
        if (now && views[views.length - 1] !== now) views.push(now);
      };
      new MutationObserver(look).observe(document, { childList: true, subtree: true });
    },
  });
  page = s.page;
});

after(() => makeRunEnd(s));

test("a first start draws the gate first; after it, the other steps are reached from Settings, whose cards tell This PC's engine, and Claude signed in in the distribution reads done once its step runs again", async () => {
  const gate = page.getByRole("region", { name: "Set up This PC" });
  const step = (id) => page.locator(`.thispc li[data-step='${id}']`);
  const status = (id) => step(id).locator(".thispc-status");
  await gate.waitFor({ timeout: 30000 });
  await status("wsl").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => window.__views), ["gate"], "a view was drawn before the gate");

  // The engine step; then the agents view, with Claude and git still to do.
  await step("engine").getByRole("button", { name: "Start" }).click();
  // The agents view, or the step's failure as soon as it is shown.
  const failed = status("engine").filter({ hasText: /^Failed/ });
  await page.locator(".agents-view").or(failed).first().waitFor({ timeout: 300000 }).catch((e) => assert.fail(`${e.message}\n${s.detail()}`));
  assert.equal(await failed.count(), 0, `the engine step failed\n${s.detail()}`);
  assert.deepEqual(await page.evaluate(() => window.__views), ["gate", "agents"]);

  // Settings → Models & defaults: the steps left, and the harnesses of This
  // PC's engine as its set-up stands, no provider status read.
  const version = inDistro("claude --version").split(" ")[0].trim();
  assert.match(version, /^\d+\.\d+\.\d+/);
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  const models = () => settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Models & defaults" }).click();
  await models();
  const thisPc = settings.locator(".provider-card[data-provider='thispc']");
  await thisPc.getByText("Set-up steps left: Sign in to Claude · Git", { exact: true }).waitFor({ timeout: 30000 });
  const card = (kind) => settings.locator(`.provider-card[data-provider='${kind}']`);
  const claudeSays = (text) => card("claude").getByRole("status").filter({ hasText: new RegExp(`^${text}$`) }).waitFor({ timeout: 60000 });
  await claudeSays("Installed in This PC's engine · Not signed in");
  for (const [kind, name] of [["muse", "Rere Doru"], ["codex", "Codex"]]) {
    assert.equal(await card(kind).getByRole("status").textContent(), "Comes with This PC's engine · Signs in from a This PC thread");
    await card(kind).getByText(`Windows itself doesn't need ${name}: This PC's threads use the one in its engine.`).waitFor();
  }
  assert.doesNotMatch(s.appLog(), /provider\.status/);
  await thisPc.scrollIntoViewIfNeeded();
  await shot("settings-steps-left");

  // A sign-in started in the checklist and left waiting (the panel closed
  // once it offers its link, so its look at Claude's sign-in is over); then
  // signed in inside the distribution by the person (a key helper in Claude
  // Code's own settings there). The card goes by the checklist, which learns
  // it when its step runs again: the panel opened again has the waiting
  // step, left by nobody, back at To do, and Start finds Claude signed in.
  await thisPc.getByRole("button", { name: "Set up This PC" }).click();
  await settings.waitFor({ state: "detached" });
  const panel = page.getByRole("dialog", { name: "Set up This PC" });
  await panel.locator("li[data-step='claude']").getByRole("button", { name: "Start" }).click();
  await panel.locator("li[data-step='claude'] .thispc-status").filter({ hasText: /^Waiting for sign-in…/ }).waitFor({ timeout: 30000 });
  await panel.getByRole("button", { name: "Open the sign-in page" }).waitFor({ timeout: 60000 }).catch((e) => assert.fail(`${e.message}\n${s.detail()}`));
  await panel.locator("button").first().press("Escape");
  await panel.waitFor({ state: "detached" });
  inDistro(`mkdir -p "$HOME/.claude" && printf '%s' '{"apiKeyHelper":"echo sk-quorrin-fake-model"}' > "$HOME/.claude/settings.json"`);
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  await models();
  await claudeSays("Installed in This PC's engine · Not signed in");
  await thisPc.getByRole("button", { name: "Set up This PC" }).click();
  await settings.waitFor({ state: "detached" });
  await panel.waitFor();
  await panel.locator("li[data-step='claude'] .thispc-status").filter({ hasText: /^To do$/ }).waitFor({ timeout: 30000 });
  await panel.locator("li[data-step='claude']").getByRole("button", { name: "Start" }).click();
  await panel.locator("li[data-step='claude'] .thispc-status").filter({ hasText: "Done" }).waitFor({ timeout: 60000 });
  await shot("panel");
  // Git is set up from there, which finishes it.
  await panel.locator("li[data-step='git']").getByRole("button", { name: "Start" }).click();
  await panel.getByRole("heading", { name: "This PC is ready" }).waitFor({ timeout: 60000 });
  await shot("panel-ready");
  await panel.getByRole("button", { name: "Dismiss" }).click();
  await panel.waitFor({ state: "detached" });

  // Nothing is left: Settings no longer offers the checklist, and Claude
  // Code's card reads ready.
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  await models();
  await claudeSays("Ready · Installed in This PC's engine · Signed in to Claude");
  assert.equal(await thisPc.count(), 0);
});

// The same first start on a machine with no Claude Code on its PATH: the
// distribution's provisioning pipes Claude Code's installer from its
// address (an HTTPS server of the test's, whose CA curl is told to trust)
// into bash, and the engine step ends done with the CLI it installed.
test("a first start without Claude Code on the PATH installs it from its installer's address", async () => {
  const feed = await httpsFeed("qfi-");
  feed.put("install.sh", `#!/bin/sh\nset -e\nmkdir -p "$HOME/.local/bin"\nln -sfn '${join(HARNESS_BIN, "claude")}' "$HOME/.local/bin/claude"\necho ran >> "$HOME/claude-installer-runs"\n`);
  const bare = await makeRunStart({
    prefix: "qfn-",
    port: await freePortPair(),
    cliOnPath: false,
    env: { QUORRIN_CLAUDE_INSTALLER_URL: feed.url("install.sh"), CURL_CA_BUNDLE: feed.ca },
  });
  try {
    const p = bare.page;
    const engine = p.locator(".thispc li[data-step='engine']");
    await p.getByRole("region", { name: "Set up This PC" }).waitFor({ timeout: 30000 });
    await p.locator(".thispc li[data-step='wsl'] .thispc-status").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
    await engine.getByRole("button", { name: "Start" }).click();
    // The agents view, or the step's failure as soon as it is shown.
    const failed = engine.locator(".thispc-status").filter({ hasText: /^Failed/ });
    await p.locator(".agents-view").or(failed).first().waitFor({ timeout: 300000 }).catch((e) => assert.fail(`${e.message}\n${bare.detail()}`));
    assert.equal(await failed.count(), 0, `the engine step failed\n${bare.detail()}`);
    assert.equal(inDistro('cat "$HOME/claude-installer-runs"', bare), "ran\n");
    assert.match(inDistro("claude --version", bare), /^\d+\.\d+\.\d+/);
    assert.doesNotMatch(bare.appLog(), /distro\.provision revision=2 outcome=failed/);
  } finally {
    await makeRunEnd(bare);
    feed.stop();
  }
});
