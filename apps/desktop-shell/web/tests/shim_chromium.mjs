// The bridge shim (web/bridge_shim.js) in headless Chromium (Debian's chromium through the pinned
// playwright-core of tools/peers), with a recorder in place of WebKit's message handler: what a
// page posts reaches native code as one JSON text, what native code delivers arrives as the
// parsed value, and the page cannot replace either end.
//
//   node apps/desktop-shell/web/tests/shim_chromium.mjs [CHROMIUM]   (default /usr/bin/chromium)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../../..');
const {chromium} = await import(path.join(root, 'tools/peers/node_modules/playwright-core/index.mjs'));
const shim = fs.readFileSync(path.join(here, '../bridge_shim.js'), 'utf8');
const executablePath = process.argv[2] || '/usr/bin/chromium';

// The recorder: the handler WebKit would give the page, keeping every posted body as it came.
const recorder = `
  window.__posted = [];
  window.webkit = {messageHandlers: {vaxo: {postMessage: function (body) {
    window.__posted.push({type: typeof body, body: body});
  }}}};`;

const browser = await chromium.launch({executablePath, args: ['--no-sandbox']});
let failures = 0;
async function check(name, body) {
  const page = await browser.newPage();
  try {
    await page.addInitScript({content: recorder + shim});
    // A page of its own origin, answered here (init scripts run for each new document).
    await page.route('http://page.test/', (route) =>
      route.fulfill({contentType: 'text/html', body: '<!doctype html><p>page</p>'}));
    await page.goto('http://page.test/');
    await body(page);
    console.log(`ok ${name}`);
  } catch (error) {
    failures++;
    console.log(`FAIL ${name}: ${error.message}`);
  } finally {
    await page.close();
  }
}

// Chromium has its own window.chrome: the shim must be able to add webview to it.
await check('the shim extends Chromium\'s own window.chrome', async (page) => {
  const found = await page.evaluate(() => ({
    own: typeof window.chrome.loadTimes,
    webview: typeof window.chrome.webview,
  }));
  assert.deepEqual(found, {own: 'function', webview: 'object'});
});

await check('one JSON text per post', async (page) => {
  const posted = await page.evaluate(() => {
    window.chrome.webview.postMessage({type: 'ready'});
    window.chrome.webview.postMessage(['orb_resize', 640, 480]);
    return window.__posted;
  });
  assert.deepEqual(posted, [
    {type: 'string', body: '{"type":"ready"}'},
    {type: 'string', body: '["orb_resize",640,480]'},
  ]);
});

await check('the bridge and the delivery function cannot be replaced', async (page) => {
  const found = await page.evaluate(() => {
    'use strict';
    const result = {};
    const chrome = Object.getOwnPropertyDescriptor(window, 'chrome');
    const webview = Object.getOwnPropertyDescriptor(window.chrome, 'webview');
    const deliver = Object.getOwnPropertyDescriptor(window, '__vaxoDeliver');
    result.chrome = [chrome.writable, chrome.configurable, chrome.enumerable];
    result.webview = [webview.writable, webview.configurable, webview.enumerable,
                      Object.isFrozen(window.chrome.webview)];
    result.deliver = [deliver.writable, deliver.configurable, deliver.enumerable,
                      Object.isFrozen(window.__vaxoDeliver)];
    const attempts = [
      () => { window.chrome.webview = {}; },
      () => { window.__vaxoDeliver = () => {}; },
      () => { window.chrome.webview.postMessage = () => {}; },
      () => { delete window.__vaxoDeliver; },
      () => { Object.defineProperty(window, 'chrome', {value: {}}); },
    ];
    result.refused = attempts.map((attempt) => {
      try { attempt(); return false; } catch (error) { return error instanceof TypeError; }
    });
    return result;
  });
  assert.deepEqual(found, {
    chrome: [false, false, true],
    webview: [false, false, true, true],
    deliver: [false, false, false, true],
    refused: [true, true, true, true, true],
  });
});

await check('a second injection is harmless', async (page) => {
  const same = await page.evaluate((text) => {
    const before = [window.chrome.webview, window.__vaxoDeliver];
    (0, eval)(text);
    return before[0] === window.chrome.webview && before[1] === window.__vaxoDeliver;
  }, shim);
  assert.equal(same, true);
});

const awkward = {type: 'echo', text: 'a "quoted" \\ back\nline 中文 \u2028 end'};
await check('quotes, backslashes, line feeds and CJK round-trip', async (page) => {
  const found = await page.evaluate((value) => {
    const received = [];
    window.chrome.webview.addEventListener('message', (event) => {
      received.push({isMessageEvent: event instanceof MessageEvent, data: event.data});
    });
    window.__vaxoDeliver(JSON.stringify(value));
    window.__vaxoDeliver(42);  // not a text: nothing
    window.chrome.webview.postMessage(value);
    return {received, posted: window.__posted};
  }, awkward);
  assert.deepEqual(found.received, [{isMessageEvent: true, data: awkward}]);
  assert.equal(found.posted.length, 1);
  assert.deepEqual(JSON.parse(found.posted[0].body), awkward);
});

await check('removed listeners hear nothing; without a handler posts vanish', async (page) => {
  const found = await page.evaluate(() => {
    let heard = 0;
    const listener = () => { heard++; };
    window.chrome.webview.addEventListener('message', listener);
    window.__vaxoDeliver('{"type":"a"}');
    window.chrome.webview.removeEventListener('message', listener);
    window.__vaxoDeliver('{"type":"b"}');
    delete window.webkit.messageHandlers.vaxo;
    window.chrome.webview.postMessage({type: 'ready'});
    return {heard, posted: window.__posted.length};
  });
  assert.deepEqual(found, {heard: 1, posted: 0});
});

await browser.close();
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
