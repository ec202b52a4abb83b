// A small MCP server on the SDK's Streamable HTTP transport with three tools
// ("add"; "slow", which sleeps while it reports progress and stops when
// cancelled; "announce", after which the server sends a notification outside
// any request), used as the real peer of the bridge's integration tests.
//
//   node mcp_server.mjs json|sse|express <request-log> [port]
//
// json and sse answer POSTs with JSON bodies or event streams on a plain
// node HTTP server; express serves JSON answers on the SDK's Express app
// (createMcpExpressApp) at /mcp only, as the SDK's example servers do, with
// Express's own answers to a wrong path, a malformed or an oversized body.
//
// Prints {"port": N} once listening on 127.0.0.1 (port 0 or absent: chosen
// by the system). Every HTTP request is appended to <request-log> as one
// JSON line: HTTP method, the session, Accept and protocol-version headers,
// and the JSON-RPC method or id of the body; the slow tool adds a line when
// it starts, finishes or sees its cancellation.
import { randomUUID } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

import { createMcpExpressApp } from '@modelcontextprotocol/sdk/server/express.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const [mode, logPath, portArg] = process.argv.slice(2);
if (!['json', 'sse', 'express'].includes(mode) || !logPath) {
  console.error('usage: mcp_server.mjs json|sse|express <request-log> [port]');
  process.exit(2);
}
const record = (entry) => appendFileSync(logPath, JSON.stringify({ ...entry, at: Date.now() }) + '\n');

// One MCP server and transport per session, as servers built on the SDK
// keep them; an unknown session id gets 404, as the protocol asks.
function newServer() {
  const server = new McpServer({ name: 'bridge-test-server', version: '1.0.0' });
  server.registerTool(
    'add',
    { description: 'Adds two numbers', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }, extra) => {
      // With an event stream the server may talk before it answers.
      const token = extra._meta?.progressToken;
      if (mode === 'sse' && token !== undefined) {
        await extra.sendNotification({
          method: 'notifications/progress',
          params: { progressToken: token, progress: 1, total: 2, message: 'adding' },
        });
        // The answer follows later, so the client must see the notification
        // while the stream is still open.
        await new Promise((resolve) => setTimeout(resolve, 300));
      }
      return { content: [{ type: 'text', text: String(a + b) }] };
    },
  );

  server.registerTool(
    'slow',
    { description: 'Sleeps for ms milliseconds, reporting progress', inputSchema: { ms: z.number().optional() } },
    async ({ ms }, extra) => {
      const total = ms ?? 5000;
      const token = extra._meta?.progressToken;
      const started = Date.now();
      record({ slow: 'started', id: extra.requestId });
      for (let step = 1; Date.now() - started < total; ++step) {
        if (extra.signal.aborted) {
          record({ slow: 'cancelled', id: extra.requestId });
          return { content: [] };
        }
        if (token !== undefined) {
          await extra.sendNotification({
            method: 'notifications/progress',
            params: { progressToken: token, progress: step, message: 'sleeping' },
          });
        }
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, Math.min(250, total));
          extra.signal.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
        });
      }
      if (extra.signal.aborted) {
        record({ slow: 'cancelled', id: extra.requestId });
        return { content: [] };
      }
      record({ slow: 'finished', id: extra.requestId });
      return { content: [{ type: 'text', text: 'slept' }] };
    },
  );
  server.registerTool(
    'announce',
    { description: 'Announces a change of the tool list shortly after it answers' },
    async () => {
      // Sent outside any request: it can reach the client only on the GET stream.
      setTimeout(() => server.sendToolListChanged(), 100);
      return { content: [{ type: 'text', text: 'announced' }] };
    },
  );
  return server;
}

const sessions = new Map();

async function transportFor(req, res, body) {
  const sid = req.headers['mcp-session-id'];
  if (sid !== undefined) {
    const known = sessions.get(sid);
    if (!known) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
    }
    return known;
  }
  if (req.method !== 'POST' || body?.method !== 'initialize') {
    res.writeHead(400, { 'Content-Type': 'application/json' })
      .end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'No session' }, id: null }));
    return undefined;
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => {
      sessions.set(id, transport);
      record({ issued: id });
    },
    enableJsonResponse: mode !== 'sse',
  });
  transport.onclose = () => {
    if (transport.sessionId) sessions.delete(transport.sessionId);
  };
  await newServer().connect(transport);
  return transport;
}

async function handle(req, res, body) {
  record({
    http: req.method,
    session: req.headers['mcp-session-id'] ?? null,
    accept: req.headers['accept'] ?? null,
    version: req.headers['mcp-protocol-version'] ?? null,
    rpc: body?.method ?? null,
    id: body?.id ?? null,
  });
  try {
    const transport = await transportFor(req, res, body);
    if (transport) await transport.handleRequest(req, res, body);
  } catch (e) {
    console.error('handleRequest failed:', e);
    if (!res.headersSent) res.writeHead(500).end();
  }
}

let http;
if (mode === 'express') {
  process.env.NODE_ENV = 'test';  // Express logs the stack of every error page it sends otherwise
  const app = createMcpExpressApp();
  app.all('/mcp', (req, res) => handle(req, res, req.body));
  http = app.listen(Number(portArg ?? 0), '127.0.0.1');
} else {
  http = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body;
      try {
        body = text ? JSON.parse(text) : undefined;
      } catch {
        body = undefined;
      }
      handle(req, res, body);
    });
  });
  http.listen(Number(portArg ?? 0), '127.0.0.1');
}
http.on('listening', () => {
  process.stdout.write(JSON.stringify({ port: http.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
// The test holds our standard input: when it ends (the test is gone, however
// it ended) so do we, and no server is left holding the test runner's output.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
