// A stand-in for the AI provider's HTTPS endpoint, for the relay's tunnels and direct mode:
// Node's `https` server, answering each request by a scenario and recording what it got.
//
//   node tools/peers/provider/https.mjs --port 443 --tls CERT.pem KEY.pem --scenario FILE
//        [--host 127.0.0.1] [--log FILE]
//
// Prints "listening PORT" once it listens; ends when its standard input closes. The scenario
// (JSON) holds one answer per request, in order (the last serves every later request):
//
//   {"answers": [{"status": 429, "headers": {"content-type": "application/json",
//                                            "x-request-id": "req-1"},
//                 "body": "text"}                        // or:
//                {"status": 200, "bytes": 200000, "byte": 120,   // one write of N bytes
//                 "parts": 3, "part_gap_ms": 50,         // ... or N bytes in parts, a gap apart
//                 "headers_after_ms": 0,                 // hold the head back
//                 "stall_ms": 0}]}                       // then wait before ending the body
//
// Each request is one JSON line in the log: method, path, authorization, content-type, the
// body's length and SHA-256, and the body itself when it is at most 4,096 bytes.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 443;
let tls = null;
let scenario = { answers: [{ status: 200, body: 'hello' }] };
let log = null;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--host') host = args[++i];
  else if (a === '--port') port = Number(args[++i]);
  else if (a === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (a === '--scenario') scenario = JSON.parse(fs.readFileSync(args[++i], 'utf8'));
  else if (a === '--log') log = fs.openSync(args[++i], 'a');
  else {
    console.error(`https.mjs: unknown argument ${a}`);
    process.exit(2);
  }
}
if (!tls) {
  console.error('usage: https.mjs --port P --tls CERT KEY [--scenario FILE] [--log FILE]');
  process.exit(2);
}

let served = 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = https.createServer(tls, async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  const answers = scenario.answers ?? [];
  const answer = answers[Math.min(served++, answers.length - 1)] ?? { status: 200 };
  if (log !== null) {
    fs.writeSync(log, JSON.stringify({
      method: req.method, path: req.url, authorization: req.headers.authorization ?? null,
      content_type: req.headers['content-type'] ?? null, bytes: body.length,
      sha256: crypto.createHash('sha256').update(body).digest('hex'),
      body: body.length <= 4096 ? body.toString('utf8') : null,
    }) + '\n');
  }
  if (answer.headers_after_ms) await sleep(answer.headers_after_ms);
  // A body of one piece goes out with its length, in the same write as the head.
  const headers = { ...(answer.headers ?? {}) };
  if (answer.body !== undefined) headers['content-length'] = Buffer.byteLength(answer.body);
  else if (answer.bytes && (answer.parts ?? 1) === 1) headers['content-length'] = answer.bytes;
  res.writeHead(answer.status ?? 200, headers);
  if (answer.headers_after_ms || answer.parts > 1) res.flushHeaders();
  if (answer.body !== undefined) {
    res.write(answer.body);
  } else if (answer.bytes) {
    const parts = answer.parts ?? 1;
    const each = Math.ceil(answer.bytes / parts);
    for (let at = 0; at < answer.bytes; at += each) {
      res.write(Buffer.alloc(Math.min(each, answer.bytes - at), answer.byte ?? 120));
      if (answer.part_gap_ms) await sleep(answer.part_gap_ms);
    }
  }
  if (answer.stall_ms) await sleep(answer.stall_ms);
  res.end();
});

server.listen(port, host, () => console.log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
