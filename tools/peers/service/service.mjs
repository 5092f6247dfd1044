// A loopback stand-in for the service's side of the device link: the control channel
// (/v1/device/control), the frames channel (/v1/device/frames), its lanes (/v1/device/frames with
// "lane=N") and the relay (/v1/device/relay), over the `ws` package pinned in
// ../package-lock.json. It is written from the link's rules, independently of the agent's code.
//
//   node tools/peers/service/service.mjs --port 0|P --scenario FILE --log FILE
//        [--host 127.0.0.1] [--tls CERT.pem KEY.pem] [--save DIR]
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
//
// Frames. A frames plan answers what the agent sends there:
//
//   {"acks": ["none", "keyframe_required"],     // per frame, in the order frames arrive
//    "ack_default": "accepted",                  // after the list: accepted, keyframe_required,
//                                                // capacity_refused, none (no answer)
//    "capacity_code": "frame_metadata_out_of_bounds",   // of capacity_refused answers
//    "samples": "accepted"}                      // temporal samples: accepted or none
//
// A frame arrives inline ("frame") or as a "frame_header" whose payload the lanes carry; it is
// answered once its images are complete. After a keyframe_required every delta is answered the
// same way until a keyframe comes. "capture_unavailable" is answered with
// "capture_unavailable_accepted" unless ack_default is "none". A control step
// {"temporal_prepare": {"request_id": "r1", "rect": [x, y, w, h], "duration_ms": 800,
// "max_samples": 4}} sends a temporal_prepare for the stream, size and origin of the newest frame.
//
// Lanes. "lanes" is a list of plans by connection, or an object of lists by lane number
// ({"1": [first connection of lane 1, its reconnection, ...], "2": [...]}); a lane plan may hold
// {"withhold": N} (the first N chunks of that connection get no acknowledgement) and timed steps
// ("close", "drop"). Every chunk is checked (0xC1, big-endian sequence and index, at most 65,549
// bytes, a known sequence, an index below its chunk count) and acknowledged with 0xC2, sequence and
// index; a complete payload must match the header's payload_len and payload_sha256. Problems are
// logged as {"event":"violation","what":...}.
//
// The remote rendezvous ("/v1/remote/ws/ID", scenario member "remote") and the pairing mint
// ("/v1/remote/pair", scenario member "pair") are rendezvous.mjs's.
//
// With --save DIR every keyframe's PNG is written to DIR as frame-REVISION.png (samples as
// sample-REQUEST-INDEX.png), logged as {"event":"keyframe","file":...,"rgba_sha256":...}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { Rendezvous } from './rendezvous.mjs';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let tls = null;
let scenarioPath = null;
let logPath = null;
let saveDir = null;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--host') host = args[++i];
  else if (a === '--port') port = Number(args[++i]);
  else if (a === '--scenario') scenarioPath = args[++i];
  else if (a === '--log') logPath = args[++i];
  else if (a === '--save') saveDir = args[++i];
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

function pick(plans, index) {
  if (!Array.isArray(plans) || plans.length === 0) return {};
  return plans[Math.min(index, plans.length - 1)];
}
function planFor(channel, index) {
  return pick(scenario[channel], index);
}
// Lanes by connection, or by lane number and that lane's connection.
const laneConnections = {};
function lanePlanFor(index, lane) {
  const plans = scenario.lanes;
  if (plans && !Array.isArray(plans)) {
    const n = laneConnections[lane] = (laneConnections[lane] ?? -1) + 1;
    return pick(plans[String(lane)], n);
  }
  return pick(plans, index);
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

const reasons = { 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 410: 'Gone',
                  500: 'Internal Server Error', 503: 'Service Unavailable' };
function refuse(socket, status, contentType) {
  const body = contentType?.includes('html') ? '<html><body>refused</body></html>' : '{"error":"refused"}';
  const type = contentType ? `Content-Type: ${contentType}\r\n` : '';
  socket.end(`HTTP/1.1 ${status} ${reasons[status] ?? 'Refused'}\r\n${type}` +
             `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

// --- frames: answers, payloads from the lanes, saved keyframes ----------------------------------

const frameState = {
  received: 0,          // frames (inline or headers) in arrival order
  last: null,           // identity, size and origin of the newest frame
  headers: new Map(),   // sequence -> {header, chunks: Map(index -> Buffer), answered}
  aborted: new Set(),
  early: new Map(),     // sequence -> chunks that came before their header
  wantsKeyframe: false, // a keyframe was asked for and has not come yet
  frames: null,         // the open frames channel
  plan: {},
};

function violation(what, detail = {}) {
  record({ event: 'violation', what, ...detail });
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function sendFrames(message) {
  const ws = frameState.frames;
  if (!ws || ws.readyState !== ws.OPEN) return;
  const text = JSON.stringify(message);
  record({ event: 'sent', channel: 'frames', text });
  ws.send(text);
}

function savePng(name, png, entry) {
  if (!saveDir) return;
  const file = path.join(saveDir, name);
  fs.writeFileSync(file, png);
  record({ event: 'keyframe', file, ...entry });
}

// The answer to the n-th frame (from 0).
function answerFor(n) {
  const plan = frameState.plan;
  const acks = plan.acks ?? [];
  return n < acks.length ? acks[n] : (plan.ack_default ?? 'accepted');
}

function answerFrame(frame, answer) {
  const id = frame.identity;
  if (answer === 'accepted') {
    sendFrames({ type: 'accepted', source_id: id.source_id, revision: id.revision,
                 rgba_sha256: frame.rgba_sha256 });
  } else if (answer === 'keyframe_required') {
    sendFrames({ type: 'keyframe_required' });
  } else if (answer === 'capacity_refused') {
    sendFrames({ type: 'capacity_refused',
                 code: frameState.plan.capacity_code ?? 'region_frame_memory_capacity_exceeded',
                 message: 'refused by the loopback service' });
  }
}

function noteFrame(frame) {
  frameState.last = {
    source_id: frame.identity.source_id, width: frame.width, height: frame.height,
    global_origin: frame.global_origin,
  };
}

// A whole frame: its keyframe saved, then its answer by the plan. Once it has asked for a
// keyframe, the service refuses deltas the same way until one comes.
function frameComplete(frame, keyframePng) {
  noteFrame(frame);
  const keyframe = frame.encoding.type === 'keyframe';
  if (keyframePng) {
    savePng(`frame-${frame.identity.revision}.png`, keyframePng, {
      revision: frame.identity.revision, rgba_sha256: frame.rgba_sha256,
      width: frame.width, height: frame.height,
    });
  }
  const n = frameState.received++;
  let answer = answerFor(n);
  if (frameState.wantsKeyframe && !keyframe) answer = 'keyframe_required';
  if (keyframe) frameState.wantsKeyframe = false;
  if (answer === 'keyframe_required') frameState.wantsKeyframe = true;
  answerFrame(frame, answer);
}

function onFramesMessage(text) {
  let m;
  try { m = JSON.parse(text); } catch { violation('frames message is not JSON'); return; }
  switch (m.type) {
    case 'frame': {
      const e = m.frame.encoding;
      frameComplete(m.frame, e.type === 'keyframe' ? Buffer.from(e.png, 'base64') : null);
      break;
    }
    case 'frame_header': {
      const h = m.header;
      if (frameState.headers.has(h.sequence)) violation('sequence used twice', { sequence: h.sequence });
      frameState.headers.set(h.sequence, { header: h, chunks: new Map(), answered: false });
      for (const [index, payload] of frameState.early.get(h.sequence) ?? []) placeChunk(h.sequence, index, payload);
      frameState.early.delete(h.sequence);
      maybeComplete(h.sequence);
      break;
    }
    case 'frame_transfer_aborted':
      frameState.aborted.add(m.sequence);
      frameState.headers.delete(m.sequence);
      break;
    case 'capture_unavailable':
      if ((frameState.plan.ack_default ?? 'accepted') !== 'none')
        sendFrames({ type: 'capture_unavailable_accepted', observed_100ns: m.status.observed_100ns });
      break;
    case 'temporal_sample': {
      const f = m.frame;
      noteFrame(f);
      savePng(`sample-${m.request_id}-${m.index}.png`, Buffer.from(f.encoding.png, 'base64'), {
        request_id: m.request_id, index: m.index, rgba_sha256: f.rgba_sha256,
        width: f.width, height: f.height,
      });
      if ((frameState.plan.samples ?? 'accepted') === 'accepted') answerFrame(f, 'accepted');
      break;
    }
    default:
      break;  // lane reports and temporal ends are only logged
  }
}

// A chunk joins its frame; one that overtook its header on another connection waits for it.
function placeChunk(sequence, index, payload) {
  const entry = frameState.headers.get(sequence);
  if (!entry) {
    if (frameState.aborted.has(sequence)) return;
    if (!frameState.early.has(sequence)) frameState.early.set(sequence, new Map());
    frameState.early.get(sequence).set(index, payload);
    return;
  }
  const h = entry.header;
  if (index >= h.chunk_count) violation('chunk index out of range', { sequence, index });
  const expected = index + 1 < h.chunk_count ? h.chunk_size : h.payload_len - h.chunk_size * (h.chunk_count - 1);
  if (payload.length !== expected) violation('chunk of the wrong size', { sequence, index, bytes: payload.length });
  entry.chunks.set(index, payload);
}

function onChunk(lane, data, plan, counters) {
  if (data.length > 65549) violation('chunk over 65,549 bytes', { lane, bytes: data.length });
  if (data.length < 14 || data[0] !== 0xc1) {
    violation('not a chunk', { lane, bytes: data.length, tag: data[0] });
    return;
  }
  const sequence = Number(data.readBigUInt64BE(1));
  const index = data.readUInt32BE(9);
  const payload = data.subarray(13);
  record({ event: 'chunk', lane, sequence, index, bytes: payload.length });
  placeChunk(sequence, index, Buffer.from(payload));
  counters.chunks++;
  if (counters.chunks <= (plan.withhold ?? 0)) {
    record({ event: 'withheld', lane, sequence, index });
  } else {
    const ack = Buffer.alloc(13);
    ack[0] = 0xc2;
    ack.writeBigUInt64BE(BigInt(sequence), 1);
    ack.writeUInt32BE(index, 9);
    return ack;
  }
  return null;
}

// Once every chunk of a frame is in: the payload checked, its keyframe saved, the frame answered.
function maybeComplete(sequence) {
  const entry = frameState.headers.get(sequence);
  if (!entry || entry.answered || entry.chunks.size < entry.header.chunk_count) return;
  entry.answered = true;
  const h = entry.header;
  const parts = [];
  for (let i = 0; i < h.chunk_count; i++) parts.push(entry.chunks.get(i));
  const payload = Buffer.concat(parts);
  const digest = sha256(payload);
  const ok = payload.length === h.payload_len && digest === h.payload_sha256;
  record({ event: 'payload', sequence, bytes: payload.length, payload_sha256: digest, ok });
  if (!ok) violation('payload does not match its header', { sequence });
  let png = null;
  if (h.encoding.type === 'keyframe') {
    const r = h.encoding.payload;
    png = payload.subarray(r.offset, r.offset + r.len);
  }
  frameComplete(h, png);
}

function runSteps(ws, channel, index, steps) {
  for (const step of steps ?? []) {
    setTimeout(() => {
      if (step.exit) {
        record({ event: 'exit', channel, index });
        process.exit(0);
      }
      if (ws.readyState !== ws.OPEN) return;
      if (step.temporal_prepare !== undefined) {
        const last = frameState.last;
        if (!last) {
          violation('temporal_prepare before any frame');
          return;
        }
        const request = {
          request_id: step.temporal_prepare.request_id, source_id: last.source_id,
          dimensions: [last.width, last.height], global_origin: last.global_origin,
          rect: step.temporal_prepare.rect, duration_ms: step.temporal_prepare.duration_ms,
          max_samples: step.temporal_prepare.max_samples,
        };
        const text = JSON.stringify({ type: 'temporal_prepare', request });
        record({ event: 'sent', channel, index, text });
        ws.send(text);
      } else if (step.send !== undefined) {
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

// A frames message with its images left out: every "png" text becomes its length.
function summary(text) {
  try {
    return JSON.stringify(JSON.parse(text), (key, value) =>
      key === 'png' && typeof value === 'string' ? `<${value.length} base64 bytes>` : value);
  } catch {
    return text.slice(0, 4096);
  }
}

const onRequest = (req, res) => {
  const url = new URL(req.url, 'http://service');
  if (rendezvous.mints(url)) return rendezvous.mint(req, res);
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
};
const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
const wss = new WebSocketServer({ noServer: true });
const muted = new WebSocketServer({ noServer: true, autoPong: false });

const rendezvous = new Rendezvous(scenario, record, refuse);

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://service');
  if (rendezvous.handles(url)) {
    rendezvous.upgrade(req, socket, head, url);
    return;
  }
  let channel = channels[url.pathname];
  if (channel === 'frames' && url.searchParams.has('lane')) channel = 'lanes';
  if (!channel) {
    refuse(socket, 404, 'text/plain');
    return;
  }
  const index = counts[channel]++;
  const lane = channel === 'lanes' ? Number(url.searchParams.get('lane')) : null;
  const plan = channel === 'lanes' ? lanePlanFor(index, lane) : planFor(channel, index);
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
    const counters = { chunks: 0 };
    ws.on('message', (data, isBinary) => {
      if (greeted && channel === 'lanes') {
        if (!isBinary) {
          violation('text on a lane', { lane });
          return;
        }
        const ack = onChunk(lane, data, plan, counters);
        if (ack) ws.send(ack);
        maybeComplete(Number(data.length >= 9 ? data.readBigUInt64BE(1) : 0n));
        return;
      }
      const entry = { event: 'message', channel, index, binary: isBinary };
      if (greeted && channel === 'frames') {
        if (!isBinary) violation('text on the frames channel');
        // Frames are logged without their images.
        const text = data.toString('utf8');
        entry.bytes = data.length;
        entry.text = text.length > 4096 ? summary(text) : text;
        record(entry);
        onFramesMessage(text);
        return;
      }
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
      if (channel === 'frames') {
        frameState.frames = ws;
        frameState.plan = plan;
      }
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
