// The SDK's own client (pinned in ../package-lock.json), with empty capabilities as the agent's
// initialize has, as the reference for the connector tests and benchmarks: it lists a server's
// tools the way the agent offers them, or times calls of one tool.
//
//   node tools/peers/mcp/sdk-client.mjs --name NAME (--http URL | --stdio COMMAND ARGS...)
//        [--calls N [--warmup W] --tool TOOL --arguments JSON]
//
// Without --calls: every tool of every page, one line each, as the agent's AppTool:
//   {"name":"NAME.TOOL","description":TEXT,"input_schema":SCHEMA}
// (object keys of the schema in ascending order, a missing description empty, a missing schema
// {"type":"object"}). With --calls: W untimed calls (both sides warm up), then N calls one after
// the other, then
//   {"calls":N,"seconds":S,"last":RESULT}
// counting only those N calls. For https with a test CA, set NODE_EXTRA_CA_CERTS.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const args = process.argv.slice(2);
let name = null;
let url = null;
let command = null;
let calls = 0;
let warmup = 0;
let tool = null;
let toolArguments = {};
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--name') name = args[++i];
  else if (args[i] === '--http') url = args[++i];
  else if (args[i] === '--calls') calls = Number(args[++i]);
  else if (args[i] === '--warmup') warmup = Number(args[++i]);
  else if (args[i] === '--tool') tool = args[++i];
  else if (args[i] === '--arguments') toolArguments = JSON.parse(args[++i]);
  else if (args[i] === '--stdio') {
    command = args.slice(i + 1);
    break;
  } else {
    console.error(`sdk-client.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
if (!name || (!url && !command)) {
  console.error('usage: sdk-client.mjs --name NAME (--http URL | --stdio COMMAND ARGS...)');
  process.exit(2);
}

// Keys in ascending order at every level, as the agent writes free values.
function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const key of Object.keys(value).sort()) out[key] = sorted(value[key]);
  return out;
}

const client = new Client({ name: 'sdk-client', version: '1.0.0' }, { capabilities: {} });
const transport = url
  ? new StreamableHTTPClientTransport(new URL(url))
  : new StdioClientTransport({ command: command[0], args: command.slice(1), stderr: 'ignore' });
await client.connect(transport);

if (calls > 0) {
  let last = null;
  for (let i = 0; i < warmup; i++) await client.callTool({ name: tool, arguments: toolArguments });
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) last = await client.callTool({ name: tool, arguments: toolArguments });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ calls, seconds, last: sorted(last) }));
} else {
  let cursor;
  do {
    const page = await client.listTools(cursor === undefined ? {} : { cursor });
    for (const t of page.tools) {
      console.log(JSON.stringify({
        name: `${name}.${t.name}`,
        description: typeof t.description === 'string' ? t.description : '',
        input_schema: t.inputSchema === undefined ? { type: 'object' } : sorted(t.inputSchema),
      }));
    }
    cursor = page.nextCursor;
  } while (cursor !== undefined);
}
await client.close();
