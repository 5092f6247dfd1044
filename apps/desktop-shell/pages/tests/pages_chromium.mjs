// The companion pages (the two official ones and the picture companion's) in headless Chromium
// (Debian's chromium through the pinned playwright-core of tools/peers), with a stub of the
// shell's bridge: what each page posts, how it answers presentation events, its sizes, captions
// and delays. Screenshots of each state go to SHOTS when it is given.
//
//   node apps/desktop-shell/pages/tests/pages_chromium.mjs PAGES-DIR [CHROMIUM] [SHOTS]
//   (PAGES-DIR: build/<preset>/apps/desktop-shell/generated/desktop-shell/pages)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../../..');
const {chromium} = await import(path.join(root, 'tools/peers/node_modules/playwright-core/index.mjs'));
const pagesDir = process.argv[2];
const executablePath = process.argv[3] || '/usr/bin/chromium';
const shots = process.argv[4] || '';
if (!pagesDir) throw new Error('usage: pages_chromium.mjs PAGES-DIR [CHROMIUM] [SHOTS]');

// The bridge as the shell's shim gives it: posts are recorded, __deliver dispatches an event.
const bridge = `
  window.__posted = [];
  (function () {
    var target = new EventTarget();
    var webview = {
      postMessage: function (m) { window.__posted.push(JSON.parse(JSON.stringify(m))); },
      addEventListener: function (t, l, o) { target.addEventListener(t, l, o); },
      removeEventListener: function (t, l, o) { target.removeEventListener(t, l, o); }
    };
    Object.defineProperty(window.chrome, 'webview', {value: webview});
    window.__deliver = function (value) {
      target.dispatchEvent(new MessageEvent('message', {data: value}));
    };
  })();`;

const picture = fs.readFileSync(path.join(pagesDir, 'picture_companion.html'), 'utf8')
  .replace('__PICTURE__', 'picture.png').replace('__FIT__', 'round');
const pictureWhole = fs.readFileSync(path.join(pagesDir, 'picture_companion.html'), 'utf8')
  .replace('__PICTURE__', 'picture.png').replace('__FIT__', 'whole');
// A small orange square as the picture.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP4z8DwHwyBNAMDAwMDAwAkDwP9b2FCoQAAAABJRU5ErkJggg==',
  'base64');
const pages = {
  halo: {file: 'minimal_halo.html', side: 70},
  capsule: {file: 'default_companion.html', side: 78},
};

const browser = await chromium.launch({executablePath, args: ['--no-sandbox']});
let failures = 0;

async function open(body, side, options = {}) {
  const context = await browser.newContext({
    viewport: {width: side, height: side},
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  if (options.clock) {
    // Time stands still until the test moves it.
    await page.clock.install({time: new Date('2026-01-01T00:00:00Z')});
    await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  }
  await page.addInitScript({content: bridge});
  await page.route('http://companion.test/**', (route) => {
    if (route.request().url().endsWith('/picture.png')) {
      return route.fulfill({contentType: 'image/png', body: png});
    }
    return route.fulfill({contentType: 'text/html', body});
  });
  await page.goto('http://companion.test/index.html');
  return page;
}

async function check(name, body) {
  try {
    await body();
    console.log(`ok ${name}`);
  } catch (error) {
    failures++;
    console.log(`FAIL ${name}: ${error.stack}`);
  }
}

const posted = (page) => page.evaluate(() => window.__posted);
const take = (page) => page.evaluate(() => window.__posted.splice(0));
const deliver = (page, value) => page.evaluate((v) => window.__deliver(v), value);
const types = (list) => list.map((m) => m.type);
const shot = async (page, name) => {
  if (shots) await page.screenshot({path: path.join(shots, `${name}.png`), omitBackground: true});
};

const every = [
  ['halo', fs.readFileSync(path.join(pagesDir, pages.halo.file), 'utf8'), 70, '#emblem'],
  ['capsule', fs.readFileSync(path.join(pagesDir, pages.capsule.file), 'utf8'), 78, '#emblem'],
  ['picture', picture, 180, '#picture'],
];

for (const [name, body, side, target] of every) {
  await check(`${name}: ready once, then chat, menu and drag from the pointer and keys`, async () => {
    const page = await open(body, side);
    assert.deepEqual(types(await take(page)), ['ready']);
    const c = side / 2;
    // The pointer rests on the emblem first (the official pages widen under it).
    await page.mouse.move(c, c);
    await page.waitForFunction(() => {
      const pill = document.getElementById('pill');
      return !pill || getComputedStyle(pill).width === pill.style.width;
    });
    await page.mouse.dblclick(c, c);
    await page.evaluate((t) => document.querySelector(t).focus(), target);
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await page.mouse.click(c, c, {button: 'right'});
    // (A hover widens the official pages: their resizes aside.)
    const sent = types(await take(page)).filter((t) => t !== 'orb_resize');
    assert.deepEqual(sent, ['show_chat', 'show_chat', 'show_chat', 'menu']);
    // Dragging: nothing within 5 pixels of the press, one drag beyond.
    await page.mouse.move(c, c);
    await page.mouse.down();
    await page.mouse.move(c + 3, c + 4);
    assert.deepEqual(types(await take(page)).filter((t) => t === 'drag'), []);
    await page.mouse.move(c + 5, c + 4);
    await page.mouse.move(c + 9, c + 9);
    await page.mouse.up();
    assert.deepEqual(types(await take(page)).filter((t) => t === 'drag'), ['drag']);
    // Zoom: Control with the wheel and the zoom keys are refused.
    const refused = await page.evaluate(() => {
      const wheel = new WheelEvent('wheel', {ctrlKey: true, deltaY: 10, cancelable: true});
      document.dispatchEvent(wheel);
      const keys = ['+', '-', '=', '_', '0'].map((key) => {
        const e = new KeyboardEvent('keydown', {key, ctrlKey: true, cancelable: true});
        document.dispatchEvent(e);
        return e.defaultPrevented;
      });
      const plain = new WheelEvent('wheel', {deltaY: 10, cancelable: true});
      document.dispatchEvent(plain);
      return {wheel: wheel.defaultPrevented, keys, plain: plain.defaultPrevented};
    });
    assert.deepEqual(refused, {wheel: true, keys: [true, true, true, true, true], plain: false});
    await page.context().close();
  });
}

// The official pages: captions and buttons per state.
const captionCases = [
  [{state: 'offline', label: '尚未连接'}, '尚未连接', '聊一聊', 'show_chat'],
  [{state: 'speaking', label: ''}, '正在播报…', '停止', 'stop_reading'],
  [{state: 'speaking', label: '', voiceOnly: true}, '仅语音播报', '停止', 'stop_reading'],
  [{state: 'acting', label: ''}, '正在执行操作…', '暂停', 'pause_operation'],
  [{state: 'executing', label: '打开设置'}, '打开设置', '暂停', 'pause_operation'],
  [{state: 'paused', label: ''}, '已暂停', '恢复', 'resume_operation'],
  [{state: 'error', label: ''}, '连接异常', '查看', 'show_chat'],
  [{state: 'idle', label: '待命'}, '观察中', '聊一聊', 'show_chat'],
  [{state: 'idle', label: '看着桌面'}, '看着桌面', '聊一聊', 'show_chat'],
  [{state: 'idle', label: '', workMode: 'auto'}, '全自动 · 观察中', '聊一聊', 'show_chat'],
  [{state: 'observing', label: '别的', workMode: 'after_conversation'}, '沟通后操作 · 观察中',
   '聊一聊', 'show_chat'],
  [{state: 'thinking', label: ''}, '正在思考…', '聊一聊', 'show_chat'],
  [{state: 'listening', label: ''}, '正在聆听…', '聊一聊', 'show_chat'],
  [{state: 'message', label: ''}, '等你回复', '聊一聊', 'show_chat'],
  [{state: 'thread_ended', label: ''}, '已完成', '聊一聊', 'show_chat'],
  [{state: 'whatever', label: ''}, '尚未连接', '聊一聊', 'show_chat'],
];
for (const [name, info] of Object.entries(pages)) {
  const body = fs.readFileSync(path.join(pagesDir, info.file), 'utf8');
  await check(`${name}: captions and buttons by state`, async () => {
    const page = await open(body, 330);
    await take(page);
    for (const [event, caption, button, message] of captionCases) {
      await deliver(page, {type: 'presentation', connected: true, voiceOnly: false,
                           workMode: null, ...event});
      const shown = await page.evaluate(() => ({
        caption: document.getElementById('caption').textContent,
        button: document.getElementById('action').textContent,
      }));
      assert.deepEqual(shown, {caption, button}, JSON.stringify(event));
      await page.evaluate(() => document.getElementById('action').click());
      const sent = (await take(page)).filter((m) => m.type !== 'orb_resize');
      assert.deepEqual(types(sent), [message], JSON.stringify(event));
    }
    // An event without a text state changes nothing.
    await deliver(page, {type: 'presentation', state: 3, label: 'x'});
    await deliver(page, {type: 'theme', state: 'error'});
    assert.equal(await page.evaluate(() => document.getElementById('caption').textContent),
                 '尚未连接');
    await page.context().close();
  });
}

// Widths: the halo widens to 282 for every cause, the capsule per state; the pill shrinks back
// after its delay (16 ms under reduced motion); the same size is never sent twice.
const widthCases = {
  halo: {hover: 282, speaking: 282, executing: 282, paused: 282, error: 282, delay: 215, side: 70},
  capsule: {hover: 306, speaking: 318, executing: 310, paused: 298, error: 302, delay: 225, side: 78},
};
for (const [name, w] of Object.entries(widthCases)) {
  const body = fs.readFileSync(path.join(pagesDir, pages[name].file), 'utf8');
  for (const reduced of [false, true]) {
    await check(`${name}: widths and the collapse delay${reduced ? ' under reduced motion' : ''}`,
                async () => {
      const page = await open(body, w.side, {clock: true, reducedMotion: reduced ? 'reduce' : undefined});
      // The delay alone decides here: no transition ends first.
      await page.addStyleTag({content: '* { transition: none !important; }'});
      await take(page);
      const resizes = async () =>
        (await take(page)).filter((m) => m.type === 'orb_resize').map((m) => [m.width, m.height]);
      let last = w.side;
      for (const state of ['speaking', 'acting', 'paused', 'error']) {
        await deliver(page, {type: 'presentation', state, label: ''});
        await deliver(page, {type: 'presentation', state, label: 'again'});
        const width = w[state === 'acting' ? 'executing' : state];
        assert.deepEqual(await resizes(), width === last ? [] : [[width, w.side]], state);
        last = width;
        await shot(page, `${name}-${state}`);
      }
      await deliver(page, {type: 'presentation', state: 'idle', label: ''});
      const delay = reduced ? 16 : w.delay;
      await page.clock.runFor(delay - 1);
      assert.deepEqual(await resizes(), [], 'still wide');
      await page.clock.runFor(1);
      assert.deepEqual(await resizes(), [[w.side, w.side]], 'collapsed');
      await page.mouse.move(w.side / 2, w.side / 2);
      assert.deepEqual(await resizes(), [[w.hover, w.side]], 'hover');
      await shot(page, `${name}-hover${reduced ? '-reduced' : ''}`);
      await page.context().close();
    });
  }
}

await check('picture: its fit, bubble and state looks', async () => {
  for (const [body, fit] of [[picture, 'round'], [pictureWhole, 'whole']]) {
    const page = await open(body, fit === 'round' ? 180 : 220);
    const first = await page.evaluate(() => ({
      fit: document.getElementById('stage').dataset.fit,
      state: document.getElementById('stage').dataset.state,
      bubble: document.getElementById('bubble').textContent,
      label: document.getElementById('picture').getAttribute('aria-label'),
    }));
    assert.deepEqual(first, {fit, state: 'offline', bubble: '尚未连接', label: '打开聊天'});
    await shot(page, `picture-${fit}-offline`);
    for (const [state, dot] of [['message', 'block'], ['error', 'block'], ['thinking', 'none']]) {
      await deliver(page, {type: 'presentation', state, label: state === 'thinking' ? '' : state});
      const seen = await page.evaluate(() => ({
        state: document.getElementById('stage').dataset.state,
        news: document.getElementById('stage').classList.contains('news'),
        bubble: document.getElementById('bubble').textContent,
        dot: getComputedStyle(document.getElementById('dot')).display,
      }));
      assert.deepEqual(seen, {state, news: true, bubble: state === 'thinking' ? '' : state, dot});
      await shot(page, `picture-${fit}-${state}`);
    }
    // The same state again: the bubble goes back to showing only on hover.
    await deliver(page, {type: 'presentation', state: 'thinking', label: 'x'});
    assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('news')),
                 false);
    assert.equal(await page.evaluate(() => document.getElementById('picture').getAttribute('aria-label')),
                 'x');
    assert.deepEqual(types(await posted(page)), ['ready']);
    await page.context().close();
  }
});

await browser.close();
process.exit(failures ? 1 : 0);
