// The panel's actions through the real API of the real program: a LIVE Studio profile, the
// Discord modes, "Restaurar tudo" and "Restaurar e encerrar", with a fake LIVE Studio, a fake
// Discord and the fake powercfg.exe, against the Linux program and pavenor.exe under Wine.
// Putting a lowered priority back needs the right to raise it, which on Linux only root has
// (under Wine the user has it); the restoring steps are skipped without it.
// Other fakes of the same names may run on the machine: the test selects its own LIVE Studio
// and does not count Discord processes exactly.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { targets, powerPlans } from './lib/harness.mjs';
import { launchBrowser, openPage, openPanel } from './lib/browser.mjs';
import { startWithFakeApps, NORMAL, ABOVE_NORMAL, BELOW_NORMAL } from './lib/procs.mjs';

const { balanced, highPerformance } = powerPlans;

for (const target of targets) {
  const { windows } = target;
  const isRoot = windows || process.getuid() === 0;
  const needsRoot = isRoot ? false : 'restoring a priority needs root on Linux';

  describe(`panel actions against the ${target.name}`, () => {
    let app;
    let browser;
    let view;
    let live;
    let discord;
    let fakes;

    before(async () => {
      fakes = await startWithFakeApps({ windows, plan: balanced });
      ({ app, live, discord } = fakes);
      browser = await launchBrowser();
      view = await openPanel(browser, app);
      await view.page.waitForFunction((pid) => document.getElementById('studioStateText').textContent === 'LIVE Studio detectado'
        && document.getElementById('discordState').textContent === 'Discord detectado'
        && document.getElementById('processSelect').value === String(pid), live.pid, { timeout: 15000 });
    });

    after(async () => {
      await browser?.close();
      await fakes?.stop();
    });

    const activePlan = () => fakes.activePlan();

    // Clicks a button and returns the server's reply with what the panel showed for it.
    async function act(page, id, apiPath) {
      const response = page.waitForResponse((r) => r.url().endsWith(`/api/${apiPath}`));
      await page.click(`#${id}`);
      const res = await response;
      await page.waitForFunction(() => !document.getElementById('applyBtn').disabled);
      const shown = await page.evaluate(() => {
        const t = document.getElementById('toast');
        const box = (id) => {
          const f = document.getElementById(id);
          return { text: f.textContent, hidden: f.hidden, limited: f.classList.contains('limited') };
        };
        return { toast: t.textContent, error: t.classList.contains('error'), profile: box('profileFeedback'), discord: box('discordFeedback') };
      });
      return { status: res.status(), sent: res.request().postData(), reply: await res.json(), ...shown };
    }

    const expected = (reply) => {
      const text = reply.warning ? `${reply.message} ${reply.warning}` : reply.message;
      return { text, limited: !reply.ok || Boolean(reply.warning) };
    };

    const modeState = (page) => page.evaluate(() => ({
      mode: document.querySelector('input[name="discordMode"]:checked')?.value,
      active: [...document.querySelectorAll('.discord-mode.active input')].map((i) => i.value),
      low: document.getElementById('discordLowToggle').checked,
    }));

    test('"Live estável" through the API: toast, feedback box, backup badge', async () => {
      const { page } = view;
      await page.click('.profile-card:has(input[value="stable"])');
      const r = await act(page, 'applyBtn', 'apply');
      assert.equal(r.status, 200);
      assert.equal(r.sent, '{"name":"Live estável","boost":true,"power":true}');
      const want = expected(r.reply);
      assert.deepEqual([r.toast, r.error], [want.text, want.limited]);
      assert.deepEqual(r.profile, { text: want.text, hidden: false, limited: want.limited });
      assert.equal(r.discord.hidden, true, 'the Discord box is not touched');
      if (isRoot) {
        assert.deepEqual(r.reply, { ok: true, message: 'Perfil Live estável aplicado. Ajustes reversíveis registrados.' });
        assert.equal(await live.priorityClass(), ABOVE_NORMAL, 'LIVE Studio runs above normal');
      } else {
        assert.equal(r.reply.message, 'Perfil aplicado com limitações.');
      }
      assert.equal(activePlan(), highPerformance);
      await page.waitForFunction(() => document.getElementById('backupMark').textContent === 'Backup pendente • restaurável');
      assert.equal(await page.locator('#backupMark').getAttribute('class'), 'badge active');
      view.assertClean();
    });

    test('Discord modes: the low-priority switch picks "Gaming leve", the server lowers Discord', async () => {
      const { page } = view;
      await page.click('.discord-mode:has(input[value="stream"])');
      await page.click('label:has(#discordLowToggle)');
      assert.deepEqual(await modeState(page), { mode: 'gaming', active: ['gaming'], low: true });
      const r = await act(page, 'discordApplyBtn', 'discord/apply');
      assert.equal(r.sent, '{"name":"Gaming","lowPriority":true}');
      assert.equal(r.reply.ok, true);
      assert.equal(r.reply.warning, undefined);
      assert.match(r.reply.message, /^Modo Gaming aplicado em [1-9]\d* processo\(s\) do Discord; \d+ já estavam com prioridade baixa\. Teste o áudio da call e restaure se houver cortes\.$/);
      assert.deepEqual([r.toast, r.error], [r.reply.message, false]);
      assert.deepEqual(r.discord, { text: r.reply.message, hidden: false, limited: false });
      assert.equal(await discord.priorityClass(), BELOW_NORMAL, 'Discord runs below normal');
      await page.waitForFunction(() => document.getElementById('discordState').textContent === 'Discord detectado · Backup salvo');

      // The switch off again selects "Monitoramento"; the mode card "Streaming estável" sends its own name.
      await page.click('label:has(#discordLowToggle)');
      assert.deepEqual(await modeState(page), { mode: 'monitor', active: ['monitor'], low: false });
      await page.click('.discord-mode:has(input[value="stream"])');
      assert.deepEqual(await modeState(page), { mode: 'stream', active: ['stream'], low: false });
      view.assertClean();
    });

    test('"Streaming" puts Discord back', { skip: needsRoot }, async () => {
      const { page } = view;
      const r = await act(page, 'discordApplyBtn', 'discord/apply');
      assert.equal(r.sent, '{"name":"Streaming","lowPriority":false}');
      assert.deepEqual(r.reply, {
        ok: true,
        message: 'Streaming: prioridades anteriores preservadas/restauradas. Sem alterações no Discord; o áudio continua sob controle do próprio aplicativo.',
      });
      assert.deepEqual(r.discord, { text: r.reply.message, hidden: false, limited: false });
      assert.equal(await discord.priorityClass(), NORMAL);
      // Lower it again for the restoration below.
      await page.click('label:has(#discordLowToggle)');
      const again = await act(page, 'discordApplyBtn', 'discord/apply');
      assert.equal(again.reply.ok, true);
      assert.equal(await discord.priorityClass(), BELOW_NORMAL);
      view.assertClean();
    });

    test('"Restaurar tudo" returns the Discord mode to "Monitoramento" and keeps the profile choice', { skip: needsRoot }, async () => {
      const { page } = view;
      assert.equal((await modeState(page)).mode, 'gaming');
      const r = await act(page, 'restoreBtn', 'restore');
      assert.equal(r.sent, '{}');
      assert.deepEqual(r.reply, { ok: true, message: 'Configurações do LIVE Studio, energia e Discord restauradas.' });
      assert.deepEqual([r.toast, r.error], [r.reply.message, false]);
      assert.deepEqual(r.profile, { text: r.reply.message, hidden: false, limited: false });
      assert.deepEqual(await modeState(page), { mode: 'monitor', active: ['monitor'], low: false });
      assert.equal(await page.evaluate(() => document.querySelector('input[name="profile"]:checked')?.value), 'stable');
      assert.deepEqual([await live.priorityClass(), await discord.priorityClass(), activePlan()], [NORMAL, NORMAL, balanced]);
      await page.waitForFunction(() => document.getElementById('backupMark').textContent === 'Sem backup pendente');
      assert.equal(await page.locator('#discordState').textContent(), 'Discord detectado');
      view.assertClean();
    });

    test('a request that the server refuses: "Falha:" and the server\'s text', async () => {
      // A page that lost its token; the program refuses every request from it.
      const stale = await openPage(browser);
      stale.allow(/Failed to load resource.*403/);
      try {
        await stale.page.route(app.url, async (route) => {
          const res = await route.fetch();
          await route.fulfill({ response: res, body: (await res.text()).replaceAll(app.token, '0'.repeat(48)) });
        });
        await stale.page.goto(app.url);
        const response = stale.page.waitForResponse((res) => res.url().endsWith('/api/apply'));
        await stale.page.click('#applyBtn');
        assert.equal((await response).status(), 403);
        await stale.page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Falha:'));
        const shown = await stale.page.evaluate(() => {
          const t = document.getElementById('toast');
          return [t.textContent, t.classList.contains('error'), document.getElementById('profileFeedback').hidden];
        });
        assert.deepEqual(shown, ['Falha: Não autorizado\n', true, true]);
        stale.assertClean();
      } finally {
        await stale.close();
      }
    });

    test('"Restaurar e encerrar" closes the panel and the program', { skip: needsRoot }, async () => {
      const { page } = view;
      view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED/);
      let polls = 0;
      page.on('request', (req) => req.url().endsWith('/api/status') && polls++);
      const r = await act(page, 'exitBtn', 'exit');
      assert.deepEqual(r.reply, { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
      assert.deepEqual([r.toast, r.error], [r.reply.message, false]);
      assert.equal(await page.locator('#studioStateText').textContent(), 'Painel encerrado');
      assert.equal(await page.locator('#banner > :last-child').textContent(), 'Configurações restauradas. Você já pode fechar esta aba.');
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      const seen = polls;
      await page.waitForTimeout(3500);
      assert.equal(polls, seen, 'no polling after exit');
      assert.equal(await page.locator('#studioStateText').textContent(), 'Painel encerrado');
      // Buttons work again, and every action now fails.
      await page.click('#restoreBtn');
      await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Falha:'));
      assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').classList.contains('error')]),
        ['Falha: Failed to fetch', true]);
      view.assertClean();
    });
  });
}
