// Records the chat reducer's fixtures from the real Claude Code CLI of
// tests/harness, offline against the fake model server: each scenario's
// stdout records are saved as the engine forwards them ({"type":"event",
// "payload": record}), one JSON line each, under app/ui/src/chat/fixtures.
//
// Usage: node tests/fakes/record_chat_fixtures.mjs
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";

const root = new URL("../..", import.meta.url).pathname;
const CLAUDE = join(root, "tests/harness/node_modules/.bin/claude");
const OUT = join(root, "app/ui/src/chat/fixtures");

function startModel(scenario, dir) {
  const file = join(dir, "scenario.json");
  writeFileSync(file, JSON.stringify(scenario));
  const p = spawn("node", [join(root, "tests/fakes/fake_model_server.mjs"), "--scenario", file], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve) => {
    const rl = readline.createInterface({ input: p.stdout });
    rl.once("line", (l) => resolve({ port: Number(l.split(" ")[1]), stop: () => p.stdin.end() }));
  });
}

// Runs one conversation: `turns` are user texts; `answer` decides each
// permission request. Resolves with the records once every turn ended.
async function record(name, scenario, turns, answer = () => ({ behavior: "allow" })) {
  const dir = mkdtempSync(join(tmpdir(), "quorrin-fixture-"));
  const home = join(dir, "home");
  const proj = join(dir, "proj");
  mkdirSync(home);
  mkdirSync(proj);
  const model = await startModel(scenario, dir);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    CLAUDE_CONFIG_DIR: join(home, ".claude"),
    DISABLE_TELEMETRY: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`,
    ANTHROPIC_API_KEY: "sk-quorrin-fake-model",
  };
  const args = ["--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--replay-user-messages"];
  const cli = spawn(CLAUDE, args, { cwd: proj, env, stdio: ["pipe", "pipe", "inherit"] });
  const records = [];
  let left = turns.slice();
  const send = (text) => cli.stdin.write(JSON.stringify({ type: "user", message: { role: "user", content: [{ type: "text", text }] } }) + "\n");
  const done = new Promise((resolve) => {
    const rl = readline.createInterface({ input: cli.stdout });
    rl.on("line", (line) => {
      let rec;
      try {
        rec = JSON.parse(line);
      } catch {
        return;
      }
      records.push(rec);
      if (rec.type === "control_request" && rec.request?.subtype === "can_use_tool") {
        const response = { ...answer(rec.request), ...(answer(rec.request).behavior === "allow" ? { updatedInput: rec.request.input } : {}) };
        cli.stdin.write(JSON.stringify({ type: "control_response", response: { subtype: "success", request_id: rec.request_id, response } }) + "\n");
      }
      if (rec.type === "result") {
        if (left.length) send(left.shift());
        else resolve();
      }
    });
  });
  send(left.shift());
  const timer = setTimeout(() => cli.kill("SIGKILL"), 60000);
  await done;
  clearTimeout(timer);
  cli.stdin.end();
  await new Promise((r) => cli.once("exit", r));
  model.stop();
  rmSync(dir, { recursive: true, force: true });
  // The engine's own messages around the harness's records.
  const lines = [{ type: "spawned", pid: 1, reused: false, resumed: false }, ...records.map((r) => ({ type: "event", payload: r })), { type: "procExit", expected: true }];
  writeFileSync(join(OUT, `${name}.jsonl`), lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
  console.log(`${name}: ${records.length} records`);
}

mkdirSync(OUT, { recursive: true });
await record("claude-text", { rules: [], default: { text: "Hello from the **fake** model. See [the docs](https://example.com/docs)." } }, ["hello"]);
await record(
  "claude-write-allowed",
  {
    rules: [{ when: { toolResult: true }, reply: { text: "Wrote hello.txt." } }],
    default: { toolUse: { name: "Write", input: { file_path: "hello.txt", content: "hello\n" } } },
  },
  ["write hello.txt"],
);
await record(
  "claude-write-denied",
  {
    rules: [{ when: { toolResult: true }, reply: { text: "Understood, I did not write it." } }],
    default: { toolUse: { name: "Write", input: { file_path: "nope.txt", content: "x\n" } } },
  },
  ["write nope.txt"],
  () => ({ behavior: "deny", message: "not this file" }),
);
// A usage limit is not recorded here: the CLI retries a 429 with its own
// back-off for minutes; its result record is small enough to write by hand.
