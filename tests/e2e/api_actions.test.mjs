// The action endpoints over real HTTP, with real processes under LIVE Studio and Discord names
// and the fake powercfg.exe on PATH: profiles, Discord modes, restoration, exit and crashes.
// e2e: serial (after a successful exit the program must end within 3.5 s)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startWithTools, api, apiJSON, tempDir, waitFor, sleep, targets, killWine,
} from './lib/harness.mjs';
import {
  startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL, BELOW_NORMAL,
} from './lib/procs.mjs';
import {
  BALANCED, HIGH_PLAN as HIGH, powerScenario, activePlan, powercfgRuns,
} from './lib/power.mjs';

// Raising a priority needs the privilege on Linux; under Wine the user may.
const root = process.getuid() === 0;

// The journal file as the program writes it: two-space indentation, keys in their fixed order,
// "started" exact beyond 2^53, no line end after the closing brace.
function journalText({ originalPower, priorities = [], discordPriorities = [], appliedAt }) {
  const list = (entries) => '[\n' + entries.map((e) => '    {\n' +
    `      "pid": ${e.pid},\n      "started": ${e.started},\n      "priority": ${e.priority}\n    }`)
    .join(',\n') + '\n  ]';
  const members = [];
  if (originalPower) members.push(`  "originalPower": "${originalPower}"`);
  if (priorities.length) members.push(`  "priorities": ${list(priorities)}`);
  if (discordPriorities.length) members.push(`  "discordPriorities": ${list(discordPriorities)}`);
  if (appliedAt) members.push(`  "appliedAt": "${appliedAt}"`);
  return members.length ? '{\n' + members.join(',\n') + '\n}' : '{}';
}

// The creation times recorded in the file, as exact integers by PID.
function startedTimes(text) {
  return new Map([...text.matchAll(/"pid": (\d+),\n\s+"started": (\d+),/g)]
    .map(([, pid, started]) => [Number(pid), BigInt(started)]));
}

// 100-ns intervals since 1601-01-01 UTC.
const fileTime = (ms) => (BigInt(ms) + 11644473600000n) * 10000n;

async function status(app) {
  return (await apiJSON(app, 'GET', '/api/status')).json;
}

// Waits until the monitor follows `pid`.
async function followed(app, pid) {
  await waitFor(async () => (await status(app)).selected === pid, { what: `selected ${pid}` });
}

for (const target of targets) {
  const { windows } = target;
  const start = ({ dataDir, scenario } = {}) => startWithTools({ windows, dataDir, powercfg: scenario });
  const classes = (procs) => priorityClasses(procs.map((p) => p.pid), { windows });
  const canRaise = windows || root;

  describe(`action endpoints (${target.name})`, () => {
    let app;
    let scenario;
    before(async () => {
      scenario = powerScenario();
      app = await start({ scenario });
    });
    after(async () => { await app?.kill(); await stopAll(); if (windows) killWine(); });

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

    test('"Live estável", "Gaming" and "Restaurar tudo" change and restore real processes', { skip: !canRaise && 'needs root to raise a priority' }, async () => {
      const startedAt = Date.now();
      const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows });
      const discord = [];
      for (const name of ['Discord.exe', 'DiscordPTB.exe', 'Discord.exe']) discord.push(await startNamed(name, { windows }));
      const bystander = await startNamed('DiscordSetup.exe', { windows });
      await followed(app, liveProc.pid);
      const journalFile = path.join(app.folder, 'state.json');

      let res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });
      assert.deepEqual(res.json, { ok: true, message: 'Perfil Live estável aplicado. Ajustes reversíveis registrados.' });
      assert.deepEqual(await classes([liveProc]), [ABOVE_NORMAL]);
      assert.equal(activePlan(scenario), HIGH);
      // The file's bytes, with the instance's creation time as the system reports it.
      let text = fs.readFileSync(journalFile, 'utf8');
      const appliedAt = /"appliedAt": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))"/.exec(text)?.[1];
      assert.ok(appliedAt, text);
      const started = startedTimes(text);
      const liveStarted = started.get(liveProc.pid);
      assert.ok(liveStarted >= fileTime(startedAt - 2000) && liveStarted <= fileTime(Date.now()),
        `creation time ${liveStarted} not within the test's time`);
      assert.equal(text, journalText({
        originalPower: BALANCED,
        priorities: [{ pid: liveProc.pid, started: liveStarted, priority: NORMAL }],
        appliedAt,
      }));
      let st = await status(app);
      assert.equal(st.hasBackup, true);
      assert.deepEqual(st.profile, { name: 'Live estável', boost: true, power: true });

      res = await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true });
      assert.deepEqual(res.json, {
        ok: true,
        message: 'Modo Gaming aplicado em 3 processo(s) do Discord; 0 já estavam com prioridade baixa. Teste o áudio da call e restaure se houver cortes.',
      });
      assert.deepEqual(await classes([...discord, bystander, liveProc]),
        [BELOW_NORMAL, BELOW_NORMAL, BELOW_NORMAL, NORMAL, ABOVE_NORMAL]);
      text = fs.readFileSync(journalFile, 'utf8');
      const discordStarted = startedTimes(text);
      const recorded = discord.map((d) => d.pid).sort((a, b) => a - b)
        .map((pid) => ({ pid, started: discordStarted.get(pid), priority: NORMAL }));
      for (const e of recorded) assert.ok(e.started >= fileTime(startedAt - 2000), `PID ${e.pid}: ${e.started}`);
      assert.equal(text, journalText({
        originalPower: BALANCED,
        priorities: [{ pid: liveProc.pid, started: liveStarted, priority: NORMAL }],
        discordPriorities: recorded,
        appliedAt: /"appliedAt": "([^"]+)"/.exec(text)[1],
      }));
      res = await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true });
      assert.match(res.json.message, /^Modo Gaming aplicado em 0 processo\(s\) do Discord; 3 já estavam/);
      st = await status(app);
      assert.equal(st.hasDiscordBackup, true);
      assert.deepEqual(st.discordProfile, { name: 'Gaming', lowPriority: true });

      res = await apiJSON(app, 'POST', '/api/restore', {});
      assert.deepEqual(res.json, { ok: true, message: 'Configurações do LIVE Studio, energia e Discord restauradas.' });
      assert.deepEqual(await classes([liveProc, ...discord, bystander]), [NORMAL, NORMAL, NORMAL, NORMAL, NORMAL]);
      assert.equal(activePlan(scenario), BALANCED);
      // The LIVE Studio side is restored while Discord entries are pending, so the file is
      // rewritten, never deleted; the Discord side then leaves only the time of the last record.
      assert.match(fs.readFileSync(journalFile, 'utf8'),
        /^\{\n {2}"appliedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\n\}$/);
      st = await status(app);
      assert.equal(st.hasBackup, false);
      assert.deepEqual(st.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
      assert.deepEqual(st.discordProfile, { name: 'Monitoramento', lowPriority: false });

      // With nothing of Discord pending, a full restoration deletes the file.
      await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true });
      await apiJSON(app, 'POST', '/api/restore', {});
      assert.equal(fs.existsSync(journalFile), false);
      await stopAll();
    });

    test('an apply whose selected process ended follows no process', async () => {
      const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows });
      await followed(app, liveProc.pid);
      await liveProc.kill();
      const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Personalizado', boost: true, power: false });
      assert.deepEqual(res.json, {
        ok: false, message: 'Nenhuma nova otimização aplicada.',
        warning: 'LIVE Studio não detectado; prioridade não aplicada.',
      });
    });
  });

  describe(`exit (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('a successful exit answers, then the program ends with status 0', async () => {
      const app = await start({ scenario: powerScenario() });
      const res = await apiJSON(app, 'POST', '/api/exit', {});
      const answeredAt = Date.now();
      assert.deepEqual(res.json, { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
      const { code } = await Promise.race([app.exited, sleep(5000).then(() => ({ code: 'still running' }))]);
      assert.equal(code, 0);
      assert.ok(Date.now() - answeredAt < 3500);
    });

    test('an exit puts every pending change back before the program ends', { skip: !canRaise && 'needs root to raise a priority' }, async () => {
      const scenario = powerScenario();
      const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows });
      const discordProc = await startNamed('Discord.exe', { windows });
      const app = await start({ scenario });
      try {
        await followed(app, liveProc.pid);
        assert.equal((await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true })).json.ok, true);
        assert.equal((await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true })).json.ok, true);
        assert.deepEqual(await classes([liveProc, discordProc]), [ABOVE_NORMAL, BELOW_NORMAL]);
        const res = await apiJSON(app, 'POST', '/api/exit', {});
        assert.deepEqual(res.json, { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
        assert.deepEqual(await Promise.race([app.exited, sleep(5000).then(() => null)]), { code: 0, signal: null });
        assert.deepEqual(await classes([liveProc, discordProc]), [NORMAL, NORMAL]);
        assert.equal(activePlan(scenario), BALANCED);
      } finally {
        await app.kill();
        await stopAll();
      }
    });

    // Under Wine the job object that holds the child is ended the same way, but the Windows PID
    // in the fake's log cannot be looked up from here.
    test('a GPU reading still running at exit ends with the program', { skip: windows && 'the child is found by its Linux PID' }, async () => {
      const dir = tempDir('pavenor-gpu-');
      const powershell = path.join(dir, 'scenario.json');
      fs.writeFileSync(powershell, JSON.stringify({ output: '', exit: 0, delayMs: 100000 }));
      const app = await startWithTools({ windows, powercfg: powerScenario(), powershell });
      try {
        assert.equal((await apiJSON(app, 'POST', '/api/gpu', { enabled: true })).json.ok, true);
        const pid = await waitFor(() => {
          try { return JSON.parse(fs.readFileSync(powershell + '.log', 'utf8').split('\n')[0]).pid; } catch { return null; }
        }, { timeout: 40000, what: 'the GPU reading to start' });
        // Running, not merely a zombie that nobody has reaped yet.
        const alive = () => {
          try { return !/\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
        };
        assert.equal(alive(), true);
        assert.equal((await apiJSON(app, 'POST', '/api/exit', {})).json.ok, true);
        assert.deepEqual(await Promise.race([app.exited, sleep(10000).then(() => null)]), { code: 0, signal: null });
        await waitFor(() => !alive(), { what: 'the sleeping powershell to be gone' });
      } finally { await app.kill(); }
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

  describe(`crash safety (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('after a kill the pending backup is shown and "Restaurar tudo" puts every value back', { skip: !canRaise && 'needs root to raise a priority' }, async () => {
      const scenario = powerScenario();
      const dataDir = tempDir();
      const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows });
      const discordProc = await startNamed('Discord.exe', { windows });
      try {
        let app = await start({ dataDir, scenario });
        await followed(app, liveProc.pid);
        await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });
        await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true });
        assert.deepEqual(await classes([liveProc, discordProc]), [ABOVE_NORMAL, BELOW_NORMAL]);
        const journal = fs.readFileSync(path.join(dataDir, 'PavenorOptimizer', 'state.json'), 'utf8');
        await app.crash();
        assert.notEqual(app.proc.exitCode, 0);

        app = await start({ dataDir, scenario });
        try {
          // Loading leaves the file as it was.
          assert.equal(fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8'), journal);
          const st = await status(app);
          assert.equal(st.hasBackup, true);
          assert.equal(st.hasDiscordBackup, true);
          assert.deepEqual(st.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
          assert.deepEqual(st.discordProfile, { name: 'Monitoramento', lowPriority: false });
          const res = await apiJSON(app, 'POST', '/api/restore', {});
          assert.equal(res.json.ok, true);
          assert.deepEqual(await classes([liveProc, discordProc]), [NORMAL, NORMAL]);
          assert.equal(activePlan(scenario), BALANCED);
        } finally { await app.kill(); }
      } finally { await stopAll(); }
    });

    test('a kill while powercfg is switching the plan loses nothing recorded', async () => {
      const scenario = powerScenario({ commands: { '/setactive': { delayMs: 1500 } } });
      const dataDir = tempDir();
      let app = await start({ dataDir, scenario });
      const pending = apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true }).catch(() => null);
      await waitFor(() => powercfgRuns(scenario).some((a) => a[0] === '/setactive'), { what: 'the switch to start' });
      const killedAt = Date.now();
      await app.crash();
      await pending;
      const journal = JSON.parse(fs.readFileSync(path.join(dataDir, 'PavenorOptimizer', 'state.json'), 'utf8'));
      assert.equal(journal.originalPower, BALANCED);
      if (windows) {
        // The child ran in a job object that ends with the program's last handle to it.
        await sleep(Math.max(0, killedAt + 3000 - Date.now()));
        assert.equal(activePlan(scenario), BALANCED);
      } else {
        // The child ran in its own process group and finishes on its own.
        await waitFor(() => activePlan(scenario) === HIGH, { what: 'the orphaned switch to finish' });
      }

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
}
