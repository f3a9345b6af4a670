// fake_model_server: a scripted stand-in for a harness's model service on
// 127.0.0.1, so the real harness CLIs run whole turns offline. It answers
// POST /v1/messages (the Anthropic-style API: streamed as server-sent
// events when the request asks for a stream, else as one JSON message) and
// POST /v1/responses (the OpenAI-style responses API, always streamed)
// from one scenario, answers the few other requests a CLI makes at start
// minimally, and logs every request.
//
// Usage: node fake_model_server.mjs --scenario FILE [--log FILE]
// Prints "listening <port>" on its first stdout line; ends when stdin ends.
//
// Scenario (JSON):
//   {"rules": [ {"when": {...}, "reply": {...}}, ... ], "default": {reply}}
// The first rule whose "when" holds answers; a rule with "times": n answers
// n requests only. "when" members (all must hold; none means every request):
//   "lastUserText": "s"   the text of the last user message contains s
//   "toolResult": true    the last user message carries a tool_result
//   "toolResultText": "s" ... whose text contains s
//   "tools": true         the request offers tools (the main conversation)
// "reply" members:
//   "text": "s"                     one text block
//   "toolUse": {"name","input"}     one tool_use block (stop_reason tool_use);
//                                   on /v1/responses a function_call item
//                                   whose arguments are the input as JSON text
//                                   (and its "namespace" when given: a tool
//                                   offered inside a namespace, as Codex
//                                   offers an MCP server's).
//                                   An input value {"$match": "regex"} becomes
//                                   the first group of the regex's last match
//                                   in the conversation's user texts and tool
//                                   results (a number when it is all digits),
//                                   so a call can name what an earlier result
//                                   showed (a URL, an element's ref)
//   "status": n, "body": {..}, "headers": {..}   an error answer as given
//   "delayMs": n                    wait before answering
//   "stallMs": n                    after the first text delta, wait n ms
//                                   (or until the client goes) before ending
//
// GET /api/oauth/usage (the account usage service) answers from the
// scenario's "usage" list, one reply a request in order, the last one
// repeated: {"status": n (200), "body": {..}} or {"status": n, "raw": "text"}.
// Its log line carries the request's authorization and anthropic-beta
// headers, so a test sees what credential arrived.
//
// On /v1/responses the facts come from the "input" items: the last user
// message's input_text parts, and the function_call_output items after it.
//
// The request log (--log) gets one JSON line per request:
//   {"method","path","model","stream","lastUserText","toolResultText","toolResultImages","tools","toolNames",
//    "systemText","messages","retry"}
// where toolResultImages lists the images of the last tool results as
// {"mediaType","bytes","width","height"} (bytes decoded; the size read from
// a PNG's header, else 0),
// systemText what the harness put before the conversation: the
// system blocks (messages API), or the instructions and the developer and
// system messages (responses API), messages the length of the conversation
// sent (messages API), and retry the client's own retry count header, so a
// request the client sent again tells apart from a second turn.
import http from 'node:http';
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const scenario = JSON.parse(fs.readFileSync(opt('--scenario'), 'utf8'));
const logPath = opt('--log');
const counts = new Map();
let seq = 0;
let usageSeen = 0;

function blockText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((b) => {
      if (b && b.type === 'text') return b.text;
      if (b && b.type === 'tool_result') return blockText(b.content);
      return '';
    })
    .join('\n');
}

function lastUser(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  for (let i = msgs.length - 1; i >= 0; i--) if (msgs[i].role === 'user') return msgs[i];
  return null;
}

// An image the model was given: an Anthropic image block, or a data URL
// (the responses API's input_image), anywhere inside `v`.
function imagesIn(v, out = []) {
  if (typeof v === 'string') {
    const m = /^data:(image\/[a-z]+);base64,(.*)$/s.exec(v);
    if (m) out.push(imageFact(m[1], m[2]));
  } else if (Array.isArray(v)) {
    for (const x of v) imagesIn(x, out);
  } else if (v && typeof v === 'object') {
    if (v.type === 'image' && v.source && typeof v.source.data === 'string') out.push(imageFact(v.source.media_type, v.source.data));
    else for (const x of Object.values(v)) imagesIn(x, out);
  }
  return out;
}

function imageFact(mediaType, base64) {
  const b = Buffer.from(base64, 'base64');
  const png = b.length >= 24 && b.readUInt32BE(0) === 0x89504e47;
  return { mediaType, bytes: b.length, width: png ? b.readUInt32BE(16) : 0, height: png ? b.readUInt32BE(20) : 0 };
}

// Every user text and tool result of the conversation, in order.
function conversationText(body) {
  const parts = [];
  for (const m of Array.isArray(body.messages) ? body.messages : []) if (m && m.role === 'user') parts.push(blockText(m.content));
  for (const it of Array.isArray(body.input) ? body.input : []) {
    if (!it) continue;
    if (it.type === 'message' && it.role === 'user') {
      const c = it.content;
      parts.push(typeof c === 'string' ? c : (Array.isArray(c) ? c : []).map((p) => (p && p.text) || '').join('\n'));
    }
    if (it.type === 'function_call_output') parts.push(outputText(it));
  }
  return parts.join('\n');
}

// A tool call's input with every {"$match": re} filled from the conversation.
function fillInput(v, text) {
  if (Array.isArray(v)) return v.map((x) => fillInput(x, text));
  if (!v || typeof v !== 'object') return v;
  if (typeof v.$match === 'string' && Object.keys(v).length === 1) {
    let found = null;
    for (const m of text.matchAll(new RegExp(v.$match, 'g'))) found = m[1] ?? m[0];
    if (found === null) return null;
    return /^\d+$/.test(found) ? Number(found) : found;
  }
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fillInput(x, text)]));
}

function facts(body) {
  const u = lastUser(body);
  const content = u ? u.content : '';
  const blocks = Array.isArray(content) ? content : [];
  const results = blocks.filter((b) => b && b.type === 'tool_result');
  const texts = blocks.filter((b) => b && b.type === 'text').map((b) => b.text);
  return {
    lastUserText: typeof content === 'string' ? content : texts.join('\n'),
    toolResult: results.length > 0,
    toolResultText: results.map((r) => blockText(r.content)).join('\n'),
    toolResultImages: imagesIn(results.map((r) => r.content)),
    tools: Array.isArray(body.tools) && body.tools.length > 0,
  };
}

// A function_call_output's text: the output itself, or the texts of its
// content items (Codex gives an MCP tool's result as input_text and
// input_image items).
function outputText(o) {
  if (typeof o.output === 'string') return o.output;
  if (Array.isArray(o.output)) return o.output.map((p) => (p && typeof p.text === 'string' ? p.text : '')).filter(Boolean).join('\n');
  return JSON.stringify(o.output ?? '');
}

// The same facts of a responses-API request.
function responsesFacts(body) {
  const items = Array.isArray(body.input) ? body.input : [];
  let last = -1;
  for (let i = items.length - 1; i >= 0; i--) {
    if (items[i] && items[i].type === 'message' && items[i].role === 'user') {
      last = i;
      break;
    }
  }
  const u = last >= 0 ? items[last] : null;
  const parts = u && Array.isArray(u.content) ? u.content : [];
  const outputs = items.slice(last + 1).filter((it) => it && it.type === 'function_call_output');

  return {
    lastUserText: u && typeof u.content === 'string' ? u.content
      : parts.filter((p) => p && (p.type === 'input_text' || p.type === 'text')).map((p) => p.text).join('\n'),
    toolResult: outputs.length > 0,
    toolResultText: outputs.map(outputText).join('\n'),
    toolResultImages: imagesIn(outputs.map((o) => o.output)),
    tools: Array.isArray(body.tools) && body.tools.length > 0,
  };
}

function matches(when, f) {
  if (!when) return true;
  if (when.lastUserText !== undefined && !f.lastUserText.includes(when.lastUserText)) return false;
  if (when.toolResult !== undefined && f.toolResult !== when.toolResult) return false;
  if (when.toolResultText !== undefined && !f.toolResultText.includes(when.toolResultText)) return false;
  if (when.tools !== undefined && f.tools !== when.tools) return false;
  return true;
}

function choose(f) {
  const rules = scenario.rules || [];
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (!matches(r.when, f)) continue;
    const used = counts.get(i) || 0;
    if (r.times !== undefined && used >= r.times) continue;
    counts.set(i, used + 1);
    return r.reply;
  }
  return scenario.default || { text: 'ok' };
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

function message(model, content, stop) {
  return {
    id: `msg_fake_${++seq}`,
    type: 'message',
    role: 'assistant',
    model,
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 12, output_tokens: 6, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
}

async function answerMessages(req, res, body) {
  const f = facts(body);
  const reply = choose(f);
  if (reply.delayMs) await sleep(reply.delayMs);
  if (reply.status) {
    res.writeHead(reply.status, { 'content-type': 'application/json', ...(reply.headers || {}) });
    res.end(JSON.stringify(reply.body || { type: 'error', error: { type: 'api_error', message: 'fake' } }));
    return;
  }
  const model = body.model || 'claude-sonnet-4-5';
  const tool = reply.toolUse && { ...reply.toolUse, input: fillInput(reply.toolUse.input, conversationText(body)) };
  const toolId = `toolu_fake_${++seq}`;
  const content = tool
    ? [{ type: 'tool_use', id: toolId, name: tool.name, input: tool.input || {} }]
    : [{ type: 'text', text: reply.text ?? 'ok' }];
  const stop = tool ? 'tool_use' : 'end_turn';
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(message(model, content, stop)));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const start = message(model, [], null);
  start.usage.output_tokens = 1;
  send('message_start', { message: start });
  if (tool) {
    send('content_block_start', { index: 0, content_block: { type: 'tool_use', id: toolId, name: tool.name, input: {} } });
    send('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(tool.input || {}) } });
  } else {
    const text = reply.text ?? 'ok';
    const half = Math.ceil(text.length / 2);
    send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: text.slice(0, half) } });
    if (reply.stallMs) {
      const gone = new Promise((res2) => res.on('close', res2));
      await Promise.race([sleep(reply.stallMs), gone]);
      if (res.destroyed || res.writableEnded) return;
    }
    if (text.length > half) send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: text.slice(half) } });
  }
  send('content_block_stop', { index: 0 });
  send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 6 } });
  send('message_stop', {});
  res.end();
}

async function answerResponses(req, res, body) {
  const reply = choose(responsesFacts(body));
  if (reply.delayMs) await sleep(reply.delayMs);
  if (reply.status) {
    res.writeHead(reply.status, { 'content-type': 'application/json', ...(reply.headers || {}) });
    res.end(JSON.stringify(reply.body || { error: { type: 'server_error', message: 'fake' } }));
    return;
  }
  const n = ++seq;
  const responseId = `resp_fake_${n}`;
  const model = body.model || 'gpt-fake';
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send('response.created', { response: { id: responseId, object: 'response', status: 'in_progress', model, output: [] } });
  let item;
  const tool = reply.toolUse && { ...reply.toolUse, input: fillInput(reply.toolUse.input, conversationText(body)) };
  if (tool) {
    item = { type: 'function_call', id: `fc_fake_${n}`, call_id: `call_fake_${n}`, name: tool.name,
             arguments: JSON.stringify(tool.input || {}), status: 'completed' };
    if (tool.namespace) item.namespace = tool.namespace;
    send('response.output_item.added', { output_index: 0, item: { ...item, arguments: '', status: 'in_progress' } });
  } else {
    const text = reply.text ?? 'ok';
    const id = `msg_fake_${n}`;
    send('response.output_item.added', { output_index: 0,
      item: { type: 'message', id, role: 'assistant', status: 'in_progress', content: [] } });
    const half = Math.ceil(text.length / 2);
    const delta = (d) => send('response.output_text.delta', { item_id: id, output_index: 0, content_index: 0, delta: d });
    delta(text.slice(0, half));
    if (reply.stallMs) {
      const gone = new Promise((res2) => res.on('close', res2));
      await Promise.race([sleep(reply.stallMs), gone]);
      if (res.destroyed || res.writableEnded) return;
    }
    if (text.length > half) delta(text.slice(half));
    item = { type: 'message', id, role: 'assistant', status: 'completed',
             content: [{ type: 'output_text', text, annotations: [] }] };
  }
  send('response.output_item.done', { output_index: 0, item });
  send('response.completed', { response: { id: responseId, object: 'response', status: 'completed', model,
    output: [item], usage: { input_tokens: 12, input_tokens_details: { cached_tokens: 0 }, output_tokens: 6,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 18 } } });
  res.end();
}

function systemText(body) {
  const parts = [];
  if (body.system !== undefined) parts.push(typeof body.system === 'string' ? body.system : blockText(body.system));
  if (typeof body.instructions === 'string') parts.push(body.instructions);
  for (const it of Array.isArray(body.input) ? body.input : []) {
    if (!it || it.type !== 'message' || (it.role !== 'developer' && it.role !== 'system')) continue;
    for (const c of Array.isArray(it.content) ? it.content : []) if (c && typeof c.text === 'string') parts.push(c.text);
  }
  return parts.join('\n');
}

function log(entry) {
  if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
}

// The model APIs: how a request's facts are read and how it is answered.
const apis = {
  '/v1/messages': { facts, answer: answerMessages, stream: (body) => !!body.stream },
  '/v1/responses': { facts: responsesFacts, answer: answerResponses, stream: () => true },
};

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = {};
    }
    const path = (req.url || '').split('?')[0];
    const api = req.method === 'POST' ? apis[path] : undefined;
    if (api) {
      const f = api.facts(body);
      log({ method: req.method, path, model: body.model, stream: api.stream(body), lastUserText: f.lastUserText,
            toolResultText: f.toolResultText, toolResultImages: f.toolResultImages, tools: f.tools,
            toolNames: Array.isArray(body.tools) ? body.tools.map((t) => t && (t.name || (t.function && t.function.name))) : [],
            systemText: systemText(body), messages: Array.isArray(body.messages) ? body.messages.length : undefined,
            retry: req.headers['x-stainless-retry-count'] });
      try {
        await api.answer(req, res, body);
      } catch (e) {
        if (!res.headersSent) res.writeHead(500);
        res.end();
      }
      return;
    }
    if (req.method === 'GET' && path === '/api/oauth/usage') {
      const replies = Array.isArray(scenario.usage) ? scenario.usage : [];
      const reply = replies.length ? replies[Math.min(usageSeen, replies.length - 1)] : { status: 404, raw: '' };
      usageSeen++;
      log({ method: req.method, path, authorization: req.headers.authorization, beta: req.headers['anthropic-beta'] });
      res.writeHead(reply.status || 200, { 'content-type': 'application/json' });
      res.end(reply.raw !== undefined ? reply.raw : JSON.stringify(reply.body ?? {}));
      return;
    }
    log({ method: req.method, path, unknown: true });
    if (req.method === 'POST' && path === '/v1/messages/count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 12 }));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
