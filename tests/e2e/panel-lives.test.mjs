// The panel's "Histórico das lives" with crafted replies (the page is the same for both
// programs): the list is fetched when the section is opened and when a live starts or ends,
// never with the status poll; a finished live is drawn with a marker per event, named for
// screen readers and on hover; "Baixar CSV" downloads it; keyboard alone reaches all of it;
// axe-core finds nothing at six widths. Saves the README's screenshot.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPavenor, waitFor, root } from './lib/harness.mjs';
import {
  launchBrowser, openPanel, statusReply, showStatus, fulfilJSON, axeViolations, screenshot,
} from './lib/browser.mjs';

const widths = [1280, 1000, 850, 700, 560, 420];
const ID = '20260314-210730';

// A finished live of 4 minutes: CPU rising, the GPU reading on for its second half.
function finishedLive() {
  const series = [];
  for (let i = 0; i < 16; i++) {
    const s = 30 + i * 15;
    const t = `2026-03-14T21:${String(7 + Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}-03:00`;
    const gpu = i >= 8;
    series.push({
      t, samples: 10, cpuAvg: 20 + i * 3, cpuMax: 25 + i * 3, ramAvg: 50, ramMax: 52, liveCpuAvg: 8 + i, liveCpuMax: 10 + i,
      liveRamMBAvg: 600, liveRamMBMax: 620, discordCpuAvg: 2, discordCpuMax: 3, discordRamMBAvg: 250, discordRamMBMax: 260,
      gpu3dAvg: gpu ? 30 : null, gpu3dMax: gpu ? 35 : null, gpuEncodeAvg: gpu ? 40 : null, gpuEncodeMax: gpu ? 44 : null,
    });
  }
  const head = {
    id: ID, start: '2026-03-14T21:07:30-03:00', end: '2026-03-14T21:11:30-03:00', running: false, cutShort: false,
    readable: true, points: series.length, duration: 240, profiles: ['Live estável'], cpuAvg: 42.5, cpuPeak: 70,
    liveCpuPeak: 25, gpuEncodePeak: 44,
  };
  const events = [
    { t: '2026-03-14T21:08:02-03:00', kind: 'profile', text: 'Perfil “Live estável” aplicado pelo painel (ok)' },
    { t: '2026-03-14T21:09:30-03:00', kind: 'gpu', text: 'Leitura da GPU ligada' },
    { t: '2026-03-14T21:11:10-03:00', kind: 'restore', text: 'Perfil “Live estável” e modo do Discord “Monitoramento” restaurados pelo painel (ok)' },
  ];
  return { head, whole: { ...head, pointSeconds: 15, series, events } };
}

describe('history of lives in the panel', () => {
  let app;
  let browser;
  before(async () => {
    app = await startPavenor();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.kill();
  });

  // The panel with the status and the lives endpoints answered by the test.
  async function panel(opts = {}) {
    const view = await openPanel(browser, app, { stub: statusReply(), ...opts });
    const { head, whole } = finishedLive();
    view.lists = 0;
    view.list = [head];
    await view.page.route('**/api/lives', (route) => {
      view.lists++;
      return fulfilJSON(route, view.list);
    });
    await view.page.route(`**/api/lives/${ID}`, (route) => fulfilJSON(route, whole));
    await view.page.route(`**/api/lives/${ID}.csv`, (route) => route.fulfill({
      status: 200,
      contentType: 'text/csv; charset=utf-8',
      headers: { 'content-disposition': `attachment; filename="live_${ID}.csv"` },
      body: 'time,samples\r\n2026-03-14T21:07:30-03:00,10\r\n',
    }));
    return view;
  }

  async function openChart(view) {
    const { page } = view;
    await page.focus('#livesToggle');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#livesRows .live-pick').length === 1);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'live-pick');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#liveMarkers .live-marker').length === 3);
  }

  test('the list is fetched on opening and when a live starts or ends, never with the poll', async () => {
    const view = await panel();
    try {
      const { page } = view;
      await showStatus(view, statusReply());
      await showStatus(view, statusReply({ metrics: { livePID: 0, processes: [] } }));
      assert.equal(view.lists, 0, 'closed: nothing fetched, a live ending included');
      await page.click('#livesToggle');
      await waitFor(() => view.lists === 1, { what: 'the list on opening' });
      assert.equal(await page.getAttribute('#livesToggle', 'aria-expanded'), 'true');
      await showStatus(view, statusReply({ metrics: { livePID: 0, processes: [] } }));
      await showStatus(view, statusReply({ metrics: { livePID: 0, processes: [] } }));
      assert.equal(view.lists, 1, 'polls without a change fetch nothing');
      await showStatus(view, statusReply());
      await waitFor(() => view.lists === 2, { what: 'the list when a live starts' });
      await showStatus(view, statusReply({ metrics: { livePID: 0, processes: [] } }));
      await waitFor(() => view.lists === 3, { what: 'the list when a live ends' });
      const row = await page.locator('#livesRows tr').first().locator('td').allTextContents();
      assert.deepEqual(row, ['14/03/2026 21:07', '4 min 00 s', 'Live estável', '42,5%', '70,0%']);
      view.assertClean();
    } finally { await view.close(); }
  });

  test('a finished live is drawn with its markers, downloads as CSV and passes axe at every width', async () => {
    const view = await panel({ bypassCSP: true });
    try {
      const { page } = view;
      await openChart(view);
      const markers = await page.$$eval('#liveMarkers .live-marker', (els) => els.map((b) => ({
        label: b.getAttribute('aria-label'), title: b.title, left: parseFloat(b.style.left),
      })));
      assert.deepEqual(markers.map((m) => m.label), [
        '21:08:02: Perfil “Live estável” aplicado pelo painel (ok)',
        '21:09:30: Leitura da GPU ligada',
        '21:11:10: Perfil “Live estável” e modo do Discord “Monitoramento” restaurados pelo painel (ok)',
      ]);
      assert.ok(markers.every((m) => m.title === m.label));
      assert.ok(markers[0].left < markers[1].left && markers[1].left < markers[2].left, JSON.stringify(markers));
      assert.match(await page.textContent('#liveChartSummary'), /16 ponto\(s\).*pico do encoder 44,0%.*3 evento\(s\)/);
      assert.deepEqual(await page.locator('#liveEvents li').allTextContents(), markers.map((m) => m.label.replace(': ', ' — ')));

      // The three series are drawn in the chart's colours.
      const colours = await page.evaluate(() => {
        const c = document.getElementById('liveChart');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const seen = new Set();
        for (let i = 0; i < d.length; i += 4) seen.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
        return ['140,230,183', '141,188,244', '177,186,255'].map((rgb) => seen.has(rgb));
      });
      assert.deepEqual(colours, [true, true, true]);

      // Keyboard reaches the markers and the download.
      await page.focus('#liveMarkers .live-marker');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'liveCsv');
      const download = page.waitForEvent('download');
      await page.keyboard.press('Enter');
      assert.equal((await download).suggestedFilename(), `live_${ID}.csv`);

      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForFunction((w) => window.innerWidth === w, width);
        assert.deepEqual(await axeViolations(page), [], `width ${width}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `width ${width}: the page scrolls sideways by ${overflow}px`);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.waitForFunction(() => window.innerWidth === 1280);
      await page.locator('#lives').scrollIntoViewIfNeeded();
      const shot = await screenshot(page, 'panel-lives-1280.png');
      await page.locator('#lives').screenshot({ path: path.join(root, 'docs/panel-lives-1280.png') });
      assert.ok(fs.statSync(shot).size > 0);
      view.assertClean();
    } finally { await view.close(); }
  });

  test('a live whose record is not written yet says why under it, as plain text', async () => {
    const view = await panel({ bypassCSP: true });
    try {
      const { page } = view;
      const unsaved = 'Não foi possível salvar o registro da live: o disco está cheio <b>x</b>';
      view.list = [{ ...view.list[0], saveError: unsaved }];
      await page.click('#livesToggle');
      await page.waitForFunction(() => document.querySelector('#livesRows .live-unsaved'));
      const first = page.locator('#livesRows tr').first().locator('td').first();
      assert.equal(await first.locator('.live-unsaved').textContent(), unsaved);
      assert.equal(await first.locator('b').count(), 0, 'never markup');
      assert.equal(await first.locator('.live-pick').textContent(), '14/03/2026 21:07');
      assert.deepEqual(await axeViolations(page), []);

      // Written since: the next list says nothing more.
      view.list = [{ ...view.list[0], saveError: undefined }];
      await showStatus(view, statusReply({ metrics: { livePID: 0, processes: [] } }));
      await showStatus(view, statusReply());
      await waitFor(async () => (await page.locator('#livesRows .live-unsaved').count()) === 0, { what: 'the text gone' });
      view.assertClean();
    } finally { await view.close(); }
  });
});
