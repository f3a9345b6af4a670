// The agents plugin's inline commands through the IPC of the real quorrin,
// from its page in headless chromium, against the shell's trivial invoke
// (shell_app_info) in the same run, interleaved so both see the same
// machine. 10,000 calls each by default.
// Goal: the inline command's p50 within 1.5 x the trivial invoke's p50.
import { openBrowser, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { openBenchPage } from "../support/bench.mjs";

const N = Number(process.env.QUORRIN_DISPATCH_BENCH_N ?? 10000);
const app = await startQuorrin();
const browser = await openBrowser();
try {
  const page = await openBenchPage(browser, app);
  const r = await page.evaluate(async (n) => {
    const call = (cmd, args) => bench.invoke(cmd, JSON.stringify(args)).then((x) => x.text());
    // Inline commands that answer without touching the disk: gui_mcp reads
    // its three arguments and its McpOp, then refuses without an engine
    // link; agent_reorder checks its arguments and refuses the missing key.
    const cases = {
      trivial: () => call("shell_app_info", {}),
      gui_mcp: () => call("plugin:agents|gui_mcp", { agentId: "a1", requestId: "r1", op: { kind: "toggle", serverName: "gh", enabled: true } }),
      agent_reorder: () => call("plugin:agents|agent_reorder", { projectId: "p1" }),
    };
    const names = Object.keys(cases);
    for (let i = 0; i < 200; ++i) for (const k of names) await cases[k]();  // warm-up
    const t = Object.fromEntries(names.map((k) => [k, []]));
    for (let i = 0; i < n; ++i)
      for (const k of names) {
        const s = performance.now();
        await cases[k]();
        t[k].push(performance.now() - s);
      }
    const q = bench.quantile;
    return Object.fromEntries(names.map((k) => [k, { p50: q(t[k], 0.5), p99: q(t[k], 0.99) }]));
  }, N);
  const ms = (v) => `${(v * 1000).toFixed(0)} µs`;
  console.log(`dispatch_bench: ${N} calls each, in the page of the real quorrin (headless chromium)`);
  for (const [k, v] of Object.entries(r)) console.log(`  ${k.padEnd(14)} p50 ${ms(v.p50)}  p99 ${ms(v.p99)}`);
  for (const k of ["gui_mcp", "agent_reorder"]) {
    const ratio = r[k].p50 / r.trivial.p50;
    console.log(`  ${k} / trivial p50 ${ratio.toFixed(2)} (goal <= 1.50: ${ratio <= 1.5 ? "met" : "missed"}), p99 ${(r[k].p99 / r.trivial.p99).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await app.stop();
}
