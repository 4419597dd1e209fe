// The panel's card "Rede" and its alert strip. Against the real program with a LIVE Studio
// stand-in: the card shows the program's own network figures, fetched after each status poll,
// and the switch "Alertas durante a live" reaches /api/alerts. With crafted health replies: each
// active alert is one line of one role="alert" region, added once per raise (a poll that finds it
// again leaves the same element, so it is announced once), removed when it clears; nothing is
// fetched while the tab is hidden; axe-core finds nothing at six widths. Saves the README's
// screenshot.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitFor, apiJSON, root } from './lib/harness.mjs';
import {
  launchBrowser, openPanel, statusReply, showStatus, fulfilJSON, axeViolations, axNode,
  startPanel, stopPanel,
} from './lib/browser.mjs';
import { startWithFakeApps } from './lib/procs.mjs';

const widths = [1280, 1000, 850, 700, 560, 420];

const card = (page) => page.evaluate(() => Object.fromEntries(
  ['netUp', 'netDown', 'netRetransmit', 'netLink'].map((id) => [id, document.getElementById(id).textContent]),
));
const strip = (page) => page.evaluate(() => [...document.querySelectorAll('#alertStrip > .alert-line')].map((l) => l.textContent));

const upload = {
  kind: 'upload', t: '2026-03-14T21:09:12-03:00', active: true, cleared: null,
  text: 'Envio caiu para 0,4 Mbit/s (mediana 6,1): verifique a conexão ou downloads em segundo plano',
};
const cpu = {
  kind: 'cpu', t: '2026-03-14T21:10:03-03:00', active: true, cleared: null,
  text: 'CPU do sistema em 93% há 15 s: feche programas pesados ou reduza a qualidade da live',
};
const health = (active, network = {}) => ({
  network: { upMbps: 6.1, downMbps: 0.8, retransmitPercent: 2.4, link: 'wifi', ...network },
  alerts: { enabled: true, active, recent: active },
});

describe('network card and alerts on crafted replies', () => {
  let app;
  let browser;
  before(async () => ({ app, browser } = await startPanel()));
  after(() => stopPanel(app, browser));

  // The panel with /api/status and /api/health answered by the test; `view.healths` counts the
  // health requests.
  async function panel(opts = {}) {
    const view = await openPanel(browser, app, { stub: statusReply(), ...opts });
    view.health = health([]);
    view.healths = 0;
    await view.page.route('**/api/health', (route) => {
      view.healths++;
      return fulfilJSON(route, view.health);
    });
    return view;
  }

  test('the strip adds a line per raise once, removes it when cleared, and the card follows', async () => {
    const view = await panel();
    try {
      const { page } = view;
      // The page may have asked the program itself before the test's answers were in place: the
      // next poll brings them.
      await page.waitForFunction(() => document.getElementById('netUp').textContent === '6,1');
      assert.deepEqual(await card(page), { netUp: '6,1', netDown: '0,8', netRetransmit: '2,4%', netLink: 'Wi-Fi' });
      assert.deepEqual(await strip(page), []);

      view.health = health([upload]);
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 1);
      // Marked, so that a later poll shows whether the line was written again.
      await page.evaluate(() => { document.querySelector('#alertStrip > .alert-line').dataset.seen = '1'; });
      view.health = health([cpu, upload], { upMbps: 0.4, retransmitPercent: null, link: 'ethernet' });
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 2);
      assert.deepEqual(await strip(page), [`Envio · 21:09 ${upload.text}`, `CPU · 21:10 ${cpu.text}`]);
      assert.deepEqual(await card(page), { netUp: '0,4', netDown: '0,8', netRetransmit: '—', netLink: 'Cabo (Ethernet)' });
      const before = view.healths;
      await waitFor(() => view.healths >= before + 2, { timeout: 8000, what: 'two more polls' });
      assert.equal(await page.evaluate(() => document.querySelector('#alertStrip > .alert-line').dataset.seen), '1',
        'a line already shown is left alone (announced once)');

      // The region as screen readers meet it: an assertive alert holding the lines.
      const node = await axNode(page, '#alertStrip');
      assert.deepEqual([node.role, node.live], ['alert', 'assertive']);

      // Cleared; the same kind raised again later is a new raise, a new line.
      view.health = health([cpu]);
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 1);
      const again = { ...upload, t: '2026-03-14T21:15:00-03:00' };
      view.health = health([again, cpu]);
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 2);
      assert.deepEqual(await strip(page), [`CPU · 21:10 ${cpu.text}`, `Envio · 21:15 ${upload.text}`]);
      view.health = health([], { link: null });
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 0);
      assert.equal((await card(page)).netLink, 'Sem rota padrão');
      assert.equal(await page.evaluate(() => document.getElementById('alertStrip').getBoundingClientRect().height), 0);
      view.assertClean();
    } finally {
      await view.close();
    }
  });

  test('nothing is fetched while the tab is hidden; one fetch when it shows again', async () => {
    const view = await panel();
    try {
      const { page } = view;
      await page.waitForFunction(() => document.getElementById('netUp').textContent !== '—');
      const setHidden = (hidden) => page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      await setHidden(true);
      const healths = view.healths;
      await page.waitForTimeout(3500);  // past two status polls
      assert.equal(view.healths, healths, 'no health request while hidden');
      view.health = health([upload]);
      await setHidden(false);
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 1);
      view.assertClean();
    } finally {
      await view.close();
    }
  });

  test('axe-core finds no violation at any width with alerts shown; the README\'s screenshot', async () => {
    const view = await panel({ bypassCSP: true });
    try {
      const { page } = view;
      view.health = health([cpu, upload]);
      await page.waitForFunction(() => document.querySelectorAll('#alertStrip > .alert-line').length === 2);
      await showStatus(view, statusReply());
      const found = [];
      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForTimeout(300);
        found.push(...(await axeViolations(page)).map((v) => `${width}: ${v}`));
        // Nothing wider than the window.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false, `${width}`);
      }
      assert.deepEqual(found, []);
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.evaluate(() => window.scrollTo(0, 0));
      const area = await page.evaluate(() => {
        const top = document.getElementById('alertStrip').getBoundingClientRect();
        const bottom = document.getElementById('netCard').getBoundingClientRect();
        return { x: Math.floor(top.left), y: Math.floor(top.top), width: Math.ceil(top.width), height: Math.ceil(bottom.bottom - top.top) };
      });
      await page.screenshot({ path: path.join(root, 'docs/panel-health-1280.png'), clip: area });
    } finally {
      await view.close();
    }
  });
});

describe('network card against the real program', () => {
  let fakes;
  let browser;
  before(async () => {
    fakes = await startWithFakeApps();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await fakes?.stop();
  });

  test('the card shows the program\'s figures and the switch turns alerts off and on', async () => {
    const { app } = fakes;
    const view = await openPanel(browser, app);
    try {
      const { page } = view;
      const healthReq = page.waitForRequest((r) => r.url().endsWith('/api/health'));
      await page.waitForFunction(() => document.getElementById('netUp').textContent !== '—', null, { timeout: 15000 });
      assert.equal((await healthReq).headers()['x-pavenor-token'], app.token);
      const { network } = (await apiJSON(app, 'GET', '/api/health')).json;
      const shown = await card(page);
      assert.match(shown.netUp, /^\d+,\d$/);
      assert.match(shown.netDown, /^\d+,\d$/);
      const links = { wifi: 'Wi-Fi', ethernet: 'Cabo (Ethernet)', other: 'Outra', null: 'Sem rota padrão' };
      assert.equal(shown.netLink, links[network.link]);
      assert.equal(await page.isChecked('#alertsToggle'), true);

      for (const on of [false, true]) {
        const posted = page.waitForResponse((r) => r.url().endsWith('/api/alerts'));
        await page.click('#alertsToggle + .track');
        const res = await posted;
        assert.equal(res.request().postData(), JSON.stringify({ enabled: on }));
        assert.equal((await res.json()).ok, true);
        await page.waitForFunction((m) => document.getElementById('alertsNote').textContent === m,
          on ? 'Alertas ativados.' : 'Alertas desativados.');
        assert.equal((await apiJSON(app, 'GET', '/api/health')).json.alerts.enabled, on);
        assert.equal(await page.isChecked('#alertsToggle'), on);
      }
      view.assertClean();
    } finally {
      await view.close();
    }
  });
});
