// The panel in headless Chromium against each real program, with nothing stubbed: real
// processes under LIVE Studio and Discord names, the fake powercfg.exe and powershell.exe, and
// the user's whole round from the first status to "Restaurar e encerrar".
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, apiJSON, tempDir, sleep, targets, killWine } from './lib/harness.mjs';
import {
  startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL, BELOW_NORMAL,
} from './lib/procs.mjs';
import { launchBrowser, openPage, text } from './lib/browser.mjs';

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
const HIGH = '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c';
const canRaise = (windows) => windows || process.getuid() === 0;

for (const target of targets) {
  const { windows } = target;

  describe(`panel against the ${target.name}`, () => {
    let browser;
    before(async () => { browser = await launchBrowser(); });
    after(async () => {
      await browser?.close();
      await stopAll();
      if (windows) killWine();
    });

    test('status, GPU switch, profile, Discord mode, diagnostics and exit', { skip: !canRaise(windows) && 'needs root to raise a priority' }, async () => {
      const dir = tempDir('pavenor-panel-');
      const powercfg = path.join(dir, 'power.json');
      fs.writeFileSync(powercfg, JSON.stringify({ active: BALANCED }));
      const powershell = path.join(dir, 'gpu.json');
      fs.writeFileSync(powershell, JSON.stringify({ output: '{"usage3d":42.46,"encode":7}' }));
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      const discord = await startNamed('Discord.exe', { windows });
      const classes = () => priorityClasses([live.pid, discord.pid], { windows });
      const plan = () => JSON.parse(fs.readFileSync(powercfg, 'utf8')).active;

      const app = await startWithTools({ windows, powercfg, powershell });
      const view = await openPage(browser);
      const { page } = view;
      // The browser asks for /favicon.ico on its own, which the server does not have; every
      // other request must succeed.
      view.allow(/Failed to load resource: the server responded with a status of 404/);
      const refused = [];
      const cdp = await view.context.newCDPSession(page);
      await cdp.send('Network.enable');
      cdp.on('Network.responseReceived', ({ response }) => {
        if (response.status >= 400) refused.push(`${response.status} ${new URL(response.url).pathname}`);
      });
      await page.goto(app.url);
      const shows = (selector, want, timeout = 10000) => page.waitForFunction(
        ([s, w]) => document.querySelector(s)?.textContent === w, [selector, want], { timeout });
      const toast = async (want) => {
        await shows('#toast', want);
        assert.ok(await page.locator('#toast.show').count(), 'the toast is shown');
      };
      try {
        // The first samples: the instance in the selector, the Discord process, the machine.
        await page.waitForFunction((pid) => document.getElementById('processSelect').value === String(pid), live.pid);
        await shows('#procStatus', 'Monitorando');
        await shows('#discordState', 'Discord detectado');
        await shows('#discordCount', '1');
        const status = (await apiJSON(app, 'GET', '/api/status')).json;
        assert.equal(await text(page, '#cores'), String(status.cores));
        assert.equal(await text(page, '#runMode'), status.elevated ? 'Administrador' : 'Usuário padrão');
        assert.equal(await text(page, '#version'), 'v1.2.0-beta');
        assert.notEqual(await text(page, '#ramVal'), '—');

        // The GPU reading: on now, its figures arrive with the monitor's next 12-s tick.
        await page.click('.switch:has(#gpuToggle)');
        await shows('#gpuState', 'Sem leitura');

        await page.click('.profile-card:has(input[value="stable"])');
        await page.click('#applyBtn');
        await toast('Perfil Live estável aplicado. Ajustes reversíveis registrados.');
        await shows('#backupMark', 'Backup pendente • restaurável');
        assert.deepEqual(await classes(), [ABOVE_NORMAL, NORMAL]);
        assert.equal(plan(), HIGH);

        await page.click('.discord-mode:has(input[value="gaming"])');
        await page.click('#discordApplyBtn');
        await toast('Modo Gaming aplicado em 1 processo(s) do Discord; 0 já estavam com prioridade baixa. ' +
          'Teste o áudio da call e restaure se houver cortes.');
        await shows('#discordState', 'Discord detectado · Backup salvo');
        assert.deepEqual(await classes(), [ABOVE_NORMAL, BELOW_NORMAL]);

        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
        assert.equal(download.suggestedFilename(), 'diagnostico_pavenor.json');
        const report = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
        assert.equal(report.system, target.os);
        assert.equal(report.backupPending, true);
        assert.deepEqual(report.activeProfile, { name: 'Live estável', boost: true, power: true });
        assert.deepEqual(report.snapshot.processes, [{ pid: live.pid, name: 'TikTok LIVE Studio.exe' }]);

        await shows('#gpuState', 'Disponível', 20000);
        assert.equal(await text(page, '#gpuReadout'), '3D ≈ 42,5% · Encoder ≈ 7,0%. ' +
          'Estimativa agregada dos contadores WDDM (não equivale ao uso total da placa).');

        await page.click('#exitBtn');
        await toast('Configurações restauradas. Painel encerrando.');
        await shows('#studioStateText', 'Painel encerrado');
        const ended = await Promise.race([app.exited, sleep(5000).then(() => null)]);
        assert.deepEqual(ended, { code: 0, signal: null });
        assert.deepEqual(await classes(), [NORMAL, NORMAL]);
        assert.equal(plan(), BALANCED);
        view.assertClean();
        assert.deepEqual(refused.filter((r) => r !== '404 /favicon.ico'), []);
      } finally {
        await view.close();
        await app.kill();
      }
    });
  });
}
