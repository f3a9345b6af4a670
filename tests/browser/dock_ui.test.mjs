// The chat pane's harness settings sheet and browser dock, and the add-host
// wizard, in Chromium against the real quorrin, the real tillerd and the
// real Claude Code and Codex CLIs offline. The browser dock's commands all
// reach the real app (watched, never answered here), which opens its tabs
// in its own Chromium, and an agent's browser tool holds and releases a tab
// there (the Codex test's hold is the app's own event). Put on the page's
// socket besides are only events of what nothing real makes here: a second
// tab an agent holds beside the shown one, a load failure's text, and a
// block the app never made. The settings sheets and the wizard still answer
// the commands of subsystems this build lacks here (recorded, so the test
// sees what the page sent). The This PC checklist is thispc.test.mjs. Every
// state leaves a screenshot, light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { answerCommands, asWindowsPage, eventSocket, git, openBrowser, routeCommands, startEngine, startModel, startQuorrin, pageInvoke, watchCommands, OUT, gitRepo, openAgentsView, writeDocument, shotsLightDark, waitFor, closeAll } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let model, engine, app, browser, page, sock, userSettings, codexConfig, agentsFile, files, downloadsDir;

// A site for the agent's hidden tab: a page that starts a download by
// itself 6.5 s after it loaded (long after the agent's last action, so it
// is blocked), and the file, 400000 bytes sent 16 KiB every 200 ms. Every
// name the app's tabs look up is this server (the app's browsers get host
// rules of the test's own): the pages the dock opens by name (a search,
// an agent's docs) come here over https, which this plain server refuses,
// and no name leaves the machine.
const SLOW_SIZE = 400000;
const seen = { hosts: [], tls: 0 };
let onceServed = 0;
function startFiles() {
  const server = createServer((req, res) => {
    seen.hosts.push(`${req.headers.host} ${req.url}`);
    if (req.url === "/once") {
      // Starts a download by itself on its first load only.
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      const script = onceServed++ === 0 ? "<script>setTimeout(() => { const a = document.createElement('a'); a.href = '/file/once.bin'; a.download = ''; document.body.appendChild(a); a.click(); }, 6500);</script>" : "";
      res.end(`<!doctype html><title>Once</title><p>once</p>${script}`);
      return;
    }
    if (req.url === "/file/once.bin") {
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": 3000, "content-disposition": 'attachment; filename="once.bin"' });
      res.end(Buffer.alloc(3000, 111));
      return;
    }
    if (req.url === "/codex-docs") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>Codex docs</title><p>codex docs</p>");
      return;
    }
    if (req.url === "/app") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>App</title><p>app</p>");
      return;
    }
    if (req.url === "/files") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>Files</title><p>files</p><script>setTimeout(() => { const a = document.createElement('a'); a.href = '/file/slow.bin'; a.download = ''; document.body.appendChild(a); a.click(); }, 6500);</script>");
      return;
    }
    if (req.url === "/file/slow.bin") {
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": SLOW_SIZE, "content-disposition": 'attachment; filename="slow.bin"' });
      let sent = 0;
      const t = setInterval(() => {
        const n = Math.min(16384, SLOW_SIZE - sent);
        res.write(Buffer.alloc(n, 100));
        sent += n;
        if (sent >= SLOW_SIZE) {
          clearInterval(t);
          res.end();
        }
      }, 200);
      res.on("close", () => clearInterval(t));
      return;
    }
    res.writeHead(404).end();
  });
  // A TLS hello to the plain server: a page opened over https by its name.
  server.on("clientError", (e, sock) => {
    seen.tls++;
    sock.destroy();
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

// Light, then dark (the page's own dark class), then back.
const shots = (p, name) => shotsLightDark(p, join(OUT, `dock-ui-${name}`));
const until = waitFor;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    files = await startFiles();
    downloadsDir = join(dirs.home, "Downloads");
    mkdirSync(downloadsDir, { recursive: true });
    model = await startModel({ rules: [
        { when: { lastUserText: "open the files page", tools: true }, times: 1, reply: { toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/files` } } } },
        { when: { lastUserText: "keep working" }, reply: { text: "still going", stallMs: 60000 } },
        // Codex offers the browser tools in the server's namespace.
        { when: { lastUserText: "read the codex docs", toolResult: false }, times: 1, reply: { toolUse: { namespace: "mcp__quorrin_browser", name: "browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/codex-docs` } } } },
        { when: { lastUserText: "read the codex docs" }, reply: { text: "Reading the docs", stallMs: 60000 } },
        { when: { lastUserText: "peek at the codex docs", toolResult: false }, times: 1, reply: { toolUse: { namespace: "mcp__quorrin_browser", name: "browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/codex-docs` } } } },
        { when: { lastUserText: "peek at the codex docs" }, reply: { text: "The browser stayed closed to me." } },
        { when: { lastUserText: "where are the docs on example.com?" }, reply: { text: "See docs.example.com/start (or www.example.org). Not `api.example.com` in code, nor notes.md." } },
      ], default: { text: "Settings noted." } }, root);
    engine = await startEngine(dirs, model);
    codexConfig = join(dirs.home, ".codex", "config.toml");
    const proj = join(root, "work", "demo");
    gitRepo(proj, "demo\n");
    const clone = join(root, "clones", "chat-1");
    git(["clone", "-q", proj, clone], root);
    // Real settings files for the sheet's real read and apply, on a bare
    // agent (its Claude home is the app's own, so this machine needs no
    // This PC engine for them): a project file in its clone, and the user
    // file in that Claude home.
    const soloClone = join(root, "clones", "solo-1");
    git(["clone", "-q", proj, soloClone], root);
    mkdirSync(join(soloClone, ".claude"), { recursive: true });
    writeFileSync(join(soloClone, ".claude", "settings.json"), JSON.stringify({ outputStyle: "Explanatory" }));
    // An HTML page the bare agent made, with its style sheet: a bare
    // agent's files are read on this machine.
    mkdirSync(join(soloClone, "out", "css"), { recursive: true });
    writeFileSync(join(soloClone, "out", "report.html"), '<!doctype html><link rel="stylesheet" href="css/report.css"><h1>Quarterly report</h1>');
    writeFileSync(join(soloClone, "out", "css", "report.css"), "h1 { color: rgb(200, 0, 0); }");
    const bareHome = join(dirs.data, "quorrin", "apps", "agents", "bare-claude");
    mkdirSync(bareHome, { recursive: true });
    userSettings = join(bareHome, "settings.json");
    writeFileSync(userSettings, JSON.stringify({ spinnerTipsEnabled: false, verbose: true, keepMe: { a: 1 } }, null, 2));
    const codexClone = join(root, "clones", "codex-1");
    git(["clone", "-q", proj, codexClone], root);
    const askerClone = join(root, "clones", "codex-2");
    git(["clone", "-q", proj, askerClone], root);
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p-demo",
          name: "demo",
          path: proj,
          createdAt: 1718000000,
          agents: [{ id: "chat-1", kind: "claude", label: "helper", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: clone },
            { id: "muse-1", kind: "muse", label: "muser", createdAt: 1718000000, model: "muse-spark-1.3", effort: "default", uiMode: "gui", bare: false, permissionMode: "askMe", clonePath: clone },
            { id: "solo-1", kind: "claude", label: "solo", createdAt: 1718000003, model: "opus", effort: "default", uiMode: "gui", bare: true, permissionMode: "acceptEdits", clonePath: soloClone },
            // Under full access its browser tools are approved: otherwise
            // Codex asks about them by an elicitation, which the page declines.
            { id: "codex-1", kind: "codex", label: "coder", createdAt: 1718000001, model: "sol", effort: "default", uiMode: "gui", bare: false, permissionMode: "fullAccess", clonePath: codexClone },
            { id: "codex-2", kind: "codex", label: "asker", createdAt: 1718000004, model: "sol", effort: "default", uiMode: "gui", bare: false, permissionMode: "ask", clonePath: askerClone },
          ],
        },
      ],
      hosts: [{ id: "h-taken", alias: "taken", label: "taken", createdAt: 1718000000 }],
    };
    agentsFile = writeDocument(dirs, doc);
    return {
      ...engine.appEnv,
      QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000",
      QUORRIN_TEST_BROWSER_HOST_RULES: `MAP * 127.0.0.1:${files.address().port}, EXCLUDE 127.0.0.1, EXCLUDE localhost`,
    };
  });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app));
});

after(async () => {
  await closeAll({ browser, engine, model, app });
  files?.closeAllConnections();
  files?.close();
});

async function openHelper() {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 }).catch(async (e) => {
    throw new Error(`the pane did not connect: ${e.message}\n${app.log().slice(-3000)}`);
  });
  return page.locator(".pane.on");
}

test("\"/config\" opens Claude's settings sheet on the real settings files: a project file's source, values read back, two quick changes make one apply on disk", async () => {
  // Unanswered by the test: the app's real read and real apply.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^solo/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 }).catch(async (e) => {
    throw new Error(`the pane did not connect: ${e.message}\n${app.log().slice(-3000)}`);
  });
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("/config");
  await composer.press("Enter");
  const sheet = pane.getByRole("dialog", { name: "Claude settings" });
  await sheet.waitFor();
  await sheet.getByText("Reading settings…").waitFor({ state: "detached" });
  assert.equal(await sheet.getByText("Reading these settings is not available in this build.").count(), 0, "the read is built");
  assert.equal(await pane.locator(".msg.user").filter({ hasText: "/config" }).count(), 0, "/config is not sent as a message");
  {
    const cats = sheet.getByRole("navigation", { name: "Setting categories" });
    await cats.getByRole("button", { name: "Model", exact: true }).click();
    const style = sheet.locator(".config-row[data-key='outputStyle']");
    await style.getByText("Set by .claude/settings.json — /config cannot change it.").waitFor();
    assert.equal(await sheet.getByRole("combobox", { name: "Output style" }).inputValue(), "Explanatory");
    await cats.getByRole("button", { name: "Interface", exact: true }).click();
    // The user file's values, and a built-in fallback where no file sets one.
    assert.equal(await sheet.getByRole("switch", { name: "Show tips" }).getAttribute("aria-checked"), "false");
    assert.equal(await sheet.getByRole("switch", { name: "Verbose output" }).getAttribute("aria-checked"), "true");
    assert.equal(await sheet.getByRole("switch", { name: "Reduce motion" }).getAttribute("aria-checked"), "false");
    await shots(page, "config-sheet-real");
    // Two quick changes of settings kept in the user file: one apply with
    // both lands there, beside what the file held, and they read back.
    const applies = [];
    const onReq = (req) => {
      if (/gui_claude_config_apply$/.test(decodeURIComponent(req.url()))) applies.push(JSON.parse(req.postData() ?? "{}"));
    };
    page.on("request", onReq);
    await sheet.getByRole("switch", { name: "Show tips" }).click();
    await sheet.getByRole("switch", { name: "Reduce motion" }).click();
    await until(() => {
      const f = JSON.parse(readFileSync(userSettings, "utf8"));
      return f.spinnerTipsEnabled === true && f.prefersReducedMotion === true;
    }, "the apply in the user settings file");
    await page.waitForTimeout(900);
    page.off("request", onReq);
    assert.equal(applies.length, 1, JSON.stringify(applies));
    assert.deepEqual(JSON.parse(readFileSync(userSettings, "utf8")), { spinnerTipsEnabled: true, verbose: true, keepMe: { a: 1 }, prefersReducedMotion: true });
    await sheet.getByRole("button", { name: "Close settings" }).click();
    await sheet.waitFor({ state: "detached" });
    await composer.fill("/config");
    await composer.press("Enter");
    await sheet.getByText("Reading settings…").waitFor({ state: "detached" });
    await cats.getByRole("button", { name: "Interface", exact: true }).click();
    assert.equal(await sheet.getByRole("switch", { name: "Show tips" }).getAttribute("aria-checked"), "true");
    assert.equal(await sheet.getByRole("switch", { name: "Reduce motion" }).getAttribute("aria-checked"), "true");
  }
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await sheet.waitFor({ state: "detached" });
});

test("\"/config\" opens Claude's settings sheet: a harness schema, sources, search, two quick changes make one apply told to the running CLI", async () => {
  // Answered by the test: a schema from the harness and settings the running
  // CLI is told (neither of which the offline CLI here gives), a
  // project-local file's source, with search, keys and blur on top.
  const pane = await openHelper();
  const composer = pane.getByRole("textbox", { name: "Message" });
  const sheet = pane.getByRole("dialog", { name: "Claude settings" });
  let reads = 0;
  const stored = [
    { key: "verbose", value: true, source: "user" },
    { key: "outputStyle", value: "Concise", source: "project" },
    { key: "language", value: "Deutsch", source: "projectLocal" },
  ];
  const r = await answerCommands(page, (name, args) => {
    if (name === "gui_claude_config_schema") return { value: null };
    if (name === "gui_claude_config") {
      reads++;
      return { value: stored };
    }
    if (name === "gui_claude_config_apply") {
      for (const [k, v] of args.changes) {
        const s = stored.find((x) => x.key === k);
        if (s) s.value = v === "true" ? true : v === "false" ? false : v;
        else stored.push({ key: k, value: v === "true", source: "user" });
      }
      return { value: { forCli: args.changes.map(([k]) => k), persisted: false } };
    }
    if (name === "gui_send") return undefined;
    return undefined;
  });
  const sends = [];
  page.on("request", (req) => {
    if (/gui_send$/.test(decodeURIComponent(req.url()))) sends.push(JSON.parse(req.postData() ?? "{}"));
  });

  await composer.fill("/config");
  await composer.press("Enter");
  await sheet.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search settings");
  // The schema is asked first, then the values.
  await until(() => r.of("gui_claude_config").length > 0, "the values' read");
  assert.deepEqual(r.of("gui_claude_config_schema").length, 1);
  assert.deepEqual(r.of("gui_claude_config")[0].args.keys.length, 38);
  // No setting of the catalog has a storage path of its own: none is sent.
  assert.equal(r.of("gui_claude_config")[0].args.storage, null);
  const cats = sheet.getByRole("navigation", { name: "Setting categories" });
  // A project file's setting says /config cannot change it.
  await cats.getByRole("button", { name: "Model", exact: true }).click();
  await sheet.getByText("Set by .claude/settings.json — /config cannot change it.").waitFor();
  assert.equal(await sheet.getByRole("combobox", { name: "Output style" }).inputValue(), "Concise");
  await cats.getByRole("button", { name: "Interface", exact: true }).click();
  await sheet.getByRole("switch", { name: "Verbose output" }).and(page.locator("[aria-checked='true']")).waitFor();
  assert.equal(await sheet.getByRole("textbox", { name: "Language" }).inputValue(), "Deutsch");
  await shots(page, "config-sheet");

  // Search: every word must match; groups count their matches.
  await sheet.getByRole("searchbox", { name: "Search settings" }).fill("  notif  push ");
  await cats.getByRole("button", { name: "All results 2" }).waitFor();
  assert.deepEqual(await sheet.locator(".config-row .config-label").allTextContents(), ["Push when Claude decides", "Push when action is required"]);
  await shots(page, "config-search");
  await sheet.getByRole("searchbox", { name: "Search settings" }).fill("zzz");
  await sheet.getByText("No setting matches “zzz”.").waitFor();
  // Escape clears the query first.
  await page.keyboard.press("Escape");
  assert.equal(await sheet.getByRole("searchbox", { name: "Search settings" }).inputValue(), "");
  assert.equal(await sheet.count(), 1);

  // Two quick changes: one apply with both, in the order made.
  await cats.getByRole("button", { name: "Interface", exact: true }).click();
  await sheet.getByRole("switch", { name: "Verbose output" }).click();
  await sheet.getByRole("switch", { name: "Show tips" }).click();
  await sheet.getByText("/config verbose=false tips=false").waitFor();
  await shots(page, "config-pending");
  await until(() => r.of("gui_claude_config_apply").length === 1, "the apply");
  await page.waitForTimeout(900);
  assert.equal(r.of("gui_claude_config_apply").length, 1);
  assert.deepEqual(r.of("gui_claude_config_apply")[0].args.changes, [
    ["verbose", "false"],
    ["tips", "false"],
  ]);
  // Not persisted: the running CLI is told, and the values read back.
  await until(() => sends.some((s) => JSON.stringify(s).includes("/config verbose=false tips=false")), "the /config message to the harness", 15000);
  await until(() => reads >= 2, "the read back", 20000);
  assert.equal(await sheet.getByRole("switch", { name: "Verbose output" }).getAttribute("aria-checked"), "false");

  // Keys: Up from the search field wraps to the group's last row; Enter
  // toggles it.
  await cats.getByRole("button", { name: "Session", exact: true }).click();
  await sheet.getByRole("searchbox", { name: "Search settings" }).focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(await sheet.locator(".config-row.hl .config-label").textContent(), "Use auto mode during plan");
  await page.keyboard.press("Enter");
  await sheet.getByText("/config useAutoModeDuringPlan=false").waitFor();
  await until(() => r.of("gui_claude_config_apply").length === 2, "the key's apply");

  // A text row commits on blur; closing applies what is pending.
  await cats.getByRole("button", { name: "Interface", exact: true }).click();
  await sheet.getByRole("textbox", { name: "Language" }).fill("Français");
  await sheet.getByRole("searchbox", { name: "Search settings" }).focus();
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await sheet.waitFor({ state: "detached" });
  await until(() => r.of("gui_claude_config_apply").length === 3, "the apply on close");
  assert.deepEqual(r.of("gui_claude_config_apply")[2].args.changes, [["language", "Français"]]);
  await r.stop();
});

test("links in the conversation: bare domains and www. names in both turns are links, code and file names are not", async () => {
  const pane = page.locator(".pane.on");
  await pane.getByRole("textbox", { name: "Message" }).fill("where are the docs on example.com?");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  const reply = pane.locator(".msg.assistant").filter({ hasText: "See docs.example.com/start" });
  await reply.waitFor({ timeout: 20000 });
  const hrefs = (loc) => loc.locator("[data-href]").evaluateAll((els) => els.map((e) => e.getAttribute("data-href")));
  assert.deepEqual(await hrefs(pane.locator(".msg.user").filter({ hasText: "where are the docs" })), ["https://example.com"]);
  // Markdown's own autolink takes the "www." name (with its http scheme);
  // the bare domain is the detector's; code and the file name stay text.
  assert.deepEqual(await hrefs(reply), ["https://docs.example.com/start", "http://www.example.org"]);
  await page.waitForSelector(".pane.on .chat-pane[data-status='idle']", { timeout: 20000 });
});

test("Codex's sheet on the real codex app-server: its features listed, a switch saved into config.toml and read back", async () => {
  // Unanswered by the test: the engine asks the running app-server.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 }).catch(async (e) => {
    throw new Error(`the pane did not connect: ${e.message}\n${app.log().slice(-3000)}`);
  });
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  const open = async () => {
    await composer.fill("/config");
    await composer.press("Enter");
    const sheet = pane.getByRole("dialog", { name: "Codex settings" });
    await sheet.getByRole("switch").first().waitFor({ timeout: 30000 }).catch((e) => {
      throw new Error(`no feature listed: ${e.message}\n${app.log().split("\n").filter((l) => /codex|gui\./.test(l)).slice(-30).join("\n")}`);
    });
    return sheet;
  };
  let sheet = await open();
  const labels = await sheet.locator(".config-row .config-label").allTextContents();
  assert.ok(labels.length > 0);
  const sw = sheet.getByRole("switch", { name: labels[0], exact: true });
  const was = await sw.getAttribute("aria-checked");
  const key = await sheet.locator(".config-row").first().getAttribute("data-key");
  assert.ok(key, "the row names its feature");
  await sw.click();
  await sheet.getByRole("button", { name: "Apply now" }).click();
  const want = was === "true" ? "false" : "true";
  await until(() => new RegExp(`^${key} = ${want}$`, "m").test(readFileSync(codexConfig, "utf8")), `${key} = ${want} in config.toml`);
  // What config.toml held besides is still there.
  assert.match(readFileSync(codexConfig, "utf8"), /model_provider = "quorrin_fake"/);
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await sheet.waitFor({ state: "detached" });
  sheet = await open();
  assert.equal(await sheet.getByRole("switch", { name: labels[0], exact: true }).getAttribute("aria-checked"), want);
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await sheet.waitFor({ state: "detached" });
});

test("Codex's sheet lists the harness's beta and stable features; a refused switch keeps its notice, a saved one stays", async () => {
  const r = await answerCommands(page, (name, args) => {
    if (name === "gui_codex_config")
      return {
        value: [
          { name: "web_search", displayName: "Web search", description: "Let Codex search the web.", enabled: false, stage: "stable" },
          { name: "unified_exec", displayName: "", description: "", enabled: true, stage: "beta" },
          { name: "secret_thing", displayName: "Secret", enabled: true, stage: "underDevelopment" },
        ],
      };
    if (name === "gui_codex_config_set") return args.key === "features.unified_exec" ? { ok: false, value: "codexConfigUnwritable: config.toml is read-only" } : { value: null };
    return undefined;
  });
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("/config");
  await composer.press("Enter");
  const sheet = pane.getByRole("dialog", { name: "Codex settings" });
  await sheet.getByRole("switch", { name: "Web search" }).waitFor();
  assert.deepEqual(await sheet.locator(".config-row .config-label").allTextContents(), ["Web search", "unified_exec"]);
  await sheet.getByRole("switch", { name: "Web search" }).click();
  await sheet.getByRole("switch", { name: "unified_exec" }).click();
  await sheet.getByText("Codex config: web_search=true unified_exec=false").waitFor();
  await sheet.getByRole("button", { name: "Apply now" }).click();
  await sheet.getByRole("alert").filter({ hasText: "Couldn't save unified_exec: codexConfigUnwritable: config.toml is read-only" }).waitFor();
  assert.deepEqual(r.of("gui_codex_config_set").map((c) => [c.args.key, c.args.enabled]), [
    ["features.web_search", true],
    ["features.unified_exec", false],
  ]);
  assert.equal(await sheet.getByRole("switch", { name: "Web search" }).getAttribute("aria-checked"), "true");
  // The notice clears the edits: the refused switch shows its stored value.
  assert.equal(await sheet.getByRole("switch", { name: "unified_exec" }).getAttribute("aria-checked"), "true");
  await shots(page, "codex-sheet");
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await r.stop();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 20000 });
});

test("Rere Doru's sheet shows each value's source; one write carries booleans, a null default effort and the provider with a model; a refusal says why", async () => {
  let refuse = true;
  const m = await answerCommands(page, (name) => {
    if (name === "gui_muse_config")
      return {
        value: [
          { key: "model", value: "muse-wonder-1.0", source: "user" },
          { key: "tui.voice_enabled", value: false, source: "project" },
        ],
      };
    if (name === "gui_muse_config_set") {
      if (refuse) {
        refuse = false;
        return { ok: false, value: "museSettingsBusy" };
      }
      return { value: null };
    }
    return undefined;
  });
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^muser/ }).click();
  const pane = page.locator(".pane.on");
  // One shown name for the harness: the header's pickers, the composer and
  // the add menu say "Rere Doru"; "muse" is only its id (model names aside).
  await pane.getByRole("button", { name: "Harness: Rere Doru" }).waitFor();
  assert.equal(await pane.getByRole("button", { name: /^Model: Rere Doru · / }).count(), 1);
  assert.match((await pane.getByRole("textbox", { name: "Message" }).getAttribute("placeholder")) ?? "", /Rere Doru/);
  await pane.getByRole("button", { name: "Harness: Rere Doru" }).click();
  await pane.getByRole("listbox", { name: "Harness" }).getByRole("option", { name: "Rere Doru" }).waitFor();
  await page.keyboard.press("Escape");
  const shown = (await page.locator("body").innerText()).replace(/Muse (Spark|Wonder)/g, "");
  assert.doesNotMatch(shown, /\bMuse\b/);
  const add = page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Add agent to / }).first();
  await add.click();
  await page.getByRole("menuitem", { name: "Rere Doru chat" }).waitFor();
  await add.click();
  await page.getByRole("menuitem", { name: "Rere Doru chat" }).waitFor({ state: "detached" });
  await pane.getByRole("textbox", { name: "Message" }).fill("/config");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  const sheet = pane.getByRole("dialog", { name: "Rere Doru settings" });
  await sheet.getByRole("heading", { name: "Rere Doru settings" }).waitFor();
  await until(() => m.of("gui_muse_config").length === 1, "the read");
  assert.equal(m.of("gui_muse_config")[0].args.keys.length, 17);
  const model = sheet.locator(".config-row[data-key='model']");
  assert.equal(await model.getByRole("combobox").inputValue(), "muse-wonder-1.0");
  assert.equal(await model.locator(".chip").textContent(), "user");
  await sheet.getByRole("navigation", { name: "Setting categories" }).getByRole("button", { name: "Appearance", exact: true }).click();
  const voice = sheet.locator(".config-row[data-key='tui.voice_enabled']");
  assert.equal(await voice.locator(".chip").textContent(), "project");
  await voice.getByText("off", { exact: true }).waitFor();
  await voice.getByText("Set by project — /config cannot change it.").waitFor();
  await shots(page, "muse-sheet");

  await voice.getByRole("switch").click();
  await sheet.getByRole("navigation", { name: "Setting categories" }).getByRole("button", { name: "Model", exact: true }).click();
  await model.getByRole("combobox").selectOption("muse-spark-1.3");
  await sheet.getByText("settings.json: tui.voice_enabled=true model=muse-spark-1.3").waitFor();
  await sheet.getByRole("button", { name: "Apply now" }).click();
  await sheet.getByRole("alert").filter({ hasText: "is being changed by another Rere Doru window. Nothing was changed; try again in a moment." }).waitFor();
  assert.deepEqual(m.of("gui_muse_config_set")[0].args.changes, { "tui.voice_enabled": true, model: "muse-spark-1.3", provider: "meta" });
  await until(() => m.of("gui_muse_config").length === 2, "the read after the refusal");
  // The refusal cleared the edits: the stored model shows again.
  assert.equal(await model.getByRole("combobox").inputValue(), "muse-wonder-1.0");

  const effort = sheet.locator(".config-row[data-key='reasoning_effort']").getByRole("combobox");
  await effort.selectOption("high");
  await effort.selectOption("default");
  await sheet.getByRole("button", { name: "Apply now" }).click();
  await until(() => m.of("gui_muse_config_set").length === 2, "the second write");
  assert.deepEqual(m.of("gui_muse_config_set")[1].args.changes, { reasoning_effort: null });
  await sheet.getByRole("button", { name: "Close settings" }).click();
  await m.stop();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 20000 });
});

test("the browser dock against the real app: the measured rectangle, tab switches, an inactive pane and the last close unload with their reasons, held tabs refuse closing", async () => {
  const pane = page.locator(".pane.on");
  const dock = pane.getByRole("complementary", { name: "Browser" });
  // Every command reaches the real quorrin, whose handlers open the tab in
  // its own Chromium at the rectangle the dock measured.
  const r = watchCommands(page);
  await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
  await until(() => r.answered("browser_open").length > 0, "browser_open");
  const [open] = r.answered("browser_open");
  assert.equal(open.answer, null);
  const rect = await dock.locator(".browser-view").evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: Math.round(b.left), y: Math.round(b.top), width: Math.round(b.width), height: Math.round(b.height) };
  });
  assert.deepEqual(open.args.bounds, rect);
  assert.deepEqual([open.args.projectId, open.args.agentId, open.args.url, open.args.navigate], ["p-demo", "chat-1", "about:blank", true]);
  await until(() => r.of("browser_tabs_sync").length > 0, "the tab sync");
  await shots(page, "browser-open");

  // A second tab the agent holds beside the shown one: its hold and state
  // are put on the page's socket (the app's own hold of a tab an agent's
  // tool navigates is the Codex test's below).
  await sock.inject("browser:hold", { agentId: "chat-1", tabId: "agent-tab", held: true });
  await sock.inject("browser:state", { agentId: "chat-1", tabId: "agent-tab", url: "https://docs.example.com/", title: "Docs", loading: false, canGoBack: false, canGoForward: false });
  const tabs = dock.getByRole("tablist", { name: "Browser tabs" });
  await tabs.getByRole("tab", { name: "Docs" }).waitFor();
  // The hold and the state each change the list, and each change sends it:
  // the hold's list may be the last one seen when the tab shows, so the
  // list that carries the state is waited for.
  await until(() => r.of("browser_tabs_sync").at(-1)?.args.tabs[1]?.title === "Docs", "the synced held tab");
  assert.deepEqual(r.of("browser_tabs_sync").at(-1).args.tabs[1], { id: "agent-tab", url: "https://docs.example.com/", title: "Docs", active: false });
  // The app keeps the list for the agent and gives it back (a reload's
  // snapshot); the hold above is the page's alone: no tool of the agent
  // holds a tab in the app, so none is held there.
  const snap = await pageInvoke(page, "plugin:agents|browser_tabs_snapshot", { agentId: "chat-1" });
  assert.deepEqual([snap.ok, snap.value.tabs.map((t) => t.id), snap.value.held], [true, [r.of("browser_tabs_sync").at(-1).args.tabs[0].id, "agent-tab"], []]);

  // Switching to the held tab unloads the shown page first.
  r.clear();
  await tabs.getByRole("tab", { name: "Docs" }).click();
  await until(() => r.of("browser_open").length > 0, "the switch's open");
  const order = r.calls.filter((c) => c.name === "browser_unload" || c.name === "browser_open").map((c) => [c.name, c.args.reason ?? c.args.url]);
  assert.deepEqual(order.slice(0, 2), [
    ["browser_unload", "tabSwitch"],
    ["browser_open", "https://docs.example.com/"],
  ]);
  // The held tab says so and refuses closing and its address bar.
  await dock.getByText("Claude is working in this tab", { exact: true }).waitFor();
  // Its close button is found by its place and pressed where it is: the
  // real page the app opened in the tab renames it, which moves the button.
  const heldClose = dock.locator(".browser-tab[data-held='1']").getByRole("button", { name: /^Close tab / });
  assert.equal(await heldClose.getAttribute("aria-disabled"), "true");
  await heldClose.dispatchEvent("click");
  await dock.getByText("Claude is working in this tab — close is disabled until the release").waitFor();
  assert.equal(await tabs.getByRole("tab").count(), 2);
  assert.equal(await dock.getByRole("textbox", { name: "Address bar" }).getAttribute("readonly"), "");
  await shots(page, "browser-held");
  await tabs.getByRole("tab", { name: "New tab" }).click();

  // Typing in the address bar: a URL with its scheme, or a search.
  const port = files.address().port;
  await dock.getByRole("textbox", { name: "Address bar" }).fill(`localhost:${port}/app`);
  await dock.getByRole("textbox", { name: "Address bar" }).press("Enter");
  await until(() => r.of("browser_open").some((c) => c.args.url === `http://localhost:${port}/app`), "the typed address");
  await until(() => seen.hosts.includes(`localhost:${port} /app`), "the typed page loaded from the test's server");
  const hellos = seen.tls;
  await dock.getByRole("textbox", { name: "Address bar" }).fill("two words");
  await dock.getByRole("textbox", { name: "Address bar" }).press("Enter");
  await until(() => r.of("browser_open").some((c) => c.args.url === "https://www.google.com/search?q=two+words"), "the search");
  // The search engine's name led to the test's own server.
  await until(() => seen.tls > hellos, "the search page asked of the test's server");

  // Page state, a load failure, a download and the release message.
  const tabId = r.of("browser_open").at(-1).args.tabId;
  // The tab's real page sends its own states meanwhile (none with an error
  // text), which may land after the one put here: it is put again until
  // the dock shows it.
  const failed = { agentId: "chat-1", tabId, url: "https://www.google.com/search?q=two+words", title: "two words", loading: false, canGoBack: true, canGoForward: false, error: "net::ERR_NAME_NOT_RESOLVED" };
  await waitFor(async () => {
    if (await dock.getByText("Could not load https://www.google.com/search?q=two+words").isVisible()) return true;
    await sock.inject("browser:state", failed);
    return false;
  }, "the load failure shown", 15000, { every: 300 });
  await sock.inject("browser:download", { agentId: "chat-1", fileName: "report.pdf", outcome: "blocked", host: "files.example.net", blockId: "b-1" });
  await dock.getByText("Blocked an automatic download from files.example.net").waitFor();
  await dock.getByRole("button", { name: "Allow" }).click();
  // The real app knows no such block: refused as expired, which the
  // notice then says, with nothing left to allow.
  await until(() => r.answered("browser_download_unblock").some((c) => c.args.agentId === "chat-1" && c.args.blockId === "b-1" && c.answer === "unknownBlock"), "the unblock");
  await dock.getByText("Download expired: report.pdf").waitFor();
  assert.equal(await dock.getByText("Blocked an automatic download from files.example.net").count(), 0);
  assert.equal(await dock.locator(".browser-download").filter({ hasText: "report.pdf" }).getByRole("button", { name: "Allow" }).count(), 0);
  await dock.locator(".browser-download").filter({ hasText: "report.pdf" }).getByRole("button", { name: "Dismiss" }).click();
  assert.match(app.log(), /INFO browser\.download agent=chat-1 host=unknown outcome=expired bytes=0/);
  await sock.inject("browser:hold", { agentId: "chat-1", tabId: "agent-tab", held: false, message: "Done reading the docs." });
  await dock.getByText("Done reading the docs.").waitFor();
  await shots(page, "browser-notices");
  await dock.getByRole("button", { name: "Dismiss release message" }).click();

  // Fullscreen by F outside fields; the rectangle follows; Escape
  // collapses it without interrupting the working agent.
  const interrupts = [];
  const onReq = (req) => /gui_interrupt$/.test(decodeURIComponent(req.url())) && interrupts.push(req.url());
  page.on("request", onReq);
  await pane.getByRole("textbox", { name: "Message" }).fill("keep working");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  await page.waitForSelector(".pane.on .chat-pane[data-status='busy']", { timeout: 20000 });
  await page.locator(".pane.on .messages").click();
  r.clear();
  await page.keyboard.press("f");
  await dock.and(page.locator(".fullscreen")).waitFor();
  await until(() => r.of("browser_set_bounds").length > 0, "the fullscreen bounds");
  assert.ok(r.of("browser_set_bounds").at(-1).args.bounds.width > 1000);
  assert.equal(await page.locator("nav.sidebar").getAttribute("aria-hidden"), "true");
  await shots(page, "browser-fullscreen");
  await page.keyboard.press("Escape");
  await until(async () => (await dock.getAttribute("class")).includes("fullscreen") === false, "the collapse");
  await page.waitForTimeout(300);
  assert.deepEqual(interrupts, []);
  assert.equal(await page.locator(".pane.on .chat-pane").getAttribute("data-status"), "busy");
  // Outside fullscreen Escape is the pane's again.
  await page.keyboard.press("Escape");
  await until(() => interrupts.length === 1, "the interrupt");
  page.off("request", onReq);
  await page.waitForSelector(".pane.on .chat-pane[data-status='idle']", { timeout: 20000 });

  // A profile made in the settings is chosen in the dock: the agent keeps
  // it in agents.json, the label says it, and the Default one comes back.
  const added = await pageInvoke(page, "plugin:agents|browser_profile_add", { name: "Work" });
  assert.equal(added.ok, true);
  const chat1 = () => JSON.parse(readFileSync(agentsFile, "utf8")).projects[0].agents.find((a) => a.id === "chat-1");
  await dock.getByRole("button", { name: "Browser profile: Default" }).click();
  const menu = dock.getByRole("list", { name: "Browser profiles" });
  await menu.getByRole("button", { name: "Work" }).click();
  await dock.getByRole("button", { name: "Browser profile: Work" }).waitFor();
  assert.equal(chat1().browserProfileId, added.value.id);
  await until(() => r.answered("gui_set_browser_profile").length === 1, "the profile set");
  assert.equal(r.answered("gui_set_browser_profile")[0].answer.browserProfileId, added.value.id);
  await shots(page, "browser-profile-chosen");
  await dock.getByRole("button", { name: "Browser profile: Work" }).click();
  const opened = r.answered("browser_open").length;
  await menu.getByRole("button", { name: "Use the Default profile" }).click();
  await dock.getByRole("button", { name: "Browser profile: Default" }).waitFor();
  assert.equal(chat1().browserProfileId, "default");
  // The page comes back in the Default profile's store.
  await until(() => r.answered("browser_open").length > opened, "the page opened again after the profile change");
  // A profile removed after the menu listed it is refused, and the dock says
  // what failed; the agent keeps the profile it had.
  const gone = await pageInvoke(page, "plugin:agents|browser_profile_add", { name: "Gone" });
  assert.equal(gone.ok, true);
  await dock.getByRole("button", { name: "Browser profile: Default" }).click();
  await menu.getByRole("button", { name: "Gone" }).waitFor();
  assert.equal((await pageInvoke(page, "plugin:agents|browser_profile_remove", { id: gone.value.id })).ok, true);
  await menu.getByRole("button", { name: "Gone" }).click();
  await dock.getByText("Failed to change the browser profile: profileUnknown").waitFor();
  assert.equal(chat1().browserProfileId, "default");
  await page.keyboard.press("Escape");

  // Another agent's pane in front: this page is taken away, and loaded
  // again on coming back.
  r.clear();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  await until(() => r.of("browser_unload").some((c) => c.args.reason === "paneInactive" && c.args.agentId === "chat-1"), "the inactive pane's unload").catch((e) => {
    throw new Error(`${e.message}\n${JSON.stringify(r.calls.filter((c) => c.name.startsWith("browser_")).map((c) => [c.name, c.args, c.answer]))}\n${app.log().split("\n").filter((l) => /browser\./.test(l)).slice(-25).join("\n")}`);
  });
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await until(() => r.of("browser_open").length > 0, "the page shown again");
  assert.deepEqual([r.of("browser_open").at(-1).args.url, r.of("browser_open").at(-1).args.navigate], ["https://www.google.com/search?q=two+words", true]);

  // Closing the last tabs: the released tab closes now (its title is its
  // real page's by now, so it is found by its place); the last unloads.
  r.clear();
  await dock.getByRole("button", { name: /^Close tab / }).nth(1).click();
  assert.equal(await tabs.getByRole("tab").count(), 1);
  await dock.getByRole("button", { name: /^Close tab / }).click();
  await dock.waitFor({ state: "detached" });
  await until(() => r.answered("browser_unload").some((c) => c.args.reason === "lastTabClosed" && c.answer === null), "the last tab's unload");
  r.stop();
});

// A page of its own on a clock of its own, the helper's pane in front.
async function clockedHelperPage() {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await p.clock.install();
  await p.goto(app.url);
  await p.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await p.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await p.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  return p;
}

test("an idle browser dock gives its page back with the reason idle, and shows it again when used", async () => {
  const p = await clockedHelperPage();
  try {
    const r = watchCommands(p);
    const pane = p.locator(".pane.on");
    await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
    const dock = pane.getByRole("complementary", { name: "Browser" });
    // Shown before the clock moves: the dock's calls go one after the
    // other, so an idle unload waits behind an open still on its way.
    await until(() => r.answered("browser_open").length === 1, "the page shown", 30000);
    await p.clock.fastForward("09:00");
    await p.waitForTimeout(200);
    assert.equal(r.of("browser_unload").length, 0, "not idle yet");
    const idle = () => r.of("browser_unload").some((c) => c.args.reason === "idle" && c.args.agentId === "chat-1");
    await p.clock.fastForward("01:05");
    // A change of the page's load state is a use too, and this tab's page
    // (an address that cannot load) loads twice, its error page after its
    // failure, each at its own pace: where one came after the clock moved,
    // idle is ten minutes after it.
    for (let step = 0; step < 3 && !idle(); step++) {
      await until(idle, "the idle unload", 3000).catch(() => {});
      if (!idle()) await p.clock.fastForward("10:05");
    }
    await until(idle, "the idle unload");
    await dock.hover();
    await p.mouse.move(1200, 400);
    await until(() => r.of("browser_open").length === 2, "the page shown again");
    assert.equal(r.of("browser_open")[1].args.navigate, true);
    r.stop();
  } finally {
    await p.close();
  }
});

test("an HTML file picked from the address bar's file list opens in the tab from the loopback server; its page and style sheet load, and its scripts reach no command", async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await p.goto(app.url);
    await p.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    await p.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^solo/ }).click();
    await p.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
    const r = watchCommands(p);
    const pane = p.locator(".pane.on");
    await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
    const dock = pane.getByRole("complementary", { name: "Browser" });
    await dock.getByRole("textbox", { name: "Address bar" }).fill("report");
    const files = dock.getByRole("list", { name: "Files" });
    await files.getByRole("button", { name: "out/report.html" }).waitFor();
    await shots(p, "browser-file-list");
    await files.getByRole("button", { name: "out/report.html" }).click();
    await until(() => r.answered("gui_serve_html").length > 0, "the grant");
    const [grant] = r.answered("gui_serve_html");
    assert.deepEqual([grant.args.agentId, grant.args.path], ["solo-1", "out/report.html"]);
    assert.match(grant.answer, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/out\/report\.html$/);
    await until(() => r.of("browser_open").some((c) => c.args.url === grant.answer), "the tab sent to the page");
    r.stop();
    // What the tab loads, in Chromium: the page and its style sheet.
    const served = await browser.newPage();
    try {
      await served.goto(grant.answer);
      await served.getByRole("heading", { name: "Quarterly report" }).waitFor();
      assert.equal(await served.locator("h1").evaluate((el) => getComputedStyle(el).color), "rgb(200, 0, 0)");
      // Another origin than the app's page, without its key: a command
      // from the served page's script is refused or unreadable.
      const reached = await served.evaluate(async (target) => {
        try {
          const res = await fetch(target, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ projectId: "p-demo", agentId: "solo-1", query: "", limit: 8 }) });
          return `${res.status} ${await res.text()}`;
        } catch (e) {
          return `blocked: ${e.message}`;
        }
      }, `${app.origin}/ipc/plugin:agents%7Cgui_list_files`);
      assert.ok(!reached.includes("report.html"), reached);
      assert.ok(!reached.startsWith("200"), reached);
    } finally {
      await served.close();
    }
    assert.match(app.log(), /INFO html_serve\.request agent=solo-1 outcome=served bytes=\d+ took_ms=\d+/);
  } finally {
    await p.close();
  }
});

test("a download the agent's page starts by itself is blocked, let through from the dock, followed as it grows and arrives in Downloads", async () => {
  const pane = page.locator(".pane.on");
  if ((await pane.getByRole("complementary", { name: "Browser" }).count()) === 0) await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
  const dock = pane.getByRole("complementary", { name: "Browser" });
  const r = watchCommands(page);
  await pane.getByRole("textbox", { name: "Message" }).fill("open the files page");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  // The CLI may ask before it runs the browser tool.
  const blockedNote = dock.getByText(/^Blocked an automatic download from 127\.0\.0\.1/);
  const prompt = pane.getByRole("dialog", { name: /^Allow / });
  await until(async () => (await blockedNote.count()) > 0 || (await prompt.count()) > 0, "the tool's prompt or the block", 40000);
  if ((await prompt.count()) > 0) await prompt.getByRole("button", { name: "Allow once" }).click();
  await blockedNote.waitFor({ timeout: 40000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().split("\n").filter((l) => /browser\./.test(l)).slice(-20).join("\n")}`);
  });
  assert.match(app.log(), /INFO browser\.download agent=chat-1 host=127\.0\.0\.1 outcome=blocked reason=noGesture bytes=0/);
  assert.equal(existsSync(join(downloadsDir, "slow.bin")), false);
  await shots(page, "browser-download-blocked");

  await dock.getByRole("button", { name: "Allow" }).click();
  await until(() => r.answered("browser_download_unblock").length === 1, "the unblock");
  const [unblock] = r.answered("browser_download_unblock");
  assert.deepEqual([unblock.args.agentId, unblock.answer], ["chat-1", null]);
  // The page asks for the file again: a download the dock follows.
  const seen = [];
  const running = dock.getByText(/^Downloading slow\.bin/);
  await running.waitFor({ timeout: 20000 });
  while ((await running.count()) > 0) {
    // The notice's text, then its Dismiss button's.
    const m = /— (\d+) KB/.exec((await running.textContent().catch(() => "")) ?? "");
    if (m && Number(m[1]) !== seen.at(-1)) seen.push(Number(m[1]));
    await page.waitForTimeout(100);
  }
  await dock.getByText("Downloaded slow.bin").waitFor({ timeout: 20000 });
  assert.ok(seen.length >= 2 && seen.every((v, i) => i === 0 || v > seen[i - 1]), `growing progress: ${seen}`);
  assert.equal(statSync(join(downloadsDir, "slow.bin")).size, SLOW_SIZE);
  assert.match(app.log(), /INFO browser\.download agent=chat-1 host=127\.0\.0\.1 outcome=unblocked bytes=0/);
  assert.match(app.log(), new RegExp(`INFO browser\\.download agent=chat-1 host=127\\.0\\.0\\.1 outcome=finished bytes=${SLOW_SIZE}`));
  await shots(page, "browser-download-finished");

  // A second unblock of the same block is refused; progress answers only
  // for a download in flight: neither the file it wrote nor another file.
  const again = await pageInvoke(page, "plugin:agents|browser_download_unblock", unblock.args);
  assert.deepEqual([again.ok, again.value], [false, "unknownBlock"]);
  for (const path of [join(downloadsDir, "slow.bin"), agentsFile]) {
    const p = await pageInvoke(page, "plugin:agents|browser_download_progress", { path });
    assert.deepEqual([p.ok, p.value], [true, 0], path);
  }
  r.stop();
});

test("a blocked download whose tab is not open keeps its notice, says why calmly, and goes through once its tab is back", async () => {
  const p = await clockedHelperPage();
  try {
    const r = watchCommands(p);
    const pane = p.locator(".pane.on");
    if ((await pane.getByRole("complementary", { name: "Browser" }).count()) === 0) await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
    const dock = pane.getByRole("complementary", { name: "Browser" });
    // The dock's page starts a download by itself: blocked.
    await dock.getByRole("textbox", { name: "Address bar" }).fill(`localhost:${files.address().port}/once`);
    await dock.getByRole("textbox", { name: "Address bar" }).press("Enter");
    const blocked = dock.locator(".browser-download").filter({ hasText: /^Blocked an automatic download from localhost/ });
    await blocked.waitFor({ timeout: 30000 });
    // Left idle, the dock gives its page back: the webview is closed.
    await p.clock.fastForward("10:05");
    await until(() => r.answered("browser_unload").some((c) => c.args.reason === "idle" && c.answer === null), "the idle unload");
    // Pressed without a pointer over the dock, which would bring the page
    // back at once (a use).
    await blocked.getByRole("button", { name: "Allow" }).dispatchEvent("click");
    await until(() => r.answered("browser_download_unblock").some((c) => c.answer === "notLiveWebview"), "the refused unblock");
    await blocked.getByText("The tab that started it is not open right now. Allow again once it is.").waitFor();
    await shots(p, "browser-download-refused");
    // Used again, the page is back: Allow again lets the download through.
    const opened = r.of("browser_open").length;
    await dock.hover();
    await p.mouse.move(1200, 400);
    await until(() => r.answered("browser_open").slice(opened).some((c) => c.args.url.endsWith("/once") && c.answer === null), "the page shown again");
    // Allowed once the page is in: the stand-in's Chromium reports no
    // download of a navigation that starts while the document before it is
    // still being replaced.
    const tabId = r.answered("browser_open").slice(opened).find((c) => c.args.url.endsWith("/once")).args.tabId;
    await until(async () => {
      const ls = await pageInvoke(p, "plugin:agents|browser_load_state", { agentId: "chat-1", tabId });
      return ls.ok && ls.value?.committed === true && ls.value?.loading === false;
    }, "the page loaded again");
    await blocked.getByRole("button", { name: "Allow" }).click();
    await until(() => r.answered("browser_download_unblock").some((c) => c.answer === null), "the unblock");
    await dock.getByText("Downloaded once.bin").waitFor({ timeout: 20000 }).catch((e) => {
      throw new Error(`${e.message}\nserved: ${seen.hosts.slice(-6).join(", ")}\n${app.log().split("\n").filter((l) => /browser\.|shell\.webview/.test(l)).slice(-40).join("\n")}`);
    });
    assert.equal(await blocked.count(), 0);
    assert.equal(statSync(join(downloadsDir, "once.bin")).size, 3000);
    r.stop();
  } finally {
    await p.close();
  }
});

test("a tab a Codex agent holds says Codex is working in it, and stops saying so on its release", async () => {
  // Unanswered by the test: the dock opens its tab in the app's Chromium,
  // the real Codex CLI's browser tool navigates it through the app's own
  // listener, which holds it, and the turn's end releases it.
  const r = watchCommands(page);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const pane = page.locator(".pane.on");
  if ((await pane.getByRole("complementary", { name: "Browser" }).count()) === 0) await pane.getByRole("button", { name: /^Open the in-app browser/ }).click();
  const dock = pane.getByRole("complementary", { name: "Browser" });
  await until(() => r.answered("browser_open").some((c) => c.args.agentId === "codex-1" && c.answer === null), "the dock's tab opened");
  const tabId = r.answered("browser_open").find((c) => c.args.agentId === "codex-1").args.tabId;
  await until(() => r.answered("browser_tabs_sync").some((c) => c.args.agentId === "codex-1" && c.args.tabs.some((t) => t.id === tabId && t.active)), "the tab synced");
  await pane.getByRole("textbox", { name: "Message" }).fill("read the codex docs");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  // The tool navigates the dock's active tab and holds it; its page names it.
  const tabs = dock.getByRole("tablist", { name: "Browser tabs" });
  await dock.getByText("Codex is working in this tab", { exact: true }).waitFor({ timeout: 40000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().split("\n").filter((l) => /browser\.|codex/.test(l)).slice(-25).join("\n")}`);
  });
  await tabs.getByRole("tab", { name: "Codex docs" }).waitFor({ timeout: 15000 });
  assert.ok(sock.of("browser:hold").some((h) => h.agentId === "codex-1" && h.tabId === tabId && h.held === true), JSON.stringify(sock.of("browser:hold")));
  assert.match(app.log(), new RegExp(`INFO browser\\.hold agent=codex-1 tab=${tabId} outcome=held`));
  const snap = await pageInvoke(page, "plugin:agents|browser_tabs_snapshot", { agentId: "codex-1" });
  assert.deepEqual([snap.ok, snap.value.held], [true, [tabId]]);
  assert.equal(await dock.getByText(/^Claude is working/).count(), 0);
  await dock.getByRole("button", { name: "Close tab Codex docs" }).dispatchEvent("click");
  await dock.getByText("Codex is working in this tab — close is disabled until the release").waitFor();
  assert.equal(await tabs.getByRole("tab").count(), 1);
  await shots(page, "browser-held-codex");
  // The turn ends (stopped here, its reply still streaming): the tab is
  // the user's again.
  await page.locator(".pane.on .messages").click();
  await page.keyboard.press("Escape");
  await dock.getByText("Codex is working in this tab", { exact: true }).waitFor({ state: "detached", timeout: 20000 });
  assert.ok(sock.of("browser:hold").some((h) => h.agentId === "codex-1" && h.tabId === tabId && h.held === false), JSON.stringify(sock.of("browser:hold")));
  assert.match(app.log(), new RegExp(`INFO browser\\.hold agent=codex-1 tab=${tabId} outcome=released reason=turnEnded`));
  await page.waitForSelector(".pane.on .chat-pane[data-status='idle']", { timeout: 20000 });
  await dock.getByRole("button", { name: "Close tab Codex docs" }).click();
  await dock.waitFor({ state: "detached" });
  await until(() => r.answered("browser_unload").some((c) => c.args.agentId === "codex-1" && c.args.reason === "lastTabClosed" && c.answer === null), "the last tab's unload");
  r.stop();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
});

test("a Codex agent that asks about a browser tool is declined, said so, and its turn goes on", async () => {
  // In ask mode Codex asks by an MCP elicitation before the tool runs; the
  // pane cannot show its form, so it declines at once and says so.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^asker/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const pane = page.locator(".pane.on");
  await pane.getByRole("textbox", { name: "Message" }).fill("peek at the codex docs");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  await pane.getByText(/^Codex asked for input from .+, which Quorrin can't show yet, so it was declined\.$/).waitFor({ timeout: 40000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().split("\n").filter((l) => /codex-2|elicitation|control_response/.test(l)).slice(-25).join("\n")}`);
  });
  await pane.getByText("The browser stayed closed to me.").waitFor({ timeout: 40000 });
  await page.waitForSelector(".pane.on .chat-pane[data-status='idle']", { timeout: 20000 });
  assert.doesNotMatch(app.log(), /INFO browser\.hold agent=codex-2 /);
  await shots(page, "codex-elicitation-declined");
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
});

test("on Linux the checklist never gates the Agents app", async () => {
  assert.equal(await page.getByRole("region", { name: "Set up This PC" }).count(), 0);
  await page.locator(".agents-view").waitFor();
});

test("the add-host wizard: a registered alias is not offered, the connection's end probes once, a late probe after a close is dropped, an old tmux warns", async () => {
  let probeGate = null;
  let probeAnswer = null;
  const r = await answerCommands(page, async (name, args) => {
    switch (name) {
      case "host_list":
        return { value: [] };
      case "host_history_status":
      case "host_tailnet_status":
        return { value: null };
      case "host_ssh_aliases":
        return { value: ["box1", "taken"] };
      case "host_add":
        return { value: { id: "h-box1", alias: args.alias, label: args.label ?? args.alias, provisioned: false } };
      case "host_connect":
        return { value: "host-sess-1" };
      case "subscribe_pty":
      case "unsubscribe_pty":
      case "resize_pty":
      case "write_to_pty":
        return args.agentId === "host-sess-1" ? { value: null } : undefined;
      case "host_probe":
        if (probeGate) await probeGate;
        return { value: probeAnswer };
      case "ssh_import_windows_scan":
        return { value: { keys: ["id_a", "id_b", "id_c"] } };
      case "ssh_import_windows":
        return { value: { summary: "Copied your SSH config.\nCopied 2 of 3 keys." } };
      default:
        return undefined;
    }
  });
  const openWizard = async () => {
    await page.keyboard.press("Control+Comma");
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
    await settings.getByRole("button", { name: "Add host" }).click();
    const w = page.getByRole("dialog", { name: "Add a remote host" });
    await w.waitFor();
    return w;
  };
  let w = await openWizard();
  const alias = w.getByRole("combobox");
  await until(async () => (await alias.locator("option").count()) === 4, "the aliases");
  assert.deepEqual(await alias.locator("option").allTextContents(), ["Choose a host…", "box1", "taken (already added)", "Other…"]);
  assert.equal(await alias.locator("option", { hasText: "taken (already added)" }).evaluate((o) => o.disabled), true);
  assert.equal(await w.getByRole("button", { name: "Add host" }).isDisabled(), true);
  await shots(page, "wizard-register");
  await alias.selectOption("box1");
  await w.getByRole("textbox").fill("Box one");
  await w.getByRole("button", { name: "Add host" }).click();

  // Connecting: the embedded terminal on the session host_connect gave.
  const connect = page.getByRole("dialog", { name: "Connect to your host" });
  await connect.waitFor();
  await until(() => r.of("host_connect").length === 1, "host_connect");
  assert.ok(r.of("host_connect")[0].args.rows >= 24 && r.of("host_connect")[0].args.cols >= 80);
  await until(() => r.of("subscribe_pty").length === 1, "the terminal's subscribe");
  await sock.inject("pty:data:host-sess-1", { chunk: "The authenticity of host 'box1' can't be established.\r\nyes\r\n" });
  await page.waitForTimeout(200);
  await shots(page, "wizard-connecting");

  // The probe hangs; the dialog is closed meanwhile and opened again.
  let release;
  probeGate = new Promise((res) => (release = res));
  probeAnswer = { reachable: true, os: "Linux", arch: "x86_64", home: "/home/u", gitPath: "/usr/bin/git", nodePath: null, tmuxPath: "/usr/bin/tmux", tmuxVersion: "3.2a", tmuxBelowFloor: true, claudePath: null, moshPath: null, githubReachable: false };
  await sock.inject("pty:exit:host-sess-1", { code: 0 });
  await sock.inject("pty:exit:host-sess-1", { code: 0 });
  const probing = page.getByRole("dialog", { name: "Checking host capabilities" });
  await probing.waitFor();
  await page.waitForTimeout(300);
  assert.equal(r.of("host_probe").length, 1, "a second end does not probe again");
  await probing.getByRole("button", { name: "Close" }).click();
  w = await openWizard();
  release();
  await page.waitForTimeout(500);
  assert.equal(await page.getByRole("dialog", { name: "Host capabilities" }).count(), 0, "the late answer is dropped");
  assert.equal(await w.count(), 1);
  await w.getByRole("button", { name: "Cancel" }).click();

  // Resuming the added host (not set up yet) connects again; this probe
  // finds tmux below the floor: warned, and set-up still offered.
  probeGate = null;
  r.clear();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("agents:open-add-host", { detail: { host: { id: "h-box1", alias: "box1", label: "Box one", provisioned: false } } })));
  await page.getByRole("dialog", { name: "Connect to your host" }).waitFor();
  await until(() => r.of("subscribe_pty").length === 1, "the new terminal's subscribe");
  await sock.inject("pty:exit:host-sess-1", { code: 0 });
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.waitFor();
  await results.getByText(/older than the app's supported floor \(3\.3\)/).waitFor();
  await results.getByRole("row", { name: /tmux/ }).getByText("/usr/bin/tmux (3.2a)").waitFor();
  await results.getByRole("row", { name: /node/ }).getByText("Not found").waitFor();
  assert.equal(await results.getByRole("checkbox", { name: "Copy my Claude skills & plugins to this host" }).isChecked(), true);
  await shots(page, "wizard-results");
  // Setting the host up and signing in run on the real handlers: the
  // host wizard's own test (host_wizard.test.mjs) takes them against a host.
  await results.getByRole("button", { name: "Close" }).click();
  await results.waitFor({ state: "detached" });
  const resume = (host) => page.evaluate((h) => window.dispatchEvent(new CustomEvent("agents:open-add-host", { detail: { host: h } })), host);
  const ready = page.getByRole("dialog", { name: "Host ready" });
  // A host that is set up (Claude Code found there) and signed in opens
  // straight on "Host ready".
  await resume({ id: "h-box1", alias: "box1", label: "Box one", provisioned: true, remoteClaudePath: "/usr/bin/claude", claudeAuthed: true });
  await ready.getByText("Setup complete.").waitFor();
  await ready.getByRole("button", { name: "Done" }).click();

  // On Windows: "Choose keys…" asks for each key in scan order and sends
  // one request with every choice.
  const wp = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  try {
    await asWindowsPage(wp);
    await routeCommands(wp);
    const ws = await eventSocket(wp);
    let distroKey = { present: false };
    const wr = await answerCommands(wp, (name, args) => {
      if (name === "host_ssh_aliases") return { value: [] };
      if (name === "host_add") return { value: { id: "h-win", alias: args.alias, label: args.alias } };
      // The first opening is refused, as for a host removed meanwhile.
      if (name === "host_connect") return wr.of("host_connect").length === 1 ? { ok: false, value: "host not found" } : { value: "win-sess" };
      if (["subscribe_pty", "unsubscribe_pty", "resize_pty", "write_to_pty"].includes(name)) return args.agentId === "win-sess" ? { value: null } : undefined;
      if (name === "host_probe") return { value: { reachable: false } };
      if (name === "host_distro_key") {
        if (args.generate) distroKey = { present: true, publicKey: "ssh-ed25519 AAAAC3Nza quorrin@this-pc" };
        return { value: distroKey };
      }
      if (name === "ssh_import_windows_scan") return { value: { keys: ["id_a", "id_b", "id_c"] } };
      if (name === "ssh_import_windows") return { value: { summary: "Copied your SSH config.\nCopied 2 of 3 keys." } };
      return undefined;
    });
    await wp.goto(app.url);
    await wp.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    await wp.evaluate(() => window.dispatchEvent(new CustomEvent("agents:open-add-host")));
    const ww = wp.getByRole("dialog", { name: "Add a remote host" });
    await ww.getByRole("button", { name: "Choose keys…" }).click();
    for (const [key, answer] of [["id_a", "Copy"], ["id_b", "Skip"], ["id_c", "Copy"]]) {
      const ask = ww.getByRole("alertdialog", { name: "Copy private key" });
      await ask.getByText(new RegExp(`^Copy private key ${key} into .+'s Linux environment\\?$`)).waitFor();
      await ask.getByRole("button", { name: answer }).click();
    }
    await ww.getByText(/Copied 2 of 3 keys\./).waitFor();
    assert.deepEqual(wr.of("ssh_import_windows").map((c) => c.args.keys), [[{ name: "id_a", copy: true }, { name: "id_b", copy: false }, { name: "id_c", copy: true }]]);
    await until(() => wr.of("host_ssh_aliases").length === 2, "the aliases read again after an import");
    await shots(wp, "wizard-windows-import");

    // A refused opening: the view's banner says why, the terminal its hint,
    // and the host is not probed.
    await ww.getByRole("textbox").first().fill("winbox");
    await ww.getByRole("button", { name: "Add host" }).click();
    const conn = wp.getByRole("dialog", { name: "Connect to your host" });
    await wp.locator(".error-banner").getByText("Failed to open host connection: host not found").waitFor();
    await conn.locator("[data-open-failed='1']").waitFor();
    assert.deepEqual(await conn.getByRole("button").allTextContents(), ["Cancel"]);
    assert.equal(wr.of("host_probe").length, 0);
    await shots(wp, "wizard-windows-open-refused");
    await conn.getByRole("button", { name: "Cancel" }).click();
    await conn.waitFor({ state: "detached" });

    // A connection that fails on Windows: its end probes the host, which
    // cannot be reached: the key of the app's Linux environment, made there
    // on request.
    await wp.evaluate(() => window.dispatchEvent(new CustomEvent("agents:open-add-host")));
    await ww.getByRole("textbox").first().fill("winbox");
    await ww.getByRole("button", { name: "Add host" }).click();
    await conn.waitFor();
    await until(() => wr.of("subscribe_pty").length === 1, "the terminal's subscribe");
    await ws.inject("pty:exit:win-sess", { code: 255 });
    const res = wp.getByRole("dialog", { name: "Host capabilities" });
    await res.getByText("✗ Unreachable").waitFor();
    const box = res.getByRole("region", { name: "SSH key of the app's Linux environment" });
    await box.getByText("The app's Linux environment has no SSH key yet. Generate one there, then add its public key to the host.").waitFor();
    await box.getByRole("button", { name: "Generate a key in the app's Linux environment" }).click();
    await box.getByText("ssh-ed25519 AAAAC3Nza quorrin@this-pc").waitFor();
    assert.deepEqual(wr.of("host_distro_key").map((c) => c.args.generate), [false, true]);
    assert.equal(wr.of("host_probe").length, 1, "the connection's end probes once");
    assert.equal(await res.getByRole("button", { name: "Set up this host" }).count(), 0);
    await shots(wp, "wizard-windows-connect-failed");

    // Connected again, it gets in, yet the probe cannot reach the host: the key again.
    await res.getByRole("button", { name: "Connect interactively" }).click();
    await until(() => wr.of("subscribe_pty").length === 2, "the second terminal's subscribe");
    await ws.inject("pty:exit:win-sess", { code: 0 });
    await until(() => wr.of("host_probe").length === 2, "the second probe");
    await res.getByRole("region", { name: "SSH key of the app's Linux environment" }).getByText("ssh-ed25519 AAAAC3Nza quorrin@this-pc").waitFor();
    await res.getByRole("button", { name: "Connect interactively" }).waitFor();
    await shots(wp, "wizard-windows-unreachable");
  } finally {
    await wp.close();
  }
  await r.stop();
});
