// The SDK's own stdio client: spawns `vespra-proxy mcp-bridge <url>` and
// runs initialize, tools/list and tools/call through it.
//
//   node mcp_client.mjs <vespra-proxy> <url> json|sse
//
// Prints one JSON document with what the client saw.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, url, mode] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: bridge, args: ['mcp-bridge', url], stderr: 'inherit' });
const client = new Client({ name: 'bridge-test-client', version: '1.0.0' });

await client.connect(transport);
const server = client.getServerVersion();
const tools = await client.listTools();
const progress = [];
const options = mode === 'sse' ? { onprogress: (p) => progress.push(p) } : undefined;
const call = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } }, undefined, options);
await client.close();

process.stdout.write(
  JSON.stringify({
    server: server?.name ?? null,
    tools: tools.tools.map((t) => t.name),
    result: call.content,
    progress,
  }) + '\n',
);
