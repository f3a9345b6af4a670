// A minimal MCP server over streamable HTTP on 127.0.0.1, for the harness
// CLIs to connect to offline: it answers initialize, tools/list (one tool)
// and tools/call, accepts notifications, and logs every request's method
// and whether it carried an authorization header. With --auth it is a
// server that needs a sign-in: a request without a bearer token is refused
// 401, naming its OAuth metadata (a protected resource, an authorization
// server with dynamic registration), so a client finds where to sign in.
//
// Usage: node mcp_http_server.mjs [--log FILE] [--auth]
// Prints "listening <port>" on its first stdout line; ends when stdin ends.
import { createServer } from 'node:http';
import { appendFileSync } from 'node:fs';

const logAt = process.argv.indexOf('--log');
const logFile = logAt > 0 ? process.argv[logAt + 1] : null;
const needsAuth = process.argv.includes('--auth');
const json = (res, code, v) => {
  res.writeHead(code, { 'content-type': 'application/json' });
  res.end(JSON.stringify(v));
};

const server = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => {
    body += d;
    if (body.length > 1 << 20) req.destroy();
  });
  req.on('end', () => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const path = new URL(req.url, base).pathname;
    if (needsAuth) {
      if (logFile) appendFileSync(logFile, JSON.stringify({ path, method: req.method }) + '\n');
      if (path.startsWith('/.well-known/oauth-protected-resource'))
        return json(res, 200, { resource: `${base}/mcp`, authorization_servers: [base] });
      if (path.startsWith('/.well-known/oauth-authorization-server') || path.startsWith('/.well-known/openid-configuration'))
        return json(res, 200, {
          issuer: base,
          authorization_endpoint: `${base}/authorize`,
          token_endpoint: `${base}/token`,
          registration_endpoint: `${base}/register`,
          response_types_supported: ['code'],
          grant_types_supported: ['authorization_code', 'refresh_token'],
          code_challenge_methods_supported: ['S256'],
          token_endpoint_auth_methods_supported: ['none'],
        });
      if (path === '/register') {
        let asked = {};
        try {
          asked = JSON.parse(body);
        } catch {
          // an empty registration
        }
        return json(res, 201, { ...asked, client_id: 'fake-client', token_endpoint_auth_method: 'none' });
      }
      if (!req.headers.authorization) {
        res.writeHead(401, { 'www-authenticate': `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"`, 'content-type': 'application/json' });
        return res.end(JSON.stringify({ error: 'invalid_token' }));
      }
    }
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
