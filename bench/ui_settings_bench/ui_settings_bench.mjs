// The settings overlay's opening in the page of the real quorrin: a second
// opening (its chunk loaded) against a plain dialog of the same size built
// with the DOM in the same page, both to the next painted frame, N times
// each, interleaved. Also the first opening with its chunk load and each
// settings chunk's compressed size as served.
// Goal: second opening p50 at most 1.5 x the plain dialog's p50.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { openBrowser, startQuorrin, QUORRIN_BIN } from "../../tests/browser/quorrin.mjs";

const N = Number(process.env.QUORRIN_SETTINGS_BENCH_N ?? 40);
const app = await startQuorrin();
const browser = await openBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const r = await page.evaluate(async (n) => {
    const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    const until = async (f) => {
      while (!f()) await new Promise((res) => setTimeout(res, 0));
    };
    const rail = document.querySelector("button[aria-label^='Quorrin settings']");
    const open = async () => {
      const t = performance.now();
      rail.click();
      await until(() => document.querySelector(".overlay-page h3"));
      await frame();
      return performance.now() - t;
    };
    const close = async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await until(() => !document.querySelector(".overlay-backdrop"));
      await frame();
    };
    // The same size and about as many nodes: a nav of ten buttons and a
    // page of rows.
    const plain = async () => {
      const t = performance.now();
      const back = document.createElement("div");
      back.style.cssText = "position:fixed;inset:0;background:rgb(0 0 0/.45);display:grid;place-items:center;z-index:100";
      const box = document.createElement("div");
      box.style.cssText = "width:min(70rem,92vw);height:min(45rem,100vh);background:#fff;display:flex;border-radius:12px";
      const nav = document.createElement("nav");
      nav.style.cssText = "width:15rem";
      for (let i = 0; i < 10; ++i) nav.appendChild(Object.assign(document.createElement("button"), { textContent: `Page ${i}` }));
      const body = document.createElement("div");
      for (let i = 0; i < 12; ++i) body.appendChild(Object.assign(document.createElement("p"), { textContent: `Row ${i} with a label and its description` }));
      box.append(nav, body);
      back.appendChild(box);
      document.body.appendChild(back);
      await frame();
      const dt = performance.now() - t;
      back.remove();
      await frame();
      return dt;
    };
    const first = await open();
    await close();
    const over = [], base = [];
    for (let i = 0; i < 5; ++i) (await open(), await close(), await plain());
    for (let i = 0; i < n; ++i) {
      over.push(await open());
      await close();
      base.push(await plain());
    }
    const q = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(p * a.length))];
    const chunks = performance
      .getEntriesByType("resource")
      .filter((e) => /Settings(Overlay|Pages)|defaultsRules|engineTexts/.test(e.name))
      .map((e) => ({ name: e.name.split("/").pop(), encoded: e.encodedBodySize, decoded: e.decodedBodySize }));
    return { first, over: { p50: q(over, 0.5), p95: q(over, 0.95) }, base: { p50: q(base, 0.5), p95: q(base, 0.95) }, chunks };
  }, N);
  const ratio = r.over.p50 / r.base.p50;
  console.log(`ui_settings_bench: ${N} openings each, in the page of the real quorrin (headless chromium)`);
  console.log(`  first opening (its chunk load included) ${r.first.toFixed(1)} ms`);
  console.log(`  second opening   p50 ${r.over.p50.toFixed(1)} ms  p95 ${r.over.p95.toFixed(1)} ms`);
  console.log(`  plain dialog     p50 ${r.base.p50.toFixed(1)} ms  p95 ${r.base.p95.toFixed(1)} ms`);
  console.log(`  ratio p50 ${ratio.toFixed(2)} (goal <= 1.50: ${ratio <= 1.5 ? "met" : "missed"})`);
  for (const c of r.chunks) console.log(`  chunk ${c.name}: ${c.encoded} bytes as served`);
  // Each settings chunk of the built page, gzip -9 as a measure of its weight.
  const dist = join(QUORRIN_BIN, "..", "ui-dist", "assets");
  for (const f of readdirSync(dist).filter((x) => /^(SettingsOverlay|SettingsPages|defaultsRules|engineTexts)-.*\.js$/.test(x))) {
    const b = readFileSync(join(dist, f));
    console.log(`  built ${f}: ${b.length} bytes, ${gzipSync(b, { level: 9 }).length} gzipped`);
  }
} finally {
  await browser.close();
  await app.stop();
}
