// The service's remote rendezvous for the loopback service peer (service.mjs): a desktop opens
// "/v1/remote/ws/ID?role=desktop" with its bearer token, a mobile device "/v1/remote/ws/ID?role=mobile",
// and the two sockets of one session id are joined: Text and Binary pass through unchanged. When
// the mobile socket leaves, the desktop gets the text {"type":"mobile_detached"}, when a mobile
// socket of the session comes back, {"type":"mobile_reattached"}. What the desktop sends before
// the first mobile socket waits for it, what it sends while the mobile is away is dropped (and
// logged); what the mobile sends while no desktop socket is there waits for the next one.
//
// The scenario's "remote" member is a list of plans, one per desktop connection in order (the
// last serves every later one), and "remote_token" the accepted bearer token ("tok" without):
//
//   "remote": [
//     {"after": [{"after_messages": 3, "close": {"code": 1001}},   // once the desktop sent 3
//                {"at_ms": 2000, "silent": true},                  // reads nothing more: no pong
//                {"at_ms": 2500, "masked_frame": true},            // a frame a server must not send
//                {"at_ms": 3000, "drop": true},                    // no close frame
//                {"at_ms": 3500, "send_text": "{\"type\":\"other\"}"}]},
//     {"refuse": {"status": 404, "content_type": "application/json"}},   // an HTTP answer
//     {"refuse": {"status": 503}}]
//
// The pairing mint, POST "/v1/remote/pair" with the same bearer token and the body
// {"ttl_secs":60}, answers by the scenario's "pair" plans, one per request in order (the last
// serves every later one); without plans, 201 and a new session expiring in 60 s:
//
//   "pair": [{"status": 302},                        // a redirect, no body
//            {"oversize": 16385},                    // a body of that many bytes
//            {"repeat_session_id": true},            // "session_id" twice
//            {"array": true},                        // ["ID", EXPIRY]
//            {"expires": "now"},                     // the expiry equals the current millisecond
//            {"status": 201, "session_id": "abc"}]
//
// Its log line: {"event":"mint","authorization":"Bearer <redacted>","bearer_ok":...,
// "body_ok":...,"index":N}.
//
// Log lines: {"event":"connection","channel":"remote","role":...,"session":...,"index":N,
// "authorization":"Bearer <redacted>"|null,"bearer_ok":...}, "refused", "relayed" (from, binary,
// bytes), "dropped_while_detached", "notice", "close", and the steps taken.
import { WebSocketServer } from 'ws';

const PREFIX = '/v1/remote/ws/';

export class Rendezvous {
  constructor(scenario, record, refuse) {
    this.plans = Array.isArray(scenario.remote) ? scenario.remote : [];
    this.pairPlans = Array.isArray(scenario.pair) ? scenario.pair : [];
    this.mintCount = 0;
    this.token = scenario.remote_token ?? 'tok';
    this.record = record;
    this.refuse = refuse;
    this.server = new WebSocketServer({ noServer: true });
    this.sessions = new Map();
    this.desktopConnections = 0;
  }

  mints(url) {
    return url.pathname === '/v1/remote/pair';
  }

  mint(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const index = this.mintCount++;
      const plan = this.pairPlans.length ? this.pairPlans[Math.min(index, this.pairPlans.length - 1)] : {};
      const authorization = req.headers.authorization ?? null;
      let body = null;
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { body = null; }
      const entry = {
        event: 'mint', index, method: req.method,
        authorization: authorization === null ? null : authorization.replace(/ .*/, ' <redacted>'),
        bearer_ok: authorization === `Bearer ${this.token}`,
        body_ok: body !== null && JSON.stringify(body) === '{"ttl_secs":60}' &&
                 req.headers['content-type'] === 'application/json',
      };
      this.record(entry);
      if (req.method !== 'POST' || !entry.bearer_ok || !entry.body_ok) {
        res.writeHead(entry.bearer_ok ? 400 : 401, { 'Content-Type': 'application/json' });
        return res.end('{"error":"refused"}');
      }
      const status = plan.status ?? 201;
      if (status >= 300 && status < 400) {
        res.writeHead(status, { Location: '/v1/remote/pair-elsewhere' });
        return res.end();
      }
      const id = plan.session_id ?? `pair-${index}-${Date.now()}`;
      const expires = plan.expires === 'now' ? Date.now() : Date.now() + (plan.ttl_ms ?? 60000);
      let text;
      if (plan.oversize) text = `{"session_id":"${id}","expires_at_ms":${expires}}`.padEnd(plan.oversize, ' ');
      else if (plan.repeat_session_id) text = `{"session_id":"${id}","session_id":"${id}","expires_at_ms":${expires}}`;
      else if (plan.array) text = JSON.stringify([id, expires]);
      else text = JSON.stringify({ session_id: id, expires_at_ms: expires, relay: 'loopback' });
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    });
  }

  handles(url) {
    return url.pathname.startsWith(PREFIX);
  }

  session(id) {
    if (!this.sessions.has(id))
      this.sessions.set(id, { desktop: null, mobile: null, mobileJoined: false, toMobile: [], toDesktop: [] });
    return this.sessions.get(id);
  }

  upgrade(req, socket, head, url) {
    const id = decodeURIComponent(url.pathname.slice(PREFIX.length));
    const role = url.searchParams.get('role');
    const authorization = req.headers.authorization ?? null;
    const entry = { event: 'connection', channel: 'remote', role, session: id,
                    authorization: authorization === null ? null : authorization.replace(/ .*/, ' <redacted>') };
    if (role === 'desktop') {
      const index = this.desktopConnections++;
      const plan = this.plans.length ? this.plans[Math.min(index, this.plans.length - 1)] : {};
      entry.index = index;
      entry.bearer_ok = authorization === `Bearer ${this.token}`;
      this.record(entry);
      if (!entry.bearer_ok) return this.refuse(socket, 401, 'application/json');
      if (plan.refuse) {
        this.record({ event: 'refused', channel: 'remote', index, status: plan.refuse.status });
        return this.refuse(socket, plan.refuse.status, plan.refuse.content_type);
      }
      this.server.handleUpgrade(req, socket, head, (ws) => this.desktop(ws, socket, id, index, plan));
    } else if (role === 'mobile') {
      this.record(entry);
      this.server.handleUpgrade(req, socket, head, (ws) => this.mobile(ws, id));
    } else {
      this.record(entry);
      this.refuse(socket, 404, 'application/json');
    }
  }

  desktop(ws, raw, id, index, plan) {
    const s = this.session(id);
    s.desktop = ws;
    for (const [data, binary] of s.toDesktop.splice(0)) ws.send(data, { binary });
    let sent = 0;
    const steps = plan.after ?? [];
    const take = (step) => {
      if (ws.readyState !== ws.OPEN) return;
      this.record({ event: 'step', channel: 'remote', index, step });
      if (step.close) {
        ws.close(step.close.code, step.close.reason ?? '');
      } else if (step.drop) {
        ws.terminate();
      } else if (step.silent) {
        ws.pause();  // nothing is read any more: pings stay unanswered, messages stay put
        if (s.desktop === ws) s.desktop = null;
      } else if (step.masked_frame) {
        // A text frame "hello" with the mask bit set, written under the WebSocket layer.
        const mask = Buffer.from([1, 2, 3, 4]);
        const payload = Buffer.from('hello');
        const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        raw.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]));
      } else if (step.send_text !== undefined) {
        ws.send(step.send_text);
      }
    };
    for (const step of steps) if (step.at_ms !== undefined) setTimeout(() => take(step), step.at_ms);
    ws.on('message', (data, binary) => {
      sent++;
      this.record({ event: 'relayed', channel: 'remote', from: 'desktop', index, binary, bytes: data.length });
      if (s.mobile && s.mobile.readyState === s.mobile.OPEN) s.mobile.send(data, { binary });
      else if (!s.mobileJoined) s.toMobile.push([data, binary]);
      else this.record({ event: 'dropped_while_detached', channel: 'remote', index, binary, bytes: data.length });
      for (const step of steps) if (step.after_messages === sent) take(step);
    });
    ws.on('ping', () => this.record({ event: 'ping', channel: 'remote', index }));
    ws.on('close', (code, reason) => {
      this.record({ event: 'close', channel: 'remote', role: 'desktop', index, code, reason: reason.toString('utf8') });
      if (s.desktop === ws) s.desktop = null;
    });
  }

  mobile(ws, id) {
    const s = this.session(id);
    const returning = s.mobileJoined;
    s.mobile = ws;
    s.mobileJoined = true;
    for (const [data, binary] of s.toMobile.splice(0)) ws.send(data, { binary });
    if (returning) this.notice(s, 'mobile_reattached');
    ws.on('message', (data, binary) => {
      this.record({ event: 'relayed', channel: 'remote', from: 'mobile', binary, bytes: data.length });
      if (s.desktop && s.desktop.readyState === s.desktop.OPEN) s.desktop.send(data, { binary });
      else s.toDesktop.push([data, binary]);
    });
    ws.on('close', (code) => {
      this.record({ event: 'close', channel: 'remote', role: 'mobile', code });
      if (s.mobile !== ws) return;
      s.mobile = null;
      this.notice(s, 'mobile_detached');
    });
  }

  notice(s, type) {
    this.record({ event: 'notice', channel: 'remote', type });
    if (s.desktop && s.desktop.readyState === s.desktop.OPEN) s.desktop.send(JSON.stringify({ type }));
  }
}
