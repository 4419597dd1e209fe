// The action endpoints over real HTTP, with real processes under LIVE Studio and Discord names
// and the fake powercfg.exe on PATH: profiles, Discord modes, restoration, exit and crashes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startPavenor, fakeBin, fakePowercfg, api, apiJSON, tempDir, waitFor, sleep,
} from './lib/harness.mjs';
import { startNamed, stopAll, niceOf } from './lib/procs.mjs';

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
const HIGH = '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c';
const root = process.getuid() === 0;  // raising a priority needs the privilege

function powerScenario(extra = {}) {
  const file = path.join(tempDir('pavenor-power-'), 'scenario.json');
  fs.writeFileSync(file, JSON.stringify({ active: BALANCED, ...extra }));
  return file;
}
const activePlan = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).active;
const powercfgRuns = (file) => {
  try {
    return fs.readFileSync(file + '.log', 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).args);
  } catch { return []; }
};

async function start({ dataDir, scenario } = {}) {
  const bin = fakeBin({ 'powercfg.exe': fakePowercfg.linux });
  return startPavenor({ bin, dataDir, env: { PAVENOR_FAKE_POWERCFG: scenario } });
}

async function status(app) {
  return (await apiJSON(app, 'GET', '/api/status')).json;
}

// Waits until the monitor follows `pid`.
async function followed(app, pid) {
  await waitFor(async () => (await status(app)).selected === pid, { what: `selected ${pid}` });
}

describe('action endpoints', () => {
  let app;
  let scenario;
  before(async () => {
    scenario = powerScenario();
    app = await start({ scenario });
  });
  after(async () => { await app?.kill(); stopAll(); });

  test('refuses unknown profiles and inconsistent flags before anything runs', async () => {
    const cases = [
      ['/api/apply', { name: 'Balanceado', boost: true, power: false }, 'Dados inconsistentes'],
      ['/api/apply', { name: 'Live estável', boost: true, power: false }, 'Dados inconsistentes'],
      ['/api/apply', { name: 'Foco no jogo', boost: true, power: true }, 'Dados inconsistentes'],
      ['/api/apply', { name: 'balanceado', boost: false, power: false }, 'Perfil inválido'],
      ['/api/apply', { name: '', boost: false, power: false }, 'Perfil inválido'],
      ['/api/apply', { boost: false, power: false }, 'Perfil inválido'],
      ['/api/discord/apply', { name: 'Gaming', lowPriority: false }, 'Perfil incompatível'],
      ['/api/discord/apply', { name: 'Streaming', lowPriority: true }, 'Perfil incompatível'],
      ['/api/discord/apply', { name: 'Monitoramento', lowPriority: true }, 'Perfil incompatível'],
      ['/api/discord/apply', { name: 'gaming', lowPriority: true }, 'Perfil inválido'],
    ];
    for (const [p, body, text] of cases) {
      const res = await api(app, 'POST', p, JSON.stringify(body));
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.equal(res.body, text + '\n');
    }
    assert.deepEqual(powercfgRuns(scenario), []);
    assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
  });

  test('the restore endpoints read no body but want the JSON content type', async () => {
    const ok = await api(app, 'POST', '/api/restore', 'not json at all');
    assert.equal(ok.status, 200);
    assert.deepEqual(JSON.parse(ok.body), {
      ok: true, message: 'Configurações do LIVE Studio, energia e Discord restauradas.',
    });
    const refused = await api(app, 'POST', '/api/restore', '{}', { 'Content-Type': 'text/plain' });
    assert.equal(refused.status, 415);
    assert.equal(refused.body, 'JSON obrigatório\n');
    const discord = await apiJSON(app, 'POST', '/api/discord/restore', {});
    assert.deepEqual(discord.json, { ok: true, message: 'Discord já está nas condições anteriores ao otimizador.' });
  });

  test('"Live estável", "Gaming" and "Restaurar tudo" change and restore real processes', { skip: !root && 'needs root to raise a priority' }, async () => {
    const liveProc = startNamed('TikTok LIVE Studio.exe');
    const discord = [startNamed('Discord.exe'), startNamed('Discord.exe'), startNamed('Discord.exe')];
    await followed(app, liveProc.pid);

    let res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });
    assert.deepEqual(res.json, { ok: true, message: 'Perfil Live estável aplicado. Ajustes reversíveis registrados.' });
    assert.equal(niceOf(liveProc.pid), -5);
    assert.equal(activePlan(scenario), HIGH);
    const journal = JSON.parse(fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8'));
    assert.equal(journal.originalPower, BALANCED);
    assert.equal(journal.priorities.length, 1);
    assert.equal(journal.priorities[0].pid, liveProc.pid);
    assert.equal(journal.priorities[0].priority, 32);
    let st = await status(app);
    assert.equal(st.hasBackup, true);
    assert.deepEqual(st.profile, { name: 'Live estável', boost: true, power: true });

    res = await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true });
    assert.deepEqual(res.json, {
      ok: true,
      message: 'Modo Gaming aplicado em 3 processo(s) do Discord; 0 já estavam com prioridade baixa. Teste o áudio da call e restaure se houver cortes.',
    });
    for (const d of discord) assert.equal(niceOf(d.pid), 10);
    res = await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true });
    assert.match(res.json.message, /^Modo Gaming aplicado em 0 processo\(s\) do Discord; 3 já estavam/);
    st = await status(app);
    assert.equal(st.hasDiscordBackup, true);
    assert.deepEqual(st.discordProfile, { name: 'Gaming', lowPriority: true });

    res = await apiJSON(app, 'POST', '/api/restore', {});
    assert.deepEqual(res.json, { ok: true, message: 'Configurações do LIVE Studio, energia e Discord restauradas.' });
    assert.equal(niceOf(liveProc.pid), 0);
    for (const d of discord) assert.equal(niceOf(d.pid), 0);
    assert.equal(activePlan(scenario), BALANCED);
    // The LIVE Studio side is restored while Discord entries are pending, so the file is
    // rewritten, never deleted; the Discord side then leaves only the time of the last record.
    assert.match(fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8'),
      /^\{\n {2}"appliedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\n\}$/);
    st = await status(app);
    assert.equal(st.hasBackup, false);
    assert.deepEqual(st.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
    assert.deepEqual(st.discordProfile, { name: 'Monitoramento', lowPriority: false });

    // With nothing of Discord pending, a full restoration deletes the file.
    await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true });
    await apiJSON(app, 'POST', '/api/restore', {});
    assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
    stopAll();
  });

  test('an apply whose selected process ended follows no process', async () => {
    const liveProc = startNamed('TikTok LIVE Studio.exe');
    await followed(app, liveProc.pid);
    liveProc.kill('SIGKILL');
    await new Promise((r) => liveProc.on('exit', r));
    const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Personalizado', boost: true, power: false });
    assert.deepEqual(res.json, {
      ok: false, message: 'Nenhuma nova otimização aplicada.',
      warning: 'LIVE Studio não detectado; prioridade não aplicada.',
    });
  });
});

describe('exit', () => {
  test('a successful exit answers, then the program ends with status 0', async () => {
    const app = await start({ scenario: powerScenario() });
    const res = await apiJSON(app, 'POST', '/api/exit', {});
    const answeredAt = Date.now();
    assert.deepEqual(res.json, { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
    const { code } = await Promise.race([app.exited, sleep(5000).then(() => ({ code: 'still running' }))]);
    assert.equal(code, 0);
    assert.ok(Date.now() - answeredAt < 3500);
  });

  test('an exit whose restoration fails keeps the program running', async () => {
    const scenario = powerScenario();
    const app = await start({ scenario });
    try {
      await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true });
      assert.equal(activePlan(scenario), HIGH);
      const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
      s.commands = { '/setactive': { exit: 1 } };
      fs.writeFileSync(scenario, JSON.stringify(s));
      const res = await apiJSON(app, 'POST', '/api/exit', {});
      assert.deepEqual(res.json, {
        ok: false,
        message: 'Não foi possível restaurar todas as alterações. Use Restaurar após verificar o problema.',
      });
      await sleep(600);
      assert.equal(app.proc.exitCode, null);
      assert.equal((await status(app)).hasBackup, true);
    } finally { await app.kill(); }
  });
});

describe('crash safety', () => {
  test('after SIGKILL the pending backup is shown and "Restaurar tudo" puts every value back', { skip: !root && 'needs root to raise a priority' }, async () => {
    const scenario = powerScenario();
    const dataDir = tempDir();
    const liveProc = startNamed('TikTok LIVE Studio.exe');
    try {
      let app = await start({ dataDir, scenario });
      await followed(app, liveProc.pid);
      await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });
      assert.equal(niceOf(liveProc.pid), -5);
      await app.kill('SIGKILL');

      app = await start({ dataDir, scenario });
      try {
        const st = await status(app);
        assert.equal(st.hasBackup, true);
        assert.deepEqual(st.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
        const res = await apiJSON(app, 'POST', '/api/restore', {});
        assert.equal(res.json.ok, true);
        assert.equal(niceOf(liveProc.pid), 0);
        assert.equal(activePlan(scenario), BALANCED);
      } finally { await app.kill(); }
    } finally { stopAll(); }
  });

  test('a kill while powercfg is switching the plan loses nothing recorded', async () => {
    const scenario = powerScenario({ commands: { '/setactive': { delayMs: 1500 } } });
    const dataDir = tempDir();
    let app = await start({ dataDir, scenario });
    const pending = apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true }).catch(() => null);
    await waitFor(() => powercfgRuns(scenario).some((a) => a[0] === '/setactive'), { what: 'the switch to start' });
    await app.kill('SIGKILL');
    await pending;
    const journal = JSON.parse(fs.readFileSync(path.join(dataDir, 'PavenorOptimizer', 'state.json'), 'utf8'));
    assert.equal(journal.originalPower, BALANCED);
    await waitFor(() => activePlan(scenario) === HIGH, { what: 'the orphaned switch to finish' });

    const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
    delete s.commands;
    fs.writeFileSync(scenario, JSON.stringify(s));
    app = await start({ dataDir, scenario });
    try {
      assert.equal((await status(app)).hasBackup, true);
      const res = await apiJSON(app, 'POST', '/api/restore', {});
      assert.equal(res.json.ok, true);
      assert.equal(activePlan(scenario), BALANCED);
    } finally { await app.kill(); }
  });
});
