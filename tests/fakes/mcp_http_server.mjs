// A minimal MCP server over streamable HTTP on 127.0.0.1, for the harness
// CLIs to connect to offline: it answers initialize, tools/list (one tool)
// and tools/call, accepts notifications, and logs every request's method
// and whether it carried an authorization header.
//
// Usage: node mcp_http_server.mjs [--log FILE]
// Prints "listening <port>" on its first stdout line; ends when stdin ends.
import { createServer } from 'node:http';
import { appendFileSync } from 'node:fs';

const logAt = process.argv.indexOf('--log');
const logFile = logAt > 0 ? process.argv[logAt + 1] : null;

const server = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => {
    body += d;
    if (body.length > 1 << 20) req.destroy();
  });
  req.on('end', () => {
    if (req.method !== 'POST') {
      res.writeHead(405, { allow: 'POST' });
      return res.end();
    }
    let msg;
    try {
      msg = JSON.parse(body);
    } catch {
      res.writeHead(400, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } }));
    }
    if (logFile) appendFileSync(logFile, JSON.stringify({ method: msg.method ?? null, auth: req.headers.authorization !== undefined }) + '\n');
    if (msg.id === undefined || msg.id === null) {
      res.writeHead(202);
      return res.end();
    }
    let result;
    if (msg.method === 'initialize') {
      result = {
        protocolVersion: msg.params?.protocolVersion ?? '2025-03-26',
        capabilities: { tools: {} },
        serverInfo: { name: 'docs', version: '1.0.0' },
      };
    } else if (msg.method === 'tools/list') {
      result = { tools: [{ name: 'lookup', description: 'Looks a word up.', inputSchema: { type: 'object', properties: { word: { type: 'string' } } } }] };
    } else if (msg.method === 'tools/call') {
      result = { content: [{ type: 'text', text: 'found it' }] };
    } else if (msg.method === 'ping') {
      result = {};
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'method not found' } }));
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }));
  });
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
