// A Model Context Protocol server over Streamable HTTP on Node's https, for the connector tests:
// the SDK's McpServer (pinned in ../package-lock.json) with one tool, echo, which answers
// "Echo: " and the message. Every new initialize opens a session of its own.
//
//   node tools/peers/mcp/https-server.mjs --cert CERT.pem --key KEY.pem [--host 127.0.0.1]
//        [--port 0] [--json] [--forget-after N] [--big]
//
//   --json            answer requests with JSON bodies (default: an event stream per request)
//   --forget-after N  once N POSTs have been answered, forget every session: a request naming
//                     one gets 404, a request without one (other than initialize) 400
//   --big             echo answers with more than 4 MiB of text
//
// Prints "listening PORT" once it listens, then one line per POST:
//   post {"session":ID or null,"body":THE_JSON_BODY}
// Ends when its standard input closes.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let cert = null;
let key = null;
let json = false;
let forgetAfter = 0;
let big = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--cert') cert = fs.readFileSync(args[++i]);
  else if (args[i] === '--key') key = fs.readFileSync(args[++i]);
  else if (args[i] === '--json') json = true;
  else if (args[i] === '--forget-after') forgetAfter = Number(args[++i]);
  else if (args[i] === '--big') big = true;
  else {
    console.error(`https-server.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
if (!cert || !key) {
  console.error('https-server.mjs: --cert and --key are required');
  process.exit(2);
}

function makeServer() {
  const server = new McpServer({ name: 'kesu-https-peer', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echoes back the input', inputSchema: { message: z.string() } },
    async ({ message }) => ({
      content: [{ type: 'text', text: big ? `Echo: ${message}` + 'x'.repeat(4 * 1024 * 1024) : `Echo: ${message}` }],
    }),
  );
  return server;
}

const sessions = new Map();
let posts = 0;
let forgotten = false;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

async function onRequest(req, res) {
  if (req.method !== 'POST') return refuse(res, 405, 'Method not allowed');
  const text = await readBody(req);
  const session = req.headers['mcp-session-id'] ?? null;
  console.log(`post ${JSON.stringify({ session, body: JSON.parse(text) })}`);
  if (forgetAfter > 0 && posts >= forgetAfter && !forgotten) {
    forgotten = true;
    sessions.clear();
  }
  posts++;
  const body = JSON.parse(text);
  let transport = session ? sessions.get(session) : undefined;
  if (session && !transport) return refuse(res, 404, 'Session not found');
  if (!transport) {
    if (!isInitializeRequest(body)) return refuse(res, 400, 'No valid session ID provided');
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const server = https.createServer({ cert, key }, (req, res) => {
  onRequest(req, res).catch((e) => {
    console.error(`https-server.mjs: ${e.stack ?? e}`);
    if (!res.headersSent) refuse(res, 500, 'internal error');
  });
});
server.listen(port, host, () => console.log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
