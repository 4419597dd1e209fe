// The automatic mode's switch in the panel, against the real programs: turning it on stores the
// profile and Discord mode chosen in the panel, the stored choice is shown while it is on, a
// refusal puts the switch back, and it looks and reads like the panel's other switches.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, apiJSON, targets, killWine } from './lib/harness.mjs';
import { launchBrowser, openPanel, fulfilJSON, artifactsDir } from './lib/browser.mjs';
import { powerScenario } from './lib/power.mjs';

const autoView = (page) => page.evaluate(() => {
  const choice = document.getElementById('autoChoice');
  return { on: document.getElementById('autoToggle').checked, choice: choice.hidden ? null : choice.textContent };
});

for (const target of targets) {
  const { windows } = target;

  describe(`automatic mode switch against the ${target.name}`, () => {
    let app;
    let browser;
    let view;

    before(async () => {
      app = await startWithTools({ windows, powercfg: powerScenario() });
      browser = await launchBrowser();
      view = await openPanel(browser, app);
      await view.page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—', null, { timeout: 30000 });
    });

    after(async () => {
      await browser?.close();
      await app?.kill();
      if (windows) killWine();
    });

    const setting = async () => (await apiJSON(app, 'GET', '/api/auto')).json;

    async function toggle(page) {
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/auto') && r.request().method() === 'POST');
      await page.getByRole('switch', { name: /Aplicar automaticamente ao abrir o LIVE Studio/ }).click();
      const res = await reply;
      await page.waitForFunction(() => !document.getElementById('autoToggle').disabled);
      return res.json();
    }

    test('turning it on stores the choice made in the panel and shows it', async () => {
      const { page } = view;
      assert.deepEqual(await autoView(page), { on: false, choice: null });
      assert.equal(await page.locator('.auto-line .switch-note').first().textContent(),
        'Aplica o perfil e o modo do Discord escolhidos quando o LIVE Studio abre e restaura tudo quando ele fecha.');

      await page.click('.profile-card:has(input[value="game"])');
      await page.click('.discord-mode:has(input[value="gaming"])');
      assert.deepEqual(await toggle(page), { ok: true, message: 'Modo automático ativado.' });
      const stored = {
        enabled: true,
        profile: { name: 'Foco no jogo', boost: false, power: true },
        discord: { name: 'Gaming', lowPriority: true },
      };
      assert.deepEqual(await setting(), stored);
      const shown = { on: true, choice: 'Guardado: perfil Foco no jogo · Discord Gaming' };
      assert.deepEqual(await autoView(page), shown);
      assert.equal(await page.locator('#toast').textContent(), 'Modo automático ativado.');

      // Another choice in the panel does not change what is stored; a new page shows it.
      await page.click('.profile-card:has(input[value="balanced"])');
      await page.reload();
      await page.waitForFunction(() => document.getElementById('autoToggle').checked, null, { timeout: 30000 });
      assert.deepEqual(await autoView(page), shown);
      view.assertClean();
    });

    test('with the switch on it looks like the others at every breakpoint', { skip: windows && 'the page is the same under Wine' }, async () => {
      const { page } = view;
      const styles = () => page.evaluate(() => {
        const pick = (el) => { const s = getComputedStyle(el); return [s.width, s.height, s.backgroundColor].join(' '); };
        const lines = [...document.querySelectorAll('.switch-line')];
        return lines.map((l) => [pick(l.querySelector('.track')), getComputedStyle(l).borderColor, getComputedStyle(l).borderRadius].join(' | '));
      });
      for (const width of [1280, 1000, 850, 700, 560, 420]) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForTimeout(300);
        // The switch just turned on may still be fading to its colour.
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        const [gpu, auto] = await styles();
        assert.equal(auto.replace(/rgb\(107, 197, 157\)/, 'rgb(80, 88, 100)'), gpu, `${width}: same switch`);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `${width}: no sideways scrolling`);
        const box = await page.locator('.auto-line').boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${width}: the line fits`);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      // The profile section alone, for the README.
      fs.mkdirSync(artifactsDir, { recursive: true });
      const file = path.join(artifactsDir, 'panel-auto-1280.png');
      await page.locator('#perfis').screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 20000, file);
      view.assertClean();
    });

    test('a refused save puts the switch back; turning it off keeps the stored choice', async () => {
      const { page } = view;
      await page.route('**/api/auto', (route) => (route.request().method() === 'POST'
        ? fulfilJSON(route, { ok: false, message: 'Não foi possível salvar a configuração automática: disco cheio' })
        : route.continue()));
      assert.equal((await toggle(page)).ok, false);
      assert.equal(await page.locator('#autoToggle').isChecked(), true);
      assert.match(await page.locator('#toast').getAttribute('class'), /error/);
      await page.unroute('**/api/auto');

      assert.deepEqual(await toggle(page), { ok: true, message: 'Modo automático desativado.' });
      assert.deepEqual(await autoView(page), { on: false, choice: null });
      assert.deepEqual(await setting(), {
        enabled: false,
        profile: { name: 'Foco no jogo', boost: false, power: true },
        discord: { name: 'Gaming', lowPriority: true },
      });
      view.assertClean();
    });
  });
}
