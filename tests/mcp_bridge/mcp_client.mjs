// The SDK's own stdio client: spawns `vespra-proxy mcp-bridge <url>` and
// talks to the server through it.
//
//   node mcp_client.mjs <vespra-proxy> <url> json|sse|concurrent|refused
//
// json, sse: initialize, tools/list and tools/call of "add".
// refused: initialize against a URL that does not answer MCP; reports how
// the connection failed and how long that took.
// concurrent: starts the slow tool, and while it runs sends a ping and a
// call of "add", then cancels the slow call once it has reported progress.
// Prints one JSON document with what the client saw (times in ms since the
// slow call was sent).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, url, mode] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: bridge, args: ['mcp-bridge', url], stderr: 'inherit' });
const client = new Client({ name: 'bridge-test-client', version: '1.0.0' });

// Waits until `cond` holds, polling every 10 ms, at most `limit` ms.
async function until(cond, limit) {
  const end = performance.now() + limit;
  while (!cond() && performance.now() < end) await new Promise((resolve) => setTimeout(resolve, 10));
  return cond();
}

async function concurrent() {
  const t0 = performance.now();
  const now = () => Math.round(performance.now() - t0);
  const progress = [];
  const abort = new AbortController();
  const slow = client
    .callTool({ name: 'slow', arguments: { ms: 5000 } }, undefined, {
      signal: abort.signal,
      onprogress: () => progress.push(now()),
    })
    .then(() => 'answered', (e) => `rejected: ${e.message}`);
  await until(() => progress.length >= 1, 3000);

  let t = performance.now();
  await client.ping();
  const pingMs = performance.now() - t;
  t = performance.now();
  const fast = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  const fastMs = performance.now() - t;

  await until(() => progress.length >= 3, 3000);
  const cancelAt = now();
  abort.abort('the test cancels');
  const outcome = await slow;
  return { pingMs, fastMs, fast: fast.content, progress, cancelAt, outcome, slowEndedAt: now() };
}

if (mode === 'refused') {
  const t0 = performance.now();
  let error = null;
  try {
    await client.connect(transport);
  } catch (e) {
    error = e.message;
  }
  await client.close();
  process.stdout.write(JSON.stringify({ error, ms: Math.round(performance.now() - t0) }) + '\n');
  process.exit(0);
}

await client.connect(transport);
const server = client.getServerVersion();
let seen;
if (mode === 'concurrent') {
  seen = { server: server?.name ?? null, ...(await concurrent()) };
} else {
  const tools = await client.listTools();
  const progress = [];
  const options = mode === 'sse' ? { onprogress: (p) => progress.push(p) } : undefined;
  const call = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } }, undefined, options);
  seen = { server: server?.name ?? null, tools: tools.tools.map((t) => t.name), result: call.content, progress };
}
await client.close();
process.stdout.write(JSON.stringify(seen) + '\n');
