// The service's control plane and identity provider as the launcher's tests meet them: an HTTP
// or HTTPS server (Node built-ins only) that answers each request as a scenario file says and
// logs every request it gets.
//
//   node tools/peers/control-plane/server.mjs --port 0 --scenario FILE --log FILE
//        [--tls CERT.pem KEY.pem] [--host 127.0.0.1] [--idp ISSUER]... [--region mainland]
//
// Prints its port on a line of its own once it listens; ends when its standard input closes or
// on SIGTERM. The scenario is read again for every request, so a test may change it between
// requests:
//
//   {
//     "routes": {
//       "METHOD /path": {
//         "status": 200,                      (default 200)
//         "type": "application/json",         (the content type; default application/json)
//         "headers": {"Location": "/x"},      (more response headers)
//         "body": {...} or "text",            (a value that is not a string is sent as JSON)
//         "delay_ms": 100,                    (answer after this long)
//         "hold": true,                       (never answer; the connection stays open)
//         "close": true,                      (close the connection without an answer)
//         "truncate": 10                      (announce the whole body, send only this many
//       }                                      bytes of it, then close)
//     },
//     "files": {"/path": "FILE"},             (a GET answers the file's bytes; FILE relative to
//                                              the scenario's folder, read each time)
//     "keep_alive_ms": 600000                 (an idle connection stays open this long after
//   }                                          an answer; Node's 5 s unless set)
//
// A file is sent as application/json when its name ends in ".json", else as
// application/octet-stream, with its length; a request with "Range: bytes=N-" (N inside the
// file) gets 206, the bytes from N on and "Content-Range: bytes N-LAST/SIZE". A route may serve a
// file too, with scripted faults for the updater's tests:
//
//   "GET /pkg.zip": {
//     "file": "FILE",
//     "range": "ignore",                      (answer 200 and the whole file, even to a Range)
//     "content_range": "bytes 0-1/2",         (send this Content-Range instead)
//     "extra": 1,                             (append this many bytes beyond the file)
//     "chunked": true,                        (announce no length: chunked transfer coding)
//     "throttle": {"bytes": 65536, "ms": 20}, (send pieces of that size, that far apart)
//     "hold_after": 1000                      (send this many bytes, then nothing more)
//   }
//
// The path is matched without its query. With --idp, the account routes that no route names are
// built in, over the app sessions the peer itself issued (each a token, a family, a generation
// and the identity provider's subject):
//
//   POST /v1/control/auth/exchange   the application-grant exchange: the bearer must be an access
//       token of one of those issuers (an opaque token is asked about at the issuer's userinfo
//       endpoint, a JWT one issued for an API resource is checked against the issuer's key set,
//       since userinfo refuses those), the body an object with "context":"app" and, when present,
//       a string "id_token"; the answer is a new session {"context":"app","expires_at",
//       "family_expires_at","family_id","generation":1,"region","role":"user","token"}
//   POST /v1/control/auth/renew      the bearer a live session's token, the body an object with
//       the session's "generation" (else 409 {"error":"generation_mismatch"}), an
//       "oidc_access_token" of the session's subject, checked as above, and optional strings
//       "rotation_nonce" and "id_token"; the answer is the family's next generation in the same
//       form, and the renewed token is dead
//   POST /v1/control/auth/logout     the bearer a live session's token: every token of its family
//       dies; 204
//   POST /v1/control/devices         the bearer a live session's token, the body an object with a
//       non-empty "label", optional "replaces" (a string) and "machine_fingerprint" (64 lower-case
//       hexadecimal digits); the answer is a device grant {"device_id","token":{"expires_at"
//       (30 days ahead),"role":"device","token"}}, whose "device_id" and "role" the scenario's
//       "device_grant" object may replace and whose expiry its "expires_in" (seconds from now)
//       may set, to make bad grants
//   GET /v1/control/me               the bearer a live session's token; the answer is the account
//       {"id" (the session's subject),"role":"user","tenant_id":"tenant-1"}, members the
//       scenario's "me" object may replace
//   POST /v1/control/devices/ID/rotate   the bearer a live session's token, the body an object
//       whose "device_token" is the device's current token (else 401 {"error":"invalid_device"})
//       and an optional string "rotation_nonce"; the answer is a new grant in the registration's
//       form, after which only the new token is the device's; the scenario's "rotate" object may
//       replace its "device_id" and "role", set "expires_in", and hold the answer "delay_ms", or
//       until the file "release_file" names exists (a test's signal, whatever the machine's pace)
//   DELETE /v1/control/devices/ID    the bearer a live session's token; the device is forgotten;
//       204, or 404 {"error":"unknown_device"}
//
// else 401 {"error":"invalid_token"} or 400 {"error":"invalid_request"}. ID is the path segment
// percent-decoded. The issuers are reached
// over HTTPS (trust the test CA with NODE_EXTRA_CA_CERTS). Anything else gets 404
// {"error":"not_found"}. Each request is appended to the log as one JSON line {"method","path",
// "query","headers","body","remote_port"}, header names in lower case, a bearer value of
// "authorization" shown as "Bearer <redacted>"; in the bodies of the renewal, logout, device and
// rotation requests every member named "token" or ending in "_token" is shown as "<redacted:" and
// the first 12 hexadecimal digits of the value's SHA-256 followed by ">", so that a test can tell
// which token was sent without the log holding it.
//
// With --service SCENARIO --service-log FILE the WebSocket upgrades go to the loopback service
// peer of the device link (../service/service.mjs, imported), so that one origin is both the
// device agent's service and the launcher's control plane.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
let host = '127.0.0.1';
let port = 0;
let scenarioFile = null;
let logFile = null;
let tls = null;
const issuers = [];
let region = 'mainland';
let serviceScenario = null;
let serviceLog = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--scenario') scenarioFile = args[++i];
  else if (args[i] === '--log') logFile = args[++i];
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--idp') issuers.push(args[++i]);
  else if (args[i] === '--region') region = args[++i];
  else if (args[i] === '--service') serviceScenario = args[++i];
  else if (args[i] === '--service-log') serviceLog = args[++i];
  else {
    console.error(`server.mjs: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
if (!scenarioFile || !logFile || !serviceScenario !== !serviceLog) {
  console.error('usage: server.mjs --port 0 --scenario FILE --log FILE [--tls CERT KEY] [--host H] ' +
    '[--service SCENARIO --service-log FILE]');
  process.exit(2);
}

function scenario() {
  return JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));
}

const REDACTED_PATHS = new Set(['/v1/control/auth/renew', '/v1/control/auth/logout',
  '/v1/control/devices']);

function digestOf(value) {
  return crypto.createHash('sha256').update(String(value)).digest('hex').slice(0, 12);
}

function redactTokens(value) {
  if (Array.isArray(value)) return value.map(redactTokens);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [key, member] of Object.entries(value)) {
    out[key] = key === 'token' || key.endsWith('_token') ? `<redacted:${digestOf(member)}>`
      : redactTokens(member);
  }
  return out;
}

function loggedBody(pathname, body) {
  const text = body.toString('utf8');
  if (!REDACTED_PATHS.has(pathname) && !/^\/v1\/control\/devices\/[^/]+\/rotate$/.test(pathname)) {
    return text;
  }
  try {
    return JSON.stringify(redactTokens(JSON.parse(text)));
  } catch {
    return text;
  }
}

function logRequest(req, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    headers[name] = name === 'authorization' && /^bearer /i.test(String(value))
      ? 'Bearer <redacted>' : value;
  }
  const url = new URL(req.url, 'http://peer');
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    headers,
    body: loggedBody(url.pathname, body),
    remote_port: req.socket.remotePort,
  };
  fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function answer(req, res, body) {
  let plan;
  try {
    plan = scenario();
  } catch (e) {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(`scenario: ${e.message}`);
    return;
  }
  const pathname = new URL(req.url, 'http://peer').pathname;
  const file = req.method === 'GET' && plan.files?.[pathname];
  if (file) {
    serveFile(req, res, { file });
    return;
  }
  const route = plan.routes?.[`${req.method} ${pathname}`];
  const builtIn = builtInRoute(req.method, pathname);
  if (!route && issuers.length && builtIn) {
    builtIn(req, body, plan).then(([status, answerBody]) => {
      if (status === 204) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answerBody));
    });
    return;
  }
  if (!route) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not_found"}');
    return;
  }
  if (route.file) {
    serveFile(req, res, route);
    return;
  }
  if (route.hold) return;
  if (route.close) {
    req.socket.destroy();
    return;
  }
  const send = () => {
    const status = route.status ?? 200;
    const text = route.body === undefined ? ''
      : typeof route.body === 'string' ? route.body : JSON.stringify(route.body);
    const data = Buffer.from(text, 'utf8');
    const headers = { 'Content-Type': route.type ?? 'application/json', ...(route.headers ?? {}) };
    if (status !== 204 && status !== 304) headers['Content-Length'] = data.length;
    res.writeHead(status, headers);
    if (route.truncate !== undefined) {
      res.write(data.subarray(0, route.truncate));
      setTimeout(() => req.socket.destroy(), 50);
      return;
    }
    res.end(status === 204 || status === 304 ? undefined : data);
  };
  if (route.delay_ms) setTimeout(send, route.delay_ms);
  else send();
}

// A file's bytes, from the Range's start when it asks for one, with the route's faults. Read
// in pieces, so that a large package never sits in memory whole.
function serveFile(req, res, route) {
  const name = path.resolve(path.dirname(scenarioFile), route.file);
  const size = fs.statSync(name).size;
  const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
  const start = range && route.range !== 'ignore' && Number(range[1]) < size ? Number(range[1]) : 0;
  const extra = route.extra ?? 0;
  const length = size - start + extra;
  const headers = {
    'Content-Type': name.endsWith('.json') ? 'application/json' : 'application/octet-stream',
  };
  if (!route.chunked) headers['Content-Length'] = length;
  if (route.content_range !== undefined) headers['Content-Range'] = route.content_range;
  else if (start > 0) headers['Content-Range'] = `bytes ${start}-${size - 1}/${size}`;
  res.writeHead(start > 0 ? 206 : 200, headers);
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const limit = route.hold_after ?? Infinity;
  const piece = route.throttle?.bytes ?? 1 << 20;
  let fd = fs.openSync(name, 'r');
  const release = () => {
    if (fd !== null) fs.closeSync(fd);
    fd = null;
  };
  res.on('close', release);
  let at = 0;  // bytes of the body sent
  const next = () => {
    if (fd === null) return;  // the connection closed
    const want = Math.min(piece, length - at, limit - at);
    if (want <= 0) {
      release();
      if (at >= length) res.end();
      return;  // held: the connection stays open
    }
    const buffer = Buffer.alloc(want);
    const fromFile = Math.max(0, Math.min(want, size - start - at));
    if (fromFile > 0) fs.readSync(fd, buffer, 0, fromFile, start + at);
    at += want;
    const more = res.write(buffer);
    const go = () => (route.throttle ? setTimeout(next, route.throttle.ms) : setImmediate(next));
    if (more) go();
    else res.once('drain', go);
  };
  next();
}

async function discovery(issuer) {
  const r = await fetch(`${issuer}/.well-known/openid-configuration`);
  if (!r.ok) throw new Error(`discovery ${r.status}`);
  return r.json();
}

// The issuer and subject of a valid access token, or null.
async function checkAccessToken(token) {
  const parts = token.split('.');
  if (parts.length === 3) {
    const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    if (header.alg !== 'RS256' || !issuers.includes(claims.iss)) return null;
    const { jwks_uri: jwksUri } = await discovery(claims.iss);
    const { keys } = await (await fetch(jwksUri)).json();
    const jwk = keys.find((k) => k.kid === header.kid);
    if (!jwk) return null;
    const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
    const signed = Buffer.from(`${parts[0]}.${parts[1]}`);
    if (!crypto.verify('sha256', signed, key, Buffer.from(parts[2], 'base64url'))) return null;
    if (typeof claims.exp !== 'number' || claims.exp * 1000 <= Date.now()) return null;
    return { issuer: claims.iss, subject: claims.sub };
  }
  for (const issuer of issuers) {
    const { userinfo_endpoint: userinfo } = await discovery(issuer);
    const r = await fetch(userinfo, { headers: { Authorization: `Bearer ${token}` } });
    if (r.ok) return { issuer, subject: (await r.json()).sub };
  }
  return null;
}

// The app sessions issued: token -> {family, generation, subject, familyExpiresAt, live}.
const sessions = new Map();

function newSession(family, generation, subject, familyExpiresAt) {
  const now = Math.floor(Date.now() / 1000);
  const token = crypto.randomBytes(32).toString('base64url');
  sessions.set(token, { family, generation, subject, familyExpiresAt, live: true });
  return {
    context: 'app',
    expires_at: now + 3600,
    family_expires_at: familyExpiresAt,
    family_id: family,
    generation,
    region,
    role: 'user',
    token,
  };
}

// The live session the request's bearer names, or null.
function sessionOf(req) {
  const auth = String(req.headers.authorization ?? '');
  if (!/^Bearer /.test(auth)) return null;
  const session = sessions.get(auth.slice('Bearer '.length));
  return session?.live ? session : null;
}

function jsonObject(body) {
  try {
    const value = JSON.parse(body.toString('utf8'));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

async function subjectOf(token) {
  try {
    return (await checkAccessToken(token))?.subject ?? null;
  } catch (e) {
    console.error(`server.mjs: access token: ${e.message}`);
    return null;
  }
}

async function exchange(req, body) {
  const auth = String(req.headers.authorization ?? '');
  if (!/^Bearer /.test(auth)) return [401, { error: 'invalid_token' }];
  const request = jsonObject(body);
  if (!request || request.context !== 'app' ||
      ('id_token' in request && typeof request.id_token !== 'string')) {
    return [400, { error: 'invalid_request' }];
  }
  const subject = await subjectOf(auth.slice('Bearer '.length));
  if (subject === null) return [401, { error: 'invalid_token' }];
  const now = Math.floor(Date.now() / 1000);
  return [200, newSession(crypto.randomBytes(12).toString('hex'), 1, subject, now + 30 * 86400)];
}

async function renew(req, body) {
  const session = sessionOf(req);
  if (!session) return [401, { error: 'invalid_token' }];
  const request = jsonObject(body);
  if (!request || typeof request.oidc_access_token !== 'string' ||
      !Number.isInteger(request.generation) ||
      ('rotation_nonce' in request && typeof request.rotation_nonce !== 'string') ||
      ('id_token' in request && typeof request.id_token !== 'string')) {
    return [400, { error: 'invalid_request' }];
  }
  if (request.generation !== session.generation) return [409, { error: 'generation_mismatch' }];
  if (await subjectOf(request.oidc_access_token) !== session.subject) {
    return [401, { error: 'invalid_token' }];
  }
  session.live = false;
  return [200, newSession(session.family, session.generation + 1, session.subject,
    session.familyExpiresAt)];
}

async function logout(req) {
  const session = sessionOf(req);
  if (!session) return [401, { error: 'invalid_token' }];
  for (const other of sessions.values()) if (other.family === session.family) other.live = false;
  return [204, null];
}

async function devices(req, body, plan) {
  if (!sessionOf(req)) return [401, { error: 'invalid_token' }];
  const request = jsonObject(body);
  if (!request || typeof request.label !== 'string' || request.label === '' ||
      ('replaces' in request && typeof request.replaces !== 'string') ||
      ('machine_fingerprint' in request &&
       !/^[0-9a-f]{64}$/.test(String(request.machine_fingerprint)))) {
    return [400, { error: 'invalid_request' }];
  }
  return [200, deviceGrant(`dev-${crypto.randomBytes(8).toString('hex')}`, plan.device_grant)];
}

// The devices granted: id -> current token.
const deviceTokens = new Map();

// A new grant for the device, with the scenario's replacements; the device keeps its token.
function deviceGrant(id, scripted = {}) {
  const now = Math.floor(Date.now() / 1000);
  const token = crypto.randomBytes(32).toString('base64url');
  deviceTokens.set(id, token);
  return {
    device_id: scripted.device_id ?? id,
    token: {
      expires_at: now + (scripted.expires_in ?? 30 * 86400),
      role: scripted.role ?? 'device',
      token,
    },
  };
}

async function me(req, body, plan) {
  const session = sessionOf(req);
  if (!session) return [401, { error: 'invalid_token' }];
  return [200, { id: session.subject, role: 'user', tenant_id: 'tenant-1', ...(plan.me ?? {}) }];
}

async function rotate(req, body, plan, id) {
  if (!sessionOf(req)) return [401, { error: 'invalid_token' }];
  const request = jsonObject(body);
  if (!request || typeof request.device_token !== 'string' ||
      ('rotation_nonce' in request && typeof request.rotation_nonce !== 'string')) {
    return [400, { error: 'invalid_request' }];
  }
  if (deviceTokens.get(id) !== request.device_token) return [401, { error: 'invalid_device' }];
  const scripted = plan.rotate ?? {};
  if (scripted.delay_ms) await new Promise((resolve) => setTimeout(resolve, scripted.delay_ms));
  while (scripted.release_file && !fs.existsSync(scripted.release_file))
    await new Promise((resolve) => setTimeout(resolve, 20));
  return [200, deviceGrant(id, scripted)];
}

async function revoke(req, body, plan, id) {
  if (!sessionOf(req)) return [401, { error: 'invalid_token' }];
  if (!deviceTokens.delete(id)) return [404, { error: 'unknown_device' }];
  return [204, null];
}

const ACCOUNT_ROUTES = {
  '/v1/control/auth/exchange': exchange,
  '/v1/control/auth/renew': renew,
  '/v1/control/auth/logout': logout,
  '/v1/control/devices': devices,
};

// The built-in handler of a request, called (req, body, plan), or null.
function builtInRoute(method, pathname) {
  if (method === 'POST' && Object.hasOwn(ACCOUNT_ROUTES, pathname)) return ACCOUNT_ROUTES[pathname];
  if (method === 'GET' && pathname === '/v1/control/me') return me;
  const device = /^\/v1\/control\/devices\/([^/]+)(\/rotate)?$/.exec(pathname);
  if (!device) return null;
  let id;
  try {
    id = decodeURIComponent(device[1]);
  } catch {
    return null;
  }
  if (method === 'POST' && device[2]) return (req, body, plan) => rotate(req, body, plan, id);
  if (method === 'DELETE' && !device[2]) return (req, body, plan) => revoke(req, body, plan, id);
  return null;
}

function onRequest(req, res) {
  // Node reads it when the answer ends, to time the idle connection out.
  try {
    const keepAlive = scenario().keep_alive_ms;
    server.keepAliveTimeout = Number.isInteger(keepAlive) ? keepAlive : 5000;
  } catch {
    // A scenario being rewritten: the answer says so; the connection keeps its time-out.
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    logRequest(req, body);
    answer(req, res, body);
  });
}

const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
if (serviceScenario) {
  // Imported only here: the service needs the `ws` package.
  const { startService } = await import('../service/service.mjs');
  server.on('upgrade', startService({ scenarioPath: serviceScenario, logPath: serviceLog }));
}
server.listen(port, host, () => console.log(String(server.address().port)));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
