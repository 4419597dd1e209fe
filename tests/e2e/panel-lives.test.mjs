// The panel's "Histórico das lives" with crafted replies (the page is the same for both
// programs): the list is fetched when the section is opened and when a live starts or ends,
// never with the status poll; a finished live is drawn with a marker per event, named for
// screen readers and on hover; "Baixar CSV" downloads it; keyboard alone reaches all of it;
// axe-core finds nothing at six widths. Saves the README's screenshot.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, root } from './lib/harness.mjs';
import {
  openPanel, statusReply, showStatus, fulfilJSON, axeViolations, axNode, screenshot,
  startPanel, stopPanel,
} from './lib/browser.mjs';

const widths = [1280, 1000, 850, 700, 560, 420];
const ID = '20260314-210730';

const defaultEvents = [
  { t: '2026-03-14T21:08:02-03:00', kind: 'profile', text: 'Perfil “Live estável” aplicado pelo painel (ok)' },
  { t: '2026-03-14T21:09:30-03:00', kind: 'gpu', text: 'Leitura da GPU ligada' },
  { t: '2026-03-14T21:11:10-03:00', kind: 'restore', text: 'Perfil “Live estável” e modo do Discord “Monitoramento” restaurados pelo painel (ok)' },
];

// The local time (-03:00) `s` seconds after 21:07:00 on 14/03/2026.
function at(s) {
  const d = new Date(Date.UTC(2026, 2, 14, 21, 7, 0) + s * 1000).toISOString();
  return `${d.slice(0, 19)}-03:00`;
}

// A finished live of 4 minutes (16 points from 21:07:30): CPU rising, the GPU reading on for
// its second half. `points`, `gpuFrom` (null: never read) and `events` change it.
function finishedLive({ points = 16, gpuFrom = 8, events = defaultEvents } = {}) {
  const series = [];
  for (let i = 0; i < points; i++) {
    const s = 30 + i * 15;
    const t = at(s);
    const gpu = gpuFrom !== null && i >= gpuFrom;
    series.push({
      t, samples: 10, cpuAvg: 20 + i * 3, cpuMax: 25 + i * 3, ramAvg: 50, ramMax: 52, liveCpuAvg: 8 + i, liveCpuMax: 10 + i,
      liveRamMBAvg: 600, liveRamMBMax: 620, discordCpuAvg: 2, discordCpuMax: 3, discordRamMBAvg: 250, discordRamMBMax: 260,
      gpu3dAvg: gpu ? 30 : null, gpu3dMax: gpu ? 35 : null, gpuEncodeAvg: gpu ? 40 : null, gpuEncodeMax: gpu ? 44 : null,
    });
  }
  const head = {
    id: ID, start: at(30), end: at(30 + points * 15), running: false, cutShort: false,
    readable: true, points: series.length, duration: points * 15, profiles: ['Live estável'], cpuAvg: 42.5, cpuPeak: 70,
    liveCpuPeak: 25, gpuEncodePeak: gpuFrom === null ? null : 44,
  };
  return { head, whole: { ...head, pointSeconds: 15, series, events } };
}

describe('history of lives in the panel', () => {
  let app;
  let browser;
  before(async () => ({ app, browser } = await startPanel()));
  after(() => stopPanel(app, browser));

  // The panel with the status and the lives endpoints answered by the test.
  async function panel(opts = {}, live = finishedLive()) {
    const view = await openPanel(browser, app, { stub: statusReply(), ...opts });
    const { head, whole } = live;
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

  async function openChart(view, markers = 3) {
    const { page } = view;
    await page.focus('#livesToggle');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#livesRows .live-pick').length === 1);
    await page.keyboard.press('Tab');
    // A table wider than its box is a focus stop of its own (it scrolls from the keyboard) before its rows.
    if (await page.evaluate(() => document.activeElement.id === 'livesTableWrap')) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'live-pick');
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('#liveMarkers .live-marker').length === n, markers);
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

  // The chart's scale as the page lays it out: each label's text, the centre of its text and its
  // edges, relative to the canvas; the plot's edges as the chart frame places them.
  const scale = (page) => page.evaluate(() => {
    const c = document.getElementById('liveChart').getBoundingClientRect();
    const text = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const r = range.getBoundingClientRect();
      return { text: el.textContent, x: (r.left + r.right) / 2 - c.left, y: (r.top + r.bottom) / 2 - c.top, left: r.left - c.left, right: r.right - c.left };
    };
    return {
      w: c.width, h: c.height, left: 40, right: Math.round(c.width) - 7, top: 11, bottom: Math.round(c.height) - 18,
      y: [...document.querySelectorAll('#liveAxis .live-axis-y')].map(text),
      x: [...document.querySelectorAll('#liveAxis .live-axis-x')].map(text),
    };
  });
  const seconds = (t) => Date.parse(t) / 1000;

  test('the chart reads against a 0–100 % scale on its grid lines and clock times that fit at every width', async () => {
    const hour = finishedLive({ points: 240, gpuFrom: 120, events: [] });
    const cases = [
      // name, live, width, the labels wanted (null: any round step that fits)
      ['4 minutes', finishedLive(), 1280, ['21:08', '21:09', '21:10', '21:11']],
      ['40 seconds: its start and end, to the second', finishedLive({ points: 3, gpuFrom: null, events: [] }), 1280, ['21:07:30', '21:08:15']],
      ['an hour, wide', hour, 1280, null],
      ['an hour, narrow', hour, 420, null],
    ];
    for (const [name, live, width, want] of cases) {
      const view = await panel({ width }, live);
      try {
        const { page } = view;
        await openChart(view, live.whole.events.length);
        await page.waitForFunction(() => document.querySelectorAll('#liveAxis .live-axis-x').length > 0);
        const got = await scale(page);
        const H = got.bottom - got.top;

        // The percentages sit on the dashed grid lines, which are drawn there.
        assert.deepEqual(got.y.map((l) => l.text), ['100%', '75%', '50%', '25%', '0%'], name);
        for (const [k, label] of got.y.entries()) {
          const line = got.top + (H * k) / 4;
          assert.ok(Math.abs(label.y - line) <= 1.5, `${name}: ${label.text} at ${label.y}, its line at ${line}`);
          assert.ok(label.right <= got.left - 4 && label.left >= 0, `${name}: ${label.text} beside the plot`);
          const grid = await page.evaluate(([x, y]) => {
            const c = document.getElementById('liveChart');
            return [...c.getContext('2d').getImageData(x, Math.floor(y), 1, 1).data];
          }, [got.left + 1, line]);
          assert.ok(grid[3] > 60, `${name}: a grid line at ${line}: ${grid}`);
        }

        // The times: round steps, in order, centred on their moment (moved in only at the edges),
        // apart from each other and inside the chart.
        const t0 = seconds(live.whole.start);
        const t1 = seconds(live.whole.end);
        const texts = got.x.map((l) => l.text);
        if (want) assert.deepEqual(texts, want, name);
        else {
          assert.ok(texts.length >= 2, `${name}: ${texts}`);
          const minutes = texts.map((t) => Number(t.slice(0, 2)) * 60 + Number(t.slice(3, 5)));
          const step = minutes[1] - minutes[0];
          assert.ok([5, 10, 15, 20, 30, 60].includes(step), `${name}: step ${step} min`);
          assert.ok(minutes.every((m, i) => !i || m - minutes[i - 1] === step), `${name}: ${texts}`);
        }
        for (const [i, label] of got.x.entries()) {
          const [hh, mm, ss = '0'] = label.text.split(':');
          const t = Date.parse(`${live.whole.start.slice(0, 11)}${hh}:${mm}:${ss.padStart(2, '0')}-03:00`) / 1000;
          const x = got.left + ((t - t0) / (t1 - t0)) * (got.right - got.left);
          const atEdge = label.right > got.w - 1;
          assert.ok(atEdge || Math.abs(label.x - x) <= 1.5, `${name}: ${label.text} centred at ${label.x}, its moment at ${x}`);
          assert.ok(label.left >= 0 && label.right <= got.w, `${name}: ${label.text} inside the chart`);
          assert.ok(label.y > got.bottom && label.y < got.h, `${name}: ${label.text} under the plot`);
          if (i) assert.ok(label.left > got.x[i - 1].right + 4, `${name}: ${got.x[i - 1].text} and ${label.text} apart`);
        }
        view.assertClean();
      } finally { await view.close(); }
    }
  });

  test('events at the same moment share a marker that names them all, at every width', async () => {
    const events = [
      { t: at(62), kind: 'profile', text: 'Perfil “Live estável” aplicado pelo painel (ok)' },
      { t: at(62), kind: 'discord', text: 'Modo do Discord “Gaming leve” aplicado pelo painel (ok)' },
      { t: at(150), kind: 'gpu', text: 'Leitura da GPU ligada' },
      { t: at(151), kind: 'instance', text: 'Instância acompanhada mudou para o PID 5120' },
      { t: at(250), kind: 'restore', text: 'Perfil “Live estável” restaurado pelo painel (ok)' },
    ];
    const view = await panel({ bypassCSP: true }, finishedLive({ events }));
    try {
      const { page } = view;
      await openChart(view, 3);
      const markers = () => page.$$eval('#liveMarkers .live-marker', (els) => els.map((b) => {
        const r = b.getBoundingClientRect();
        return { label: b.getAttribute('aria-label'), title: b.title, count: b.textContent, left: r.left, right: r.right };
      }));
      const named = (list) => list.map((e) => `${e.t.slice(11, 19)}: ${e.text}`);
      const want = [[events[0], events[1]], [events[2], events[3]], [events[4]]];
      const got = await markers();
      assert.deepEqual(got.map((m) => [m.label, m.title, m.count]), want.map((group) => [
        (group.length > 1 ? `${group.length} eventos: ` : '') + named(group).join('; '), named(group).join('\n'),
        group.length > 1 ? String(group.length) : '',
      ]));
      // Every event is still listed under the chart.
      assert.deepEqual(await page.locator('#liveEvents li').allTextContents(), named(events).map((t) => t.replace(': ', ' — ')));

      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForFunction((w) => window.innerWidth === w, width);
        await page.waitForFunction((w) => {
          const c = document.getElementById('liveChart');
          return c.width === Math.round(c.getBoundingClientRect().width);
        }, width);
        const now = await markers();
        assert.deepEqual(now.flatMap((m) => m.label.replace(/^\d+ eventos: /, '').split('; ')), named(events), `width ${width}: every event named once`);
        for (let i = 1; i < now.length; i++) {
          assert.ok(now[i].left >= now[i - 1].right - 0.5, `width ${width}: markers ${i - 1} and ${i} overlap`);
        }
        assert.deepEqual(await axeViolations(page), [], `width ${width}`);
      }
      view.assertClean();
    } finally { await view.close(); }
  });

  test('"Encoder GPU" is in the legend only for a live that has the reading', async () => {
    for (const [name, live, shown] of [['read', finishedLive(), true], ['never read', finishedLive({ gpuFrom: null }), false]]) {
      const view = await panel({}, live);
      try {
        const { page } = view;
        await openChart(view);
        const legend = await page.$$eval('#liveDetail .legend-item', (els) => els.filter((e) => e.getClientRects().length).map((e) => e.textContent));
        assert.deepEqual(legend, shown ? ['CPU do sistema', 'LIVE Studio', 'Encoder GPU'] : ['CPU do sistema', 'LIVE Studio'], name);
        const drawn = await page.evaluate(() => {
          const c = document.getElementById('liveChart');
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 0; i < d.length; i += 4) if (d[i] === 177 && d[i + 1] === 186 && d[i + 2] === 255) return true;
          return false;
        });
        assert.equal(drawn, shown, `${name}: the encoder line`);
        assert.match(await page.textContent('#liveChartSummary'), shown ? /pico do encoder 44,0%/ : /encoder da GPU não lido/, name);
        view.assertClean();
      } finally { await view.close(); }
    }
  });

  test('a table wider than its box says that it scrolls and scrolls from the keyboard', async () => {
    const view = await panel({ bypassCSP: true });
    try {
      const { page } = view;
      await openChart(view);
      const table = () => page.evaluate(() => {
        const wrap = document.getElementById('livesTableWrap');
        const note = document.getElementById('livesScrollNote');
        return {
          scrolls: wrap.scrollWidth > wrap.clientWidth, note: note.getClientRects().length > 0, tabIndex: wrap.getAttribute('tabindex'),
          role: wrap.getAttribute('role'),
        };
      });
      const seen = {};
      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForFunction((w) => window.innerWidth === w, width);
        const got = await waitFor(async () => {
          const t = await table();
          return t.note === t.scrolls ? t : null;
        }, { what: `the note to follow the table at ${width}` });
        seen[width] = got.scrolls;
        assert.deepEqual(got, got.scrolls
          ? { scrolls: true, note: true, tabIndex: '0', role: 'region' }
          : { scrolls: false, note: false, tabIndex: null, role: null }, `width ${width}`);
        assert.deepEqual(await axeViolations(page), [], `width ${width}`);
      }
      assert.deepEqual([seen[1280], seen[420]], [false, true], 'wide, the table fits; narrow, it scrolls');

      // At 420 px: the note names the region, and the arrow keys scroll it.
      const region = await axNode(page, '#livesTableWrap');
      assert.deepEqual([region.role, region.name, region.focusable], ['region', 'Deslize a tabela para o lado para ver todas as colunas.', true]);
      await page.focus('#livesTableWrap');
      for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.getElementById('livesTableWrap').scrollLeft > 0);
      view.assertClean();
    } finally { await view.close(); }
  });
});
