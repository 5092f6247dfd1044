// The service peer answers the frames channel in the order messages arrived, whatever order their
// lane chunks complete in: a two-chunk keyframe whose chunks come last is still answered before
// the one-chunk delta, the capture_unavailable and the temporal sample sent after it, and a lane
// transfer aborted and re-sent inline is answered in its own place.
//
//   node tools/peers/service/order_test.mjs      (exit 0: passed)
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { startService } from './service.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'service-order-'));
const scenario = path.join(work, 'scenario.json');
fs.writeFileSync(scenario, JSON.stringify({ fence: 7, welcome: { frame_lanes: 2, frames_held: false } }));
const server = http.createServer();
server.on('upgrade', startService({ scenarioPath: scenario, logPath: path.join(work, 'log') }));
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `ws://127.0.0.1:${server.address().port}/v1/device/frames`;

// A greeted socket and the texts it receives after the greeting.
async function open(query = '') {
  const ws = new WebSocket(base + query);
  const texts = [];
  let waiter = null;
  ws.on('message', (data, binary) => {
    texts.push(binary ? data : data.toString('utf8'));
    waiter?.();
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const next = async () => {
    while (texts.length === 0) await new Promise((resolve) => { waiter = resolve; });
    waiter = null;
    return texts.shift();
  };
  ws.send(JSON.stringify({ type: 'hello', session_id: 's1' }));
  await next();  // the Welcome
  return { ws, next, texts };
}

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
function header(sequence, revision, type, payload) {
  return {
    type: 'frame_header',
    header: {
      sequence, chunk_count: Math.ceil(payload.length / 4), chunk_size: 4,
      payload_len: payload.length, payload_sha256: sha(payload),
      encoding: type === 'keyframe' ? { type, payload: { offset: 0, len: payload.length } } : { type },
      identity: { source_id: 'src', revision }, rgba_sha256: `rgba-${revision}`,
      width: 2, height: 2, global_origin: [0, 0],
    },
  };
}
function chunk(sequence, index, bytes) {
  const b = Buffer.alloc(13 + bytes.length);
  b[0] = 0xc1;
  b.writeBigUInt64BE(BigInt(sequence), 1);
  b.writeUInt32BE(index, 9);
  bytes.copy(b, 13);
  return b;
}
async function sendChunk(lane, sequence, index, bytes) {
  lane.ws.send(chunk(sequence, index, bytes));
  const ack = await lane.next();
  assert.equal(ack[0], 0xc2);
}

const frames = await open();
const lane1 = await open('?lane=1'), lane2 = await open('?lane=2');
const keyframe = Buffer.from('KEYFRAME'), delta = Buffer.from('dlt');
// The agent's frames-channel messages are binary WebSocket messages holding JSON.
const post = (m) => frames.ws.send(Buffer.from(JSON.stringify(m)));

post(header(1, 1, 'keyframe', keyframe));
post({ type: 'capture_unavailable', status: { observed_100ns: 5 } });
post(header(2, 2, 'delta', delta));
post({
  type: 'temporal_sample', request_id: 'r1', index: 0,
  frame: { identity: { source_id: 'src', revision: 3 }, rgba_sha256: 'rgba-3', width: 1, height: 1,
           encoding: { type: 'keyframe', png: '' } },
});
post(header(3, 4, 'delta', delta));
// The delta's only chunk completes first, on the other lane.
await sendChunk(lane2, 2, 0, delta);
await new Promise((resolve) => setTimeout(resolve, 100));
assert.deepEqual(frames.texts, [], 'nothing may be answered before the keyframe is whole');
await sendChunk(lane1, 1, 0, keyframe.subarray(0, 4));
await sendChunk(lane1, 1, 1, keyframe.subarray(4));
// The last transfer is given up and its frame re-sent inline.
post({ type: 'frame_transfer_aborted', sequence: 3 });
post({
  type: 'frame',
  frame: { identity: { source_id: 'src', revision: 4 }, rgba_sha256: 'rgba-4', encoding: { type: 'delta' } },
});

const answers = [];
for (let i = 0; i < 5; i++) {
  const m = JSON.parse(await frames.next());
  answers.push(m.type === 'accepted' ? `accepted ${m.revision}` : `${m.type} ${m.observed_100ns}`);
}
assert.deepEqual(answers, [
  'accepted 1', 'capture_unavailable_accepted 5', 'accepted 2', 'accepted 3', 'accepted 4',
]);
const violations = fs.readFileSync(path.join(work, 'log'), 'utf8').split('\n')
  .filter((l) => l.includes('"violation"'));
assert.deepEqual(violations, []);

for (const s of [frames, lane1, lane2]) s.ws.terminate();
server.close();
fs.rmSync(work, { recursive: true, force: true });
console.log('PASS: answers in arrival order');
