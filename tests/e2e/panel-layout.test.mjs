// The panel's layout at each breakpoint, its state styles and keyboard focus, measured in
// the browser on the page from the real program (status replies crafted by the test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPanel, statusReply, fulfilJSON, startPanel, stopPanel } from './lib/browser.mjs';

let app;
let browser;

before(async () => ({ app, browser } = await startPanel()));

after(() => stopPanel(app, browser));

function measure(page) {
  return page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    const cs = (s) => getComputedStyle($(s));
    const cols = (s) => cs(s).gridTemplateColumns.split(' ').length;
    const box = (s) => $(s).getBoundingClientRect();
    const shown = (s) => cs(s).display !== 'none';
    // Drawn on screen: a label kept only for screen readers is clipped to nothing.
    const drawn = (s) => shown(s) && box(s).width > 1 && cs(s).clipPath === 'none';
    const main = cs('#visao');
    const modes = [...document.querySelectorAll('.discord-mode')].map((e) => Math.round(e.getBoundingClientRect().width));
    const tiles = [...document.querySelectorAll('.discord-tiles > *')].map((e) => Math.round(e.getBoundingClientRect().width));
    const discordButtons = ['#discordApplyBtn', '#discordRestoreBtn'].map((s) => Math.round(box(s).width));
    const profileButtons = ['#applyBtn', '#restoreBtn'].map((s) => Math.round(box(s).width));
    return {
      sidebar: [Math.round(box('.sidebar').width), Math.round(box('.sidebar').height)],
      navLabels: drawn('.nav-label'),
      brandText: shown('.brand-text'),
      sideFooter: shown('.sidebar-footer'),
      navSymbol: cs('.nav-symbol').fontSize,
      version: shown('#version'),
      mainPadding: [main.paddingTop, main.paddingRight, main.paddingBottom, main.paddingLeft].join(' '),
      h1: cs('h1').fontSize,
      statValue: cs('.stat-value').fontSize,
      statCols: cols('.stats'),
      statGap: cs('.stats').columnGap,
      panelCols: cols('.panels'),
      profileCols: cols('#profileCards'),
      profileMinHeight: cs('.profile-card').minHeight,
      tileCols: cols('.discord-tiles'),
      modeCols: cols('.mode-grid'),
      lastModeSpans: modes.at(-1) > modes[0] + 10,
      lastTileSpans: tiles.at(-1) > tiles[0] + 10,
      discordPadding: cs('#discord').paddingTop,
      bottomCols: cols('.bottom-row'),
      chart: Math.round(box('#history').height),
      introStacked: Math.abs(box('#studioState').left - box('h1').left) < 1 && box('#studioState').top > box('h1').bottom,
      badgeUnderHeading: box('#backupMark').top > box('#perfis h2').bottom,
      profileButtonsEqual: Math.abs(profileButtons[0] - profileButtons[1]) <= 1,
      discordButtonsMin: Math.min(...discordButtons),
      overflow: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
}

const wide = {
  sidebar: [232, 900], navLabels: true, brandText: true, sideFooter: true, navSymbol: '15px', version: true,
  mainPadding: '27px 44.8px 20px 44.8px', h1: '38.4px', statValue: '35px', statCols: 4, statGap: '14px', panelCols: 2,
  profileCols: 3, profileMinHeight: '177px', tileCols: 3, modeCols: 3, lastModeSpans: false, lastTileSpans: false,
  discordPadding: '28px', bottomCols: 2, chart: 212, introStacked: false, badgeUnderHeading: false,
  profileButtonsEqual: false, overflow: false,
};
const layouts = [
  [1280, wide],
  [1000, { ...wide, sidebar: [192, 900], mainPadding: '23px 23px 23px 23px', h1: '30px', statGap: '9px' }],
  [850, { ...wide, sidebar: [72, 900], navLabels: false, brandText: false, sideFooter: false, navSymbol: '21px',
    mainPadding: '23px 23px 23px 23px', h1: '26px', statGap: '9px', statCols: 2, panelCols: 1 }],
  [700, { ...wide, sidebar: [72, 900], navLabels: false, brandText: false, sideFooter: false, navSymbol: '21px',
    mainPadding: '23px 23px 23px 23px', h1: '26px', statGap: '9px', statCols: 2, panelCols: 1, tileCols: 2, modeCols: 2,
    lastModeSpans: true, discordPadding: '20px' }],
  [560, { ...wide, sidebar: [560, 61], navLabels: false, brandText: true, sideFooter: false, navSymbol: '18px', version: false,
    mainPadding: '18px 13px 18px 13px', h1: '28px', statValue: '31px', statGap: '9px', statCols: 2, panelCols: 1,
    profileCols: 1, profileMinHeight: '0px', tileCols: 2, modeCols: 2, lastModeSpans: true, discordPadding: '20px',
    bottomCols: 1, chart: 185, introStacked: true, badgeUnderHeading: true, profileButtonsEqual: true }],
  [420, { ...wide, sidebar: [420, 61], navLabels: false, brandText: true, sideFooter: false, navSymbol: '18px', version: false,
    mainPadding: '18px 13px 18px 13px', h1: '28px', statValue: '31px', statGap: '9px', statCols: 2, panelCols: 1,
    profileCols: 1, profileMinHeight: '0px', tileCols: 2, modeCols: 1, lastTileSpans: true, discordPadding: '17px',
    bottomCols: 1, chart: 185, introStacked: true, badgeUnderHeading: true, profileButtonsEqual: true }],
];

test('layout at each breakpoint', async () => {
  const view = await openPanel(browser, app, { stub: statusReply() });
  try {
    const { page } = view;
    await page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—');
    for (const [width, want] of layouts) {
      await page.setViewportSize({ width, height: 900 });
      const got = await measure(page);
      assert.ok(got.discordButtonsMin >= (width <= 490 ? 145 : 0), `${width}: Discord buttons ${got.discordButtonsMin}`);
      delete got.discordButtonsMin;
      assert.deepEqual(got, want, `layout at ${width} px`);
      // The navigation stays in view while the page scrolls.
      const stuck = await page.evaluate(() => {
        window.scrollTo({ top: 1500, behavior: 'instant' });
        return [window.scrollY, Math.round(document.querySelector('.sidebar').getBoundingClientRect().top)];
      });
      assert.ok(stuck[0] > 1000 && stuck[1] === 0, `${width}: the navigation sticks to the top (${stuck})`);
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
    }
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('state styles and the focus ring on a switch track', async () => {
  const view = await openPanel(browser, app, { stub: statusReply() });
  try {
    const { page } = view;
    await page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—');
    const style = (sel, props) => page.evaluate(([s, p]) => {
      const c = getComputedStyle(document.querySelector(s));
      return p.map((k) => c.getPropertyValue(k));
    }, [sel, props]);
    assert.deepEqual(await style('.profile-card.active', ['border-top-color']), ['rgb(118, 200, 167)']);
    assert.deepEqual(await style('.discord-mode.active', ['border-top-color', 'background-color']), ['rgb(135, 151, 253)', 'rgb(38, 46, 67)']);
    assert.deepEqual(await style('.navitem.selected', ['background-color', 'color']), ['rgb(27, 48, 42)', 'rgb(140, 230, 183)']);
    assert.deepEqual(await style('#toast', ['opacity', 'pointer-events', 'position']), ['0', 'none', 'fixed']);
    assert.deepEqual(await style('#applyBtn', ['background-color', 'color', 'min-height']), ['rgb(140, 230, 183)', 'rgb(16, 32, 24)', '41px']);
    assert.deepEqual(await style('#restoreBtn', ['background-color', 'color']), ['rgb(37, 46, 56)', 'rgb(229, 237, 242)']);
    assert.deepEqual(await style('#gpuToggle', ['opacity', 'width']), ['0', '1px']);
    assert.deepEqual(await style('.switch-line .track', ['width', 'height', 'background-color']), ['39px', '23px', 'rgb(80, 88, 100)']);

    // Keyboard focus lands on the invisible checkbox and shows on its drawn track.
    await page.focus('#processSelect');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gpuToggle');
    assert.deepEqual(await style('.switch-line .track', ['outline-style', 'outline-width', 'outline-color', 'outline-offset']),
      ['solid', '2px', 'rgb(140, 230, 183)', '3px']);
    await page.route('**/api/gpu', (route) => fulfilJSON(route, { ok: true, message: 'Monitoramento GPU atualizado' }));
    view.status.reply = statusReply({ metrics: { gpu: { enabled: true, available: false, usage3d: 0, videoEncode: 0, message: '' } } });
    await page.keyboard.press('Space');
    await page.waitForTimeout(300);
    assert.deepEqual(await style('.switch-line .track', ['background-color']), ['rgb(107, 197, 157)']);

    // Disabled buttons: 45 % opacity, not-allowed cursor.
    await page.evaluate(() => { document.getElementById('applyBtn').disabled = true; });
    await page.waitForTimeout(250);
    assert.deepEqual(await style('#applyBtn', ['opacity', 'cursor']), ['0.45', 'not-allowed']);
    view.assertClean();
  } finally {
    await view.close();
  }
});
