// Placeholder of the workspace's MCP bridge: a stdio JSON-RPC endpoint that introduces itself
// and offers no tools yet. Plain Node.js, no packages.
import { createInterface } from 'node:readline';

const SERVER = { name: 'morvex-bridge', version: '0.0.0' };

function reply(id, result, error) {
  const message = error ? { jsonrpc: '2.0', id, error } : { jsonrpc: '2.0', id, result };
  process.stdout.write(JSON.stringify(message) + '\n');
}

const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch (_) {
    reply(null, undefined, { code: -32700, message: 'Parse error' });
    return;
  }
  if (request.id === undefined) return; // a notification
  switch (request.method) {
    case 'initialize':
      reply(request.id, { protocolVersion: '2024-11-05', serverInfo: SERVER, capabilities: {} });
      break;
    case 'tools/list':
      reply(request.id, { tools: [] });
      break;
    case 'ping':
      reply(request.id, {});
      break;
    default:
      reply(request.id, undefined, { code: -32601, message: 'Method not found' });
  }
});
