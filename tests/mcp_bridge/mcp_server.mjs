// A small MCP server on the SDK's Streamable HTTP transport with one tool,
// used as the real peer of the bridge's integration test.
//
//   node mcp_server.mjs json|sse <request-log>
//
// Prints {"port": N} once listening on 127.0.0.1 (port chosen by the
// system). Every HTTP request is appended to <request-log> as one JSON
// line: HTTP method, the session and Accept headers, and the JSON-RPC
// method or id of the body.
import { randomUUID } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const [mode, logPath] = process.argv.slice(2);
if (!['json', 'sse'].includes(mode) || !logPath) {
  console.error('usage: mcp_server.mjs json|sse <request-log>');
  process.exit(2);
}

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

const transport = new StreamableHTTPServerTransport({
  sessionIdGenerator: () => randomUUID(),
  onsessioninitialized: (id) => appendFileSync(logPath, JSON.stringify({ issued: id }) + '\n'),
  enableJsonResponse: mode === 'json',
});
await server.connect(transport);

const http = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = undefined;
    }
    appendFileSync(
      logPath,
      JSON.stringify({
        http: req.method,
        session: req.headers['mcp-session-id'] ?? null,
        accept: req.headers['accept'] ?? null,
        rpc: body?.method ?? null,
        id: body?.id ?? null,
      }) + '\n',
    );
    try {
      await transport.handleRequest(req, res, body);
    } catch (e) {
      console.error('handleRequest failed:', e);
      if (!res.headersSent) res.writeHead(500).end();
    }
  });
});
http.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: http.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
