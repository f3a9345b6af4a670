// The app started again on the same folders serves its page on the same
// origin, so a browser that keeps its profile across the restart (as the
// app's own window does) takes the page's hashed code from its cache instead
// of fetching it again; the page itself is still asked for.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openBrowser, openProfilePage, startQuorrin } from "./quorrin.mjs";

// One page load in a browser on `profile`, ended with it: each of the
// page's requests as its resource timing tells it.
async function load(profile, app) {
  const page = await openProfilePage(profile);
  try {
    await page.goto(app.url);
    await page.getByRole("navigation", { name: "Projects" }).waitFor({ timeout: 30000 });
    return await page.evaluate(() => ({
      origin: location.origin,
      nav: performance.getEntriesByType("navigation")[0].transferSize,
      // The page's entry script.
      named: [...document.querySelectorAll("script[type=module][src]")].map((e) => new URL(e.src).pathname),
      code: performance
        .getEntriesByType("resource")
        .filter((r) => new URL(r.name).pathname.startsWith("/assets/"))
        .map((r) => ({ path: new URL(r.name).pathname, transferSize: r.transferSize, deliveryType: r.deliveryType })),
    }));
  } finally {
    await page.close();
  }
}

test("after a restart on the same folders the page keeps its origin and its code comes from the browser's cache", async () => {
  let app = await startQuorrin();
  const profile = join(app.root, "browser-profile");
  try {
    const first = await load(profile, app);
    assert.equal(first.origin, app.origin);
    assert.ok(first.code.some((r) => r.path.endsWith(".js")), `the page's scripts: ${JSON.stringify(first.code)}`);
    assert.ok(first.code.every((r) => r.transferSize > 0), `a fresh profile fetches every file: ${JSON.stringify(first.code)}`);

    await app.stop({ keep: true });
    app = await startQuorrin(() => {}, { root: app.root });
    assert.equal(app.origin, first.origin, "the same origin after the restart");
    const again = await load(profile, app);
    assert.equal(again.origin, first.origin);
    // The page is asked for again (its answer is never kept)...
    assert.ok(again.nav > 0, "the page itself is fetched");
    // ...and every file of its code it had before comes from the cache.
    const before = new Set(first.code.map((r) => r.path));
    const kept = again.code.filter((r) => before.has(r.path));
    assert.ok(again.named.length > 0, "the page names its entry script");
    for (const path of again.named) assert.ok(kept.some((r) => r.path === path), `${path} loaded again: ${JSON.stringify(again.code)}`);
    for (const r of kept) assert.ok(r.transferSize === 0 && r.deliveryType === "cache", `${r.path} from the cache: ${JSON.stringify(r)}`);
  } finally {
    await app.stop();
  }
});

// The page the window loads, as the app serves it: its head holds the
// character set, the icon, the viewport, the title, the one entry script and
// its style sheet, each as the bundler writes them, then one of the app's two
// This PC sections; no other script, preload or marker.
test("the served page's head is the character set, icon, viewport, title, entry script and style sheet", async () => {
  const app = await startQuorrin();
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(app.url);
    await page.getByRole("navigation", { name: "Projects" }).waitFor({ timeout: 30000 });
    const head = await page.evaluate(async () => {
      const html = await (await fetch(location.href)).text();
      const doc = new DOMParser().parseFromString(html, "text/html");
      const attrs = (e) => [...e.attributes].map((a) => (a.value === "" ? a.name : `${a.name}=${a.value}`)).join(" ");
      return {
        tags: [...doc.head.children].map((e) => `${e.localName}${e.attributes.length ? " " + attrs(e) : ""}${e.localName === "title" ? ` ${e.textContent}` : ""}`),
        body: doc.body.innerHTML.trim(),
      };
    });
    const hashed = (t) => t.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, "-#.$1");
    assert.deepEqual(head.tags.map(hashed), [
      "meta charset=UTF-8",
      "link rel=icon type=image/png href=/favicon.png",
      "meta name=viewport content=width=device-width, initial-scale=1.0",
      "title Quorrin",
      "script type=module crossorigin src=/assets/index-#.js",
      "link rel=stylesheet crossorigin href=/assets/index-#.css",
      "meta name=quorrin-this-pc content=own",
    ]);
    assert.equal(head.body, '<div id="root"></div>');
  } finally {
    await browser.close();
    await app.stop();
  }
});
