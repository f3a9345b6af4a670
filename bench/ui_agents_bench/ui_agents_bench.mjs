// The agents view of the real quorrin with 50 projects of 20 agents each,
// against plain pages built with the DOM in the same browser, same run:
// - time to interactive (the sidebar's 1,000 rows painted) against a plain
//   list of the same 1,000 labels (goal at most 1.5 x);
// - switching to a kept pane and to a new one, p50 and p99.
// The quick switcher's keystroke timing is not measured yet.
// The agents are chat agents with no engine behind them: a pane shows its
// calm failure, which is what a switch paints here.
import { openBrowser, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { join } from "node:path";
import { mkdirSync, writeFileSync } from "node:fs";

const P = 50, A = 20;
const RUNS = Number(process.env.QUORRIN_AGENTS_BENCH_N ?? 5);
const SWITCHES = Number(process.env.QUORRIN_AGENTS_BENCH_SWITCHES ?? 40);

const labels = [];
const app = await startQuorrin((d) => {
  const projects = [];
  for (let p = 0; p < P; p++) {
    const agents = [];
    for (let a = 0; a < A; a++) {
      const label = `agent ${p}-${a}`;
      labels.push(label);
      agents.push({ id: `a${p}x${a}`, kind: a % 2 ? "codex" : "claude", label, createdAt: 1000 + a, uiMode: "gui", model: a % 2 ? "sol" : "opus", effort: "default" });
    }
    projects.push({ id: `p${p}`, name: `project ${p}`, path: join(d.home, "src", `p${p}`), createdAt: p, agents });
  }
  for (const p of projects) mkdirSync(p.path, { recursive: true });
  const dir = join(d.data, "quorrin", "apps", "agents");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "agents.json"), JSON.stringify({ schemaVersion: 1, projects }));
});
const browser = await openBrowser();
const q = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(p * a.length))];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Time to interactive: from the navigation's start to the frame after all rows are there.
  const tti = [], plainTti = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(app.url);
    tti.push(
      await page.evaluate(
        (n) =>
          new Promise((res) => {
            const look = () => {
              if (document.querySelectorAll(".sidebar .agent-row").length >= n) requestAnimationFrame(() => setTimeout(() => res(performance.now()), 0));
              else setTimeout(look, 5);
            };
            look();
          }),
        P * A,
      ),
    );
    // The plain page: loaded, then built from the same labels, to its painted frame.
    const html = `<!doctype html><html><body><script>
      const ls = ${JSON.stringify(labels)};
      const nav = document.createElement("nav");
      for (let p = 0; p < ${P}; p++) {
        const g = document.createElement("div");
        g.appendChild(Object.assign(document.createElement("button"), { textContent: "project " + p }));
        for (let a = 0; a < ${A}; a++) g.appendChild(Object.assign(document.createElement("button"), { textContent: ls[p * ${A} + a] }));
        nav.appendChild(g);
      }
      document.body.appendChild(nav);
      requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now()), 0));
    </script></body></html>`;
    await page.goto("data:text/html;base64," + Buffer.from(html).toString("base64"));
    await page.waitForFunction(() => window.__painted !== undefined);
    plainTti.push(await page.evaluate(() => window.__painted));
  }
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await page.waitForFunction((n) => document.querySelectorAll(".sidebar .agent-row").length >= n, P * A);

  // Pane switches: to one of the six kept panes, and to one never opened;
  // from the click's event in the page to the frame showing the pane.
  await page.evaluate(() => window.addEventListener("click", () => (window.__clickAt = performance.now()), true));
  const rowButton = (i) => page.locator(".sidebar .agent-row button.row").nth(i);
  const open = async (i) => {
    const label = await rowButton(i).locator(".agent-label").textContent();
    await rowButton(i).click();
    return page.evaluate(async (label) => {
      while (!document.querySelector(`.pane.on section[aria-label="Chat with ${label}"]`)) await new Promise((r) => setTimeout(r, 0));
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      return performance.now() - window.__clickAt;
    }, label);
  };
  const sw = { keptT: [], freshT: [] };
  for (let k = 0; k < 6; k++) await open(k);
  for (let i = 0; i < SWITCHES; i++) {
    // A kept pane other than the one in front, then one never opened; the
    // new one pushes the oldest out, so the six are opened again after.
    sw.keptT.push(await open(i % 5));
    sw.freshT.push(await open(6 + i));
    for (let k = 0; k < 6; k++) await open(k);
  }

  const ttiRatio = q(tti, 0.5) / q(plainTti, 0.5);
  console.log(`ui_agents_bench: ${P} projects x ${A} agents in the page of the real quorrin (headless chromium), ${RUNS} loads, ${SWITCHES} switches`);
  console.log(`  time to interactive p50 ${q(tti, 0.5).toFixed(1)} ms; plain list of the same labels p50 ${q(plainTti, 0.5).toFixed(1)} ms (loaded as a page of its own)`);
  console.log(`  ratio ${ttiRatio.toFixed(2)} (goal <= 1.50: ${ttiRatio <= 1.5 ? "met" : "missed"})`);
  console.log(`  switch to a kept pane p50 ${q(sw.keptT, 0.5).toFixed(1)} ms p99 ${q(sw.keptT, 0.99).toFixed(1)} ms`);
  console.log(`  switch to a new pane  p50 ${q(sw.freshT, 0.5).toFixed(1)} ms p99 ${q(sw.freshT, 0.99).toFixed(1)} ms`);
} finally {
  await browser.close();
  await app.stop();
}
