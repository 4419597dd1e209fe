// The full-speed switch of the profile section, against the real programs. On Linux it is shown
// off and disabled with its note, the program refuses to turn it on and settings.json is never
// written; under Wine it is operable, and its choice is kept in settings.json. axe-core finds
// nothing at the six widths either way.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, apiJSON, api, targets, killWine } from './lib/harness.mjs';
import { launchBrowser, openPanel, axeAtWidths, axNode } from './lib/browser.mjs';
import { powerScenario } from './lib/power.mjs';

const widths = [1280, 1000, 850, 700, 560, 420];
const title = 'Manter o LIVE Studio em velocidade máxima (Windows 11)';
const note = 'Disponível apenas no Windows';

for (const target of targets) {
  const { windows } = target;

  describe(`full-speed switch against the ${target.name}`, () => {
    let app;
    let browser;
    let view;

    before(async () => {
      app = await startWithTools({ windows, powercfg: powerScenario() });
      browser = await launchBrowser();
      view = await openPanel(browser, app, { bypassCSP: true });
      await view.page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—', null, { timeout: 30000 });
    });

    after(async () => {
      await browser?.close();
      await app?.kill();
      if (windows) killWine();
    });

    const settingsFile = () => path.join(app.folder, 'settings.json');
    const the = (page) => page.getByRole('switch', { name: title });

    if (!windows) {
      test('shown off and disabled with its note; the program refuses it and writes nothing', async () => {
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('fullSpeedToggle').disabled, null, { timeout: 10000 });
        assert.equal(await the(page).isChecked(), false);
        assert.equal(await the(page).isDisabled(), true);
        assert.equal(await page.locator('#fullSpeedNote').isVisible(), true);
        const node = await axNode(page, '#fullSpeedToggle');
        assert.deepEqual([node.role, node.name, node.description, node.disabled, node.checked],
          ['switch', title, note, true, 'false']);
        // A click on the line changes nothing and asks nothing of the program.
        let posted = 0;
        page.on('request', (r) => { if (r.url().endsWith('/api/fullspeed') && r.method() === 'POST') posted++; });
        await page.locator('.fullspeed-line').click({ force: true });
        assert.equal(await the(page).isChecked(), false);
        assert.equal(posted, 0);

        assert.deepEqual((await apiJSON(app, 'GET', '/api/fullspeed')).json, { enabled: false, supported: false });
        const refused = await api(app, 'POST', '/api/fullspeed', JSON.stringify({ enabled: true }));
        assert.equal(refused.status, 400);
        assert.equal(refused.body, 'Velocidade máxima disponível apenas no Windows.\n');
        assert.match(refused.headers['content-type'], /^text\/plain/);
        assert.equal(fs.existsSync(settingsFile()), false, 'settings.json untouched');
        view.assertClean();
      });
    } else {
      test('operable under Wine; the choice is kept in settings.json and read by a new page', async () => {
        const { page } = view;
        await page.waitForFunction(() => document.getElementById('fullSpeedNote').hidden, null, { timeout: 10000 });
        assert.equal(await the(page).isDisabled(), false);
        assert.equal(await the(page).isChecked(), false);
        assert.equal(fs.existsSync(settingsFile()), false, 'no settings.json before the switch is used');
        for (const [how, want] of [['click', true], ['Space', false], ['Enter', true]]) {
          const reply = page.waitForResponse((r) => r.url().endsWith('/api/fullspeed') && r.request().method() === 'POST');
          if (how === 'click') await the(page).click();
          else { await the(page).focus(); await page.keyboard.press(how); }
          assert.deepEqual(await (await reply).json(), { enabled: want }, how);
          await page.waitForFunction(() => !document.getElementById('fullSpeedToggle').disabled);
          assert.equal(await the(page).isChecked(), want, how);
          assert.equal(JSON.parse(fs.readFileSync(settingsFile(), 'utf8')).fullSpeed, want, how);
        }
        await page.reload();
        await page.waitForFunction(() => document.getElementById('fullSpeedToggle').checked, null, { timeout: 30000 });
        view.assertClean();
      });
    }

    test('axe-core finds nothing at any width, and the line fits', async () => {
      const { page } = view;
      assert.deepEqual(await axeAtWidths(page, widths, '.fullspeed-line'), []);
      view.assertClean();
    });
  });
}
