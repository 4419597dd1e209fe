// The "start with the system" switch in the panel, against the real programs: its title names
// the system, its state comes from the system's own entry, mouse and keyboard turn it on and
// off, a refusal puts it back, and axe-core still finds nothing at the six widths.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startWithTools, apiJSON, tempDir, targets, killWine, wine } from './lib/harness.mjs';
import { launchBrowser, openPanel, axeAtWidths, artifactsDir } from './lib/browser.mjs';
import { powerScenario } from './lib/power.mjs';

const widths = [1280, 1000, 850, 700, 560, 420];
const titles = {
  linux: 'Iniciar com a sessão, sem abrir o navegador',
  windows: 'Iniciar com o Windows, sem abrir o navegador',
};

for (const target of targets) {
  const { windows } = target;

  describe(`start-with-the-system switch against the ${target.name}`, () => {
    let app;
    let browser;
    let view;
    // The Linux entry goes to a home of the test's own; the Wine prefix's Run value is removed.
    const home = tempDir('pavenor-home-');
    const forget = () => spawnSync(wine, ['reg', 'delete', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run',
      '/v', 'PavenorOptimizer', '/f'], { env: { ...process.env, WINEDEBUG: '-all' }, stdio: 'ignore' });

    before(async () => {
      app = await startWithTools({ windows, powercfg: powerScenario(), env: windows ? {} : { HOME: home, XDG_CONFIG_HOME: undefined } });
      if (windows) forget();
      browser = await launchBrowser();
      view = await openPanel(browser, app, { bypassCSP: true });
      await view.page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—', null, { timeout: 30000 });
    });

    after(async () => {
      await browser?.close();
      await app?.kill();
      if (windows) { forget(); killWine(); }
    });

    const enabled = async () => (await apiJSON(app, 'GET', '/api/startup')).json.enabled;
    const the = (page) => page.getByRole('switch', { name: titles[target.os] });

    async function operate(page, how) {
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/startup') && r.request().method() === 'POST');
      if (how === 'click') await the(page).click();
      else { await the(page).focus(); await page.keyboard.press(how); }
      const res = await reply;
      await page.waitForFunction(() => !document.getElementById('startupToggle').disabled);
      return res;
    }

    test('named for the system, read from it, and turned on and off by mouse and keyboard', async () => {
      const { page } = view;
      assert.equal(await the(page).isChecked(), false);
      assert.equal(await page.locator('#startupTitle').textContent(), titles[target.os]);

      for (const [how, want] of [['click', true], ['Space', false], ['Enter', true]]) {
        const res = await operate(page, how);
        assert.deepEqual(await res.json(), { enabled: want }, how);
        assert.equal(await the(page).isChecked(), want, how);
        assert.equal(await enabled(), want, how);
      }

      // A new page shows the system's state.
      await page.reload();
      await page.waitForFunction(() => document.getElementById('startupToggle').checked, null, { timeout: 30000 });
      view.assertClean();
    });

    test('both switches on: axe-core finds nothing at any width, and the line fits', async () => {
      const { page } = view;
      await page.locator('#autoToggle').check();
      await page.waitForFunction(() => !document.getElementById('autoToggle').disabled);
      await page.waitForFunction((t) => document.getElementById('startupTitle').textContent === t, titles[target.os]);
      assert.deepEqual(await axeAtWidths(page, widths, '.startup-line'), []);
      await page.setViewportSize({ width: 1280, height: 900 });
      if (!windows) {
        // The profile section with both switches, for the README.
        fs.mkdirSync(artifactsDir, { recursive: true });
        const file = path.join(artifactsDir, 'panel-startup-1280.png');
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        await page.locator('#perfis').screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 20000, file);
      }
      view.assertClean();
    });

    test('a refused change puts the switch back and says why', async () => {
      const { page } = view;
      const before = await the(page).isChecked();
      view.allow(/Failed to load resource/);
      await page.route('**/api/startup', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Não foi possível alterar o início com o sistema: negado\n' })
        : route.continue()));
      const res = await operate(page, 'click');
      assert.equal(res.status(), 500);
      assert.equal(await the(page).isChecked(), before);
      assert.equal(await page.locator('#toast').textContent(), 'Falha: Não foi possível alterar o início com o sistema: negado\n');
      assert.match(await page.locator('#toast').getAttribute('class'), /error/);
      await page.unroute('**/api/startup');
      assert.equal(await enabled(), before);
      view.assertClean();
    });
  });
}
