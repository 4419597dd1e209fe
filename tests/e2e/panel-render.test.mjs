// The panel served by the real program, with "/api/status" answered by crafted replies:
// default texts, formatting, meters, states, the process selector, observations and the
// history chart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { httpRequest } from './lib/harness.mjs';
import { openPanel, showStatus, statusReply, text, startPanel, stopPanel } from './lib/browser.mjs';

let app;
let browser;
let view; // one page shared by the rendering tests, with a fake clock to bring polls forward
const clock = { clock: true };

before(async () => {
  ({ app, browser } = await startPanel());
  view = await openPanel(browser, app, { stub: statusReply(), ...clock });
});

after(() => stopPanel(app, browser));

const show = (reply) => showStatus(view, reply, clock);
const texts = (ids) => view.page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
// Meter widths in percent, to three decimals (the style object keeps about six digits).
const widths = (ids) => view.page.evaluate((list) => Object.fromEntries(list.map((id) => {
  const w = document.getElementById(id).style.width;
  return [id, w.endsWith('%') ? Math.round(parseFloat(w) * 1000) / 1000 : w];
})), ids);
const insights = () => view.page.locator('#insights li').allTextContents();
const hasClass = (id, cls) => view.page.evaluate(([i, c]) => document.getElementById(i).classList.contains(c), [id, cls]);
const bgColour = (selector) => view.page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, selector);

test('the served page holds no inline script or style and nothing from another origin', async () => {
  const res = await httpRequest(app, { path: '/' });
  assert.equal(res.status, 200);
  const html = res.body;
  assert.ok(!/<style/i.test(html), 'no style element');
  assert.ok(!/\sstyle\s*=/i.test(html), 'no style attribute');
  assert.ok(!/\son[a-z]+\s*=/i.test(html), 'no inline event handler');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  // The shared chart frame, the panel, the history of lives, the full-speed switch and the
  // network and alerts, in that order, all deferred.
  assert.deepEqual(scripts.map((m) => m[1].match(/src="([^"]*)"/)?.[1]),
    ['/static/chart.js', '/static/app.js', '/static/lives.js', '/static/fullspeed.js', '/static/health.js']);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\bdefer\b/);
    assert.equal(body.trim(), '');
  }
  // One style sheet; the icon is inline, so the browser asks for no /favicon.ico.
  const links = [...html.matchAll(/<link\b[^>]*>/gi)].map((m) => m[0]);
  assert.equal(links.length, 2);
  assert.equal(links[1], '<link rel="stylesheet" href="/static/styles.css">');
  assert.match(links[0], /^<link rel="icon" href="data:image\/svg\+xml,[^"]*">$/);
  assert.ok(!/(?:src|href)="(?:https?:)?\/\//i.test(html), 'nothing from another origin');
  assert.ok(!html.includes('__TOKEN__'), 'the placeholder is replaced');
  assert.match(html, new RegExp(`<meta name="api-token" content="${app.token}">`));
  const css = (await httpRequest(app, { path: '/static/styles.css' })).body;
  assert.ok(!/@import|url\(/i.test(css), 'the style sheet loads nothing');
  for (const name of ['chart.js', 'app.js', 'lives.js', 'fullspeed.js', 'health.js']) {
    const js = (await httpRequest(app, { path: `/static/${name}` })).body;
    assert.ok(js.length > 0, name);
    assert.ok(!/https?:\/\//i.test(js), `${name} talks only to its own origin`);
    assert.ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(js), `${name} writes no markup`);
  }
});

test('before the first status reply the page shows its default texts', async () => {
  const first = await openPanel(browser, app, { stub: statusReply(), stubMode: 'hold' });
  try {
    const page = first.page;
    await page.waitForFunction(() => document.readyState === 'complete');
    assert.ok(first.status.held.length >= 1, 'the first poll is waiting');
    const got = await page.evaluate(() => {
      const ids = ['version', 'studioStateText', 'cpuVal', 'cpuSub', 'ramVal', 'ramSub', 'liveCpuVal', 'liveCpuSub',
        'liveRamVal', 'liveRamSub', 'procStatus', 'procCount', 'cores', 'runMode', 'gpuState', 'gpuReadout',
        'backupMark', 'discordState', 'discordCpu', 'discordCpuNote', 'discordRam', 'discordRamNote',
        'discordCount', 'discordProcessNote', 'toast'];
      return Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent]));
    });
    assert.deepEqual(got, {
      version: 'v1.2 beta', studioStateText: 'Procurando LIVE Studio…', cpuVal: '—', cpuSub: 'Utilização geral',
      ramVal: '—', ramSub: 'Memória total do sistema', liveCpuVal: '—', liveCpuSub: 'Aguardando detecção',
      liveRamVal: '—', liveRamSub: 'Processo + descendentes', procStatus: 'Não detectado', procCount: '—',
      cores: '—', runMode: 'Verificando…', gpuState: 'Desativado',
      gpuReadout: 'Ative a leitura opcional para testar os contadores WDDM.', backupMark: 'Sem backup pendente',
      discordState: 'Procurando Discord…', discordCpu: '—', discordCpuNote: 'Processos detectados', discordRam: '—',
      discordRamNote: 'Memória de trabalho', discordCount: '—', discordProcessNote: 'Aguardando detecção', toast: '',
    });
    assert.equal(await page.locator('#banner > :last-child').textContent(),
      'Abra o TikTok LIVE Studio para que o aplicativo identifique seu processo. As métricas são locais e não alteram o software original.');
    assert.deepEqual(await page.locator('#insights li').allTextContents(), ['Aguardando as primeiras amostras…']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#processSelect option')].map((o) => [o.value, o.textContent])), [['0', 'Procurando…']]);
    assert.equal(await page.evaluate(() => document.getElementById('studioState').classList.contains('online')), false);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#studioState .led')).backgroundColor), 'rgb(197, 169, 127)');
    const choice = await page.evaluate(() => ({
      profile: document.querySelector('input[name="profile"]:checked')?.value,
      profileActive: [...document.querySelectorAll('.profile-card.active input')].map((i) => i.value),
      discord: document.querySelector('input[name="discordMode"]:checked')?.value,
      discordActive: [...document.querySelectorAll('.discord-mode.active input')].map((i) => i.value),
      switches: ['boostToggle', 'powerToggle', 'discordLowToggle', 'gpuToggle'].map((id) => document.getElementById(id).checked),
      feedback: ['profileFeedback', 'discordFeedback'].map((id) => document.getElementById(id).hidden),
      meters: ['cpuBar', 'ramBar', 'liveCpuBar', 'liveRamBar'].map((id) => document.getElementById(id).getBoundingClientRect().width),
      toastShown: document.getElementById('toast').classList.contains('show'),
    }));
    assert.deepEqual(choice, {
      profile: 'balanced', profileActive: ['balanced'], discord: 'monitor', discordActive: ['monitor'],
      switches: [false, false, false, false], feedback: [true, true], meters: [0, 0, 0, 0], toastShown: false,
    });
    await first.status.release();
    await page.waitForFunction(() => document.getElementById('studioStateText').textContent === 'LIVE Studio detectado');
    first.assertClean();
  } finally {
    await first.close();
  }
});

test('figures are formatted with a decimal comma and meters follow them', async () => {
  const cases = [
    {
      name: 'typical sample',
      metrics: { cpu: 42.5, ram: 61.2, ramUsedGB: 9.8, ramTotalGB: 16, liveCPU: 12.34, liveRAMMB: 512.6, liveCount: 3 },
      top: { cores: 8 },
      want: { cpuVal: '42,5', ramVal: '61,2', ramSub: '9,8 / 16,0 GB usados', liveCpuVal: '12,3', liveRamVal: '513', procCount: '3', cores: '8' },
      bars: { cpuBar: 42.5, ramBar: 61.2, liveCpuBar: 12.3, liveRamBar: 3.129 /* 512.6 MB of 16 GB */ },
    },
    {
      name: 'tiny and unclamped figures',
      metrics: { cpu: 0.04, ram: 100, ramUsedGB: 0, ramTotalGB: 0.5, liveCPU: 150, liveRAMMB: 1024, liveCount: 1 },
      top: { cores: 2 },
      want: { cpuVal: '0,0', ramVal: '100,0', ramSub: '0,0 / 0,5 GB usados', liveCpuVal: '150,0', liveRamVal: '1024', procCount: '1', cores: '2' },
      bars: { cpuBar: 0, ramBar: 100, liveCpuBar: 100, liveRamBar: 100 },
    },
    {
      name: 'no total memory: the divisor is 1',
      metrics: { cpu: 12.05, ram: 0, ramUsedGB: 0, ramTotalGB: 0, liveCPU: 0, liveRAMMB: 1, liveCount: 2 },
      top: { cores: 16 },
      want: { cpuVal: '12,1', ramVal: '0,0', ramSub: '0,0 / 0,0 GB usados', liveCpuVal: '0,0', liveRamVal: '1', procCount: '2', cores: '16' },
      bars: { cpuBar: 12.1, ramBar: 0, liveCpuBar: 0, liveRamBar: 100 },
    },
    {
      name: 'LIVE Studio not found',
      metrics: { livePID: 0, liveCPU: 9, liveRAMMB: 900, liveCount: 0, processes: [] },
      top: { selected: 0 },
      want: { liveCpuVal: '—', liveCpuSub: 'Aguardando detecção', liveRamVal: '—', procCount: '—', procStatus: 'Não detectado' },
      bars: { liveCpuBar: 0, liveRamBar: 0 },
    },
    {
      name: 'absent figures count as zero',
      metrics: { cpu: undefined, ram: undefined, ramUsedGB: undefined, ramTotalGB: undefined, liveRAMMB: undefined, liveCPU: undefined },
      top: { cores: undefined },
      want: { cpuVal: '0,0', ramVal: '0,0', ramSub: '0,0 / 0,0 GB usados', liveCpuVal: '0,0', liveRamVal: '0', cores: '0' },
      bars: { cpuBar: 0, ramBar: 0, liveRamBar: 0 },
    },
  ];
  for (const c of cases) {
    await show(statusReply({ metrics: c.metrics, ...c.top }));
    assert.deepEqual(await texts(Object.keys(c.want)), c.want, c.name);
    assert.deepEqual(await widths(Object.keys(c.bars)), c.bars, c.name);
  }
  view.assertClean();
});

test('states: LED, banner, badges, Discord and GPU texts', async () => {
  const bannerFound = 'Processo identificado. Compare as métricas em jogo e durante a transmissão antes e depois de aplicar um perfil. Nenhum ganho de FPS é garantido.';
  const bannerMissing = 'Abra o TikTok LIVE Studio para detectar o processo. Você poderá exportar dados e restaurar alterações a qualquer momento.';
  const cases = [
    {
      name: 'found, elevated, backups, Discord with backup, GPU available',
      reply: statusReply({
        elevated: true, hasBackup: true, hasDiscordBackup: true,
        metrics: {
          discord: { running: true, cpu: 3.45, ramMB: 286.5, count: 4, processes: [] },
          gpu: { enabled: true, available: true, usage3d: 37.26, videoEncode: 8, message: 'Leitura WDDM concluída', timestamp: '2026-03-14T21:07:45Z' },
        },
      }),
      want: {
        studioStateText: 'LIVE Studio detectado', procStatus: 'Monitorando', liveCpuSub: '% da capacidade total de CPU',
        runMode: 'Administrador', backupMark: 'Backup pendente • restaurável', discordState: 'Discord detectado · Backup salvo',
        discordCpu: '3,5', discordRam: '287', discordCount: '4', discordProcessNote: '4 processo(s) detectado(s)',
        discordCpuNote: '% da capacidade total de CPU', discordRamNote: 'Conjunto de trabalho estimado',
        gpuState: 'Disponível', gpuReadout: '3D ≈ 37,3% · Encoder ≈ 8,0%. Leitura WDDM concluída',
      },
      online: true, banner: bannerFound, backupActive: true, discordActive: true, gpu: true,
    },
    {
      name: 'not found, user, no backup, Discord without backup, GPU waiting',
      reply: statusReply({
        metrics: {
          livePID: 0, liveCount: 0, processes: [],
          discord: { running: true, cpu: 0, ramMB: 0, count: 1, processes: [] },
          gpu: { enabled: true, available: false, usage3d: 0, videoEncode: 0, message: '' },
        },
        selected: 0,
      }),
      want: {
        studioStateText: 'LIVE Studio não encontrado', procStatus: 'Não detectado', runMode: 'Usuário padrão',
        backupMark: 'Sem backup pendente', discordState: 'Discord detectado', discordCount: '1',
        discordProcessNote: '1 processo(s) detectado(s)', gpuState: 'Sem leitura',
        gpuReadout: 'Aguardando a próxima leitura opcional (até 12 s).',
      },
      online: false, banner: bannerMissing, backupActive: false, discordActive: true, gpu: true,
    },
    {
      name: 'Discord absent (backup flag alone does not count), GPU message shown',
      reply: statusReply({
        hasDiscordBackup: true,
        metrics: {
          discord: { running: false, cpu: 5, ramMB: 10, count: 0, processes: [] },
          gpu: { enabled: true, available: false, usage3d: 0, videoEncode: 0, message: 'Aguardando a próxima leitura WDDM (até 12 segundos).' },
        },
      }),
      want: {
        discordState: 'Discord não encontrado', discordCpu: '—', discordRam: '—', discordCount: '0',
        discordProcessNote: 'Abra o Discord para monitorar', discordCpuNote: 'Aguardando processo', discordRamNote: 'Aguardando processo',
        gpuState: 'Sem leitura', gpuReadout: 'Aguardando a próxima leitura WDDM (até 12 segundos).',
      },
      online: true, banner: bannerFound, backupActive: false, discordActive: false, gpu: true,
    },
    {
      name: 'GPU reading off',
      reply: statusReply(),
      want: { gpuState: 'Desativado', gpuReadout: 'Ative a leitura opcional para testar os contadores WDDM.' },
      online: true, banner: bannerFound, backupActive: false, discordActive: true, gpu: false,
    },
  ];
  for (const c of cases) {
    await show(c.reply);
    assert.deepEqual(await texts(Object.keys(c.want)), c.want, c.name);
    assert.equal(await hasClass('studioState', 'online'), c.online, c.name);
    assert.equal(await view.page.locator('#banner > :last-child').textContent(), c.banner, c.name);
    assert.equal(await hasClass('backupMark', 'active'), c.backupActive, c.name);
    assert.equal(await hasClass('discordState', 'active'), c.discordActive, c.name);
    assert.equal(await view.page.locator('#gpuToggle').isChecked(), c.gpu, c.name);
  }
  // The looks that the classes carry.
  await show(statusReply({ hasBackup: true }));
  assert.equal(await bgColour('#studioState .led'), 'rgb(140, 230, 183)');
  assert.equal(await view.page.evaluate(() => getComputedStyle(document.getElementById('backupMark')).color), 'rgb(140, 230, 183)');
  await show(statusReply({ metrics: { livePID: 0, processes: [] }, selected: 0 }));
  assert.equal(await bgColour('#studioState .led'), 'rgb(197, 169, 127)');
  assert.equal(await view.page.evaluate(() => getComputedStyle(document.getElementById('backupMark')).color), 'rgb(172, 184, 191)');
  view.assertClean();
});

test("the LIVE Studio card shows the tree's own GPU share only while the status has it", async () => {
  const reading = { enabled: true, available: true, usage3d: 93.5, videoEncode: 40, message: 'Leitura WDDM concluída', timestamp: '2026-03-14T21:07:45Z' };
  const share = { usage3d: 42.25, videoEncode: 0 };
  const cases = [
    ['in-process reading with the share', { gpu: reading, liveGPU: share }, ['≈ 42,3%', '≈ 0,0%']],
    ['a share over the cap as sent', { gpu: reading, liveGPU: { usage3d: 100, videoEncode: 100 } }, ['≈ 100,0%', '≈ 100,0%']],
    ['PowerShell reading: no share', { gpu: reading }, null],
    ['LIVE Studio not found', { gpu: reading, liveGPU: share, livePID: 0, processes: [] }, null],
    ['reading switched off', { liveGPU: share }, null],
    ['waiting for a reading', { gpu: { ...reading, available: false, message: '' }, liveGPU: share }, null],
    ['not an object', { gpu: reading, liveGPU: 12 }, null],
  ];
  const rows = () => view.page.evaluate(() => ['treeGpu3dRow', 'treeEncodeRow'].map((id) => {
    const row = document.getElementById(id);
    return [row.hidden, row.getBoundingClientRect().height > 0, row.firstElementChild.textContent, row.lastElementChild.textContent];
  }));
  for (const [name, metrics, want] of cases) {
    await show(statusReply({ metrics }));
    const got = await rows();
    if (want) {
      assert.deepEqual(got, [[false, true, 'GPU 3D da árvore', want[0]], [false, true, 'Encoder da árvore', want[1]]], name);
    } else {
      assert.deepEqual(got.map(([hidden, visible]) => [hidden, visible]), [[true, false], [true, false]], name);
    }
  }
  view.assertClean();
});

test('process selector: options, fingerprint, no rebuild for an unchanged list', async () => {
  const page = view.page;
  const options = () => page.evaluate(() => [...document.querySelectorAll('#processSelect option')].map((o) => [o.value, o.textContent]));
  const value = () => page.locator('#processSelect').inputValue();
  const fingerprint = () => page.locator('#processSelect').getAttribute('data-fingerprint');
  const live = (pid) => ({ pid, name: 'TikTok LIVE Studio.exe' });

  await show(statusReply({ metrics: { livePID: 0, processes: [] }, selected: 0 }));
  assert.deepEqual(await options(), [['0', 'LIVE Studio não detectado']]);
  assert.equal(await value(), '0');
  assert.equal(await fingerprint(), '');

  // The list gains processes: the placeholder goes, the server's choice is selected.
  const two = [live(4242), { pid: 5120, name: 'LiveStudio_Helper.exe' }];
  await show(statusReply({ metrics: { livePID: 5120, processes: two }, selected: 0 }));
  assert.deepEqual(await options(), [['4242', 'TikTok LIVE Studio.exe  ·  PID 4242'], ['5120', 'LiveStudio_Helper.exe  ·  PID 5120']]);
  assert.equal(await value(), '5120', 'livePID is used when selected is 0');
  assert.equal(await fingerprint(), '4242:TikTok LIVE Studio.exe|5120:LiveStudio_Helper.exe');

  // The same list again: the option elements survive; a new server choice still moves.
  await page.evaluate(() => { for (const o of document.querySelectorAll('#processSelect option')) o.dataset.kept = 'yes'; });
  await show(statusReply({ metrics: { livePID: 4242, processes: two }, selected: 4242 }));
  assert.equal(await page.locator('#processSelect option[data-kept="yes"]').count(), 2, 'options were not rebuilt');
  assert.equal(await value(), '4242');

  // A choice that is not among the options leaves the selection alone.
  await show(statusReply({ metrics: { livePID: 4242, processes: two }, selected: 777 }));
  assert.equal(await value(), '4242');

  // A changed list is rebuilt; an unknown choice leaves the first option selected.
  const three = [live(4242), { pid: 5120, name: 'LiveStudio_Helper.exe' }, live(6000)];
  await show(statusReply({ metrics: { livePID: 9999, processes: three }, selected: 9999 }));
  assert.equal(await page.locator('#processSelect option[data-kept="yes"]').count(), 0, 'a new list is rebuilt');
  assert.equal((await options()).length, 3);
  assert.equal(await value(), '4242');
  await show(statusReply({ metrics: { livePID: 6000, processes: three }, selected: 6000 }));
  assert.equal(await value(), '6000');

  // Names are text: markup in a process name creates no element.
  const hostile = [{ pid: 31337, name: '<img src=x onerror="window.__pwned=1">Studio.exe' }];
  await show(statusReply({ metrics: { livePID: 31337, processes: hostile }, selected: 31337 }));
  assert.deepEqual(await options(), [['31337', '<img src=x onerror="window.__pwned=1">Studio.exe  ·  PID 31337']]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length + (window.__pwned ? 1 : 0)), 0);

  // A long name never widens its panel.
  const long = [{ pid: 77, name: 'TikTok LIVE Studio ' + 'muito-longo-'.repeat(30) + '.exe' }];
  await show(statusReply({ metrics: { livePID: 77, processes: long }, selected: 77 }));
  const fit = await page.evaluate(() => {
    const sel = document.getElementById('processSelect').getBoundingClientRect();
    const panel = document.getElementById('diagnostico').getBoundingClientRect();
    return sel.right <= panel.right && document.documentElement.scrollWidth <= window.innerWidth;
  });
  assert.ok(fit, 'the selector stays inside its panel');
  view.assertClean();
});

test('observations follow the thresholds', async () => {
  const T = {
    notFound: 'O LIVE Studio não foi localizado. Abra o aplicativo antes de aplicar ajustes na prioridade.',
    cpuHigh: 'Uso elevado de CPU: verifique filtros, fontes de captura, webcam e tarefas em segundo plano.',
    cpuLow: 'CPU do sistema abaixo de 65% nesta amostra. Continue acompanhando enquanto joga e transmite.',
    ramHigh: 'RAM acima de 87%: investigue programas consumindo memória antes de iniciar outra live.',
    encoder: 'Contador de codificação de vídeo elevado. Considere testar resolução ou FPS menores dentro do LIVE Studio.',
    found: 'LIVE Studio identificado (PID 4242). O uso exibido agrega a árvore de processos detectada.',
    closing: 'Os perfis não alteram bitrate, encoder nem moderação. Configure essas opções diretamente no LIVE Studio.',
  };
  const gpu = (enabled, available, videoEncode) => ({ enabled, available, usage3d: 10, videoEncode, message: 'ok' });
  const cases = [
    { cpu: 85, ram: 50, want: [T.found, T.closing] },
    { cpu: 85.1, ram: 50, want: [T.cpuHigh, T.found, T.closing] },
    { cpu: 65, ram: 50, want: [T.found, T.closing] },
    { cpu: 64.9, ram: 50, want: [T.cpuLow, T.found, T.closing] },
    { cpu: 0, ram: 50, want: [T.found, T.closing] },
    { cpu: 70, ram: 87, want: [T.found, T.closing] },
    { cpu: 70, ram: 87.1, want: [T.ramHigh, T.found, T.closing] },
    { cpu: 70, ram: 50, gpu: gpu(true, true, 80), want: [T.found, T.closing] },
    { cpu: 70, ram: 50, gpu: gpu(true, true, 80.1), want: [T.encoder, T.found, T.closing] },
    { cpu: 70, ram: 50, gpu: gpu(true, false, 99), want: [T.found, T.closing] },
    { cpu: 70, ram: 50, gpu: gpu(false, true, 99), want: [T.found, T.closing] },
    { cpu: 90, ram: 90, gpu: gpu(true, true, 90), want: [T.cpuHigh, T.ramHigh, T.encoder, T.found] },
    { cpu: 90, ram: 90, gpu: gpu(true, true, 90), live: false, want: [T.notFound, T.cpuHigh, T.ramHigh, T.encoder] },
    { cpu: 30, ram: 50, live: false, want: [T.notFound, T.cpuLow, T.closing] },
    { cpu: 75, ram: 50, live: false, want: [T.notFound, T.closing] },
  ];
  for (const c of cases) {
    const metrics = { cpu: c.cpu, ram: c.ram, gpu: c.gpu ?? gpu(false, false, 0) };
    if (c.live === false) Object.assign(metrics, { livePID: 0, processes: [] });
    await show(statusReply({ metrics, selected: c.live === false ? 0 : 4242 }));
    assert.deepEqual(await insights(), c.want, JSON.stringify(c));
  }
  view.assertClean();
});

test('history chart: pixel ratio cap, right-aligned series, grid', async () => {
  const pixelAt = (page, x, y) => page.evaluate(([px, py]) => {
    const c = document.getElementById('history');
    const r = c.width / Math.round(c.getBoundingClientRect().width);
    return [...c.getContext('2d').getImageData(Math.round(px * r), Math.round(py * r), 1, 1).data];
  }, [x, y]);
  const near = (got, [r, g, b], what, alpha = 200) => {
    assert.ok(got[3] > alpha && Math.abs(got[0] - r) < 40 && Math.abs(got[1] - g) < 40 && Math.abs(got[2] - b) < 40, `${what}: ${got}`);
  };

  for (const scale of [1, 3]) {
    const v = await openPanel(browser, app, { stub: statusReply({ metrics: { cpu: 50, ram: 25 } }), scale, width: 1280 });
    try {
      const page = v.page;
      await page.waitForFunction(() => document.getElementById('cpuVal').textContent === '50,0');
      const geo = await page.evaluate(() => {
        const c = document.getElementById('history');
        const b = c.getBoundingClientRect();
        return { w: Math.round(b.width), h: Math.round(b.height), pw: c.width, ph: c.height };
      });
      const r = Math.min(scale, 2);
      assert.equal(geo.h, 212);
      assert.deepEqual([geo.pw, geo.ph], [Math.round(geo.w * r), Math.round(geo.h * r)], `pixel ratio ${scale} is drawn at ${r}`);

      // One point per series, at the right edge of the plot area.
      const right = geo.w - 7;
      const H = geo.h - 18 - 11;
      const bottom = geo.h - 18;
      near(await pixelAt(page, right, bottom - 0.5 * H), [0x8c, 0xe6, 0xb7], 'newest CPU point');
      near(await pixelAt(page, right, bottom - 0.25 * H), [0x8d, 0xbc, 0xf4], 'newest RAM point');
      const left = await pixelAt(page, 8 + 20, bottom - 0.5 * H);
      assert.ok(left[3] === 0 || left[1] < 120, `nothing plotted at the left yet: ${left}`);
      // Grid: dashed lines at the top of the plot area, first dash from the left edge.
      near(await pixelAt(page, 9, 11), [0x33, 0x40, 0x4c], 'grid dash', 80);
      const gap = await pixelAt(page, 8 + 4.5, 11);
      assert.ok(gap[3] < 60, `gap between dashes: ${gap}`);
      v.assertClean();
    } finally {
      await v.close();
    }
  }

  // A canvas that is not displayed is left alone, without errors.
  const page = view.page;
  const before = await page.evaluate(() => {
    const c = document.getElementById('history');
    c.hidden = true;
    return [c.width, c.height];
  });
  await show(statusReply({ metrics: { cpu: 77 } }));
  await page.setViewportSize({ width: 1000, height: 900 });
  await show(statusReply({ metrics: { cpu: 78 } }));
  assert.deepEqual(await page.evaluate(() => {
    const c = document.getElementById('history');
    return [c.width, c.height];
  }), before);
  await page.evaluate(() => { document.getElementById('history').hidden = false; });
  await page.setViewportSize({ width: 1280, height: 900 });
  await show(statusReply({ metrics: { cpu: 79 } }));
  const shown = await page.evaluate(() => document.getElementById('history').width);
  assert.equal(shown, await page.evaluate(() => Math.round(document.getElementById('history').getBoundingClientRect().width)));
  view.assertClean();
});

test('a failed poll shows the disconnected state and keeps the figures', async () => {
  view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED|status of 500/);
  for (const [mode, cpu] of [['abort', 33.3], ['text', 44.4]]) {
    await show(statusReply({ metrics: { cpu } }));
    assert.equal(await hasClass('studioState', 'online'), true);
    view.status.mode = mode;
    view.status.body = '';
    await view.page.clock.runFor(1500);
    await view.page.waitForFunction(() => document.getElementById('studioStateText').textContent === 'Painel desconectado');
    assert.equal(await hasClass('studioState', 'online'), false, mode);
    assert.equal(await text(view.page, '#cpuVal'), String(cpu).replace('.', ','), mode);
    view.status.mode = 'ok';
    await show(statusReply({ metrics: { cpu: 55.5 } }));
    assert.equal(await text(view.page, '#studioStateText'), 'LIVE Studio detectado');
    assert.equal(await hasClass('studioState', 'online'), true);
  }
  view.assertClean();
});

test('the guard sees a CSP violation (so a clean run means something)', async () => {
  const probe = await openPanel(browser, app, { stub: statusReply() });
  try {
    await probe.page.evaluate(() => document.body.setAttribute('style', 'color:red'));
    await probe.page.waitForTimeout(200);
    assert.ok(probe.problems.some((p) => /CSP violation|Content Security Policy/.test(p)), probe.problems.join('\n'));
  } finally {
    await probe.close();
  }
});
