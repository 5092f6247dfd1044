// A stand-in for the service's chat page, for the shell's web view tests and for scripts/run: a
// loopback HTTP(S) server (Node built-ins only) whose page at "/" posts scripted messages through
// the shell's bridge (window.chrome.webview.postMessage) once it has loaded, and reports to the
// server by fetch what it received from the shell ("message" events on window.chrome.webview)
// and what it did. The server prints its port on the first line, then every report as one JSON
// line, in the order the page made them; it reads commands for the page, one JSON line each, from standard input, and ends when
// that closes or on SIGTERM.
//
//   node tools/peers/chat-page/server.mjs [--port 0] [--host 127.0.0.1] [--tls CERT.pem KEY.pem]
//        [--post JSON]...
//   node tools/peers/chat-page/server.mjs --print-page [--post JSON]...
//
// --print-page prints the page alone, for another server to serve at "/" (scripts/run's
// control-plane peer, which logs its reports and answers no commands: the page then stops
// polling).
// --post: a message the page posts once loaded (default: {"type":"ready"}; "none": nothing).
// --sign-in: the page plays the user signing in: after the shell's bootstrap it asks for
// auth_request "register" (request_id 1), and once that is answered, "authorize_device" with
// consent true (request_id 2); each answer is shown and reported as received.
// Reports: {"report":"loaded","bridge":true|false}, {"report":"painted"}, {"report":"received","data":VALUE},
// {"report":"done","do":...} after each command, {"report":"request","path":"/x"} for every
// request the server got. Commands (the page fetches them from /next):
//   {"do":"post","message":VALUE}        postMessage(VALUE) through the bridge
//   {"do":"post_raw","body":VALUE}       window.webkit.messageHandlers.vaxo.postMessage(VALUE)
//   {"do":"navigate","url":"/elsewhere"} location.href = url
//   {"do":"fragment","hash":"x"}         location.hash = hash
//   {"do":"iframe","path":"/frame"}      an iframe of that path (whose page posts a ready)
//   {"do":"iframe_post","message":VALUE} an empty iframe posts postMessage(JSON text) through
//                                        the handler its own window has
//   {"do":"fetch","url":URL}             fetch(URL); reports status, the four headers, length
//   {"do":"round_trips","message":VALUE,"answer":TYPE,"count":N,"group":G}
//                                        N times one after another: postMessage(VALUE), then
//                                        wait for the shell's message of that type (neither
//                                        shown nor reported); the done report's "times" are
//                                        in milliseconds, each the mean round trip of G in a
//                                        row (default 1: each trip), as WebKit's
//                                        performance.now() counts whole milliseconds
// --stamp: every report line gets "at_ns", the server's monotonic clock (CLOCK_MONOTONIC, as
// Python's time.monotonic_ns) when it arrived, for scripts/bench shell.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';

const args = process.argv.slice(2);
let port = 0, host = '127.0.0.1', tls = null, printPage = false, signIn = false, stamp = false;
const posts = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--tls') tls = {cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i])};
  else if (args[i] === '--post') posts.push(args[++i]);
  else if (args[i] === '--print-page') printPage = true;
  else if (args[i] === '--sign-in') signIn = true;
  else if (args[i] === '--stamp') stamp = true;
  else { console.error(`chat-page: unknown argument ${args[i]}`); process.exit(2); }
}
const scripted = posts.length ? posts.filter((p) => p !== 'none').map((p) => JSON.parse(p))
                              : [{type: 'ready'}];

const commands = [];
const waiting = [];
function nextCommand(res) {
  if (commands.length) return send(res, 200, 'application/json', JSON.stringify(commands.shift()));
  waiting.push(res);
  // A page that is gone (its view torn down) cancels its poll.
  res.on('close', () => {
    const at = waiting.indexOf(res);
    if (at >= 0) waiting.splice(at, 1);
  });
}
readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  // The newest page's poll: the others belong to pages that are gone.
  const res = waiting.pop();
  while (waiting.length) send(waiting.pop(), 204, 'text/plain', '');
  if (res) send(res, 200, 'application/json', JSON.stringify(command));
  else commands.push(command);
}).on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, {'Content-Type': type, 'Cache-Control': 'no-store', ...headers});
  res.end(body);
}

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Tavren</title>
<style>
  body { margin: 0; font: 15px sans-serif; background: #191817; color: #eee; }
  header { padding: 18px 24px; font-size: 20px; border-bottom: 1px solid #333; }
  main { padding: 16px 24px; }
  .line { margin: 6px 0; padding: 8px 12px; background: #262523; border-radius: 8px; overflow-wrap: anywhere; }
</style></head>
<body><header>Tavren · 和我聊聊</header><main id="log"></main>
<script>
(function () {
  var scripted = ${JSON.stringify(scripted)};
  var signIn = ${JSON.stringify(signIn)};
  var log = document.getElementById('log');
  function show(text) {
    var div = document.createElement('div');
    div.className = 'line';
    div.textContent = text;
    log.appendChild(div);
  }
  // One report at a time, so the server logs them in the order the page made them.
  var reported = Promise.resolve();
  function report(value) {
    var send = function () { return fetch('/report', {method: 'POST', body: JSON.stringify(value)}); };
    reported = reported.then(send, send);
    return reported;
  }
  var bridge = !!(window.chrome && window.chrome.webview);
  // The round trip under way: the answer's type and what to call with it.
  var awaited = null;
  function roundTrips(message, answer, count, group) {
    var times = [], made = 0, start = 0;
    return new Promise(function (resolve) {
      function one() {
        if (made % group === 0) {
          var now = performance.now();
          if (made) times.push((now - start) / group);
          start = now;
        }
        if (made === count) { awaited = null; return resolve(times); }
        made++;
        window.chrome.webview.postMessage(message);
      }
      awaited = {type: answer, done: one};
      one();
    });
  }
  if (bridge) {
    window.chrome.webview.addEventListener('message', function (event) {
      if (awaited && event.data && event.data.type === awaited.type) return awaited.done();
      show('收到 ' + JSON.stringify(event.data));
      report({report: 'received', data: event.data});
      var data = event.data || {};
      if (!signIn) return;
      if (data.type === 'bootstrap') {
        window.chrome.webview.postMessage({type: 'auth_request', operation: 'register',
                                           request_id: 1, generation: 1});
      } else if (data.type === 'auth_result' && data.request_id === 1) {
        window.chrome.webview.postMessage({type: 'auth_request', operation: 'authorize_device',
                                           request_id: 2, generation: 1, consent: true});
      }
    });
  }
  function run(command) {
    var done = {report: 'done', do: command.do};
    if (command.do === 'post') window.chrome.webview.postMessage(command.message);
    else if (command.do === 'post_raw') window.webkit.messageHandlers.vaxo.postMessage(command.body);
    else if (command.do === 'navigate') location.href = command.url;
    else if (command.do === 'fragment') location.hash = command.hash;
    else if (command.do === 'iframe') {
      var frame = document.createElement('iframe');
      frame.src = command.path;
      document.body.appendChild(frame);
    } else if (command.do === 'iframe_post') {
      var empty = document.createElement('iframe');
      document.body.appendChild(empty);
      var inner = empty.contentWindow.webkit;
      done.handler = !!(inner && inner.messageHandlers && inner.messageHandlers.vaxo);
      if (done.handler) inner.messageHandlers.vaxo.postMessage(JSON.stringify(command.message));
    } else if (command.do === 'round_trips') {
      return roundTrips(command.message, command.answer, command.count,
                        command.group || 1).then(function (times) {
        done.times = times;
        return report(done);
      });
    } else if (command.do === 'fetch') {
      return fetch(command.url).then(function (response) {
        return response.arrayBuffer().then(function (bytes) {
          var headers = {};
          ['Content-Type', 'Content-Length', 'X-Content-Type-Options', 'Cache-Control']
              .forEach(function (name) { headers[name] = response.headers.get(name); });
          done.status = response.status;
          done.headers = headers;
          done.length = bytes.byteLength;
          return report(done);
        });
      }, function (error) { done.error = String(error); return report(done); });
    }
    return report(done);
  }
  function poll() {
    fetch('/next').then(function (r) { if (r.ok) return r.json(); throw null; })
      .then(function (command) { return run(command); })
      .then(poll, function (error) { if (error) setTimeout(poll, 200); });
  }
  window.addEventListener('load', function () {
    show(bridge ? '桥已就绪' : '没有桥');
    // Two frames after the load: the page has been painted once.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { report({report: 'painted'}); });
    });
    report({report: 'loaded', bridge: bridge}).then(function () {
      scripted.forEach(function (message) { if (bridge) window.chrome.webview.postMessage(message); });
      poll();
    });
  });
})();
</script></body></html>
`;

if (printPage) {
  process.stdout.write(page);
  process.exit(0);
}

const frame = `<!doctype html><html><head><meta charset="utf-8"></head><body>frame
<script>
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.vaxo) handlers.vaxo.postMessage(JSON.stringify({type: 'ready'}));
  fetch('/report', {method: 'POST', body: JSON.stringify({report: 'frame', handler: !!(handlers && handlers.vaxo), shim: !!(window.chrome && window.chrome.webview)})});
</script></body></html>`;

// One line of the server's output; with --stamp it says when it came.
function print(value) {
  if (stamp) value = {...value, at_ns: String(process.hrtime.bigint())};
  console.log(JSON.stringify(value));
}

function onRequest(req, res) {
  const path = new URL(req.url, 'http://x').pathname;
  print({report: 'request', path});
  if (req.method === 'POST' && path === '/report') {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      try { print(JSON.parse(body)); } catch { /* not a report */ }
      send(res, 204, 'text/plain', '');
    });
    return;
  }
  if (path === '/next') return nextCommand(res);
  if (path === '/') return send(res, 200, 'text/html; charset=utf-8', page);
  if (path === '/frame') return send(res, 200, 'text/html; charset=utf-8', frame);
  if (path === '/attachment') {
    return send(res, 200, 'text/html; charset=utf-8', page,
                {'Content-Disposition': '  Attachment; filename=a.zip'});
  }
  send(res, 200, 'text/html; charset=utf-8', '<!doctype html><p>elsewhere</p>');
}

const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
server.listen(port, host, () => console.log(String(server.address().port)));
