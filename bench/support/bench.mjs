// What the JavaScript benches share (bench.h is the same for the C++
// ones): the quantiles they report, elapsed time, the app's page opened
// for measuring, and in that page `bench.invoke` (one call over the page's
// IPC as its IPC module makes it), `bench.events` (its event socket),
// `bench.quantile` and `bench.elapsed`.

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
