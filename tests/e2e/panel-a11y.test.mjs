// Accessibility of the panel. Against the real program with a fake LIVE Studio, a fake Discord
// and the fake powercfg.exe (the Linux program and pavenor.exe under Wine): axe-core finds no
// violation at any width with live data, and Tab with Enter/Space alone choose "Live estável",
// apply it and restore everything, the result reaching a live region. With crafted status
// replies (the page is the same for both programs): the Tab order follows the reading order in
// both directions with a visible focus ring on every stop, Enter and Space operate cards and
// switches, names, descriptions and live regions as the accessibility tree sees them, and the
// reduced-motion preference.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, targets, powerPlans } from './lib/harness.mjs';
import {
  launchBrowser, openPanel, statusReply, showStatus, fulfilJSON, axeViolations, axNode,
  startPanel, stopPanel,
} from './lib/browser.mjs';
import { startWithFakeApps, ABOVE_NORMAL, NORMAL } from './lib/procs.mjs';

const { balanced, highPerformance } = powerPlans;
const widths = [1280, 1000, 850, 700, 560, 420];

// Every Tab stop of the page, in reading order.
const tabOrder = [
  'a#visao', 'a#perfis', 'a#discord', 'a#diagnostico', 'alertsToggle', 'processSelect', 'gpuToggle', 'livesToggle',
  'profile:balanced', 'profile:stable', 'profile:game', 'boostToggle', 'powerToggle', 'applyBtn', 'restoreBtn', 'autoToggle',
  'startupToggle',
  'discordMode:monitor', 'discordMode:gaming', 'discordMode:stream', 'discordLowToggle', 'discordApplyBtn',
  'discordRestoreBtn', 'exportBtn', 'exitBtn',
];

// The focused element as a tabOrder entry, and whether its focus ring shows: on the element
// itself, on the card around a radio, or on the drawn track of a switch.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { stop: 'body', ring: false };
    let stop = el.id;
    if (el.type === 'radio') stop = `${el.name}:${el.value}`;
    else if (el.tagName === 'A') stop = 'a' + el.getAttribute('href');
    let drawn = el;
    if (el.type === 'radio') drawn = el.closest('label');
    else if (el.getAttribute('role') === 'switch') drawn = el.nextElementSibling;
    const s = getComputedStyle(drawn);
    const ring = s.outlineStyle === 'solid' && s.outlineWidth === '2px' && s.outlineColor === 'rgb(140, 230, 183)';
    return { stop, ring };
  });
}

// Presses Tab until the stop is focused and returns the stops passed on the way.
async function tabTo(page, stop) {
  const passed = [];
  for (let i = 0; i < tabOrder.length + 2; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    passed.push(f.stop);
    if (f.stop === stop) return passed;
  }
  throw new Error(`Tab never reached ${stop}: ${passed.join(', ')}`);
}

const choice = (page) => page.evaluate(() => ({
  profile: document.querySelector('input[name="profile"]:checked')?.value ?? null,
  profileActive: [...document.querySelectorAll('.profile-card.active input')].map((i) => i.value),
  boost: document.getElementById('boostToggle').checked,
  power: document.getElementById('powerToggle').checked,
  mode: document.querySelector('input[name="discordMode"]:checked')?.value ?? null,
  modeActive: [...document.querySelectorAll('.discord-mode.active input')].map((i) => i.value),
  low: document.getElementById('discordLowToggle').checked,
}));

for (const target of targets) {
  const { windows } = target;
  const isRoot = windows || process.getuid() === 0;

  describe(`accessibility against the ${target.name}`, () => {
    let app;
    let browser;
    let live;
    let fakes;

    before(async () => {
      fakes = await startWithFakeApps({ windows, plan: balanced });
      ({ app, live } = fakes);
      browser = await launchBrowser();
    });

    after(async () => {
      await browser?.close();
      await fakes?.stop();
    });

    const activePlan = () => fakes.activePlan();

    const connected = (page) => page.waitForFunction((pid) => document.getElementById('studioStateText').textContent === 'LIVE Studio detectado'
      && document.getElementById('discordState').textContent.startsWith('Discord detectado')
      && document.getElementById('processSelect').value === String(pid)
      && document.getElementById('historySummary').textContent.startsWith('Última amostra'), live.pid, { timeout: 15000 });

    test('keyboard only: choose "Live estável", apply it, restore everything, hear the result', async () => {
      const view = await openPanel(browser, app);
      try {
        const { page } = view;
        await connected(page);
        assert.deepEqual(await tabTo(page, 'profile:stable'), tabOrder.slice(0, tabOrder.indexOf('profile:stable') + 1));
        await page.keyboard.press('Space');
        assert.deepEqual(await choice(page), {
          profile: 'stable', profileActive: ['stable'], boost: true, power: true, mode: 'monitor', modeActive: ['monitor'], low: false,
        });

        // Presses a button with the keyboard and gives the server's reply and what the page shows.
        const press = async (id, key, apiPath) => {
          const from = (await focused(page)).stop;
          assert.deepEqual(await tabTo(page, id), tabOrder.slice(tabOrder.indexOf(from) + 1, tabOrder.indexOf(id) + 1));
          const response = page.waitForResponse((r) => r.url().endsWith(`/api/${apiPath}`));
          await page.keyboard.press(key);
          const res = await response;
          await page.waitForFunction(() => !document.getElementById('applyBtn').disabled);
          const reply = await res.json();
          const shown = await page.evaluate(() => ({
            toast: document.getElementById('toast').textContent,
            feedback: document.getElementById('profileFeedback').textContent,
          }));
          const want = reply.warning ? `${reply.message} ${reply.warning}` : reply.message;
          assert.deepEqual(shown, { toast: want, feedback: want }, `what the page shows for ${apiPath}`);
          return { sent: res.request().postData(), reply };
        };

        const applied = await press('applyBtn', 'Enter', 'apply');
        assert.equal(applied.sent, '{"name":"Live estável","boost":true,"power":true}');
        assert.equal(activePlan(), highPerformance);
        if (isRoot) assert.equal(await live.priorityClass(), ABOVE_NORMAL);
        await page.waitForFunction(() => document.getElementById('backupMark').textContent === 'Backup pendente • restaurável');

        const restored = await press('restoreBtn', 'Space', 'restore');
        assert.equal(restored.reply.ok, true, restored.reply.message);
        assert.equal(activePlan(), balanced);
        if (isRoot) assert.equal(await live.priorityClass(), NORMAL);
        await page.waitForFunction(() => document.getElementById('backupMark').textContent === 'Sem backup pendente');

        // The result sits in polite live regions, as the accessibility tree reports them.
        const message = restored.reply.warning ? `${restored.reply.message} ${restored.reply.warning}` : restored.reply.message;
        for (const selector of ['#toast', '#profileFeedback']) {
          const node = await axNode(page, selector);
          assert.deepEqual([node.role, node.live, await page.locator(selector).textContent()], ['status', 'polite', message], selector);
        }
        assert.equal((await focused(page)).stop, 'restoreBtn', 'focus stays where the user acted');
        view.assertClean();
      } finally {
        await view.close();
      }
    });

    test('axe-core finds no violation at any width with live data and results shown', async () => {
      const view = await openPanel(browser, app, { bypassCSP: true });
      try {
        const { page } = view;
        await connected(page);
        // Both feedback boxes and the toast on screen.
        for (const id of ['discordRestoreBtn', 'restoreBtn']) {
          await page.click(`#${id}`);
          await page.waitForFunction((box) => !document.getElementById(box).hidden && !document.getElementById('applyBtn').disabled,
            id === 'restoreBtn' ? 'profileFeedback' : 'discordFeedback');
        }
        const found = [];
        for (const width of widths) {
          await page.setViewportSize({ width, height: 900 });
          await page.waitForTimeout(300); // the chart redraws on resize
          found.push(...(await axeViolations(page)).map((v) => `${width}: ${v}`));
        }
        assert.deepEqual(found, []);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
      } finally {
        await view.close();
      }
    });
  });
}

describe('keyboard, names and motion on crafted status replies', () => {
  let app;
  let browser;

  before(async () => ({ app, browser } = await startPanel()));

  after(() => stopPanel(app, browser));

  // The Linux program: the full-speed switch is settled disabled, so it is no Tab stop.
  const ready = (page) => page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—'
    && document.getElementById('fullSpeedToggle').disabled);

  test('Tab and Shift+Tab follow the reading order with a focus ring on every stop', async () => {
    for (const width of [1280, 420]) {
      const view = await openPanel(browser, app, { stub: statusReply(), width });
      try {
        const { page } = view;
        await ready(page);
        const forward = [];
        for (let i = 0; i <= tabOrder.length; i++) {
          await page.keyboard.press('Tab');
          forward.push(await focused(page));
        }
        // After the last stop focus leaves the page.
        assert.deepEqual(forward.map((f) => f.stop), [...tabOrder, 'body'], `${width}: forward`);
        assert.deepEqual(forward.filter((f) => f.stop !== 'body' && !f.ring).map((f) => f.stop), [], `${width}: stops without a ring`);
        await page.focus('#exitBtn');
        const backward = [];
        for (let i = 1; i < tabOrder.length; i++) {
          await page.keyboard.press('Shift+Tab');
          backward.push((await focused(page)).stop);
        }
        assert.deepEqual(backward, tabOrder.slice(0, -1).reverse(), `${width}: backward`);
        view.assertClean();
      } finally {
        await view.close();
      }
    }
  });

  test('Enter and Space operate cards and switches', async () => {
    const view = await openPanel(browser, app, { stub: statusReply() });
    const gpuPosts = [];
    try {
      const { page } = view;
      await page.route('**/api/gpu', (route) => {
        gpuPosts.push(route.request().postData());
        return fulfilJSON(route, { ok: true, message: 'Monitoramento GPU atualizado' });
      });
      await ready(page);
      const profile = (key, boost, power) => ({ profile: key, profileActive: key ? [key] : [], boost, power });
      const mode = (key, low) => ({ mode: key, modeActive: [key], low });
      // Each step starts from the state the one before left.
      const steps = [
        ['input[value="stable"]', 'Enter', profile('stable', true, true)],
        ['input[value="game"]', 'Space', profile('game', false, true)],
        ['#boostToggle', 'Enter', profile('stable', true, true)],
        ['#powerToggle', 'Space', profile(null, true, false)],
        ['input[value="balanced"]', 'Enter', profile('balanced', false, false)],
        ['input[value="balanced"]', 'Space', profile('balanced', false, false)],
        ['input[value="stream"]', 'Enter', mode('stream', false)],
        ['#discordLowToggle', 'Enter', mode('gaming', true)],
        ['#discordLowToggle', 'Space', mode('monitor', false)],
        ['input[value="gaming"]', 'Space', mode('gaming', true)],
      ];
      for (const [selector, key, want] of steps) {
        await page.focus(selector);
        await page.keyboard.press(key);
        const got = await choice(page);
        const part = Object.fromEntries(Object.keys(want).map((k) => [k, got[k]]));
        assert.deepEqual(part, want, `${key} on ${selector}`);
      }
      await page.focus('#gpuToggle');
      await page.keyboard.press('Enter');
      await waitFor(() => gpuPosts.length === 1, { what: 'the GPU switch request' });
      assert.deepEqual(gpuPosts, ['{"enabled":true}']);
      view.assertClean();
    } finally {
      await view.close();
    }
  });

  test('names, descriptions and live regions as the accessibility tree sees them', async () => {
    const view = await openPanel(browser, app, { stub: statusReply(), clock: true });
    try {
      const { page } = view;
      await ready(page);
      const nav = [['#visao', 'Visão geral'], ['#perfis', 'Perfis de live'], ['#discord', 'Discord'], ['#diagnostico', 'Diagnóstico']];
      for (const width of [1280, 850, 420]) {
        await page.setViewportSize({ width, height: 900 });
        for (const [href, name] of nav) {
          const node = await axNode(page, `.navitem[href="${href}"]`);
          assert.deepEqual([node.role, node.name], ['link', name], `${width}: link to ${href}`);
        }
      }

      // The chart tells its latest figures.
      const chart = async () => {
        const node = await axNode(page, '#history');
        return [node.role, node.name, node.description];
      };
      const name = 'Histórico aproximado do uso de CPU e RAM';
      assert.deepEqual(await chart(), ['image', name, 'Última amostra: CPU 42,5% e RAM 61,2%.']);
      await showStatus(view, statusReply({ metrics: { cpu: 7, ram: 99.96 } }), { clock: true });
      assert.deepEqual(await chart(), ['image', name, 'Última amostra: CPU 7,0% e RAM 100,0%.']);

      // Results and state changes land in polite live regions, the closing texts included.
      await page.route('**/api/exit', (route) => fulfilJSON(route, { ok: true, message: 'Tudo restaurado. Encerrando.' }));
      await page.click('#exitBtn');
      await page.waitForFunction(() => document.getElementById('studioStateText').textContent === 'Painel encerrado');
      const regions = [
        ['#toast', 'status', 'Tudo restaurado. Encerrando.'],
        ['#studioState', 'status', 'Painel encerrado'],
        ['#banner > :last-child', undefined, 'Configurações restauradas. Você já pode fechar esta aba.'],
      ];
      for (const [selector, role, shown] of regions) {
        const node = await axNode(page, selector);
        assert.equal(node.live, 'polite', `${selector} is a polite live region`);
        if (role) assert.equal(node.role, role, selector);
        assert.equal((await page.locator(selector).textContent()).trim(), shown, selector);
      }
      view.assertClean();
    } finally {
      await view.close();
    }
  });

  test('motion follows the user\'s preference', async () => {
    const motion = (page) => page.evaluate(() => {
      const dur = (s, pseudo) => getComputedStyle(document.querySelector(s), pseudo).transitionDuration;
      return {
        scroll: getComputedStyle(document.documentElement).scrollBehavior,
        meter: dur('#cpuBar'),
        toast: dur('#toast'),
        track: dur('#gpuToggle + .track'),
        knob: dur('#gpuToggle + .track', '::after'),
        card: dur('.profile-card'),
      };
    });
    const cases = [
      ['no-preference', { scroll: 'smooth', meter: '0.45s', toast: '0.23s, 0.23s', track: '0.2s', knob: '0.2s', card: '0.15s, 0.15s' }],
      ['reduce', { scroll: 'auto', meter: '0s', toast: '0s', track: '0s', knob: '0s', card: '0s' }],
    ];
    for (const [reducedMotion, want] of cases) {
      const view = await openPanel(browser, app, { stub: statusReply(), reducedMotion });
      try {
        await ready(view.page);
        assert.deepEqual(await motion(view.page), want, reducedMotion);
      } finally {
        await view.close();
      }
    }
  });
});
