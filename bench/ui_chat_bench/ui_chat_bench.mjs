// The chat pane in the page of the real quorrin, with the real tillerd and
// Claude Code CLI offline against the fake model server, against plain pages
// measured in the same browser, same run:
// - a hydrated 10,000-message transcript (a Claude Code transcript file the
//   engine reads): navigation to the pane holding every message and
//   showing the last, its frame painted, against a plain list page of the same messages built with the
//   DOM (goal at most 1.5 x), and the JS heap after a collection against
//   the plain page's (goal at most 2 x); what the messages add to the heap,
//   over the same pane empty, against what they add to the plain page
//   (goal at most 1.5 x);
// - 20,000 streamed text deltas of one reply, from the send to the frame
//   that shows the last one, against a page of the same origin that sends
//   the same turn through the same commands and event socket and appends the
//   deltas to a plain element once per animation frame (goal at most
//   1.5 x), with the longest main-thread task of each (from a trace).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { git, gitRepo, openBrowser, startEngine, startModel, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { startInterposedModel } from "../support/bench.mjs";
import { heapSnapshot, heapSummary, printHeapSummary } from "./heap_summary.mjs";

const MESSAGES = Number(process.env.QUORRIN_CHAT_BENCH_MESSAGES ?? 10000);
const DELTAS = Number(process.env.QUORRIN_CHAT_BENCH_DELTAS ?? 20000);
const LOADS = Number(process.env.QUORRIN_CHAT_BENCH_LOADS ?? 3);
const STREAMS = Number(process.env.QUORRIN_CHAT_BENCH_STREAMS ?? 2);
// A folder: a heap snapshot of each page after its last load and stream,
// summed here and written there whole (for DevTools).
const SNAPSHOTS = process.env.QUORRIN_CHAT_BENCH_HEAP_SNAPSHOTS ?? "";
const snap = async (p, label, name) => {
  const s = await heapSnapshot(p);
  writeFileSync(join(SNAPSHOTS, `${name}.heapsnapshot`), JSON.stringify(s));
  return [label, heapSummary(s)];
};
const SESSION = "5b0c6a1e-7d2f-4c3a-9e8b-1f2a3b4c5d6e";
const END = "END-OF-STREAM";
const ASK = "stream the words";

// The fake model server answers everything but the streamed turn, which
// this stand-in in front of it sends as DELTAS text deltas.
function streamedReply(res, model) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
  const send = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const usage = { input_tokens: 12, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  let out = send("message_start", { message: { id: `msg_stream_${Date.now()}`, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage } });
  out += send("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
  for (let i = 0; i < DELTAS; i++) {
    out += send("content_block_delta", { index: 0, delta: { type: "text_delta", text: i === DELTAS - 1 ? ` ${END}` : ` w${i}` } });
    if (out.length > 65536) (res.write(out), (out = ""));
  }
  out += send("content_block_stop", { index: 0 });
  out += send("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: DELTAS } });
  out += send("message_stop", {});
  res.end(out);
}

function startStreamingModel(fake) {
  return startInterposedModel(fake, (res, body, text) => {
    if (!(body.stream && Array.isArray(body.tools) && body.tools.length && text.includes(ASK))) return false;
    streamedReply(res, body.model ?? "claude-opus");
    return true;
  });
}

// A Claude Code transcript of MESSAGES messages, alternating user and
// assistant, chained as the CLI chains them. The records carry only what a
// resume and the pane read, so all of them fit in the one window a pane
// hydrates (4 MiB).
function transcript(cwd) {
  const lines = [];
  const texts = [];
  let parent = null;
  const t0 = Date.parse("2026-12-01T09:00:00Z");
  for (let i = 0; i < MESSAGES; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const base = { parentUuid: parent, cwd, sessionId: SESSION, uuid, timestamp: new Date(t0 + i * 1000).toISOString() };
    if (i % 2 === 0) {
      const text = `Question ${i}: what does src/m${i % 37}.ts return?`;
      texts.push(["user", text]);
      lines.push(JSON.stringify({ ...base, type: "user", message: { role: "user", content: text } }));
    } else {
      const text = `Answer ${i}: the **parsed value**, or null.`;
      texts.push(["assistant", text]);
      lines.push(JSON.stringify({ ...base, type: "assistant", message: { id: `msg_h${i}`, role: "assistant", content: [{ type: "text", text }], stop_reason: "end_turn" } }));
    }
    parent = uuid;
  }
  const text = lines.join("\n") + "\n";
  if (Buffer.byteLength(text) > 4_000_000) throw new Error(`the transcript is ${Buffer.byteLength(text)} bytes, past one hydrate window`);
  return { text, texts };
}

let model, engine, streaming, texts, clone, streamClone;
const app = await startQuorrin(async (dirs) => {
  const root = join(dirs.home, "..");
  model = await startModel({ rules: [], default: { text: "ok" } }, root);
  streaming = await startStreamingModel(model);
  engine = await startEngine(dirs, streaming);
  const proj = gitRepo(join(root, "work", "bench"), "bench\n");
  clone = join(root, "clones", "long-1");
  streamClone = join(root, "clones", "stream-1");
  git(["clone", "-q", proj, clone], root);
  git(["clone", "-q", proj, streamClone], root);
  const t = transcript(clone);
  texts = t.texts;
  const tdir = join(dirs.home, ".claude", "projects", clone.replace(/[^a-zA-Z0-9]/g, "-"));
  mkdirSync(tdir, { recursive: true });
  writeFileSync(join(tdir, `${SESSION}.jsonl`), t.text);
  const agent = (id, label, cwd, extra) => ({ id, kind: "claude", label, createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: cwd, ...extra });
  const doc = {
    schemaVersion: 1,
    projects: [{ id: "p1", name: "bench", path: proj, createdAt: 1718000000, agents: [agent("long-1", "long", clone, { claudeSessionId: SESSION }), agent("stream-1", "streamer", streamClone, {})] }],
  };
  writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
  return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
});
const browser = await openBrowser();
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const step = (what) => process.stderr.write(`ui_chat_bench: ${new Date().toISOString().slice(11, 19)} ${what}\n`);
const fmt = (a) => `${med(a).toFixed(1)} ms (${a.map((x) => x.toFixed(0)).join(", ")})`;

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return usedSize / 1048576;
}

// The longest task on a renderer's main thread between start and stop.
async function longestTask(page, run) {
  await browser.startTracing(page, { categories: ["disabled-by-default-devtools.timeline", "devtools.timeline", "toplevel"] });
  const value = await run();
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
  const events = trace.traceEvents ?? trace;
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  let longest = 0;
  for (const e of events) if (e.ph === "X" && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && mains.has(`${e.pid}:${e.tid}`)) longest = Math.max(longest, (e.dur ?? 0) / 1000);
  return { value, longest };
}

// The pane is interactive once it is ready, its list holds every message
// and the last one is drawn (the list draws only the rows near its
// viewport, so the count is the list's own, not the rows in the page).
const waitShown = (page, n) =>
  page.evaluate(
    (n) =>
      new Promise((res) => {
        const marks = {};
        const look = () => {
          if (marks.view === undefined && document.querySelector(".agents-view[data-initializing='0']")) marks.view = performance.now();
          const ready = document.querySelector(".pane.on .chat-pane[data-phase='ready']");
          if (ready && marks.ready === undefined) marks.ready = performance.now();
          const list = ready && document.querySelector(".pane.on .messages");
          const count = Number(list?.getAttribute("data-count") ?? 0);
          if (count >= n && list.querySelector(`.vrow[data-row-index='${count - 1}'] .msg`))
            requestAnimationFrame(() => setTimeout(() => res({ at: performance.now(), drawn: list.querySelectorAll(".msg").length, ...marks }), 0));
          else setTimeout(look, 5);
        };
        look();
      }),
    n,
  );
const listCount = (page) => page.evaluate(() => Number(document.querySelector(".pane.on .messages")?.getAttribute("data-count") ?? 0));

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  // The first open resumes the session in the CLI; it is not measured, and
  // it makes the long agent the one a load opens.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^long/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });
  await page.waitForFunction((n) => Number(document.querySelector(".pane.on .messages")?.getAttribute("data-count") ?? 0) >= n, MESSAGES, { timeout: 60000 });
  const shown = await listCount(page);
  await page.waitForTimeout(900);

  step(`first open done, ${shown} messages`);
  // Road 1: hydrated transcript, open to interactive, and the heap.
  const tti = [], plainTti = [], heap = [], plainHeap = [];
  const snapshots = [];
  const plainHtml = `<!doctype html><html><body><script>
    const ms = ${JSON.stringify(texts)};
    const list = document.createElement("div");
    list.setAttribute("role", "log");
    list.style.cssText = "height:700px;overflow:auto";
    for (const [role, text] of ms) {
      const d = document.createElement("div");
      d.className = role;
      d.textContent = text;
      list.appendChild(d);
    }
    document.body.appendChild(list);
    list.scrollTop = list.scrollHeight;
    requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now()), 0));
  </script></body></html>`;
  for (let i = 0; i < LOADS; i++) {
    await page.goto(app.url);
    const w = await waitShown(page, MESSAGES);
    step(`load ${i}: agents view ${w.view?.toFixed(0)} ms, pane ready ${w.ready?.toFixed(0)} ms, last shown ${w.at.toFixed(0)} ms, ${w.drawn} rows drawn`);
    tti.push(w.at);
    heap.push(await heapMb(page));
    if (SNAPSHOTS && i === LOADS - 1) snapshots.push(await snap(page, "the pane, hydrated", "pane-hydrated"));
    await page.goto("data:text/html;base64," + Buffer.from(plainHtml).toString("base64"));
    await page.waitForFunction(() => window.__painted !== undefined);
    plainTti.push(await page.evaluate(() => window.__painted));
    plainHeap.push(await heapMb(page));
    if (SNAPSHOTS && i === LOADS - 1) snapshots.push(await snap(page, "the plain list page", "plain-list"));
  }
  // The same pane empty (the streaming agent's, before its turns) and the
  // plain page with no messages: what the messages themselves cost each.
  const emptyHeap = [], plainEmptyHeap = [];
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^streamer/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[aria-label='Chat with streamer'][data-phase='ready']", { timeout: 60000 });
  // The agent in front is written to the UI state in a batch (400 ms):
  // the loads below open this pane alone.
  await page.waitForTimeout(900);
  const plainEmptyHtml = plainHtml.replace(JSON.stringify(texts), "[]");
  for (let i = 0; i < LOADS; i++) {
    await page.goto(app.url);
    await page.waitForSelector(".pane.on .chat-pane[aria-label='Chat with streamer'][data-phase='ready']", { timeout: 60000 });
    await page.waitForTimeout(300);
    emptyHeap.push(await heapMb(page));
    if (SNAPSHOTS && i === LOADS - 1) snapshots.push(await snap(page, "the pane, empty", "pane-empty"));
    await page.goto("data:text/html;base64," + Buffer.from(plainEmptyHtml).toString("base64"));
    await page.waitForFunction(() => window.__painted !== undefined);
    plainEmptyHeap.push(await heapMb(page));
  }
  await page.close();

  step("loads done");
  // Road 2: streamed deltas to final paint.
  const pane = [], plain = [], paneLong = [], plainLong = [];
  const sp = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  sp.on("pageerror", (e) => console.error("pageerror:", e.message));
  await sp.goto(app.url);
  await sp.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  await sp.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^streamer/ }).click();
  await sp.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 }).catch(async (e) => {
    throw new Error(`the streaming agent's pane: ${await sp.locator(".pane.on .chat-pane").getAttribute("data-phase").catch(() => "-")} ${await sp.locator(".pane.on").textContent().catch(() => "")}\n${e.message}`);
  });
  const composer = sp.locator(".pane.on").getByRole("textbox", { name: "Message" });
  for (let i = 0; i < STREAMS; i++) {
    await composer.fill(`${ASK} ${i}`);
    // The list draws only the rows near its viewport, so the new reply is
    // found by its place in the list, past every row there before.
    const before = await listCount(sp);
    const r = await longestTask(sp, () =>
      sp.evaluate(
        ({ end, before }) =>
          new Promise((res) => {
            const ta = document.querySelector(".pane.on textarea[aria-label='Message']") ?? document.activeElement;
            const t0 = performance.now();
            const look = () => {
              const a = [...document.querySelectorAll(".pane.on .messages .vrow")].filter((r) => Number(r.dataset.rowIndex) >= before && r.querySelector(".msg.assistant"));
              if (a.length && a[a.length - 1].textContent.includes(end)) requestAnimationFrame(() => setTimeout(() => res(performance.now() - t0), 0));
              else requestAnimationFrame(look);
            };
            ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
            requestAnimationFrame(look);
          }),
        { end: END, before },
      ),
    );
    step(`pane stream ${i}: ${r.value?.toFixed(0)} ms`);
    pane.push(r.value);
    paneLong.push(r.longest);
    await sp.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
  }
  const streamHeap = await heapMb(sp);
  if (SNAPSHOTS) snapshots.push(await snap(sp, "the pane, streamed", "pane-streamed"));
  await sp.close();

  // The plain page: same origin and key, the same commands and events; the
  // deltas' texts are appended to one element once per animation frame.
  // The app's own page is loaded with its scripts refused, so none of the
  // app's code runs beside it; the window's key is in the address.
  const bp = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await bp.route(/\.m?js(\?.*)?$/, (r) => r.abort());
  await bp.goto(app.url);
  const windowKey = await bp.evaluate(() => {
    document.body.replaceChildren();
    return new URLSearchParams(location.hash.slice(1)).get("key");
  });
  for (let i = 0; i < STREAMS; i++) {
    const r = await longestTask(bp, () =>
      bp.evaluate(
        async ({ end, ask, key }) => {
          const call = (cmd, args) =>
            fetch(`/ipc/${encodeURIComponent("plugin:agents|" + cmd)}`, { method: "POST", headers: { "x-quorrin-key": key, "content-type": "application/json" }, body: JSON.stringify(args) }).then((r) => r.json());
          const out = document.createElement("div");
          out.style.cssText = "white-space:pre-wrap;height:700px;overflow:auto";
          document.body.replaceChildren(out);
          const ws = new WebSocket(`ws://${location.host}/events`, [`quorrin-key.${key}`]);
          const opened = await Promise.race([new Promise((r) => ws.addEventListener("open", () => r(true), { once: true })), new Promise((r) => setTimeout(() => r(false), 10000))]);
          if (!opened) return { failed: "the event socket did not open" };
          const subscribed = await call("gui_subscribe", { agentId: "stream-1" }).then((v) => v, (e) => ({ failed: String(e) }));
          if (subscribed?.failed) return subscribed;
          let pending = "";
          let seen = false;
          let raf = null;
          let frames = 0, deltas = 0;
          return new Promise((res) => {
            let t0 = 0;
            setTimeout(() => (ws.close(), res({ timedOut: true, frames, deltas, tail: out.textContent.slice(-80) })), 60000);
            const paint = () => {
              raf = null;
              out.append(pending);
              out.scrollTop = out.scrollHeight;
              pending = "";
              if (seen) requestAnimationFrame(() => setTimeout(() => (ws.close(), res(performance.now() - t0)), 0));
            };
            ws.onmessage = (m) => {
              const f = JSON.parse(m.data);
              if (f.event !== "gui:event:stream-1") return;
              frames++;
              const ev = f.payload?.payload?.event;
              if (f.payload?.payload?.type !== "stream_event" || ev?.type !== "content_block_delta" || typeof ev.delta?.text !== "string") return;
              pending += ev.delta.text;
              deltas++;
              if (ev.delta.text.includes(end)) seen = true;
              if (raf === null) raf = requestAnimationFrame(paint);
            };
            t0 = performance.now();
            void call("gui_send", { agentId: "stream-1", content: [{ type: "text", text: ask }], messageId: `plain-${Date.now()}` });
          });
        },
        { end: END, ask: `${ASK} plain ${i}`, key: windowKey },
      ),
    );
    step(`plain stream ${i}: ${JSON.stringify(r.value)}`);
    plain.push(typeof r.value === "number" ? r.value : NaN);
    plainLong.push(r.longest);
    // The turn ends before the next one is sent.
    await bp.waitForTimeout(1500);
  }
  const plainStreamHeap = await heapMb(bp);
  if (SNAPSHOTS) snapshots.push(await snap(bp, "the plain stream page", "plain-stream"));
  await bp.close();

  const load = (await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ");
  const r1 = med(tti) / med(plainTti), r2 = med(heap) / med(plainHeap), r3 = med(pane) / med(plain);
  const goal = (r, g) => `goal <= ${g.toFixed(2)}: ${r <= g ? "met" : "missed"}`;
  console.log(`ui_chat_bench: real quorrin, tillerd and Claude Code CLI (headless chromium), load average ${load}`);
  console.log(`  ${MESSAGES} hydrated messages (${shown} in the list): open to interactive p50 ${fmt(tti)}; plain list page p50 ${fmt(plainTti)}`);
  console.log(`  ratio ${r1.toFixed(2)} (${goal(r1, 1.5)})`);
  console.log(`  JS heap after a collection ${med(heap).toFixed(1)} MiB; plain list page ${med(plainHeap).toFixed(1)} MiB; ratio ${r2.toFixed(2)} (${goal(r2, 2)})`);
  const growth = med(heap) - med(emptyHeap), plainGrowth = med(plainHeap) - med(plainEmptyHeap);
  console.log(`  the messages' heap: the pane ${med(emptyHeap).toFixed(2)} MiB empty, +${growth.toFixed(2)} MiB with them; the plain page ${med(plainEmptyHeap).toFixed(2)} MiB empty, +${plainGrowth.toFixed(2)} MiB; growth ratio ${(growth / plainGrowth).toFixed(2)} (${goal(growth / plainGrowth, 1.5)})`);
  console.log(`  ${DELTAS} streamed deltas to final paint, the pane p50 ${fmt(pane)}; plain element per frame p50 ${fmt(plain)}`);
  console.log(`  ratio ${r3.toFixed(2)} (${goal(r3, 1.5)})`);
  console.log(`  longest main-thread task while streaming: the pane ${Math.max(...paneLong).toFixed(1)} ms; the plain page ${Math.max(...plainLong).toFixed(1)} ms`);
  const r4 = streamHeap / plainStreamHeap;
  console.log(`  JS heap after the streams and a collection ${streamHeap.toFixed(1)} MiB; plain stream page ${plainStreamHeap.toFixed(1)} MiB; ratio ${r4.toFixed(2)} (${goal(r4, 1.5)})`);
  for (const [label, sum] of snapshots) printHeapSummary(label, sum);
  // Where an open's time goes: the pane's own connect lines and the
  // engine's hydrate lines.
  const lines = (text, re) => text.split("\n").filter((l) => re.test(l)).slice(-3);
  for (const l of lines(app.log(), /connect_ready/)) console.log(`    ${l.trim()}`);
  for (const l of lines(engine.log(), /tillerd\.hydrate agent=long-1|claude_hydrate/)) console.log(`    ${l.trim()}`);
} finally {
  if (process.env.QUORRIN_CHAT_BENCH_LOGS) {
    writeFileSync(join(process.env.QUORRIN_CHAT_BENCH_LOGS, "app.log"), app.log());
    writeFileSync(join(process.env.QUORRIN_CHAT_BENCH_LOGS, "engine.log"), engine.log());
  }
  await browser.close();
  await engine?.stop();
  streaming?.stop();
  model?.stop();
  await app.stop();
}
