// The baseline the fan-out benchmark measures the engine against: a plain
// Node.js relay doing the same job as the engine on that path. It spawns a
// harness per agent, splits its stdout into lines, parses each as JSON,
// wraps it in the engine's envelope and sends it to every subscriber over
// `ws`. Clients prove themselves with the bearer token at the upgrade; a
// client whose socket buffer is past the bound loses events (told once per
// run of drops, as the engine does) instead of growing the relay's memory.
//
// Speaks the few messages the benchmark's driver sends: hello, subscribe,
// spawn, release. Prints "relay.listen port=N" once it listens.
//
// Usage: RELAY_TOKEN=... node relay.mjs [port]
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { timingSafeEqual } from 'node:crypto';
import { StringDecoder } from 'node:string_decoder';
import { WebSocketServer } from 'ws';

const token = process.env.RELAY_TOKEN;
if (!token) {
  console.error('relay: RELAY_TOKEN is not set');
  process.exit(2);
}
const expected = Buffer.from(`Bearer ${token}`);
const MAX_BUFFERED = 16 * 1024 * 1024; // the engine's out-queue byte bound
const RECORD_CAP = 64 * 1024 * 1024;

function authorized(req) {
  const got = Buffer.from(req.headers.authorization ?? '');
  return got.length === expected.length && timingSafeEqual(got, expected);
}

// agentId -> { child, subscribers: Set<ws> }
const agents = new Map();

function agentOf(id) {
  let a = agents.get(id);
  if (!a) {
    a = { child: null, subscribers: new Set() };
    agents.set(id, a);
  }
  return a;
}

function frame(agentId, msg) {
  return JSON.stringify({ v: 2, agentId, msg });
}

function deliver(ws, agentId, text, ordinary) {
  if (ws.readyState !== ws.OPEN) return;
  if (ordinary && ws.bufferedAmount > MAX_BUFFERED) {
    if (!ws.lagging) {
      ws.lagging = true;
      ws.send(frame(agentId, { type: 'error', code: 'lagged', message: 'events dropped; rehydrate' }));
    }
    return;
  }
  ws.lagging = false;
  ws.send(text);
}

function broadcast(agentId, a, msg, ordinary = true) {
  if (a.subscribers.size === 0) return;
  const text = frame(agentId, msg); // encoded once for every subscriber
  for (const ws of a.subscribers) deliver(ws, agentId, text, ordinary);
}

function startChild(agentId, a, argv, cwd) {
  const child = spawn(argv[0], argv.slice(1), { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  a.child = child;
  const decoder = new StringDecoder('utf8');
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += decoder.write(chunk);
    let start = 0;
    for (;;) {
      const nl = pending.indexOf('\n', start);
      if (nl < 0) break;
      const line = pending.slice(start, nl).trim();
      start = nl + 1;
      if (!line) continue;
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        broadcast(agentId, a, { type: 'unparsedLine', len: line.length });
        continue;
      }
      if (record === null || typeof record !== 'object' || Array.isArray(record)) {
        broadcast(agentId, a, { type: 'unparsedLine', len: line.length });
        continue;
      }
      broadcast(agentId, a, { type: 'event', payload: record });
    }
    pending = pending.slice(start);
    if (pending.length > RECORD_CAP) pending = '';
  });
  child.stderr.resume();
  child.stdin.on('error', () => {});
  child.on('exit', (code, signal) => {
    broadcast(agentId, a, { type: 'procExit', code, signal }, false);
    if (a.child === child) a.child = null;
    for (const ws of a.releasing ?? []) deliver(ws, agentId, frame(agentId, { type: 'released' }), false);
    a.releasing = null;
  });
  return child;
}

function onMessage(ws, data) {
  let env;
  try {
    env = JSON.parse(data);
  } catch {
    ws.send(JSON.stringify({ v: 2, msg: { type: 'error', code: 'badEnvelope', message: 'not JSON' } }));
    return;
  }
  const msg = env?.msg ?? {};
  const agentId = typeof env?.agentId === 'string' ? env.agentId : null;
  switch (msg.type) {
    case 'hello':
      ws.send(JSON.stringify({ v: 2, msg: { type: 'welcome', protocolVersion: 2, daemonVersion: 'relay' } }));
      return;
    case 'subscribe': {
      if (!agentId) break;
      const a = agentOf(agentId);
      a.subscribers.add(ws);
      ws.agents.add(agentId);
      ws.send(frame(agentId, { type: 'turnIdle' }));
      return;
    }
    case 'spawn': {
      if (!agentId || !Array.isArray(msg.argv) || msg.argv.length === 0) break;
      const a = agentOf(agentId);
      if (a.child) {
        ws.send(frame(agentId, { type: 'error', code: 'alreadyRunning', message: 'agent is running' }));
        return;
      }
      const child = startChild(agentId, a, msg.argv.map(String), typeof msg.cwd === 'string' ? msg.cwd : '/');
      child.once('spawn', () => ws.send(frame(agentId, { type: 'spawned', pid: child.pid })));
      child.once('error', (e) => ws.send(frame(agentId, { type: 'error', code: 'spawnFailed', message: e.message })));
      return;
    }
    case 'release': {
      if (!agentId) break;
      const a = agents.get(agentId);
      if (!a?.child) {
        ws.send(frame(agentId, { type: 'released' }));
        return;
      }
      (a.releasing ??= []).push(ws);
      a.child.stdin.end();
      return;
    }
    default:
      break;
  }
  ws.send(frame(agentId, { type: 'error', code: 'badRequest', message: `unsupported message ${msg.type}` }));
}

const server = createServer((req, res) => {
  res.writeHead(404).end();
});
const wss = new WebSocketServer({ noServer: true, maxPayload: 33 * 1024 * 1024, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  if (!authorized(req)) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
wss.on('connection', (ws) => {
  ws.agents = new Set();
  ws.lagging = false;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) onMessage(ws, data.toString());
  });
  ws.on('close', () => {
    for (const id of ws.agents) agents.get(id)?.subscribers.delete(ws);
  });
  ws.on('error', () => ws.terminate());
});

server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  console.log(`relay.listen port=${server.address().port}`);
});
