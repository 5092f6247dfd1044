// An independent reader of the chat window's input drafts, written only with Node's own crypto:
// it finds the drafts key in the file-backed key store, computes the binding prefix and the
// draft's file name itself, opens the sealed envelope (AES-256-GCM) and prints the draft text.
//
//   node tools/peers/draft-open.mjs KEY_STORE_DIR PROFILE_DIR ENDPOINT DEVICE_ID
//
// Prints the text exactly (no line feed added); on any failure prints "FAIL <why>" on standard
// error and exits 1.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// The drafts key's item and the sealed record's associated data.
const SERVICE = 'com.vaxo.ternova.candidate.drafts';
const ACCOUNT = 'hjcxk-hxxbqd-llo-u6';
const LABEL = Buffer.from('vaxo.shell.drafts.v1', 'ascii');
const ENVELOPE_MAGIC = Buffer.from('VAXOENC1', 'ascii');
const PREFIX_MAGIC = Buffer.from('VAXO-DRAFT-1\0', 'binary');

function fail(message) {
  process.stderr.write(`FAIL ${message}\n`);
  process.exit(1);
}

const [keyStore, profile, endpoint, deviceId] = process.argv.slice(2);
if (deviceId === undefined) fail('usage: draft-open.mjs KEY_STORE_DIR PROFILE_DIR ENDPOINT DEVICE_ID');

// A key store item's file: SHA-256 of the service's byte length (8 bytes, big-endian), the
// service and the account, in hexadecimal.
function itemFileName(service, account) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64BE(BigInt(Buffer.byteLength(service, 'utf8')));
  return crypto
    .createHash('sha256')
    .update(Buffer.concat([length, Buffer.from(service, 'utf8'), Buffer.from(account, 'utf8')]))
    .digest('hex');
}

function lengthPrefixed(text) {
  const bytes = Buffer.from(text, 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(bytes.length);
  return Buffer.concat([length, bytes]);
}

// 64-bit FNV-1a.
function fnv1a64(bytes) {
  const mask = (1n << 64n) - 1n;
  let hash = 0xcbf29ce484222325n;
  for (const byte of bytes) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & mask;
  }
  return hash.toString(16).padStart(16, '0');
}

const key = fs.readFileSync(path.join(keyStore, itemFileName(SERVICE, ACCOUNT)));
if (key.length !== 32) fail(`the drafts key holds ${key.length} bytes`);

const prefix = Buffer.concat([PREFIX_MAGIC, lengthPrefixed(endpoint), lengthPrefixed(deviceId)]);
const file = path.join(profile, 'private-drafts', `draft-${fnv1a64(prefix)}.enc`);
const envelope = fs.readFileSync(file);
if (envelope.length < 36 || !envelope.subarray(0, 8).equals(ENVELOPE_MAGIC)) fail('not a sealed envelope');

const decipher = crypto.createDecipheriv('aes-256-gcm', key, envelope.subarray(8, 20));
decipher.setAAD(LABEL);
decipher.setAuthTag(envelope.subarray(envelope.length - 16));
let plaintext;
try {
  plaintext = Buffer.concat([decipher.update(envelope.subarray(20, envelope.length - 16)), decipher.final()]);
} catch {
  fail('the envelope does not open');
}
if (!plaintext.subarray(0, prefix.length).equals(prefix)) fail('another binding');
process.stdout.write(plaintext.subarray(prefix.length));
