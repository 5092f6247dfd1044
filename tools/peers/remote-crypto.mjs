// The mobile device's half of the remote session cryptography, written only with Node's own
// crypto (ECDH on P-256, HKDF-SHA256, AES-256-GCM), independently of the agent's code. Shared by
// the crypto self-test (remote-peer.mjs) and the mobile peer (remote-mobile.mjs).
//
// A frame: "VAXOREM1" | direction (sender's role + 1) | sequence (u64, big-endian) | ciphertext |
// 16-byte tag, nonce direction | 0 0 0 | sequence, associated data header | session binding.
import crypto from 'node:crypto';

export const LABEL_D2R = 'vaxo-remote-d2r';
export const LABEL_R2D = 'vaxo-remote-r2d';
export const LABEL_SAS = 'vaxo-remote-sas';
export const MAGIC = Buffer.from('VAXOREM1', 'ascii');
export const FROM_DESKTOP = 1;
export const FROM_MOBILE = 2;

export function shortCode(c) {
  const v = c.readUInt32BE(0) % 1000000;
  return `${String(Math.floor(v / 1000)).padStart(3, '0')}-${String(v % 1000).padStart(3, '0')}`;
}

export function header(direction, sequence) {
  const h = Buffer.alloc(17);
  MAGIC.copy(h, 0);
  h[8] = direction;
  h.writeBigUInt64BE(BigInt(sequence), 9);
  return h;
}

export function nonceOf(h) {
  const n = Buffer.alloc(12);
  n[0] = h[8];
  h.copy(n, 4, 9, 17);
  return n;
}

// Both directions' keys and the short code from the ECDH secret, salted with the pre-shared key.
export function deriveKeys(shared, psk) {
  const expand = (label, length) =>
    Buffer.from(crypto.hkdfSync('sha256', shared, psk, Buffer.from(label, 'ascii'), length));
  return {
    keyD2R: expand(LABEL_D2R, 32),
    keyR2D: expand(LABEL_R2D, 32),
    code: shortCode(expand(LABEL_SAS, 4)),
  };
}

export function seal(key, direction, sequence, plaintext, binding) {
  const h = header(direction, sequence);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonceOf(h));
  cipher.setAAD(Buffer.concat([h, binding]));
  return Buffer.concat([h, cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

// The plaintext and sequence of a frame, or throws when it does not open.
export function open(key, direction, frame, binding) {
  if (frame.length < 33 || !frame.subarray(0, 8).equals(MAGIC)) throw new Error('no magic');
  if (frame[8] !== direction) throw new Error('wrong direction');
  const h = frame.subarray(0, 17);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonceOf(h));
  decipher.setAAD(Buffer.concat([h, binding]));
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  const plaintext = Buffer.concat([decipher.update(frame.subarray(17, frame.length - 16)), decipher.final()]);
  return { plaintext, sequence: frame.readBigUInt64BE(9) };
}
