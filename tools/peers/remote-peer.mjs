// The mobile device's side of remote control, with only Node's own crypto (remote-crypto.mjs).
//
// Self-test: plays the mobile device (role 1) against `devlink remote-peer` (the desktop, role 0),
// started as a child process and driven over pipes; prints one "ok ..." line per check and
// "PASS" at the end, exits 1 on the first failure.
//
//   node tools/peers/remote-peer.mjs build/dev/bin/devlink
//
// Mobile mode: a paired phone on the service's remote relay (remote-mobile.mjs tells more).
//
//   node tools/peers/remote-peer.mjs mobile --url WS_URL --psk HEX32 --peer-id ID --label TEXT
//        [--script FILE] [--source IN.rgba --size WxH] [--save DIR]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import readline from 'node:readline';
import { deriveKeys, header, nonceOf, MAGIC } from './remote-crypto.mjs';

if (process.argv[2] === 'mobile') {
  const { runMobile } = await import('./remote-mobile.mjs');
  process.exit(await runMobile(process.argv.slice(3)));
}

const TEXT_REPLAY = 'remote frame sequence replay or non-monotonic';
const TEXT_DECRYPT = 'AEAD authentication or decryption failed';
const TEXT_DIRECTION = 'remote frame direction byte mismatch';

const devlink = process.argv[2];
if (!devlink) {
  console.error('usage: node remote-peer.mjs DEVLINK');
  process.exit(2);
}

function fail(message) {
  console.log(`FAIL ${message}`);
  process.exit(1);
}
function check(condition, message) {
  if (!condition) fail(message);
  console.log(`ok ${message}`);
}

const psk = crypto.randomBytes(16);
const binding = Buffer.from(`node-session-${crypto.randomBytes(4).toString('hex')}`, 'ascii');

const child = spawn(devlink, ['remote-peer', '--psk', psk.toString('hex'), '--binding', binding.toString('ascii')], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { PATH: '/usr/bin:/bin' },
});
child.on('error', (e) => fail(`cannot start devlink: ${e.message}`));
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

// Lines from the child, awaited one at a time.
const lines = [];
const waiters = [];
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  if (waiters.length) waiters.shift()(line);
  else lines.push(line);
});
child.stdout.on('end', () => {
  while (waiters.length) waiters.shift()(null);
});
function nextLine() {
  if (lines.length) return Promise.resolve(lines.shift());
  return new Promise((resolve) => waiters.push(resolve));
}
async function ask(request) {
  child.stdin.write(`${request}\n`);
  const line = await nextLine();
  if (line === null) fail(`devlink ended before answering '${request.slice(0, 12)}...'`);
  return line;
}

// --- handshake ---
const desktopText = await nextLine();
check(desktopText !== null && /^[A-Za-z0-9_-]{87}$/.test(desktopText), 'desktop key is 87 base64url characters');
const desktopPoint = Buffer.from(desktopText, 'base64url');
check(desktopPoint.length === 65 && desktopPoint[0] === 0x04, 'desktop key is an uncompressed P-256 point');

const ecdh = crypto.createECDH('prime256v1');
ecdh.generateKeys();
child.stdin.write(`${ecdh.getPublicKey().toString('base64url')}\n`);
const { keyD2R, keyR2D, code: ourCode } = deriveKeys(ecdh.computeSecret(desktopPoint), psk);
const theirCode = await nextLine();
check(theirCode === ourCode, `both ends show the short code ${ourCode}`);

// --- frames we seal, the desktop opens ---
function sealFrame(sequence, plaintext, key = keyR2D, direction = 2) {
  const h = header(direction, sequence);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonceOf(h));
  cipher.setAAD(Buffer.concat([h, binding]));
  return Buffer.concat([h, cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}
async function desktopOpens(frame) {
  return ask(`open ${frame.toString('hex')}`);
}

const hello = Buffer.from('{"type":"hello","peer":"node"}');
check((await desktopOpens(sealFrame(1, hello))) === hello.toString('hex'), 'desktop opens our first frame');
const big = crypto.randomBytes(200000);
const second = sealFrame(2, big);
check((await desktopOpens(second)) === big.toString('hex'), 'desktop opens a 200 kB frame');
check((await desktopOpens(second)) === TEXT_REPLAY, 'desktop refuses a replayed frame');
const third = sealFrame(3, Buffer.from('{"type":"pause"}'));
const tampered = Buffer.from(third);
tampered[20] ^= 0x01;
check((await desktopOpens(tampered)) === TEXT_DECRYPT, 'desktop refuses a tampered frame');
check((await desktopOpens(third)) === Buffer.from('{"type":"pause"}').toString('hex'), 'the genuine frame still opens');
check((await desktopOpens(sealFrame(7, Buffer.alloc(0)))) === '', 'a gap in sequences and an empty frame are accepted');
check((await desktopOpens(sealFrame(6, Buffer.from('late')))) === TEXT_REPLAY, 'an older sequence is refused');
const otherBinding = (() => {
  const h = header(2, 8);
  const cipher = crypto.createCipheriv('aes-256-gcm', keyR2D, nonceOf(h));
  cipher.setAAD(Buffer.concat([h, Buffer.from('another-session')]));
  return Buffer.concat([h, cipher.update(Buffer.from('x')), cipher.final(), cipher.getAuthTag()]);
})();
check((await desktopOpens(otherBinding)) === TEXT_DECRYPT, 'a frame of another session is refused');

// --- frames the desktop seals, we open ---
function openFrame(frame, expectedSequence) {
  if (frame.length < 33 || !frame.subarray(0, 8).equals(MAGIC)) fail('desktop frame has no magic');
  if (frame[8] !== 1) fail('desktop frame has the wrong direction');
  if (frame.readBigUInt64BE(9) !== BigInt(expectedSequence)) fail('desktop frame has the wrong sequence');
  const h = frame.subarray(0, 17);
  const decipher = crypto.createDecipheriv('aes-256-gcm', keyD2R, nonceOf(h));
  decipher.setAAD(Buffer.concat([h, binding]));
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  return Buffer.concat([decipher.update(frame.subarray(17, frame.length - 16)), decipher.final()]);
}
const ready = Buffer.from('{"type":"ready","device_slug":"desk-1"}');
const frame1 = Buffer.from(await ask(`seal ${ready.toString('hex')}`), 'hex');
check(frame1.length === ready.length + 33 && openFrame(frame1, 1).equals(ready), 'we open the desktop frame 1');
const frame2 = Buffer.from(await ask('seal '), 'hex');
check(frame2.length === 33 && openFrame(frame2, 2).length === 0, 'we open the desktop empty frame 2');
check((await desktopOpens(frame1)) === TEXT_DIRECTION, 'desktop refuses its own frame looped back');

child.stdin.end();
const code = await exited;
check(code === 0, 'devlink ends cleanly');
console.log('PASS');
