// A scripted https endpoint for the HTTP transport's tests: it answers each POST with the next
// answer of a script, byte for byte as written, so that status lines, header spellings, bodies
// cut into pieces and streams left open can all be played.
//
//   node tools/peers/mcp/canned-https.mjs --cert CERT.pem --key KEY.pem --script FILE.json
//
// FILE.json is an array of answers, used in order (the last one again once they run out):
//   {"pieces": [TEXT, ...], "delay_ms": 20, "end": "close" | "keep" | "hold"}
// The pieces (head and body, exactly as sent) go out delay_ms apart; then the connection is
// closed, kept for the next request, or held open without another byte. Prints
// "listening PORT" once it listens, then one line per request:
//   request {"head":REQUEST_HEAD,"body":REQUEST_BODY}
// Ends when its standard input closes.
import fs from 'node:fs';
import tls from 'node:tls';

const args = process.argv.slice(2);
let cert = null;
let key = null;
let script = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--cert') cert = fs.readFileSync(args[++i]);
  else if (args[i] === '--key') key = fs.readFileSync(args[++i]);
  else if (args[i] === '--script') script = JSON.parse(fs.readFileSync(args[++i], 'utf8'));
  else {
    console.error(`canned-https.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
let next = 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answer(socket, head, body) {
  console.log(`request ${JSON.stringify({ head, body })}`);
  const reply = script[Math.min(next++, script.length - 1)];
  for (let i = 0; i < reply.pieces.length; i++) {
    if (i > 0 && reply.delay_ms) await sleep(reply.delay_ms);
    socket.write(Buffer.from(reply.pieces[i], 'latin1'));
  }
  return reply.end ?? 'close';
}

const server = tls.createServer({ cert, key }, (socket) => {
  let buffer = Buffer.alloc(0);
  let busy = false;
  const serve = async () => {
    if (busy) return;
    busy = true;
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) break;
      const head = buffer.subarray(0, end).toString('latin1');
      const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
      if (buffer.length < end + 4 + length) break;
      const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
      buffer = buffer.subarray(end + 4 + length);
      const how = await answer(socket, head, body);
      if (how === 'close') return socket.end();
      if (how === 'hold') return;
    }
    busy = false;
  };
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
    serve();
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
