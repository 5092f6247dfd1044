// A loopback stand-in for the service's side of the device link: the control channel
// (/v1/device/control), the frames channel (/v1/device/frames), its lanes (/v1/device/frames with
// "lane=N") and the relay (/v1/device/relay), over the `ws` package pinned in
// ../package-lock.json. It is written from the link's rules, independently of the agent's code.
//
//   node tools/peers/service/service.mjs --port 0|P --scenario FILE --log FILE
//        [--host 127.0.0.1] [--tls CERT.pem KEY.pem]
//
// Prints "listening PORT" once it listens; runs until it is stopped. Started again with the same
// port and scenario it answers with the same fence, as a restarted service would.
//
// The scenario (JSON) gives the fence, defaults for every Welcome, and one plan per connection
// of each channel, in order (the last plan serves every later connection):
//
//   {"fence": 7,
//    "welcome": {"apps": false, "rgb_frames": true, "frames_held": true},
//    "control": [
//      {"close": {"code": 1008, "reason": "same_device_active"}},      // instead of the Welcome
//      {"welcome": {"fence": 8},                                       // fields of this Welcome
//       "after": [{"at_ms": 500, "send": {"type": "pause"}},          // JSON, as text
//                 {"at_ms": 600, "send_text": "not json"},
//                 {"at_ms": 700, "ping": "x"},
//                 {"at_ms": 900, "close": {"code": 1000, "reason": "bye"}},
//                 {"at_ms": 950, "drop": true},                        // no close frame
//                 {"at_ms": 990, "exit": true}]},                      // the whole service ends
//      {"refuse": {"status": 403, "content_type": "application/json"}},  // an HTTP answer
//      {"silent": true},                                               // never answers
//      {"mute": true}],                                                // a Welcome, then no pongs
//    "frames": [...], "lanes": [...], "relay": [...]}
//
// The Welcome echoes the Hello's session id and carries all eight members (absent ones null).
// Timed steps count from the Welcome (or, without one, from the connection). Every connection
// (channel, path, query, authorization), message, ping, pong and close is one JSON line in the
// log file, in order.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let tls = null;
let scenarioPath = null;
let logPath = null;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--host') host = args[++i];
  else if (a === '--port') port = Number(args[++i]);
  else if (a === '--scenario') scenarioPath = args[++i];
  else if (a === '--log') logPath = args[++i];
  else if (a === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else {
    console.error(`service.mjs: unknown argument ${a}`);
    process.exit(2);
  }
}
if (!scenarioPath || !logPath || !Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: service.mjs --port 0|P --scenario FILE --log FILE [--host H] [--tls CERT KEY]');
  process.exit(2);
}

const scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'));
const fence = scenario.fence ?? 7;
const log = fs.openSync(logPath, 'a');
function record(entry) {
  fs.writeSync(log, JSON.stringify({ at_ms: Date.now(), ...entry }) + '\n');
}

const channels = {
  '/v1/device/control': 'control',
  '/v1/device/frames': 'frames',
  '/v1/device/relay': 'relay',
};
const counts = { control: 0, frames: 0, lanes: 0, relay: 0 };

function planFor(channel, index) {
  const plans = scenario[channel] ?? [];
  if (plans.length === 0) return {};
  return plans[Math.min(index, plans.length - 1)];
}

function welcomeFor(hello, plan) {
  const base = {
    protocol_version: 4,
    session_id: hello?.session_id ?? '',
    fence,
    apps: false,
    frame_lanes: null,
    rgb_frames: true,
    frames_held: true,
    remote_relay_supported: false,
  };
  return { ...base, ...(scenario.welcome ?? {}), ...(plan.welcome ?? {}) };
}

const reasons = { 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 500: 'Internal Server Error' };
function refuse(socket, status, contentType) {
  const body = contentType?.includes('html') ? '<html><body>refused</body></html>' : '{"error":"refused"}';
  const type = contentType ? `Content-Type: ${contentType}\r\n` : '';
  socket.end(`HTTP/1.1 ${status} ${reasons[status] ?? 'Refused'}\r\n${type}` +
             `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

function runSteps(ws, channel, index, steps) {
  for (const step of steps ?? []) {
    setTimeout(() => {
      if (step.exit) {
        record({ event: 'exit', channel, index });
        process.exit(0);
      }
      if (ws.readyState !== ws.OPEN) return;
      if (step.send !== undefined) {
        const text = JSON.stringify(step.send);
        record({ event: 'sent', channel, index, text });
        ws.send(text);
      } else if (step.send_text !== undefined) {
        record({ event: 'sent', channel, index, text: step.send_text });
        ws.send(step.send_text);
      } else if (step.ping !== undefined) {
        ws.ping(step.ping);
      } else if (step.close) {
        ws.close(step.close.code, step.close.reason ?? '');
      } else if (step.drop) {
        record({ event: 'dropped', channel, index });
        ws.terminate();
      }
    }, step.at_ms ?? 0);
  }
}

const onRequest = (req, res) => {
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
};
const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
const wss = new WebSocketServer({ noServer: true });
const muted = new WebSocketServer({ noServer: true, autoPong: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://service');
  let channel = channels[url.pathname];
  if (channel === 'frames' && url.searchParams.has('lane')) channel = 'lanes';
  if (!channel) {
    refuse(socket, 404, 'text/plain');
    return;
  }
  const index = counts[channel]++;
  const plan = planFor(channel, index);
  record({
    event: 'connection', channel, index, path: url.pathname, query: url.search.slice(1),
    authorization: req.headers.authorization ?? null,
  });
  if (plan.refuse) {
    refuse(socket, plan.refuse.status, plan.refuse.content_type);
    return;
  }
  (plan.mute ? muted : wss).handleUpgrade(req, socket, head, (ws) => {
    let greeted = false;
    ws.on('message', (data, isBinary) => {
      const entry = { event: 'message', channel, index, binary: isBinary };
      if (isBinary) entry.bytes = data.length;
      else entry.text = data.toString('utf8');
      record(entry);
      if (greeted || plan.silent) return;
      greeted = true;
      let hello = null;
      try { hello = JSON.parse(data.toString('utf8')); } catch { hello = null; }
      if (plan.close) {
        ws.close(plan.close.code, plan.close.reason ?? '');
        runSteps(ws, channel, index, plan.after);
        return;
      }
      const text = JSON.stringify(welcomeFor(hello, plan));
      record({ event: 'sent', channel, index, text });
      ws.send(text);
      runSteps(ws, channel, index, plan.after);
    });
    ws.on('ping', (data) => record({ event: 'ping', channel, index, payload: data.toString('utf8') }));
    ws.on('pong', (data) => record({ event: 'pong', channel, index, payload: data.toString('utf8') }));
    ws.on('close', (code, reason) =>
      record({ event: 'close', channel, index, code, reason: reason.toString('utf8') }));
    if (plan.silent) runSteps(ws, channel, index, plan.after);
  });
});

server.listen(port, host, () => {
  const actual = server.address().port;
  record({ event: 'listening', port: actual, fence });
  console.log(`listening ${actual}`);
});
