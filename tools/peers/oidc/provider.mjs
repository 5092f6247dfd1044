// A real OpenID provider for the launcher's sign-in tests: oidc-provider (pinned in
// tools/peers/package-lock.json) on Node's https with the development test CA, mounted twice on
// one origin:
//
//   /oidc              (a version-2 login profile: Logto's layout) client --client-id
//   /auth/realms/main  (a version-1 login profile: a Keycloak realm)  client "vaxo-mainland-native"
//
//   node tools/peers/oidc/provider.mjs --port 0 --tls CERT.pem KEY.pem --log FILE
//        [--host 127.0.0.1] [--origin https://id.kesu.test] [--redirect-port 47811]
//        [--client-id kesu-desktop-dev] [--resource https://api.kesu.test/]
//        [--subject user-1] [--email user@kesu.test]
//
// Prints its port on a line of its own once it listens; ends when its standard input closes or
// on SIGTERM. --origin defaults to https://localhost:PORT.
//
// Each client is public and native: no secret, PKCE with S256 required, the one redirect
// http://127.0.0.1:REDIRECT-PORT/vaxo-login/, refresh tokens always issued, revocation on. The
// resource indicator --resource names an API whose access tokens are JWTs signed by the
// provider. ID tokens carry `sid` (back-channel logout sessions are on) and `email_verified`
// (claims are not trimmed to the userinfo endpoint), and `auth_time` when max_age is asked. The
// login and consent page GET MOUNT/interaction/UID finishes both at once for the scripted,
// email-verified account and sends the browser back to the authorization endpoint.
//
// Every request is appended to the log as one JSON line {"method","path","query","body","agent"}
// (agent: the User-Agent header, null without one), with
// the values of code, code_verifier, refresh_token and token in a form body shown as
// "<redacted>".
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

import Provider, { errors } from 'oidc-provider';

const args = process.argv.slice(2);
const options = {
  host: '127.0.0.1',
  port: 0,
  origin: null,
  redirectPort: 47811,
  clientId: 'kesu-desktop-dev',
  resource: 'https://api.kesu.test/',
  subject: 'user-1',
  email: 'user@kesu.test',
  log: null,
  tls: null,
};
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--host') options.host = args[++i];
  else if (a === '--port') options.port = Number(args[++i]);
  else if (a === '--origin') options.origin = args[++i];
  else if (a === '--redirect-port') options.redirectPort = Number(args[++i]);
  else if (a === '--client-id') options.clientId = args[++i];
  else if (a === '--resource') options.resource = args[++i];
  else if (a === '--subject') options.subject = args[++i];
  else if (a === '--email') options.email = args[++i];
  else if (a === '--log') options.log = args[++i];
  else if (a === '--tls') options.tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else {
    console.error(`provider.mjs: unknown argument ${a}`);
    process.exit(2);
  }
}
if (!options.tls || !options.log) {
  console.error('usage: provider.mjs --port 0 --tls CERT KEY --log FILE [options]');
  process.exit(2);
}

const SECRET_FIELDS = new Set(['code', 'code_verifier', 'refresh_token', 'token']);

function logRequest(req, body) {
  const url = new URL(req.url, 'https://peer');
  let text = body.toString('utf8');
  if ((req.headers['content-type'] ?? '').startsWith('application/x-www-form-urlencoded')) {
    const form = new URLSearchParams(text);
    for (const name of SECRET_FIELDS) if (form.has(name)) form.set(name, '<redacted>');
    text = form.toString();
  }
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    body: text,
    agent: req.headers['user-agent'] ?? null,
  };
  fs.appendFileSync(options.log, JSON.stringify(entry) + '\n');
}

// One RSA signing key for both mounts, made at start.
const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'kesu-test-1', use: 'sig', alg: 'RS256' };

function account(id) {
  return {
    accountId: id,
    async claims() {
      return { sub: id, email: options.email, email_verified: true, name: 'Kesu Test User' };
    },
  };
}

function makeProvider(origin, mount, clientId) {
  const issuer = origin + mount;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: [`http://127.0.0.1:${options.redirectPort}/vaxo-login/`],
      backchannel_logout_uri: `${origin}/backchannel-logout`,
      backchannel_logout_session_required: true,
    }],
    jwks: { keys: [signingKey] },
    cookies: { keys: ['kesu-test-cookies'] },
    pkce: { required: () => true },
    scopes: ['openid', 'offline_access', 'email', 'profile', 'api'],
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    conformIdTokenClaims: false,
    issueRefreshToken: async () => true,
    findAccount: async (_ctx, id) => account(id),
    interactions: { url: (_ctx, interaction) => `${mount}/interaction/${interaction.uid}` },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      backchannelLogout: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => undefined,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, indicator) => {
          if (indicator !== options.resource) throw new errors.InvalidTarget();
          return { scope: 'api', audience: indicator, accessTokenFormat: 'jwt', accessTokenTTL: 3600 };
        },
      },
    },
    ttl: { AccessToken: 3600, IdToken: 3600, AuthorizationCode: 60, RefreshToken: 86400,
           Session: 86400, Interaction: 600, Grant: 86400 },
    renderError: async (ctx, out) => {
      ctx.type = 'text/plain; charset=utf-8';
      ctx.body = `${out.error}: ${out.error_description ?? ''}`;
    },
  });
  provider.on('server_error', (_ctx, err) => console.error(`provider.mjs ${mount}:`, err));
  return { mount, provider, handler: provider.callback() };
}

// The login and consent page: both finished at once for the scripted account.
async function interaction(entry, req, res) {
  const { provider } = entry;
  const details = await provider.interactionDetails(req, res);
  const { params } = details;
  const grant = new provider.Grant({ accountId: options.subject, clientId: params.client_id });
  grant.addOIDCScope(params.scope ?? 'openid');
  grant.addOIDCClaims(['sub', 'sid', 'auth_time', 'email', 'email_verified', 'name']);
  if (params.resource) grant.addResourceScope(params.resource, 'api');
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, {
    login: { accountId: options.subject },
    consent: { grantId },
  }, { mergeWithLastSubmission: false });
}

let mounts = [];

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    logRequest(req, body);
    const path = new URL(req.url, 'https://peer').pathname;
    const entry = mounts.find((m) => path === m.mount || path.startsWith(m.mount + '/'));
    if (!entry) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not_found"}');
      return;
    }
    if (path.startsWith(entry.mount + '/interaction/')) {
      interaction(entry, req, res).catch((e) => {
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        res.end(String(e?.message ?? e));
      });
      return;
    }
    // The body is read already (for the log): the provider takes it from req.body.
    req.body = body.toString('utf8');
    req.originalUrl = req.url;
    req.url = req.url.slice(entry.mount.length) || '/';
    entry.handler(req, res);
  });
}

const server = https.createServer(options.tls, onRequest);
server.listen(options.port, options.host, () => {
  const { port } = server.address();
  const origin = options.origin ?? `https://localhost:${port}`;
  mounts = [
    makeProvider(origin, '/oidc', options.clientId),
    makeProvider(origin, '/auth/realms/main', 'vaxo-mainland-native'),
  ];
  console.log(String(port));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
