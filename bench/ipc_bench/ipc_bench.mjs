// The round trip of a trivial invoke from the page against a same-origin
// fetch of a small static asset, both measured in one run inside the
// page (1,000 calls each, interleaved so both see the same machine).
// Goal: invoke p50 at most 1.5 x the static fetch's p50.
import { openBrowser, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { openBenchPage } from "../support/bench.mjs";

const N = Number(process.env.QUORRIN_IPC_BENCH_N ?? 1000);
const app = await startQuorrin();
const browser = await openBrowser();
try {
  const page = await openBenchPage(browser, app);
  const r = await page.evaluate(async (n) => {
    const invoke = () => bench.invoke("shell_app_info").then((x) => x.json());
    const asset = () => fetch("/favicon.png", { cache: "no-store" }).then((x) => x.arrayBuffer());
    for (let i = 0; i < 50; ++i) await Promise.all([invoke(), asset()]);  // warm-up
    const inv = [], sta = [];
    for (let i = 0; i < n; ++i) {
      let t = performance.now();
      await invoke();
      inv.push(performance.now() - t);
      t = performance.now();
      await asset();
      sta.push(performance.now() - t);
    }
    const q = bench.quantile;
    return { invoke: { p50: q(inv, 0.5), p99: q(inv, 0.99) }, fetch: { p50: q(sta, 0.5), p99: q(sta, 0.99) } };
  }, N);
  const ratio = r.invoke.p50 / r.fetch.p50;
  const ms = (v) => `${(v * 1000).toFixed(0)} µs`;
  console.log(`ipc_bench: ${N} calls each, in the page of the real quorrin (headless chromium)`);
  console.log(`  invoke shell_app_info   p50 ${ms(r.invoke.p50)}  p99 ${ms(r.invoke.p99)}`);
  console.log(`  fetch /favicon.png      p50 ${ms(r.fetch.p50)}  p99 ${ms(r.fetch.p99)}`);
  console.log(`  ratio p50 ${ratio.toFixed(2)} (goal <= 1.50: ${ratio <= 1.5 ? "met" : "missed"}), p99 ${(r.invoke.p99 / r.fetch.p99).toFixed(2)}`);
} finally {
  await browser.close();
  await app.stop();
}
