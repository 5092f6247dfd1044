// A paired mobile device on the service's remote relay: its own crypto (remote-crypto.mjs, Node's
// crypto), its own WebSocket client (npm `ws`) and JPEG decoder (npm `jpeg-js`), both pinned in
// package.json. Written from the remote protocol, independently of the agent's code.
//
//   node tools/peers/remote-peer.mjs mobile --url WS_URL --psk HEX32 --peer-id ID --label TEXT
//        [--script FILE] [--source IN.rgba --size WxH] [--save DIR]
//   node tools/peers/remote-peer.mjs mobile --ticket FILE --keys DIR --url SERVICE_WS_URL
//        --peer-id ID --label TEXT [--token T] [--hello-key-typo true] [--first task_submit] ...
//
// Pairing (--ticket): it opens the desktop's sealed pair ticket itself (AES-256-GCM envelope
// "VAXOENC1" | nonce | ciphertext | tag, associated data "vaxo.remote-control.ticket.v1", the key
// the 32 bytes of the key store's item file, named by the SHA-256 of the service's length as 8
// big-endian bytes, the service and the account), checks the fragment (v=1, t, s, p, k, e),
// joins "/v1/remote/ws/<t>?role=mobile" at the given service URL, sends its client_hello at once
// (the desktop's key came with the fragment), prints {"event":"sas","code":...} from its own key
// agreement and sends the encrypted hello (with --token T: a known peer's paired token).
// --blank-first sends, before it, a client_hello of another key whose label is only spaces;
// --hello-key-typo changes one byte of the hello's key text; --first task_submit sends a
// task_submit instead of the hello.
//
// It answers the desktop's server_hello with a client_hello, derives the keys (salt: the
// pre-shared key; binding: the session id, the last path segment of the URL), sends the
// encrypted hello and prints every decrypted message as one JSON line, as it came. A frame_jpeg is
// printed as {"type":"frame_jpeg","revision","width","height","captured_at_ms","jpeg_bytes",
// "decoded":"WxH","psnr","received_at_ms"} (the PSNR in dB against its own area-average
// downscale of the --source frame, or null); with --save DIR the JPEG goes to frame-REVISION.jpg
// and the downscale it compares with to reference-WxH.ppm. Its own events are lines
// {"event":...}: "open", "server_hello", "closed" (with the code), "timeout", "script_done".
//
// The script (JSON) is a list of steps, run in order once the encrypted hello has gone:
//   {"send": {...}}                          an encrypted message
//   {"wait_for": "projection"}                the next message of that type (or {"type": ...,
//                                             "state": ...}: every member must match), 20 s
//   {"wait_ms": 500}
//   {"wait_file": "PATH"}                     until the file exists, 60 s
//   {"leave": true}                           closes the socket (the relay tells the desktop)
//   {"return": true}                          opens a new socket to the same session
// After the last step it closes its socket and exits 0; without a script it runs until the relay
// closes the socket. A failed wait prints {"event":"timeout"} and exits 1.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import jpeg from 'jpeg-js';
import WebSocket from 'ws';
import { deriveKeys, seal, open, FROM_DESKTOP, FROM_MOBILE } from './remote-crypto.mjs';

function say(line) {
  fs.writeSync(1, `${line}\n`);  // synchronous, so that process.exit loses nothing
}

function parseArgs(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (!name.startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${name}`);
    o[name.slice(2)] = argv[++i];
  }
  for (const required of ['url', 'peer-id', 'label'])
    if (!o[required]) throw new Error(`--${required} is required`);
  if (o.ticket) {
    if (!o.keys) throw new Error('--keys is required with --ticket');
  } else if (!/^[0-9a-fA-F]{32}$/.test(o.psk ?? '')) {
    throw new Error('--psk must be 32 hexadecimal digits');
  }
  return o;
}

const REMOTE_KEY_SERVICE = 'com.vaxo.ternova.candidate.remote-control';
const REMOTE_KEY_ACCOUNT = 'srqgqa-ztyrezo-zudivd-hyz-t0';
const TICKET_AAD = 'vaxo.remote-control.ticket.v1';

// The key store's file of one item.
function keyItemPath(folder, service, account) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64BE(BigInt(Buffer.byteLength(service)));
  const name = crypto.createHash('sha256').update(length).update(service).update(account).digest('hex');
  return path.join(folder, name);
}

// The ticket's fragment, checked: {session, slug, desktopKey, psk, expiry}.
function openTicket(file, keys) {
  const key = fs.readFileSync(keyItemPath(keys, REMOTE_KEY_SERVICE, REMOTE_KEY_ACCOUNT));
  if (key.length !== 32) throw new Error('the remote-control key is not 32 bytes');
  const sealed = fs.readFileSync(file);
  if (sealed.length < 36 || sealed.subarray(0, 8).toString('ascii') !== 'VAXOENC1') throw new Error('no sealed envelope');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(8, 20));
  decipher.setAAD(Buffer.from(TICKET_AAD, 'ascii'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([decipher.update(sealed.subarray(20, sealed.length - 16)), decipher.final()]);
  const ticket = JSON.parse(plain.toString('utf8'));
  const fields = new URLSearchParams(ticket.pair_url_fragment);
  if ([...fields.keys()].join(',') !== 'v,t,s,p,k,e') throw new Error('fragment members out of order');
  if (fields.get('v') !== '1') throw new Error('fragment version is not 1');
  if (!/^[A-Za-z0-9_-]{1,128}$/.test(fields.get('t')) || fields.get('t') !== ticket.session_id)
    throw new Error('fragment session does not match the ticket');
  if (fields.get('s') !== ticket.device_slug) throw new Error('fragment slug does not match the ticket');
  const desktopKey = Buffer.from(fields.get('p'), 'base64url');
  if (desktopKey.length !== 65 || desktopKey[0] !== 4) throw new Error('fragment key is no P-256 point');
  const psk = Buffer.from(fields.get('k'), 'base64url');
  if (psk.length !== 16) throw new Error('fragment pre-shared key is not 16 bytes');
  const expiry = Number(fields.get('e'));
  if (!Number.isInteger(expiry) || expiry * 1000 < Date.now()) throw new Error('fragment expired');
  return { session: fields.get('t'), slug: fields.get('s'), desktopKey, psk, expiry };
}

// Area averaging: every output pixel is the integer mean of the source block it covers, per
// channel, alpha left out.
function downscale(rgba, width, height, outWidth, outHeight) {
  const out = Buffer.alloc(outWidth * outHeight * 3);
  for (let y = 0; y < outHeight; y++) {
    const y0 = Math.floor((y * height) / outHeight);
    const y1 = Math.min(height, Math.max(Math.floor(((y + 1) * height) / outHeight), y0 + 1));
    for (let x = 0; x < outWidth; x++) {
      const x0 = Math.floor((x * width) / outWidth);
      const x1 = Math.min(width, Math.max(Math.floor(((x + 1) * width) / outWidth), x0 + 1));
      let r = 0, g = 0, b = 0;
      for (let sy = y0; sy < y1; sy++) {
        for (let sx = x0; sx < x1; sx++) {
          const i = (sy * width + sx) * 4;
          r += rgba[i]; g += rgba[i + 1]; b += rgba[i + 2];
        }
      }
      const n = (y1 - y0) * (x1 - x0);
      const o = (y * outWidth + x) * 3;
      out[o] = Math.floor(r / n); out[o + 1] = Math.floor(g / n); out[o + 2] = Math.floor(b / n);
    }
  }
  return out;
}

// PSNR in dB of an RGBA image against an RGB one of the same size.
function psnr(rgba, rgb) {
  let sum = 0;
  const pixels = rgb.length / 3;
  for (let p = 0; p < pixels; p++) {
    for (let c = 0; c < 3; c++) {
      const d = rgba[p * 4 + c] - rgb[p * 3 + c];
      sum += d * d;
    }
  }
  const mse = sum / (pixels * 3);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

function matches(message, pattern) {
  if (typeof pattern === 'string') return message.type === pattern;
  return Object.entries(pattern).every(([k, v]) => message[k] === v);
}

export async function runMobile(argv) {
  let o;
  try {
    o = parseArgs(argv);
  } catch (e) {
    process.stderr.write(`remote-peer mobile: ${e.message}\n`);
    return 2;
  }
  let psk;
  let ticket = null;
  if (o.ticket) {
    try {
      ticket = openTicket(o.ticket, o.keys);
    } catch (e) {
      say(JSON.stringify({ event: 'ticket_refused', what: e.message }));
      return 1;
    }
    say(JSON.stringify({ event: 'ticket', session: ticket.session, slug: ticket.slug }));
    psk = ticket.psk;
    const base = new URL(o.url);
    o.url = `${base.protocol}//${base.host}/v1/remote/ws/${encodeURIComponent(ticket.session)}?role=mobile`;
  } else {
    psk = Buffer.from(o.psk, 'hex');
  }
  const binding = Buffer.from(decodeURIComponent(new URL(o.url).pathname.split('/').pop()), 'ascii');
  const script = o.script ? JSON.parse(fs.readFileSync(o.script, 'utf8')) : null;
  let source = null;
  if (o.source) {
    const [w, h] = o.size.split('x').map(Number);
    source = { rgba: fs.readFileSync(o.source), width: w, height: h, references: new Map() };
  }

  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  const ownKey = ecdh.getPublicKey().toString('base64url');
  let keys = null;
  let sendSequence = 1;
  let lastSequence = 0n;
  let socket = null;
  let finished = null;  // resolves with the exit code
  const done = new Promise((resolve) => { finished = resolve; });
  let started = null;   // resolves once the encrypted hello has gone
  const ready = new Promise((resolve) => { started = resolve; });
  const waiters = [];   // {pattern, resolve}
  let closedOnPurpose = false;

  function sendSealed(message) {
    const frame = seal(keys.keyR2D, FROM_MOBILE, sendSequence++, Buffer.from(JSON.stringify(message)), binding);
    socket.send(frame);
  }

  // The client_hello, the keys, and the encrypted hello.
  function agree(desktop) {
    if (o['blank-first']) {
      const other = crypto.createECDH('prime256v1');
      other.generateKeys();
      socket.send(JSON.stringify({ type: 'client_hello', peer_pubkey_b64: other.getPublicKey().toString('base64url'),
                                   peer_id: o['peer-id'], peer_label: '   ' }));
    }
    socket.send(JSON.stringify({ type: 'client_hello', peer_pubkey_b64: ownKey,
                                 peer_id: o['peer-id'], peer_label: o.label }));
    keys = deriveKeys(ecdh.computeSecret(desktop), psk);
    if (ticket) say(JSON.stringify({ event: 'sas', code: keys.code }));
    const helloKey = o['hello-key-typo'] ? ownKey.slice(0, 5) + (ownKey[5] === 'A' ? 'B' : 'A') + ownKey.slice(6) : ownKey;
    if (o.first === 'task_submit') sendSealed({ type: 'task_submit', content: 'too early' });
    else sendSealed({ type: 'hello', peer_id: o['peer-id'], peer_label: o.label, peer_pubkey_b64: helloKey,
                      ...(o.token ? { paired_token: o.token } : {}) });
    started();
  }

  function reference(width, height) {
    const key = `${width}x${height}`;
    if (!source.references.has(key)) {
      const rgb = downscale(source.rgba, source.width, source.height, width, height);
      source.references.set(key, rgb);
      if (o.save)
        fs.writeFileSync(path.join(o.save, `reference-${key}.ppm`),
                         Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), rgb]));
    }
    return source.references.get(key);
  }

  function onFrame(message, receivedAt) {
    const bytes = Buffer.from(message.jpeg_b64, 'base64');
    const image = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true });
    let quality = null;
    if (source && image.width === message.width && image.height === message.height)
      quality = Number(psnr(image.data, reference(image.width, image.height)).toFixed(3));
    if (o.save) fs.writeFileSync(path.join(o.save, `frame-${message.revision}.jpg`), bytes);
    say(JSON.stringify({
      type: 'frame_jpeg', revision: message.revision, width: message.width, height: message.height,
      captured_at_ms: message.captured_at_ms, jpeg_bytes: bytes.length,
      decoded: `${image.width}x${image.height}`, psnr: quality, received_at_ms: receivedAt,
    }));
  }

  function onMessage(data, isBinary) {
    const receivedAt = Date.now();  // before opening and decoding, which take their own time
    if (!isBinary) {
      let m = null;
      try { m = JSON.parse(data.toString('utf8')); } catch { m = null; }
      if (m?.type !== 'server_hello' || keys) return;
      say(JSON.stringify({ event: 'server_hello' }));
      agree(Buffer.from(m.desktop_pubkey_b64, 'base64url'));
      return;
    }
    if (!keys) return;
    const { plaintext, sequence } = open(keys.keyD2R, FROM_DESKTOP, data, binding);
    if (sequence <= lastSequence) throw new Error('the desktop repeated a sequence');
    lastSequence = sequence;
    const text = plaintext.toString('utf8');
    const message = JSON.parse(text);
    if (message.type === 'frame_jpeg') onFrame(message, receivedAt);
    else say(text);
    for (let i = 0; i < waiters.length; i++) {
      if (matches(message, waiters[i].pattern)) {
        waiters.splice(i, 1)[0].resolve(true);
        break;
      }
    }
  }

  function connect() {
    return new Promise((resolve) => {
      socket = new WebSocket(o.url);
      socket.on('open', () => {
        say(JSON.stringify({ event: 'open' }));
        if (ticket && !keys) agree(ticket.desktopKey);
        resolve();
      });
      socket.on('message', (data, isBinary) => {
        try {
          onMessage(data, isBinary);
        } catch (e) {
          say(JSON.stringify({ event: 'failed', what: e.message }));
          finished(1);
        }
      });
      socket.on('close', (code) => {
        say(JSON.stringify({ event: 'closed', code }));
        if (!closedOnPurpose) finished(script ? 1 : 0);
      });
      socket.on('error', (e) => say(JSON.stringify({ event: 'error', what: e.message })));
    });
  }

  function waitFor(pattern, ms) {
    return new Promise((resolve) => {
      const entry = { pattern, resolve };
      waiters.push(entry);
      setTimeout(() => {
        const i = waiters.indexOf(entry);
        if (i >= 0) {
          waiters.splice(i, 1);
          resolve(false);
        }
      }, ms);
    });
  }

  async function runScript() {
    await ready;
    for (const step of script) {
      if (step.send) {
        sendSealed(step.send);
      } else if (step.wait_for) {
        if (!(await waitFor(step.wait_for, step.timeout_ms ?? 20000))) {
          say(JSON.stringify({ event: 'timeout', waiting_for: step.wait_for }));
          return 1;
        }
      } else if (step.wait_ms) {
        await new Promise((r) => setTimeout(r, step.wait_ms));
      } else if (step.wait_file) {
        const until = Date.now() + 60000;
        while (!fs.existsSync(step.wait_file)) {
          if (Date.now() > until) {
            say(JSON.stringify({ event: 'timeout', waiting_for: step.wait_file }));
            return 1;
          }
          await new Promise((r) => setTimeout(r, 20));
        }
      } else if (step.leave) {
        closedOnPurpose = true;
        const closed = new Promise((r) => socket.once('close', r));
        socket.close(1000);
        await closed;
      } else if (step.return) {
        closedOnPurpose = false;
        await connect();
      }
    }
    say(JSON.stringify({ event: 'script_done' }));
    closedOnPurpose = true;
    socket.close(1000);
    return 0;
  }

  await connect();
  if (script) runScript().then((code) => finished(code));
  return done;
}
