// The automatic mode against the real programs: switched on through its endpoint, it tunes a
// LIVE Studio process as soon as one appears and puts everything back when it ends, the setting
// survives a restart, and a kill in the middle of an automatic apply is recovered as any other.
// Other fakes named like LIVE Studio on the same Linux machine would be seen too; CI runs alone.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, api, apiJSON as quickJSON, tempDir, waitFor, sleep, targets, killWine } from './lib/harness.mjs';
import { startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL, BELOW_NORMAL } from './lib/procs.mjs';
import { BALANCED, HIGH_PLAN, powerScenario, activePlan, powercfgRuns } from './lib/power.mjs';

const DEFAULTS = {
  enabled: false,
  profile: { name: 'Live estável', boost: true, power: true },
  discord: { name: 'Monitoramento', lowPriority: false },
};
const GAMING = {
  enabled: true,
  profile: { name: 'Live estável', boost: true, power: true },
  discord: { name: 'Gaming', lowPriority: true },
};
// Two samples are 3 s apart; a loaded machine under Wine gets far more.
const TWO_SAMPLES = { timeout: 60000 };
// A request may wait for the state lock while an automatic action runs powercfg.
const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });

for (const target of targets) {
  const { windows } = target;
  const canRaise = windows || process.getuid() === 0;
  const needsRoot = !canRaise && 'restoring a priority needs root on Linux';
  const start = (opts) => startWithTools({ windows, ...opts });
  const classes = (procs) => priorityClasses(procs.map((p) => p.pid), { windows });
  const logLines = (app) => app.log().split('\n').filter((l) => / automatic mode, /.test(l));

  describe(`automatic mode (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('off by default, stored only when set, and refused like the action endpoints', async () => {
      const app = await start({ powercfg: powerScenario() });
      try {
        assert.deepEqual((await apiJSON(app, 'GET', '/api/auto')).json, DEFAULTS);
        const cases = [
          [{ ...GAMING, profile: { name: 'Balanceado', boost: true, power: false } }, 'Dados inconsistentes'],
          [{ ...GAMING, profile: { name: 'balanceado', boost: false, power: false } }, 'Perfil inválido'],
          [{ ...GAMING, discord: { name: 'Gaming', lowPriority: false } }, 'Perfil incompatível'],
          [{ enabled: true, profile: GAMING.profile }, 'o campo "discord" é obrigatório'],
        ];
        for (const [body, text] of cases) {
          const res = await api(app, 'POST', '/api/auto', JSON.stringify(body));
          assert.equal(res.status, 400, JSON.stringify(body));
          assert.equal(res.body, text + '\n');
        }
        assert.equal((await api(app, 'POST', '/api/auto', JSON.stringify(GAMING), { 'Content-Type': 'text/plain' })).status, 415);
        assert.equal((await api(app, 'DELETE', '/api/auto')).status, 405);
        assert.equal((await api(app, 'GET', '/api/auto', undefined, { 'X-Pavenor-Token': 'x' })).status, 403);
        assert.equal(fs.existsSync(path.join(app.folder, 'settings.json')), false);
      } finally { await app.kill(); }
    });

    test('a live is tuned when it starts and restored when it ends; the setting outlives a restart', { skip: needsRoot }, async () => {
      const scenario = powerScenario();
      const dataDir = tempDir();
      const discord = await startNamed('Discord.exe', { windows });
      let app = await start({ dataDir, powercfg: scenario });
      try {
        const res = await apiJSON(app, 'POST', '/api/auto', GAMING);
        assert.deepEqual(res.json, { ok: true, message: 'Modo automático ativado.' });
        const settingsFile = path.join(app.folder, 'settings.json');
        assert.equal(fs.readFileSync(settingsFile, 'utf8'), JSON.stringify(GAMING));
        // Nothing runs before LIVE Studio does.
        await sleep(3500);
        assert.deepEqual(powercfgRuns(scenario), []);
        assert.deepEqual(await classes([discord]), [NORMAL]);

        const live = await startNamed('TikTok LIVE Studio.exe', { windows });
        const journalFile = path.join(app.folder, 'state.json');
        await waitFor(async () => activePlan(scenario) === HIGH_PLAN
          && (await classes([live, discord])).join() === [ABOVE_NORMAL, BELOW_NORMAL].join(),
        { ...TWO_SAMPLES, what: 'the automatic apply' });
        const journal = JSON.parse(fs.readFileSync(journalFile, 'utf8'));
        assert.equal(journal.originalPower, BALANCED);
        assert.deepEqual(journal.priorities.map((e) => [e.pid, e.priority]), [[live.pid, NORMAL]]);
        assert.deepEqual(journal.discordPriorities.map((e) => [e.pid, e.priority]), [[discord.pid, NORMAL]]);
        const st = (await apiJSON(app, 'GET', '/api/status')).json;
        assert.deepEqual(st.profile, GAMING.profile);
        assert.deepEqual(st.discordProfile, GAMING.discord);

        await live.kill();
        // Nothing left pending in the journal file, as after "Restaurar tudo".
        const pending = () => {
          const j = JSON.parse(fs.readFileSync(journalFile, 'utf8'));
          return Boolean(j.originalPower || j.priorities || j.discordPriorities);
        };
        await waitFor(async () => activePlan(scenario) === BALANCED && !pending()
          && (await classes([discord]))[0] === NORMAL, { ...TWO_SAMPLES, what: 'the automatic restore' });
        const after = (await apiJSON(app, 'GET', '/api/status')).json;
        assert.equal(after.hasBackup, false);
        assert.equal(after.hasDiscordBackup, false);
        assert.deepEqual(after.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
        const lines = logLines(app);
        assert.equal(lines.length, 3, lines.join('\n'));
        assert.match(lines[0], / automatic mode, profile Live estável: Perfil Live estável aplicado\. Ajustes reversíveis registrados\.$/);
        assert.match(lines[1], / automatic mode, Discord mode Gaming: Modo Gaming aplicado em 1 processo\(s\) do Discord; 0 já estavam com prioridade baixa\. /);
        assert.match(lines[2], / automatic mode, restore all: Configurações do LIVE Studio, energia e Discord restauradas\.$/);

        await app.kill();
        app = await start({ dataDir, powercfg: scenario });
        assert.deepEqual((await apiJSON(app, 'GET', '/api/auto')).json, GAMING);
        assert.doesNotMatch(app.log(), /settings read error/);
      } finally { await app.kill(); await stopAll(); }
    });

    test('a restore by hand during a live wins until LIVE Studio starts again', { skip: needsRoot }, async () => {
      const scenario = powerScenario();
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      const app = await start({ powercfg: scenario });
      try {
        await apiJSON(app, 'POST', '/api/auto', GAMING);
        await waitFor(async () => (await classes([live]))[0] === ABOVE_NORMAL, { ...TWO_SAMPLES, what: 'the automatic apply' });
        assert.equal((await apiJSON(app, 'POST', '/api/restore', {})).json.ok, true);
        assert.equal(activePlan(scenario), BALANCED);
        // Samples go on without LIVE Studio being started again: nothing is re-applied.
        const runs = powercfgRuns(scenario).length;
        await sleep(4000);
        assert.equal(powercfgRuns(scenario).length, runs);
        assert.deepEqual(await classes([live]), [NORMAL]);
        assert.equal(logLines(app).length, 2);
      } finally { await app.kill(); await stopAll(); }
    });

    test('a kill during an automatic apply is recovered at the next start as today', async () => {
      const scenario = powerScenario({ commands: { '/setactive': { delayMs: 1500 } } });
      const dataDir = tempDir();
      let app = await start({ dataDir, powercfg: scenario });
      await apiJSON(app, 'POST', '/api/auto', { ...GAMING, profile: { name: 'Foco no jogo', boost: false, power: true } });
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      await waitFor(() => powercfgRuns(scenario).some((a) => a[0] === '/setactive'), { ...TWO_SAMPLES, what: 'the switch to start' });
      const killedAt = Date.now();
      await app.crash();
      await live.kill();
      const journalFile = path.join(dataDir, 'PavenorOptimizer', 'state.json');
      const journal = fs.readFileSync(journalFile, 'utf8');
      assert.equal(JSON.parse(journal).originalPower, BALANCED);
      if (windows) {
        await sleep(Math.max(0, killedAt + 3000 - Date.now()));
      } else {
        await waitFor(() => activePlan(scenario) === HIGH_PLAN, { what: 'the orphaned switch to finish' });
      }

      const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
      delete s.commands;
      fs.writeFileSync(scenario, JSON.stringify(s));
      app = await start({ dataDir, powercfg: scenario });
      try {
        // Loaded and shown, never undone on its own: LIVE Studio is not running.
        const st = (await apiJSON(app, 'GET', '/api/status')).json;
        assert.equal(st.hasBackup, true);
        assert.equal(fs.readFileSync(journalFile, 'utf8'), journal);
        assert.equal((await apiJSON(app, 'GET', '/api/auto')).json.enabled, true);
        const res = await apiJSON(app, 'POST', '/api/restore', {});
        assert.equal(res.json.ok, true);
        assert.equal(activePlan(scenario), BALANCED);
        assert.equal(fs.existsSync(journalFile), false);
      } finally { await app.kill(); }
    });
  });
}

describe('automatic mode and a server that cannot start (Linux program)', () => {
  after(stopAll);

  // In a network namespace of its own whose one local port the program already holds (inherited
  // from its launcher), the listener cannot bind, while the automatic mode may already be tuning
  // the LIVE Studio found by the first sample.
  // What a killed run left in the journal makes the outcome certain: the start that ends there
  // must put everything back, as the panel's exit does.
  test('a start whose server fails puts everything back before it ends', { skip: process.getuid() !== 0 && 'a network namespace and restoring a priority need root' }, async () => {
    const scenario = powerScenario();
    const live = await startNamed('TikTok LIVE Studio.exe');
    const discord = await startNamed('Discord.exe');
    const dataDir = tempDir();
    fs.mkdirSync(path.join(dataDir, 'PavenorOptimizer'));
    fs.writeFileSync(path.join(dataDir, 'PavenorOptimizer', 'settings.json'), JSON.stringify(GAMING));
    const first = await startWithTools({ powercfg: scenario, dataDir });
    try {
      await waitFor(async () => {
        const [l, d] = await priorityClasses([live.pid, discord.pid]);
        return l === ABOVE_NORMAL && d === BELOW_NORMAL && activePlan(scenario) === HIGH_PLAN;
      }, { ...TWO_SAMPLES, what: 'the automatic apply' });
      await first.crash();

      const noFreePort = [
      'unshare', '--net', '--', '/usr/bin/perl', '-MSocket', '-e',
      'open(my $f, ">", "/proc/sys/net/ipv4/ip_local_port_range") or die; print $f "40000 40000\\n"; close $f or die; ' +
      '$^F = 100; socket(my $s, PF_INET, SOCK_STREAM, 0) or die; ' +
      'bind($s, sockaddr_in(40000, inet_aton("127.0.0.1"))) or die "bind: $!"; exec @ARGV or die', '--'];
    const app = await startWithTools({ powercfg: scenario, dataDir, waitUrl: false, launcher: noFreePort });
      try {
        assert.deepEqual(await Promise.race([app.exited, sleep(30000)]), { code: 0, signal: null });
        assert.match(app.log(), / failed to start local server: /);
        assert.deepEqual(await priorityClasses([live.pid, discord.pid]), [NORMAL, NORMAL]);
        assert.equal(activePlan(scenario), BALANCED);
        // The Discord half rewrites the journal rather than removing it: nothing is left in it.
        const journal = JSON.parse(fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8'));
        assert.deepEqual(Object.keys(journal), ['appliedAt'], JSON.stringify(journal));
      } finally { await app.kill(); }
    } finally { await first.kill(); await live.kill(); await discord.kill(); }
  });
});
