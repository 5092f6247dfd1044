// RSA keys, key sets and RS256 ID tokens made with Node's crypto, as an identity provider makes
// them, for the launcher's tests. Reads one request on standard input and prints the result:
//
//   node tools/peers/control-plane/mint.mjs < SPEC.json > RESULT.json
//
//   SPEC {
//     "keys":   {"K": {"bits": 2048, "file": "k.pem"}},   (an existing file is loaded, else a new
//                                                          key is made and, with "file", saved)
//     "jwks":   {"S": [{"key": "K", "kid": "a", "members": {"use": "enc", "alg": null}}]},
//                                                         (each entry: the key's n and e with
//                                                          kid, kty RSA, use sig and alg RS256;
//                                                          "members" replaces or, with null,
//                                                          removes members)
//     "tokens": {"T": {"key": "K", "kid": "a", "header": {...}, "claims": {...},
//                      "at_hash_for": "ACCESS TOKEN", "tamper": true}}
//   }                                                     (header: {"alg":"RS256","typ":"JWT",
//                                                          "kid"} unless given whole; at_hash:
//                                                          of that access token; tamper: the
//                                                          payload is changed after signing)
//   RESULT {"jwks": {"S": {"keys": [...]}}, "tokens": {"T": "header.payload.signature"}}
import crypto from 'node:crypto';
import fs from 'node:fs';

const spec = JSON.parse(fs.readFileSync(0, 'utf8'));
const b64url = (data) => Buffer.from(data).toString('base64url');

const keys = {};
for (const [name, k] of Object.entries(spec.keys ?? {})) {
  if (k.file && fs.existsSync(k.file)) {
    keys[name] = crypto.createPrivateKey(fs.readFileSync(k.file));
  } else {
    const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: k.bits ?? 2048 });
    keys[name] = privateKey;
    if (k.file) fs.writeFileSync(k.file, privateKey.export({ type: 'pkcs8', format: 'pem' }));
  }
}

const jwks = {};
for (const [name, entries] of Object.entries(spec.jwks ?? {})) {
  jwks[name] = {
    keys: entries.map((entry) => {
      const { n, e } = crypto.createPublicKey(keys[entry.key]).export({ format: 'jwk' });
      const jwk = { kty: 'RSA', use: 'sig', alg: 'RS256', kid: entry.kid, n, e };
      for (const [member, value] of Object.entries(entry.members ?? {})) {
        if (value === null) delete jwk[member];
        else jwk[member] = value;
      }
      return jwk;
    }),
  };
}

const tokens = {};
for (const [name, t] of Object.entries(spec.tokens ?? {})) {
  const header = t.header ?? { alg: 'RS256', typ: 'JWT', kid: t.kid };
  const claims = { ...t.claims };
  if (t.at_hash_for !== undefined) {
    claims.at_hash = b64url(crypto.createHash('sha256').update(t.at_hash_for).digest().subarray(0, 16));
  }
  const signed = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  const signature = b64url(crypto.sign('sha256', Buffer.from(signed), keys[t.key]));
  let [h, p] = signed.split('.');
  if (t.tamper) p = b64url(JSON.stringify({ ...claims, tampered: true }));
  tokens[name] = `${h}.${p}.${signature}`;
}

process.stdout.write(JSON.stringify({ jwks, tokens }) + '\n');
