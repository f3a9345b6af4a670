// What the JavaScript benches share (bench.h is the same for the C++
// ones): the quantiles they report, elapsed time, the app's page opened
// for measuring, and in that page `bench.invoke` (one call over the page's
// IPC as its IPC module makes it), `bench.events` (its event socket),
// `bench.quantile` and `bench.elapsed`.

import { createServer } from "node:http";

// The sample at p of the way through the sorted samples (index p * n).
export const quantile = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(p * a.length))];
export const p50 = (a) => quantile(a, 0.5);
// Milliseconds since `t0` (a performance.now() reading).
export const elapsed = (t0) => performance.now() - t0;

// Laid into the page, so its measuring loops share one invoke and quantile.
// The window's key is the page's to store when it loads: read once, at the
// first call.
function pageHelpers() {
  let key = null;
  window.bench = {
    get key() {
      return (key ??= sessionStorage.getItem("quorrin.window-key"));
    },
    // `cmd` is the command's name; `body` a JSON text.
    invoke(cmd, body = "{}") {
      return fetch(`/ipc/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "x-quorrin-key": this.key, "content-type": "application/json" },
        body,
      });
    },
    // The page's event socket, once open.
    async events() {
      const ws = new WebSocket(`ws://${location.host}/events`, [`quorrin-key.${this.key}`]);
      await new Promise((r) => ws.addEventListener("open", r, { once: true }));
      return ws;
    },
    quantile: (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(p * a.length))],
    elapsed: (t0) => performance.now() - t0,
  };
}

// A page of the app with `bench` laid into it (on every load), once its
// window is revealed.
export async function openBenchPage(browser, app, options = {}) {
  const page = await browser.newPage(options);
  await page.addInitScript(pageHelpers);
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  return page;
}

// A model server in front of the fake one (tests/browser/quorrin.mjs's
// startModel): `answer(res, body, text, arrived)` may answer a Messages
// request itself and return true; `body` is its parsed JSON, `text` the last
// user message's text and `arrived` the moment its first byte came (a
// performance.now() reading). Everything else goes to the fake as it came.
export async function startInterposedModel(fake, answer) {
  const server = createServer((req, res) => {
    const arrived = performance.now();
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks);
      if (req.method === "POST" && (req.url ?? "").startsWith("/v1/messages")) {
        try {
          const body = JSON.parse(raw.toString("utf8"));
          const last = [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
          const text = typeof last?.content === "string" ? last.content : (last?.content ?? []).filter((b) => b?.type === "text").map((b) => b.text).join("\n");
          if (answer(res, body, text, arrived)) return;
        } catch {
          // not ours: the fake answers
        }
      }
      const headers = { ...req.headers };
      delete headers.host;
      delete headers["content-length"];
      const r = await fetch(fake.url + req.url, { method: req.method, headers, body: raw.length ? raw : undefined }).catch(() => null);
      if (!r) return res.writeHead(502).end();
      const h = {};
      r.headers.forEach((v, k) => k !== "content-encoding" && k !== "content-length" && (h[k] = v));
      res.writeHead(r.status, h);
      if (!r.body) return res.end();
      for await (const c of r.body) res.write(c);
      res.end();
    });
  });
  server.keepAliveTimeout = 60000;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() };
}
