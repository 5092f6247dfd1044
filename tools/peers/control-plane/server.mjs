// The service's control plane and identity provider as the launcher's tests meet them: an HTTP
// or HTTPS server (Node built-ins only) that answers each request as a scenario file says and
// logs every request it gets.
//
//   node tools/peers/control-plane/server.mjs --port 0 --scenario FILE --log FILE
//        [--tls CERT.pem KEY.pem] [--host 127.0.0.1]
//
// Prints its port on a line of its own once it listens; ends when its standard input closes or
// on SIGTERM. The scenario is read again for every request, so a test may change it between
// requests:
//
//   {
//     "routes": {
//       "METHOD /path": {
//         "status": 200,                      (default 200)
//         "type": "application/json",         (the content type; default application/json)
//         "headers": {"Location": "/x"},      (more response headers)
//         "body": {...} or "text",            (a value that is not a string is sent as JSON)
//         "delay_ms": 100,                    (answer after this long)
//         "hold": true,                       (never answer; the connection stays open)
//         "close": true,                      (close the connection without an answer)
//         "truncate": 10                      (announce the whole body, send only this many
//       }                                      bytes of it, then close)
//     },
//     "files": {"/path": "FILE"}              (a GET answers the file's bytes as JSON; FILE
//   }                                          relative to the scenario's folder, read each time)
//
// The path is matched without its query. Anything else gets 404 {"error":"not_found"}. Each
// request is appended to the log as one JSON line {"method","path","query","headers","body",
// "remote_port"}, header names in lower case, a bearer value of "authorization" shown as
// "Bearer <redacted>".
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let scenarioFile = null;
let logFile = null;
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--scenario') scenarioFile = args[++i];
  else if (args[i] === '--log') logFile = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else {
    console.error(`server.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
if (!scenarioFile || !logFile) {
  console.error('usage: server.mjs --port 0 --scenario FILE --log FILE [--tls CERT KEY] [--host H]');
  process.exit(2);
}

function scenario() {
  return JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));
}

function logRequest(req, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    headers[name] = name === 'authorization' && /^bearer /i.test(String(value))
      ? 'Bearer <redacted>' : value;
  }
  const url = new URL(req.url, 'http://peer');
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    headers,
    body: body.toString('utf8'),
    remote_port: req.socket.remotePort,
  };
  fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function answer(req, res, body) {
  let plan;
  try {
    plan = scenario();
  } catch (e) {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(`scenario: ${e.message}`);
    return;
  }
  const pathname = new URL(req.url, 'http://peer').pathname;
  const file = req.method === 'GET' && plan.files?.[pathname];
  if (file) {
    const data = fs.readFileSync(path.resolve(path.dirname(scenarioFile), file));
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
    res.end(data);
    return;
  }
  const route = plan.routes?.[`${req.method} ${pathname}`];
  if (!route) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not_found"}');
    return;
  }
  if (route.hold) return;
  if (route.close) {
    req.socket.destroy();
    return;
  }
  const send = () => {
    const status = route.status ?? 200;
    const text = route.body === undefined ? ''
      : typeof route.body === 'string' ? route.body : JSON.stringify(route.body);
    const data = Buffer.from(text, 'utf8');
    const headers = { 'Content-Type': route.type ?? 'application/json', ...(route.headers ?? {}) };
    if (status !== 204 && status !== 304) headers['Content-Length'] = data.length;
    res.writeHead(status, headers);
    if (route.truncate !== undefined) {
      res.write(data.subarray(0, route.truncate));
      setTimeout(() => req.socket.destroy(), 50);
      return;
    }
    res.end(status === 204 || status === 304 ? undefined : data);
  };
  if (route.delay_ms) setTimeout(send, route.delay_ms);
  else send();
}

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    logRequest(req, body);
    answer(req, res, body);
  });
}

const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
server.listen(port, host, () => console.log(String(server.address().port)));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
