// A loopback service for the connection layer's tests: HTTP and WebSocket (the `ws` package,
// pinned in package-lock.json) on one port, plain or over TLS with a certificate made by
// make-test-ca.sh.
//
//   node tools/peers/service.mjs [--host 127.0.0.1] [--port 0] [--tls CERT.pem KEY.pem]
//
// Prints "listening PORT" once it listens; ends when its standard input closes.
//   HTTP:       GET /redirect answers 302 to /elsewhere; GET /bytes?n=N answers N bytes "0123456789"
//               repeated, in pieces of 65530; any other request 200 "hello METHOD PATH".
//   WebSocket:  /reject-json 401 application/json, /reject-html 401 text/html, /forbidden 403
//               application/json; any other path opens, sends "authorization:VALUE" (the header
//               the client sent, or "(none)") and then echoes every message.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else {
    console.error(`service.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}

function onRequest(req, res) {
  const bytes = /^\/bytes\?n=(\d+)$/.exec(req.url);
  if (bytes) {
    let left = Number(bytes[1]);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': left });
    const piece = Buffer.from('0123456789'.repeat(6553));
    const more = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!res.write(piece.subarray(0, n))) return res.once('drain', more);
      }
      res.end();
    };
    more();
    return;
  }
  if (req.url === '/redirect') {
    res.writeHead(302, { Location: '/elsewhere', 'Content-Type': 'text/plain' });
    res.end('moved');
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end(`hello ${req.method} ${req.url}`);
}

const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
const wss = new WebSocketServer({ noServer: true });

const refusals = {
  '/reject-json': [401, 'Unauthorized', 'application/json', '{"error":"unauthorized"}'],
  '/reject-html': [401, 'Unauthorized', 'text/html; charset=utf-8', '<html><body>log in</body></html>'],
  '/forbidden': [403, 'Forbidden', 'application/json', '{"error":"forbidden"}'],
};

server.on('upgrade', (req, socket, head) => {
  const refusal = refusals[req.url];
  if (refusal) {
    const [status, text, type, body] = refusal;
    socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: ${type}\r\n` +
               `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.send(`authorization:${req.headers.authorization ?? '(none)'}`);
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
});

server.listen(port, host, () => console.log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
