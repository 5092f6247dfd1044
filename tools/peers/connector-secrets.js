// Opens a plugin's "connector-secrets.bin" the way the device agent must, with Node's own
// crypto: the master key is the key store item of the connector-secrets service and account (a
// file named by the SHA-256 of the service's 8-byte big-endian length, the service and the
// account), the file is "VAXOENC1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
// tag, and the associated data is the record label followed by the plugin id.
//   node connector-secrets.js KEY_STORE_DIR SECRETS_FILE PLUGIN_ID
// prints the plaintext (no line feed added) or "does not open" with exit status 1.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const SERVICE = 'nhc.nekt.fxsjjmk.vuwknspov.pbhviqrpxl';
const ACCOUNT = 'kyszvzjii-gwucmg-nuw-i4';
const LABEL = 'vaxo.connector-secrets.v1:';

const [store, file, id] = process.argv.slice(2);
const length = Buffer.alloc(8);
length.writeBigUInt64BE(BigInt(Buffer.byteLength(SERVICE)));
const item = crypto.createHash('sha256').update(length).update(SERVICE).update(ACCOUNT).digest('hex');
const key = fs.readFileSync(path.join(store, item));
const sealed = fs.readFileSync(file);
try {
  if (key.length !== 32 || sealed.length < 36 || sealed.subarray(0, 8).toString() !== 'VAXOENC1') {
    throw new Error('not an envelope');
  }
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(8, 20));
  decipher.setAAD(Buffer.from(LABEL + id));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([decipher.update(sealed.subarray(20, sealed.length - 16)), decipher.final()]);
  process.stdout.write(plain);
} catch (e) {
  process.stdout.write('does not open\n');
  process.exit(1);
}
