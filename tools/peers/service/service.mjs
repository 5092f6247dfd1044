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
// Timed steps count from the Welcome (or, without one, from the connection); a step with "when"
// counts from the first later log entry whose members it names ({"event": "stream_total",
// "stream": 1}, or {"message": {"type": "opened"}} for the agent's JSON message of that type), so
// that a loaded machine's delays do not reorder what the test means. Every connection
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
// answered once its images are complete, and never before anything that arrived ahead of it
// (frames, capture_unavailable and temporal samples are answered in arrival order; a frame whose
// lane transfer was aborted is answered in its place when it comes inline). After a
// keyframe_required every delta is answered the same way until a keyframe comes. "capture_unavailable" is answered with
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
// Relay. Timed steps of a relay plan may also send stream data and drive tunnels:
//
//   {"at_ms": 100, "send": {"type": "open", "stream": 1}},
//   {"at_ms": 300, "frame": {"stream": 1, "text": "hello"}},              // or "hex": "00ff"
//   {"at_ms": 300, "frame": {"stream": 1, "repeat_byte": 97, "bytes": 150000}},  // cut at 64 KiB
//   {"at_ms": 400, "raw_hex": "00010203040506"},                          // any binary message
//   {"at_ms": 500, "https_get": {"stream": 3, "host": "provider.test", "path": "/"}}
//
// https_get sends `open` and runs Node's TLS client over the stream (trust from SSL_CERT_FILE),
// then logs {"event":"https_response","stream":3,"status":200,"body":"..."}. Every binary
// message of the agent is logged as {"event":"relay_frame","stream":S,"bytes":N,"total":N} (total:
// the stream's bytes so far), and when the
// agent reports a stream `closed` the bytes it carried are summed up as {"event":"stream_total",
// "stream":S,"bytes":N,"sha256":...,"largest":N}.
//
// Apps. A Welcome with "apps": true lets the agent run its connectors. Every app_tools the agent
// sends is also logged as {"event":"app_tools","names":[...]} and every app_result as
// {"event":"app_result","result":{...}}. App calls are sent as timed steps
// ({"at_ms": 500, "send": {"type": "app_call", "call": {"call_id": 7, "tool": "sys.run_command",
// "arguments": {...}}}}) or at any moment by a POST of the message's JSON to /control/send, which
// goes to the newest open control connection (answered 200 "sent", or 409 without one):
//
//   curl -s --data '{"type":"app_call","call":{...}}' http://127.0.0.1:PORT/control/send
//
// The remote rendezvous ("/v1/remote/ws/ID", scenario member "remote") and the pairing mint
// ("/v1/remote/pair", scenario member "pair") are rendezvous.mjs's.
//
// Actions. "actions" is a script the service plays on the newest control channel once a frame
// has come, one command at a time (the next once the receipt of the one before is in):
//
//   "actions": [{"action": {"type": "click_at", "x": 100, "y": 80}},
//               {"action": {...}, "expected_source_id": "device:00...", "expires_at_100ns": "9223372036854775808"}]
//
// Each command gets the newest frame's session and clock ids, the fence, command id "cmd-N" and
// sequence N (from 1), an expiry 60 s after the newest frame's capture time, and as expected
// source the scoped source id ("device:" and the SHA-256 of [tenant, device, session, clock,
// source key]) of the newest frame; an entry may give its own expected source and expiry (the
// expiry as decimal text, written as given). Receipts are logged as {"event":"receipt",...}.
//
// With --save DIR every keyframe's PNG is written to DIR as frame-REVISION.png (samples as
// sample-REQUEST-INDEX.png), logged as {"event":"keyframe","file":...,"rgba_sha256":...}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import nodeTls from 'node:tls';
import { Duplex } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { Rendezvous } from './rendezvous.mjs';

// Imported, the same service serves the upgrades of another server (the control-plane peer
// hands it every WebSocket upgrade, so that one origin is both):
//
//   import { startService } from '../service/service.mjs';
//   const onUpgrade = startService({ scenarioPath, logPath, saveDir });
//   server.on('upgrade', onUpgrade);
//
// One service per process: its counters and frame state are the module's.
let scenario = null;
let fence = 7;
let log = null;
let saveDir = null;
function record(entry) {
  fs.writeSync(log, JSON.stringify({ at_ms: Date.now(), ...entry }) + '\n');
  for (const waiter of [...waiters]) {
    if (!matches(waiter.when, entry)) continue;
    waiters.delete(waiter);
    waiter.then();
  }
}

// Steps that wait for an entry of the log ("when") rather than for a time alone.
const waiters = new Set();
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// Every member of `when` equals the entry's; "message" matches the members of an agent's JSON
// text message.
function matches(when, entry) {
  return Object.entries(when).every(([key, value]) => {
    if (key !== 'message') return same(entry[key], value);
    if (entry.event !== 'message' || typeof entry.text !== 'string') return false;
    let m;
    try { m = JSON.parse(entry.text); } catch { return false; }
    return m !== null && typeof m === 'object' &&
      Object.entries(value).every(([k, v]) => same(m[k], v));
  });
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
  answers: [],          // what awaits an answer, in arrival order: {ready, answer, aborted}
  skipInline: 0,        // inline re-sends of aborted frames that were answered already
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

// Whether an answer went out ("none" sends nothing).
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
  } else {
    return false;
  }
  return true;
}

function noteFrame(frame) {
  frameState.last = {
    source_id: frame.identity.source_id, width: frame.width, height: frame.height,
    global_origin: frame.global_origin, identity: frame.identity,
  };
  actionState.nextIfIdle();
}

// --- actions: a script of commands on the control channel, receipts logged -----------------------

const actionState = {
  get script() { return scenario.actions ?? []; },
  next: 0,
  waiting: false,   // a command is out and its receipt has not come
  control: null,    // the newest greeted control channel
  nextIfIdle() {
    if (this.waiting || this.next >= this.script.length || !frameState.last) return;
    const ws = this.control;
    if (!ws || ws.readyState !== ws.OPEN) return;
    const entry = this.script[this.next++];
    const id = frameState.last.identity;
    const scoped = 'device:' + sha256(Buffer.from(JSON.stringify(
      [id.tenant_id, id.device_id, id.session_id, id.client_clock_id, id.source_id]), 'utf8'));
    const expires = entry.expires_at_100ns ?? String(BigInt(id.system_relative_100ns) + 600000000n);
    if (!/^[0-9]+$/.test(expires)) {
      violation('expires_at_100ns must be decimal text');
      return;
    }
    const command = JSON.stringify({
      session_id: id.session_id, fence, command_id: `cmd-${this.next}`, sequence: this.next,
      expected_source_id: entry.expected_source_id ?? scoped, client_clock_id: id.client_clock_id,
      expires_at_100ns: 0, temporal_request_id: null, action: entry.action,
    }).replace('"expires_at_100ns":0', `"expires_at_100ns":${expires}`);
    const text = `{"type":"action","command":${command}}`;
    this.waiting = true;
    record({ event: 'sent', channel: 'control', text });
    ws.send(text);
  },
  onControlMessage(text) {
    let m = null;
    try { m = JSON.parse(text); } catch { return; }
    if (m?.type !== 'receipt') return;
    record({ event: 'receipt', receipt: m.receipt });
    this.waiting = false;
    this.nextIfIdle();
  },
};

// Answers leave in the order their messages arrived, as the agent matches each one against the
// oldest it has in flight: a small delta whose chunks came in first waits for the keyframe sent
// before it. An entry is ready once its frame is whole.
function awaitAnswer(entry) {
  frameState.answers.push(entry);
  flushAnswers();
  return entry;
}
function flushAnswers() {
  while (frameState.answers.length > 0 && frameState.answers[0].ready) {
    const entry = frameState.answers.shift();
    entry.answered = true;
    entry.answer();
  }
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
  return answerFrame(frame, answer);
}

function onFramesMessage(text) {
  let m;
  try { m = JSON.parse(text); } catch { violation('frames message is not JSON'); return; }
  switch (m.type) {
    case 'frame': {
      const e = m.frame.encoding;
      const answer = () => frameComplete(m.frame, e.type === 'keyframe' ? Buffer.from(e.png, 'base64') : null);
      if (frameState.skipInline > 0) {
        frameState.skipInline--;
        record({ event: 'not_answered', why: 'its lane transfer was answered before the abort' });
        break;
      }
      // An aborted lane transfer re-sent inline takes the place of its header.
      const aborted = frameState.answers.find((a) => a.aborted && !a.ready);
      if (aborted) {
        aborted.answer = answer;
        aborted.ready = true;
        flushAnswers();
      } else {
        awaitAnswer({ ready: true, answer });
      }
      break;
    }
    case 'frame_header': {
      const h = m.header;
      if (frameState.headers.has(h.sequence)) violation('sequence used twice', { sequence: h.sequence });
      const slot = awaitAnswer({ ready: false, answer: null });
      frameState.headers.set(h.sequence, { header: h, chunks: new Map(), answered: false, slot });
      for (const [index, payload] of frameState.early.get(h.sequence) ?? []) placeChunk(h.sequence, index, payload);
      frameState.early.delete(h.sequence);
      maybeComplete(h.sequence);
      break;
    }
    case 'frame_transfer_aborted': {
      frameState.aborted.add(m.sequence);
      const entry = frameState.headers.get(m.sequence);
      frameState.headers.delete(m.sequence);
      // A frame already whole keeps its answer; its inline re-send gets none. One whose answer
      // was withheld ("none") was never answered: its re-send is answered like any frame.
      if (entry && entry.slot.answered && !entry.slot.sent) {
        // nothing to skip
      } else if (entry && (entry.slot.answered || entry.slot.ready)) frameState.skipInline++;
      else if (entry) entry.slot.aborted = true;
      break;
    }
    case 'capture_unavailable':
      if ((frameState.plan.ack_default ?? 'accepted') !== 'none') {
        awaitAnswer({ ready: true, answer: () => sendFrames(
          { type: 'capture_unavailable_accepted', observed_100ns: m.status.observed_100ns }) });
      }
      break;
    case 'temporal_sample': {
      const f = m.frame;
      noteFrame(f);
      savePng(`sample-${m.request_id}-${m.index}.png`, Buffer.from(f.encoding.png, 'base64'), {
        request_id: m.request_id, index: m.index, rgba_sha256: f.rgba_sha256,
        width: f.width, height: f.height,
      });
      awaitAnswer({ ready: true, answer: () => {
        if ((frameState.plan.samples ?? 'accepted') === 'accepted') answerFrame(f, 'accepted');
      } });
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
  entry.slot.answer = () => { entry.slot.sent = frameComplete(h, png); };
  entry.slot.ready = true;
  flushAnswers();
}

// --- relay: streams the agent carries --------------------------------------------------------

const relayStreams = new Map();  // stream -> {hash, bytes, largest, duplex}
function relayStream(id) {
  if (!relayStreams.has(id))
    relayStreams.set(id, { hash: crypto.createHash('sha256'), bytes: 0, largest: 0, duplex: null });
  return relayStreams.get(id);
}

function relayFrame(id, payload) {
  const head = Buffer.alloc(8);
  head.writeBigUInt64BE(BigInt(id));
  return Buffer.concat([head, payload]);
}

function sendStreamData(ws, id, data) {
  for (let at = 0; at < data.length || (at === 0 && data.length === 0); at += 65536) {
    ws.send(relayFrame(id, data.subarray(at, at + 65536)), { binary: true });
    if (data.length === 0) break;
  }
}

function onRelayBinary(data) {
  if (data.length < 8) {
    violation('relay frame under 8 bytes', { bytes: data.length });
    return;
  }
  const id = Number(data.readBigUInt64BE(0));
  const payload = data.subarray(8);
  const st = relayStream(id);
  st.hash.update(payload);
  st.bytes += payload.length;
  record({ event: 'relay_frame', stream: id, bytes: payload.length, total: st.bytes });
  st.largest = Math.max(st.largest, payload.length);
  if (st.duplex) st.duplex.push(Buffer.from(payload));
}

function onRelayText(text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (m.type === 'closed' || m.type === 'direct_ended') {
    const st = relayStream(m.stream);
    record({ event: 'stream_total', stream: m.stream, bytes: st.bytes,
             sha256: st.hash.copy().digest('hex'), largest: st.largest });
    if (st.duplex) st.duplex.push(null);
  }
}

function httpsGet(ws, step) {
  const id = step.stream;
  const st = relayStream(id);
  const text = JSON.stringify({ type: 'open', stream: id });
  record({ event: 'sent', channel: 'relay', text });
  ws.send(text);
  st.duplex = new Duplex({
    read() {},
    write(chunk, _encoding, done) {
      if (ws.readyState === ws.OPEN) sendStreamData(ws, id, chunk);
      done();
    },
  });
  const ca = process.env.SSL_CERT_FILE ? fs.readFileSync(process.env.SSL_CERT_FILE) : undefined;
  const socket = nodeTls.connect({ socket: st.duplex, servername: step.host, ca });
  let response = '';
  socket.on('secureConnect', () =>
    socket.write(`GET ${step.path ?? '/'} HTTP/1.1\r\nHost: ${step.host}\r\nConnection: close\r\n\r\n`));
  socket.on('data', (d) => { response += d.toString('latin1'); });
  const done = () => {
    if (st.logged) return;
    st.logged = true;
    const [head, ...rest] = response.split('\r\n\r\n');
    const status = Number((head.match(/^HTTP\/1\.[01] (\d+)/) ?? [])[1] ?? 0);
    record({ event: 'https_response', stream: id, status, body: rest.join('\r\n\r\n') });
  };
  socket.on('end', done);
  socket.on('close', done);
  socket.on('error', (e) => record({ event: 'https_error', stream: id, error: String(e.message) }));
}

function runSteps(ws, channel, index, steps) {
  for (const step of steps ?? []) {
    const at = (run) => {
      if (step.when) waiters.add({ when: step.when, then: () => setTimeout(run, step.at_ms ?? 0) });
      else setTimeout(run, step.at_ms ?? 0);
    };
    at(() => {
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
      } else if (step.frame !== undefined) {
        const f = step.frame;
        const data = f.hex !== undefined ? Buffer.from(f.hex, 'hex')
          : f.text !== undefined ? Buffer.from(f.text, 'utf8')
          : Buffer.alloc(f.bytes, f.repeat_byte ?? 0);
        record({ event: 'sent_data', channel, index, stream: f.stream, bytes: data.length });
        sendStreamData(ws, f.stream, data);
      } else if (step.raw_hex !== undefined) {
        record({ event: 'sent_raw', channel, index, bytes: step.raw_hex.length / 2 });
        ws.send(Buffer.from(step.raw_hex, 'hex'), { binary: true });
      } else if (step.https_get !== undefined) {
        httpsGet(ws, step.https_get);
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
    });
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

// The newest open control connection, for messages sent from outside.
let control = null;

// The agent's app messages, logged on their own as well.
function recordApps(text) {
  let message = null;
  try { message = JSON.parse(text); } catch { return; }
  if (message?.type === 'app_tools') {
    record({ event: 'app_tools', names: (message.tools ?? []).map((tool) => tool.name) });
  } else if (message?.type === 'app_result') {
    record({ event: 'app_result', result: message.result });
  }
}

// POST /control/send: the body goes out on the newest open control connection. The pairing
// mint is rendezvous.mjs's.
function onRequest(req, res) {
  const url = new URL(req.url, 'http://service');
  if (rendezvous.mints(url)) return rendezvous.mint(req, res);
  if (req.method === 'POST' && req.url === '/control/send') {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      const text = Buffer.concat(parts).toString('utf8');
      if (!control || control.readyState !== control.OPEN) {
        res.writeHead(409, { 'Content-Type': 'text/plain' });
        res.end('no control connection');
        return;
      }
      record({ event: 'sent', channel: 'control', index: control.index, text });
      control.ws.send(text);
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('sent');
    });
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
}

const wss = new WebSocketServer({ noServer: true });
const muted = new WebSocketServer({ noServer: true, autoPong: false });
let rendezvous = null;

// Reads the scenario, opens the log and gives the upgrade handler.
export function startService({ scenarioPath, logPath, saveDir: save = null }) {
  scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'));
  fence = scenario.fence ?? 7;
  log = fs.openSync(logPath, 'a');
  saveDir = save;
  rendezvous = new Rendezvous(scenario, record, refuse);
  return onUpgrade;
}

function onUpgrade(req, socket, head) {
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
      if (greeted && channel === 'relay') {
        if (isBinary) {
          onRelayBinary(data);
          return;
        }
        record({ event: 'message', channel, index, binary: false, text: data.toString('utf8') });
        onRelayText(data.toString('utf8'));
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
      if (greeted && channel === 'control' && !isBinary) {
        recordApps(entry.text);
        actionState.onControlMessage(entry.text);
      }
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
        // A new frames channel starts with nothing in flight.
        frameState.frames = ws;
        frameState.plan = plan;
        frameState.answers = [];
        frameState.skipInline = 0;
      }
      if (channel === 'control') {
        control = { ws, index, get readyState() { return ws.readyState; }, OPEN: ws.OPEN };
        actionState.control = ws;
        actionState.nextIfIdle();
      }
      runSteps(ws, channel, index, plan.after);
    });
    ws.on('ping', (data) => record({ event: 'ping', channel, index, payload: data.toString('utf8') }));
    ws.on('pong', (data) => record({ event: 'pong', channel, index, payload: data.toString('utf8') }));
    ws.on('close', (code, reason) =>
      record({ event: 'close', channel, index, code, reason: reason.toString('utf8') }));
    if (plan.silent) runSteps(ws, channel, index, plan.after);
  });
}

// Run as a program: the service on a port of its own.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  let host = '127.0.0.1';
  let port = 0;
  let tls = null;
  let scenarioPath = null;
  let logPath = null;
  let save = null;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--host') host = args[++i];
    else if (a === '--port') port = Number(args[++i]);
    else if (a === '--scenario') scenarioPath = args[++i];
    else if (a === '--log') logPath = args[++i];
    else if (a === '--save') save = args[++i];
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
  const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
  server.on('upgrade', startService({ scenarioPath, logPath, saveDir: save }));
  server.listen(port, host, () => {
    const actual = server.address().port;
    record({ event: 'listening', port: actual, fence });
    console.log(`listening ${actual}`);
  });
}
