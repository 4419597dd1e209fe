// The panel against the real program and its real API, with a fake LIVE Studio, a fake
// Discord and a fake powershell.exe for the GPU reading: live figures, process selection,
// the GPU switch, the screenshots at every breakpoint, the diagnostics download, a page
// without its token, and the disconnected state once the program is gone.
// Other fakes of the same names may run on the machine, so the tests choose their own
// instance and look for their own PIDs rather than count every process.
// Run against the Linux program and against pavenor.exe under Wine.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor, tempDir, targets } from './lib/harness.mjs';
import { launchBrowser, openPage, openPanel, screenshot, text } from './lib/browser.mjs';
import { startNamed, startWithFakeApps } from './lib/procs.mjs';

// A GPU reading that always succeeds, with a busy encoder.
const gpuJSON = '{"usage3d":37.46,"encode":82.1}';
const gpuReading = '3D ≈ 37,5% · Encoder ≈ 82,1%. Estimativa agregada dos contadores WDDM (não equivale ao uso total da placa).';

const until = (page, fn, arg, what, timeout = 15000) => page.waitForFunction(fn, arg, { timeout }).catch((e) => {
  throw new Error(`${what}: ${e.message}`);
});
const measures = (page, pid) => until(page, (p) => document.getElementById('insights').textContent.includes(`(PID ${p})`), pid, `PID ${pid} measured`);
const optionValues = (page) => page.evaluate(() => [...document.querySelectorAll('#processSelect option')].map((o) => o.value));

for (const target of targets) {
  const { windows } = target;

  describe(`panel against the ${target.name}`, () => {
    let app;
    let browser;
    let view;
    let live;
    let discord;
    let fakes;

    before(async () => {
      const powershell = path.join(tempDir('pavenor-ps-'), 'scenario.json');
      fs.writeFileSync(powershell, JSON.stringify({ output: `${gpuJSON}\n` }));
      fakes = await startWithFakeApps({ windows, powershell });
      ({ app, live, discord } = fakes);
      browser = await launchBrowser();
      view = await openPanel(browser, app);
    });

    after(async () => {
      await browser?.close();
      await fakes?.stop();
    });

    test('live figures from the real sampler', async () => {
      const { page } = view;
      await measures(page, live.pid);
      await until(page, () => document.getElementById('discordState').textContent.startsWith('Discord detectado'), null, 'Discord found');
      const got = await page.evaluate(() => Object.fromEntries(
        ['version', 'studioStateText', 'procStatus', 'procCount', 'cores', 'runMode', 'liveCpuSub', 'gpuState', 'gpuReadout']
          .map((id) => [id, document.getElementById(id).textContent])));
      assert.deepEqual(got, {
        version: 'v1.2.0-beta', studioStateText: 'LIVE Studio detectado', procStatus: 'Monitorando', procCount: '1',
        cores: String(os.availableParallelism()), runMode: windows || process.getuid() === 0 ? 'Administrador' : 'Usuário padrão',
        liveCpuSub: '% da capacidade total de CPU', gpuState: 'Desativado',
        gpuReadout: 'Ative a leitura opcional para testar os contadores WDDM.',
      });
      assert.match(await text(page, '#cpuVal'), /^\d{1,3},\d$/);
      assert.match(await text(page, '#ramSub'), /^\d+,\d \/ \d+,\d GB usados$/);
      assert.match(await text(page, '#liveCpuVal'), /^\d{1,3},\d$/);
      assert.match(await text(page, '#liveRamVal'), /^\d+$/);
      const count = await text(page, '#discordCount');
      assert.match(count, /^[1-9]\d*$/);
      assert.equal(await text(page, '#discordProcessNote'), `${count} processo(s) detectado(s)`);
      assert.match(await text(page, '#discordRam'), /^\d+$/);
      assert.equal(await page.locator('#studioState').getAttribute('class'), 'studio-state online');
      assert.equal(await page.locator('#processSelect').inputValue(), String(live.pid));
      assert.equal(await page.locator(`#processSelect option[value="${live.pid}"]`).textContent(), `TikTok LIVE Studio.exe  ·  PID ${live.pid}`);
      view.assertClean();
    });

    test('choosing another LIVE Studio instance moves the measurement', async () => {
      const { page } = view;
      const second = await startNamed('TikTok LIVE Studio.exe', { windows });
      try {
        await until(page, (pid) => !!document.querySelector(`#processSelect option[value="${pid}"]`), second.pid, 'the second instance listed');
        const values = await optionValues(page);
        assert.deepEqual(values, [...values].sort((a, b) => a - b), 'options in PID order');
        const reply = page.waitForResponse((r) => r.url().endsWith('/api/select'));
        await page.selectOption('#processSelect', String(second.pid));
        const res = await reply;
        assert.equal(res.request().postData(), `{"pid":${second.pid}}`);
        assert.deepEqual(await res.json(), { ok: true, message: 'Processo selecionado' });
        await measures(page, second.pid);
        assert.equal(await page.locator('#processSelect').inputValue(), String(second.pid));
        // Back to the first one, so the other tests see the instance they started with.
        await page.selectOption('#processSelect', String(live.pid));
        await measures(page, live.pid);
      } finally {
        await second.kill();
      }
      await until(page, (pid) => !document.querySelector(`#processSelect option[value="${pid}"]`), second.pid, 'the ended instance leaves the list');
      assert.equal(await page.locator('#processSelect').inputValue(), String(live.pid));
      view.assertClean();
    });

    test('the GPU switch goes through the server, and the reading reaches the panel', async () => {
      const { page } = view;
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/gpu'));
      await page.click('label.switch-line');
      const sent = await reply;
      assert.equal(sent.request().postData(), '{"enabled":true}');
      assert.deepEqual(await sent.json(), { ok: true, message: 'Monitoramento GPU atualizado' });
      await until(page, () => document.getElementById('gpuState').textContent !== 'Desativado', null, 'GPU reading on');
      assert.equal(await page.locator('#gpuToggle').isChecked(), true);
      // Waiting for the next 12-s tick, or already read if the tick came first.
      const first = await page.evaluate(() => [document.getElementById('gpuState').textContent, document.getElementById('gpuReadout').textContent]);
      assert.ok(first[0] === 'Sem leitura' ? first[1] === 'Aguardando a próxima leitura WDDM (até 12 segundos).' : first[1] === gpuReading, first.join(' | '));
      await until(page, (want) => document.getElementById('gpuReadout').textContent === want, gpuReading, 'the GPU reading', 20000);
      assert.equal(await text(page, '#gpuState'), 'Disponível');
      assert.ok((await page.locator('#insights li').allTextContents()).includes(
        'Contador de codificação de vídeo elevado. Considere testar resolução ou FPS menores dentro do LIVE Studio.'));
      assert.equal(await page.locator('#toast').textContent(), '', 'the switch shows no toast');
      view.assertClean();
    });

    // The page is the same under Wine; one set of pictures is kept.
    test('screenshots at every breakpoint', { skip: windows && 'taken with the Linux program' }, async () => {
      const { page } = view;
      for (const width of [1280, 1000, 850, 700, 560, 420]) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.waitForTimeout(600); // the chart redraws on resize, meters settle
        const file = await screenshot(page, `panel-${width}.png`);
        assert.ok(fs.statSync(file).size > 20000, file);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `${width}: no sideways scrolling`);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      view.assertClean();
    });

    test('switching the GPU reading off', async () => {
      const { page } = view;
      await page.click('label.switch-line');
      await until(page, () => document.getElementById('gpuState').textContent === 'Desativado', null, 'GPU reading off');
      assert.equal(await text(page, '#gpuReadout'), 'Ative a leitura opcional para testar os contadores WDDM.');
      assert.equal(await page.locator('#gpuToggle').isChecked(), false);
      view.assertClean();
    });

    test('the diagnostics download is the server\'s JSON', async () => {
      const { page } = view;
      // The reply passes through the test on its way to the page, so its bytes can be compared.
      let served;
      await page.route('**/api/diagnostics', async (route) => {
        const res = await route.fetch();
        served = await res.body();
        await route.fulfill({ response: res, body: served });
      });
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
      await page.unroute('**/api/diagnostics');
      assert.equal(download.suggestedFilename(), 'diagnostico_pavenor.json');
      const saved = fs.readFileSync(await download.path());
      assert.ok(served.length > 100 && saved.equals(served), 'the file holds exactly the reply body');
      const report = JSON.parse(saved.toString('utf8'));
      assert.equal(report.appVersion, '1.2.0-beta');
      assert.equal(report.snapshot.livePID, live.pid);
      assert.equal(report.note, 'Leitura de processo e sistema; não realiza engenharia reversa do LIVE Studio nem mede FPS de jogo.');
      assert.deepEqual(await page.evaluate(() => {
        const t = document.getElementById('toast');
        return [t.textContent, t.classList.contains('show'), t.classList.contains('error'), document.querySelectorAll('a[download]').length];
      }), ['Relatório gerado no seu computador.', true, false, 0]);
      view.assertClean();
    });

    test('a page whose token was not substituted is refused and shows the disconnected state', async () => {
      const untokened = await openPage(browser);
      untokened.allow(/Failed to load resource.*403/);
      await untokened.page.route(app.url, async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, body: (await res.text()).replaceAll(app.token, '__TOKEN__') });
      });
      await untokened.page.goto(app.url);
      try {
        const { page } = untokened;
        assert.equal(await page.locator('meta[name="api-token"]').getAttribute('content'), '__TOKEN__');
        await until(page, () => document.getElementById('studioStateText').textContent === 'Painel desconectado', null, 'disconnected');
        assert.equal(await page.locator('#studioState').getAttribute('class'), 'studio-state');
        assert.equal(await text(page, '#cpuVal'), '—');
        // The server's refusal reaches the user: the export shows its text in the error style.
        await page.click('#exportBtn');
        await until(page, () => document.getElementById('toast').classList.contains('show'), null, 'error toast');
        assert.deepEqual(await page.evaluate(() => {
          const t = document.getElementById('toast');
          return [t.textContent, t.classList.contains('error')];
        }), ['Não autorizado\n', true]);
        untokened.assertClean();
      } finally {
        await untokened.close();
      }
    });

    test('the panel shows the disconnected state once the program is gone', async () => {
      const { page } = view;
      view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED/);
      await until(page, () => document.getElementById('studioStateText').textContent === 'LIVE Studio detectado', null, 'connected');
      let polls = 0;
      page.on('request', (r) => r.url().endsWith('/api/status') && polls++);
      await app.kill();
      await until(page, () => document.getElementById('studioStateText').textContent === 'Painel desconectado', null, 'disconnected');
      const cpu = await text(page, '#cpuVal');
      assert.equal(await page.locator('#studioState').getAttribute('class'), 'studio-state');
      // Polling goes on; the figures keep their last values.
      const seen = polls;
      await waitFor(() => polls >= seen + 2, { timeout: 6000, what: 'two more polls' });
      assert.equal(await text(page, '#cpuVal'), cpu);
      assert.equal(await text(page, '#studioStateText'), 'Painel desconectado');
      view.assertClean();
    });
  });
}
