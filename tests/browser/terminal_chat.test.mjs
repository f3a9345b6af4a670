// The chat pane's terminal parts in the page of the real quorrin, tillerd
// and Claude Code CLI (offline against the fake model server): the shell
// dock runs the agent's real shell in tmux in this PC's distribution (the
// wsl.exe stand-in), and a shell block in the agent's reply runs as a
// command run whose result goes back to the agent; one that waits for
// input is answered in the dock. Screenshots, light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { git, openBrowser, routeCommands, startEngine, startModel, startQuorrin, OUT, STANDINS, standinTmux, useStandins, terminalScreen, gitRepo, waitFor, watchCommands, openChat } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

// Code a ligature face joins, and Nerd Font symbols a prompt prints: a
// Powerline separator, Octicons' branch (U+F418) and a Material Design icon
// past the BMP (U+F0001).
const ARROWS = "a -> b != c === d <= e |> www";
const SYMBOLS = ["\u{E0B0}", "\u{F418}", "\u{F0001}"];
// A code point no face draws: the box.
const NO_GLYPH = "\u{10FFFD}";
// What the pinned Claude Code CLI draws in its interface beside its text
// (its bundle's symbols): tool results, modes, spinners, marks, arrows,
// boxes, braille.
const CLAUDE_UI = "⎿⏵⏺⏸⏹⏴⏶✻✽✢✶✳✦✧✓✔✗✘✕✖❯❮›‹»«·•…─│╭╮╰╯┌┐└┘├┤┬┴┼═║╔╗╚╝▐▛▜▌▝▘▗▖█▀▄░▒▓▪■▲▼▶◀►▸◃◆○●◉◐◓☑⚠⚡☰※∴∵≈≠≤≥±×÷→←↑↓↔↕↳↵↯⇥⇤⌘⌥⌃⌫⏎⎋⧉⬡⭐⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏⣾⣻⢿⡿⣯✱✲✴✵✷✸✹✺❄❋❖❀♦♥★☆✏✂⎇⌕⊕⊗⊘◈◌▮";

const SCENARIO = {
  rules: [
    { when: { lastUserText: "I ran this command" }, reply: { text: "Thanks, I read the result." } },
    { when: { lastUserText: "give me a command" }, reply: { text: "Run this:\n\n```bash\nprintf hi; exit 3\n```\n" } },
    { when: { lastUserText: "ask me something" }, reply: { text: "This one asks:\n\n```bash\nprintf 'Your name? '; read line; echo got=$line\n```\n" } },
    { when: { lastUserText: "show me the glyphs" }, reply: { text: `Here:\n\n\`\`\`text\n${ARROWS}\n${SYMBOLS.join(" ")}\n${CLAUDE_UI}\n\`\`\`\n` } },
  ],
  default: { reply: { text: "ok" } },
};

let model, engine, app, browser, dirs;
const localTmux = mkdtempSync(join(tmpdir(), "quorrin-tmux-"));

const tmux = (...words) => standinTmux(dirs, ...words);

before(async () => {
  useStandins(localTmux);
  app = await startQuorrin(async (d) => {
    dirs = d;
    // This PC's distribution: the stand-in's folder for it.
    mkdirSync(join(d.data, "quorrin", "wsl-standin", "Quorrin", "usr", "local", "bin"), { recursive: true });
    const root = join(d.home, "..");
    model = await startModel(SCENARIO, root);
    engine = await startEngine(d, model);
    const seeded = join(root, "work", "seeded");
    gitRepo(seeded, "seeded\n");
    const clone = join(root, "clones", "chat-1");
    git(["clone", "-q", seeded, clone], root);
    const doc = {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "seeded", path: seeded, createdAt: 1718000000,
        agents: [{ id: "chat-1", kind: "claude", label: "helper", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: clone }] }],
    };
    writeFileSync(join(d.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
});

after(async () => {
  if (dirs) tmux("kill-server");
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
  rmSync(localTmux, { recursive: true, force: true });
});

async function openHelperChat(theme = "light", prepare = async () => {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await prepare(page);
  await page.addInitScript((theme) => {
    sessionStorage.setItem("quorrin.test.embedded", "1");
    localStorage.setItem("shell:theme", theme);
  }, theme);
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await openChat(page, "helper", { detail: () => app.log().slice(-3000) });
  return page;
}

const dockScreen = (page) => terminalScreen(page, ".shell-dock .vuvudazid-terminal");

async function untilDock(page, needle, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const s = await dockScreen(page);
    if (s.includes(needle)) return s;
    if (Date.now() > end) {
      await page.screenshot({ path: join(OUT, "shell-dock-failed.png") });
      throw new Error(`"${needle}" never painted in the dock:\n${s}\nthe pane:\n${tmux("capture-pane", "-p", "-J", "-t", "=quorrin-p1-chat-1-shell:")}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Kills the dock's shell session. The pane's prewarm runs on after its
// answer: one that looked for the session just after the kill makes it
// again (its "gui.shell_prewarm … outcome=ready" line), and the dock may
// attach to that one. The answer is a check to pass to `untilEnded`.
function killShell() {
  const from = app.log().length;
  tmux("kill-session", "-t", "=quorrin-p1-chat-1-shell");
  return () => /INFO gui\.shell_prewarm agent=chat-1 .*outcome=ready/.test(app.log().slice(from));
}

// "Shell ended." in the dock; a shell the prewarm made again after the
// kill is killed once more (the prewarm runs once per pane, so that kill
// is the last). `failed` says what was seen when it never shows.
async function untilEnded(page, remade, failed) {
  let again = false;
  try {
    await waitFor(async () => {
      if (await page.getByText("Shell ended.").isVisible()) return true;
      if (!again && remade()) {
        again = true;
        killShell();
      }
      return false;
    }, '"Shell ended." in the dock', 15000);
  } catch (e) {
    await failed(e);
  }
}

async function openDock(page) {
  await page.locator(".pane.on").getByRole("button", { name: /Open a login shell in this agent's vuvudazid/ }).click();
  await page.waitForSelector(".pane.on .shell-dock .vuvudazid-terminal[data-painted='1']", { timeout: 20000 }).catch(async (e) => {
    throw new Error(`the dock's shell never painted: ${await page.locator(".shell-dock").textContent().catch(() => "")}\n${e.message}\n${app.log().slice(-4000)}`);
  });
}

test("the shell dock runs the agent's real shell, reattaches, and says when the shell has ended", async () => {
  let seen;
  const page = await openHelperChat("light", (p) => (seen = watchCommands(p)));
  await openDock(page);
  await page.click(".shell-dock .vuvudazid-terminal");
  // The emulator's first answers to the shell are dropped for a moment.
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.type('X=kept-$((2*3)); echo "dock=$QUORRIN_AGENT_ID in=$(basename $PWD)"');
  await page.keyboard.press("Enter");
  await untilDock(page, "dock=chat-1 in=chat-1");
  await page.screenshot({ path: join(OUT, "shell-dock-light.png") });

  // Closed and opened again: the same shell, its line still there.
  await page.getByRole("button", { name: "Close the shell" }).click();
  await openDock(page);
  // (A resize makes the shell redraw its wrapped prompt over earlier lines,
  // so what shows it is the same shell is its variable.)
  const same = async (word) => {
    await page.click(".shell-dock .vuvudazid-terminal");
    await new Promise((r) => setTimeout(r, 300));
    await page.keyboard.type(`echo "${word}=$X"`);
    await page.keyboard.press("Enter");
    await untilDock(page, `${word}=kept-6`);
  };
  await same("reopened");

  // The tmux client goes (the session stays): the dock attaches again.
  const client = tmux("list-clients", "-t", "=quorrin-p1-chat-1-shell", "-F", "#{client_pid}").trim().split("\n")[0];
  assert.match(client, /^\d+$/);
  tmux("detach-client", "-t", tmux("list-clients", "-t", "=quorrin-p1-chat-1-shell", "-F", "#{client_name}").trim().split("\n")[0]);
  // (Until the client's end reaches the page, the dock still shows the
  // terminal whose client went: what is typed then is lost.)
  await waitFor(() => seen.answered("gui_reattach_shell").length === 1, "the dock's reattach", 15000);
  await page.waitForSelector(".shell-dock[data-shell-state='live'] .vuvudazid-terminal[data-painted='1']", { timeout: 15000 });
  await same("reattached");

  // The session goes: "Shell ended." and a new one on request.
  await untilEnded(page, killShell(), async (e) => {
    await page.screenshot({ path: join(OUT, "shell-dock-ended-failed.png") });
    const dock = await page.locator(".shell-dock").evaluate((d) => `${d.dataset.shellState}: ${d.textContent}`).catch(() => "no dock");
    throw new Error(`${e.message}\nthe dock: ${dock}\n${app.log().split("\n").filter((l) => /shell|pty/.test(l)).slice(-30).join("\n")}`);
  });
  await page.screenshot({ path: join(OUT, "shell-dock-ended-light.png") });
  await page.getByRole("button", { name: "Start a new shell" }).click();
  await page.waitForSelector(".shell-dock .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await page.click(".shell-dock .vuvudazid-terminal");
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.type("echo fresh-$((6*7))");
  await page.keyboard.press("Enter");
  await untilDock(page, "fresh-42");
  await page.keyboard.type('echo "x=[$X]"');
  await page.keyboard.press("Enter");
  await untilDock(page, "x=[]");
  await page.close();

  let darkSeen;
  const dark = await openHelperChat("dark", (p) => (darkSeen = watchCommands(p)));
  await openDock(dark);
  await untilDock(dark, "fresh-42");
  assert.equal(await dark.evaluate(() => document.querySelector(".shell-dock .vuvudazid-terminal").xterm.options.theme.background), "#0d0d0d");
  await dark.screenshot({ path: join(OUT, "shell-dock-dark.png") });
  // After the pane's prewarm is asked (1.2 s after it is shown): one that
  // makes the shell again after the kill is met by untilEnded.
  await waitFor(() => darkSeen.answered("gui_prewarm_shell").length === 1, "the shell's prewarm");
  await untilEnded(dark, killShell(), async (e) => {
    await dark.screenshot({ path: join(OUT, "shell-dock-ended-dark-failed.png") });
    const dock = await dark.locator(".shell-dock").evaluate((d) => `${d.dataset.shellState}: ${d.textContent}`).catch(() => "no dock");
    const calls = darkSeen.calls.filter((c) => /shell|pty/.test(c.name)).map((c) => `${c.name} ${JSON.stringify(c.answer)}`).join("\n");
    throw new Error(`${e.message}\nthe dock: ${dock}\n${calls}\n${app.log().split("\n").filter((l) => /shell|pty/.test(l)).slice(-30).join("\n")}`);
  });
  await dark.screenshot({ path: join(OUT, "shell-dock-ended-dark.png") });
  await dark.close();
});

test("a shell that ended while the page did not hear of it is found ended when the window comes back", async () => {
  // The page's event socket loses the shell's end (as when it was down or
  // the window asleep); everything else reaches it.
  let mute = false;
  const page = await openHelperChat("light", (p) =>
    p.routeWebSocket(/\/events$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => {
        // Only the killed shell's end is lost: the end the dock's next
        // attach is told can come as soon as the page asks.
        if (mute && String(m).includes('"pty:exit:')) {
          mute = false;
          return;
        }
        ws.send(m);
      });
    }),
  );
  const seen = watchCommands(page);
  await openDock(page);
  const key = () => seen.answered("pty_is_alive").map((c) => c.answer);
  // The pane starts its shell ahead a little after it is shown, and its
  // answer comes before that work: a shell it makes again after the kill
  // below is killed too (untilEnded).
  await waitFor(() => seen.answered("gui_prewarm_shell").length === 1, "the shell's prewarm");
  // Back while the shell runs: asked, and left as it is.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await waitFor(() => key().length === 1, "the first pty_is_alive answer");
  assert.deepEqual(key(), [true]);
  assert.equal(await page.locator(".shell-dock").getAttribute("data-shell-state"), "live");

  mute = true;
  const remade = killShell();
  // The shell's end came, and was lost on the way.
  await waitFor(() => !mute, "the shell's end, lost", 15000);
  // Not heard: the dock still shows its terminal.
  assert.equal(await page.getByText("Shell ended.").count(), 0);
  // Back again: the real app says the terminal is gone, the dock attaches
  // again and finds the shell ended, and a new one answers.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await waitFor(() => key().length === 2, "the second pty_is_alive answer", 10000);
  assert.deepEqual(key(), [true, false]);
  await untilEnded(page, remade, (e) => {
    throw e;
  });
  await page.getByRole("button", { name: "Start a new shell" }).click();
  await page.waitForSelector(".shell-dock[data-shell-state='live'] .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await page.click(".shell-dock .vuvudazid-terminal");
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.type("echo back-$((6*7))");
  await page.keyboard.press("Enter");
  await untilDock(page, "back-42");
  seen.stop();
  await page.close();
});

test("a shell block in a reply runs, its result goes back to the agent, and one waiting for input is answered in the dock", async () => {
  // A second window on the same agent hears the same runs: the result is
  // still told once, by one of them.
  const other = await openHelperChat();
  const page = await openHelperChat();
  const sends = [];
  for (const p of [page, other])
    p.on("request", (r) => {
      if (/gui_send$/.test(decodeURIComponent(r.url()))) sends.push(r.postData());
    });
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("give me a command");
  await composer.press("Enter");
  const block = pane.locator(".command-block").filter({ hasText: "printf hi; exit 3" });
  await block.waitFor({ timeout: 30000 });
  await page.screenshot({ path: join(OUT, "command-run-offered-light.png") });
  await block.getByRole("button", { name: "Run command" }).click();
  await block.getByRole("button", { name: "Failed (exit 3) — run again" }).waitFor({ timeout: 20000 }).catch(async (e) => {
    throw new Error(`the run never finished: ${await block.textContent()}\n${e.message}\n${app.log().slice(-4000)}`);
  });
  assert.equal((await block.locator(".command-output").textContent()).trim(), "hi");
  // The result is the agent's next turn, and the model reads it.
  await pane.locator(".msg.user[data-kind='command']").waitFor({ timeout: 10000 });
  await pane.locator(".msg.assistant").filter({ hasText: "Thanks, I read the result." }).first().waitFor({ timeout: 30000 });
  await new Promise((r) => setTimeout(r, 1500));
  // Told once, under the block's own send id, as one "command" row.
  const told = sends.filter((b) => b.includes("I ran this command"));
  assert.equal(told.length, 1, JSON.stringify(sends));
  assert.equal(JSON.parse(told[0]).messageId, `cmd-${await block.getAttribute("data-anchor")}`);
  assert.equal(await pane.locator(".msg.user[data-kind='command']").count(), 1);
  const seen = model.requests().find((r) => (r.lastUserText ?? "").includes("I ran this command"));
  assert.ok(seen, "the model never saw the result");
  assert.match(seen.lastUserText, /printf hi; exit 3[\s\S]*It exited with status 3\.[\s\S]*hi/);
  // One result, one model request for it: the agent answers it once.
  const asked = model.requests().filter((r) => (r.lastUserText ?? "").includes("I ran this command"));
  assert.equal(asked.length, 1, JSON.stringify(model.requests().map((r) => [r.messages, r.retry, r.lastUserText?.slice(0, 40)])));
  await other.close();
  await page.screenshot({ path: join(OUT, "command-run-finished-light.png") });

  // A run that reads a line: shown in the dock, answered there.
  await composer.fill("ask me something");
  await composer.press("Enter");
  const asks = pane.locator(".command-block").filter({ hasText: "read line" });
  await asks.waitFor({ timeout: 30000 });
  await asks.getByRole("button", { name: "Run command" }).click();
  const show = asks.getByRole("button", { name: "Command needs input — show in shell" });
  await show.waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(OUT, "command-run-needs-input-light.png") });
  await show.click();
  await page.waitForSelector(".shell-dock .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  assert.equal(tmux("display", "-p", "-t", "=quorrin-p1-chat-1-shell:", "#{window_name}").trim(), "qr-run");
  await page.click(".shell-dock .vuvudazid-terminal");
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.type("typed in the dock");
  await page.keyboard.press("Enter");
  await asks.getByRole("button", { name: "Succeeded — run again" }).waitFor({ timeout: 20000 });
  assert.match(await asks.locator(".command-output").textContent(), /got=typed in the dock/);
  await page.screenshot({ path: join(OUT, "command-run-answered-light.png") });

  // Run again, then stopped while it waits: its result is told under a send
  // id of its own, not the block's first one.
  await asks.getByRole("button", { name: "Succeeded — run again" }).click();
  await show.waitFor({ timeout: 20000 });
  await asks.getByRole("button", { name: "Stop command" }).click();
  await asks.getByRole("button", { name: "Stopped — run again" }).waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(OUT, "command-run-stopped-light.png") });
  const end = Date.now() + 10000;
  let results = [];
  while ((results = sends.filter((b) => b.includes("printf 'Your name? '"))).length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(results.length, 2, JSON.stringify(sends));
  assert.match(JSON.parse(results[1]).content[0].text, /It was stopped\./);
  assert.notEqual(JSON.parse(results[1]).messageId, JSON.parse(results[0]).messageId);
  await page.close();

  // The same blocks, dark, as a reopened pane lists them.
  const dark = await openHelperChat("dark");
  await dark.locator(".pane.on .command-block").filter({ hasText: "read line" }).waitFor({ timeout: 30000 });
  await dark.screenshot({ path: join(OUT, "command-run-dark.png") });
  await dark.close();
});

// The fonts Chromium itself says it drew the text of the element with,
// the first `selector` holding `text`. The element is found as it is asked
// (not marked beforehand, so a part of the page drawn again in between
// does not lose it) and laid out first: Chromium reports only text it has
// laid out, and a node added since the last frame has not been yet.
async function fontsDrawing(page, selector, text) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    await cdp.send("DOM.getDocument", { depth: 0 });
    const expression = `(() => {
      const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.includes(${JSON.stringify(text)}));
      el?.getBoundingClientRect();
      return el ?? null;
    })()`;
    const { result } = await cdp.send("Runtime.evaluate", { expression });
    assert.equal(result.subtype, "node", `no ${selector} holds ${text}`);
    const { nodeId } = await cdp.send("DOM.requestNode", { objectId: result.objectId });
    return (await cdp.send("CSS.getPlatformFontsForNode", { nodeId })).fonts;
  } finally {
    await cdp.detach();
  }
}

// In the page: `text` drawn on a canvas in `font`, whole and then one
// character at a time where the whole text puts it (equal when the face
// joins no characters), and each symbol drawn alone against the box.
function drawFace({ font, text, symbols, none }) {
  const draw = (parts) => {
    const c = document.createElement("canvas");
    c.width = 900;
    c.height = 80;
    const x = c.getContext("2d");
    x.font = font;
    for (const [s, at] of parts) x.fillText(s, 4 + at, 50);
    return c.toDataURL();
  };
  const ctx = document.createElement("canvas").getContext("2d");
  ctx.font = font;
  const chars = [...text];
  const whole = draw([[text, 0]]);
  const apart = draw(chars.map((ch, i) => [ch, ctx.measureText(chars.slice(0, i).join("")).width]));
  const blank = draw([]);
  const box = draw([[none, 0]]);
  return { joined: whole !== apart, symbols: symbols.map((s) => ({ s, blank: draw([[s, 0]]) === blank, box: draw([[s, 0]]) === box })) };
}

test("the monospace face joins no characters and draws the Nerd Font symbols and Claude Code's interface symbols, in the chat's code and in a terminal", async () => {
  const page = await openHelperChat();
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("show me the glyphs");
  await composer.press("Enter");
  // The reply whole: it streams in, and each part of it draws its last
  // block again, so a code block seen with its first line is not yet the one
  // that stays.
  const pre = pane.locator(".msg.assistant[data-complete='1'] .md pre").filter({ hasText: CLAUDE_UI });
  await pre.waitFor({ timeout: 30000 });
  await page.evaluate(() => document.fonts.ready);

  // The chat's code: the same picture with every ligature feature turned off.
  // The pane may draw the finished reply once more (its node replaced, the
  // same text in it): a look cut short by that is taken again.
  let shown, unjoined;
  for (let tries = 1; ; tries++) {
    try {
      shown = await pre.screenshot();
      await pre.evaluate((el) => (el.style.fontFeatureSettings = '"calt" 0, "liga" 0, "dlig" 0'));
      unjoined = await pre.screenshot();
      await pre.evaluate((el) => (el.style.fontFeatureSettings = ""));
      break;
    } catch (e) {
      if (tries >= 5 || !/not attached to the DOM/.test(String(e?.message))) throw e;
    }
  }
  assert.ok(shown.equals(unjoined), "the chat's code shows ligatures");
  // Every character of it, the symbols too, drawn from the page's face
  // (none from a face of this machine's).
  assert.ok((await pre.innerText()).includes(CLAUDE_UI));
  const fonts = await fontsDrawing(page, ".pane.on .msg.assistant .md pre code", CLAUDE_UI);
  assert.deepEqual(fonts.map((f) => [f.familyName, f.isCustomFont]), [["QuorrinMono", true]], JSON.stringify(fonts));
  const codeFont = await pre.locator("code").evaluate((el) => getComputedStyle(el).font);
  assert.match(codeFont, /QuorrinMono/);
  const inCode = await page.evaluate(drawFace, { font: codeFont, text: ARROWS, symbols: SYMBOLS, none: NO_GLYPH });
  assert.deepEqual(inCode, { joined: false, symbols: SYMBOLS.map((s) => ({ s, blank: false, box: false })) });
  await pre.screenshot({ path: join(OUT, "mono-face-chat-code.png") }).catch(() => pre.screenshot({ path: join(OUT, "mono-face-chat-code.png") }));

  // A terminal: the dock's shell prints them.
  await page.locator(".pane.on").getByRole("button", { name: /Open a login shell in this agent's vuvudazid/ }).click();
  const started = page.getByRole("button", { name: "Start a new shell" });
  const painted = page.locator(".pane.on .shell-dock .vuvudazid-terminal[data-painted='1']");
  await Promise.race([painted.waitFor({ timeout: 20000 }), started.waitFor({ timeout: 20000 })]);
  if (await started.isVisible()) {
    await started.click();
    await painted.waitFor({ timeout: 20000 });
  }
  await page.click(".shell-dock .vuvudazid-terminal");
  await page.waitForFunction(() => document.activeElement?.closest(".shell-dock .vuvudazid-terminal"));
  // (Their UTF-8 bytes written as escapes, so the line typed is ASCII,
  // whatever the shell's locale, and only the output holds the glyphs.)
  const esc = [...SYMBOLS, NO_GLYPH].map((s) => [...Buffer.from(s)].map((b) => `\\x${b.toString(16)}`).join("")).join(" ");
  await page.keyboard.type(`clear; printf '%s\\n' '${ARROWS}'; printf '${esc}\\n'`);
  await page.keyboard.press("Enter");
  const printed = [...SYMBOLS, NO_GLYPH].join(" ");
  await untilDock(page, printed);
  // The emulator draws what it parsed on its next animation frame.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const term = await page.evaluate(
    ({ printed, symbols }) => {
      const el = document.querySelector(".shell-dock .vuvudazid-terminal");
      const t = el.xterm;
      const b = t.buffer.active;
      let row = -1;
      for (let i = b.viewportY; i < b.viewportY + t.rows; i++) if (b.getLine(i)?.translateToString(true).includes(printed)) row = i - b.viewportY;
      const line = b.getLine(b.viewportY + row);
      // Each printed character's column, as the emulator laid it out.
      const cols = {};
      for (let x = 0; x < t.cols; x++) {
        const ch = line.getCell(x)?.getChars();
        if (ch && !(ch in cols)) cols[ch] = x;
      }
      const cell = t._core._renderService.dimensions.device.cell;
      const layer = el.querySelector("canvas.xterm-text-layer");
      const pixels = (ch) => {
        const d = layer.getContext("2d").getImageData(cols[ch] * cell.width, row * cell.height, cell.width, cell.height).data;
        return Array.from(d).join(",");
      };
      const bg = layer.getContext("2d").getImageData(layer.width - cell.width, layer.height - cell.height, cell.width, cell.height).data;
      const none = pixels(symbols.at(-1));
      return {
        font: `${t.options.fontWeight} ${t.options.fontSize}px ${t.options.fontFamily}`,
        cells: symbols.slice(0, -1).map((s) => ({ s, blank: pixels(s) === Array.from(bg).join(","), box: pixels(s) === none })),
      };
    },
    { printed, symbols: [...SYMBOLS, NO_GLYPH] },
  );
  await page.locator(".shell-dock").screenshot({ path: join(OUT, "mono-face-terminal.png") });
  assert.match(term.font, /px "QuorrinMono"/);
  // The terminal's font draws Claude Code's interface symbols itself.
  await page.evaluate(
    ({ font, text }) => {
      const span = document.createElement("span");
      span.style.font = font;
      span.textContent = text;
      document.body.append(span);
    },
    { font: term.font, text: CLAUDE_UI },
  );
  const termFonts = await fontsDrawing(page, "body > span", CLAUDE_UI);
  assert.deepEqual(termFonts.map((f) => [f.familyName, f.isCustomFont]), [["QuorrinMono", true]], JSON.stringify(termFonts));
  // U+E0B0 is one of the emulator's own drawn glyphs; the others come from the face.
  assert.deepEqual(term.cells, SYMBOLS.map((s) => ({ s, blank: false, box: false })));
  // Text in the terminal's font joins nothing either (its renderer draws
  // cell by cell, so this is the face it names).
  const inTerm = await page.evaluate(drawFace, { font: term.font, text: ARROWS, symbols: SYMBOLS, none: NO_GLYPH });
  assert.deepEqual(inTerm, { joined: false, symbols: SYMBOLS.map((s) => ({ s, blank: false, box: false })) });
  await page.close();
});
