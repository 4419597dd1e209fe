// The panel while its tab is hidden (the page is the same for both programs, so crafted status
// replies serve): polls go on at their rhythm and the chart keeps their points, but nothing in
// the page is written or drawn; shown again, the latest state is there at once, the points
// gathered meanwhile included. The page is hidden and shown through the Page Visibility API
// (document.visibilityState and the visibilitychange event), as a browser does for a background
// tab or a minimised window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib/harness.mjs';
import { openPanel, statusReply, fulfilJSON, startPanel, stopPanel } from './lib/browser.mjs';

let app;
let browser;

before(async () => ({ app, browser } = await startPanel()));

after(() => stopPanel(app, browser));

// Records every change to the page (nodes, texts, attributes, styles) and every drawing call on
// a canvas from now on, and counts the polls the page has finished with: a reply once the page
// has announced it, a failure once the page's own handling of it has run (a task later).
function watchWrites(page) {
  return page.evaluate(() => {
    window.__writes = [];
    window.__handled = 0;
    document.addEventListener('pavenor:status', () => window.__handled++);
    const fetch = window.fetch;
    window.fetch = function (...args) {
      const reply = fetch.apply(this, args);
      reply.catch(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__handled++;
        channel.port2.postMessage(0);
      });
      return reply;
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const where = r.target.id || r.target.parentElement?.id || r.target.nodeName;
        window.__writes.push(`${r.type} ${where}${r.attributeName ? ' ' + r.attributeName : ''}`);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    for (const name of ['clearRect', 'stroke', 'fill']) {
      const original = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...args) {
        window.__writes.push(`canvas ${name} ${this.canvas.id}`);
        return original.apply(this, args);
      };
    }
  });
}

// Lets the page's next poll happen (the clock stands still otherwise), answered in `mode` with
// `reply`, and waits until the page has finished with it.
async function poll(view, mode, reply) {
  const { page } = view;
  const handled = await page.evaluate(() => window.__handled);
  view.status.mode = mode;
  if (reply) view.status.reply = reply;
  await page.clock.runFor(1500);
  await page.waitForFunction((n) => window.__handled === n + 1, handled);
}

// Hides or shows the page as the browser does: the state first, then the event.
function setVisibility(page, state) {
  return page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

// What the page shows right after it was shown again, read in the same task as the event.
function showAndRead(page) {
  return page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
    const t = (id) => document.getElementById(id).textContent;
    return {
      version: t('version'), cpu: t('cpuVal'), ram: t('ramVal'), state: t('studioStateText'), discord: t('discordState'),
      cpuBar: document.getElementById('cpuBar').style.width, insights: [...document.querySelectorAll('#insights li')].length,
      summary: t('historySummary'), writes: window.__writes.length,
    };
  });
}

// The colours of the live chart around a point of its plot (the 3 × 3 device pixels about it, as
// a line's tip covers only part of the pixel it ends in), given as the number of points back from
// the newest (0 the newest) and a percentage.
function chartPixels(page, pointsBack, percent) {
  return page.evaluate(([back, v]) => {
    const c = document.getElementById('history');
    const w = Math.round(c.getBoundingClientRect().width);
    const h = Math.round(c.getBoundingClientRect().height);
    const r = c.width / w;
    const x = w - 7 - (back * (w - 7 - 8)) / 59;
    const y = h - 18 - (v * (h - 18 - 11)) / 100;
    const d = c.getContext('2d').getImageData(Math.floor(x * r) - 1, Math.floor(y * r) - 1, 3, 3).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push([...d.slice(i, i + 4)]);
    return out;
  }, [pointsBack, percent]);
}
const isCpuColour = (pixels) => pixels.some(([r, g, b, a]) => a > 200 && Math.abs(r - 0x8c) < 40 && Math.abs(g - 0xe6) < 40 && Math.abs(b - 0xb7) < 40);

test('hidden: polls go on and keep their points, nothing is written or drawn; shown: the latest state at once', async () => {
  const view = await openPanel(browser, app, { stub: statusReply({ metrics: { cpu: 10, ram: 30 } }), clock: 'paused' });
  try {
    const { page } = view;
    await page.waitForFunction(() => document.getElementById('cpuVal').textContent === '10,0');
    await watchWrites(page);
    await setVisibility(page, 'hidden');

    // Three polls while hidden: the figures, the LIVE Studio and Discord states and the
    // observations all change, and the chart gains three points.
    const replies = [
      statusReply({ version: 'h1', metrics: { cpu: 90, ram: 30 } }),
      statusReply({ version: 'h2', metrics: { cpu: 20, ram: 30, livePID: 0, processes: [] }, selected: 0 }),
      statusReply({
        version: 'h3', hasBackup: true,
        metrics: { cpu: 60, ram: 30, discord: { running: false, cpu: 0, ramMB: 0, count: 0, processes: [] } },
      }),
    ];
    for (const reply of replies) await poll(view, 'ok', reply);
    assert.deepEqual(await page.evaluate(() => window.__writes), [], 'nothing written or drawn while hidden');
    assert.equal(await page.locator('#version').textContent(), 'v1.2.0-beta', 'the page still shows the state from before');

    const shown = await showAndRead(page);
    assert.deepEqual({ ...shown, writes: shown.writes > 0 }, {
      version: 'vh3', cpu: '60,0', ram: '30,0', state: 'LIVE Studio detectado', discord: 'Discord não encontrado',
      cpuBar: '60%', insights: 3, summary: 'Última amostra: CPU 60,0% e RAM 30,0%.', writes: true,
    });
    assert.equal(await page.locator('#backupMark').textContent(), 'Backup pendente • restaurável');

    // The chart holds the points of the hidden polls: 90 two points back, 20 one back, 60 newest.
    assert.ok(isCpuColour(await chartPixels(page, 0, 60)), 'newest point');
    assert.ok(isCpuColour(await chartPixels(page, 1, 20)), 'point from the second hidden poll');
    assert.ok(isCpuColour(await chartPixels(page, 2, 90)), 'point from the first hidden poll');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('a poll that fails while hidden shows the disconnected state when shown; a later reply wins', async () => {
  const view = await openPanel(browser, app, { stub: statusReply({ metrics: { cpu: 10 } }), clock: 'paused' });
  view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED/);
  try {
    const { page } = view;
    await page.waitForFunction(() => document.getElementById('cpuVal').textContent === '10,0');
    await watchWrites(page);
    await setVisibility(page, 'hidden');

    await poll(view, 'ok', statusReply({ version: 'd1', metrics: { cpu: 33 } }));
    await poll(view, 'abort');
    assert.deepEqual(await page.evaluate(() => window.__writes), []);
    let shown = await showAndRead(page);
    assert.deepEqual([shown.version, shown.cpu, shown.state], ['vd1', '33,0', 'Painel desconectado'],
      'the figures of the last reply, then the lost connection');
    assert.equal(await page.evaluate(() => document.getElementById('studioState').classList.contains('online')), false);

    await setVisibility(page, 'hidden');
    await poll(view, 'abort');
    await poll(view, 'ok', statusReply({ version: 'd2', metrics: { cpu: 44 } }));
    shown = await showAndRead(page);
    assert.deepEqual([shown.version, shown.cpu, shown.state], ['vd2', '44,0', 'LIVE Studio detectado']);
    assert.equal(await page.evaluate(() => document.getElementById('studioState').classList.contains('online')), true);
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('the open history of lives: a live that ends while hidden is fetched and listed only when shown', async () => {
  const view = await openPanel(browser, app, { stub: statusReply(), clock: 'paused' });
  try {
    const { page } = view;
    const head = (running) => ({
      id: '20260314-210730', start: '2026-03-14T21:07:30-03:00', end: running ? null : '2026-03-14T21:11:30-03:00',
      running, cutShort: false, readable: true, points: 16, duration: 240, profiles: [], cpuAvg: 40, cpuPeak: 60,
      liveCpuPeak: 20, gpuEncodePeak: null,
    });
    let lists = 0;
    let running = true;
    await page.route('**/api/lives', (route) => {
      lists++;
      return fulfilJSON(route, [head(running)]);
    });
    await page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—');
    await page.click('#livesToggle');
    await page.waitForFunction(() => document.querySelector('#livesRows .live-pick')?.textContent.endsWith('em andamento'));
    assert.equal(lists, 1);

    await watchWrites(page);
    await setVisibility(page, 'hidden');
    running = false;
    const ended = statusReply({ metrics: { livePID: 0, processes: [] }, selected: 0 });
    await poll(view, 'ok', ended);
    await poll(view, 'ok', ended);
    assert.equal(lists, 1, 'nothing fetched for the page while it is hidden');
    assert.deepEqual(await page.evaluate(() => window.__writes), []);

    await setVisibility(page, 'visible');
    await waitFor(() => lists === 2, { what: 'the list fetched when shown' });
    await page.waitForFunction(() => document.querySelector('#livesRows .live-pick').textContent === '14/03/2026 21:07');
    view.assertClean();
  } finally {
    await view.close();
  }
});
