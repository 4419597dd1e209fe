// One instance per data folder, the way back to a running panel, and the clean end when the
// system asks (signals on Linux, the end of the session on Windows).
// e2e: serial (at the end of the session the plan must be back within 5 s)
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import {
  startPavenor, startWithTools, apiJSON, httpRequest, tempDir, waitFor, sleep, targets, killWine, wine,
  winPath, ensureWineserver, root,
} from './lib/harness.mjs';
import { spawn } from 'node:child_process';
import { startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL } from './lib/procs.mjs';

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
const HIGH = '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c';

function powerScenario() {
  const file = path.join(tempDir('pavenor-power-'), 'scenario.json');
  fs.writeFileSync(file, JSON.stringify({ active: BALANCED }));
  return file;
}
const activePlan = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).active;
const powercfgRuns = (file) => {
  try {
    return fs.readFileSync(file + '.log', 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).args[0]);
  } catch { return []; }
};
const browserUrls = (app) => {
  try { return fs.readFileSync(app.urlFile, 'utf8').trim().split('\n').filter(Boolean); } catch { return []; }
};
const startLines = (app) => app.log().split('\n').filter((l) => l.endsWith(' iniciado somente em loopback'));
const slow = { idleMs: 30000 };  // tuning requests, which may wait for powercfg.exe runs
const ended = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => 'still running')]);

// A journal entry for a process that no longer runs: pending, never touched by a second start.
const PENDING = '{\n  "originalPower": "' + BALANCED + '",\n  "appliedAt": "2026-03-14T21:07:45-03:00"\n}';

for (const target of targets) {
  const { windows } = target;
  const limit = windows ? 60000 : 10000;

  describe(`one instance per data folder (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('a second start shows the running panel, touches nothing and ends with status 0', async () => {
      const dataDir = tempDir();
      const folder = path.join(dataDir, 'PavenorOptimizer');
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, 'state.json'), PENDING);
      const first = await startPavenor({ windows, dataDir });
      try {
        assert.equal(fs.readFileSync(path.join(folder, 'pavenor.url'), 'utf8'), first.url + '\n');
        const second = await startPavenor({ windows, dataDir, bin: first.binDir, waitUrl: false });
        assert.deepEqual(await ended(second, limit), { code: 0, signal: null });
        // The browser was sent to the first instance's panel again; no other panel exists.
        await waitFor(() => browserUrls(first).length > 1, { timeout: limit, what: 'the second browser launch' });
        assert.deepEqual(browserUrls(first), [first.url, first.url]);
        if (!windows) assert.equal(second.stdout, `Pavenor Optimizer: painel em ${first.url}\n`);
        const lines = first.log().trim().split('\n');
        assert.equal(startLines(first).length, 1);
        assert.match(lines.at(-1), new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d already running, panel at ${first.url}$`));
        assert.equal(fs.readFileSync(path.join(folder, 'state.json'), 'utf8'), PENDING);
        const st = await apiJSON(first, 'GET', '/api/status');
        assert.equal(st.status, 200);
        assert.equal(st.json.hasBackup, true);
      } finally { await first.kill(); }
    });

    test('two data folders hold two independent instances', async () => {
      const a = await startPavenor({ windows });
      const b = await startPavenor({ windows });
      try {
        assert.notEqual(a.host, b.host);
        for (const app of [a, b]) {
          assert.equal((await httpRequest(app, { path: '/' })).status, 200);
          assert.equal(startLines(app).length, 1);
          assert.equal(app.proc.exitCode, null);
        }
      } finally { await a.kill(); await b.kill(); }
    });

    test('an address left by a killed instance is ignored: the next start is the first instance', async () => {
      const dataDir = tempDir();
      const killed = await startPavenor({ windows, dataDir });
      await killed.crash();
      const addressFile = path.join(killed.folder, 'pavenor.url');
      assert.equal(fs.readFileSync(addressFile, 'utf8'), killed.url + '\n');
      const next = await startPavenor({ windows, dataDir });
      try {
        assert.equal((await httpRequest(next, { path: '/' })).status, 200);
        assert.equal(startLines(next).length, 2);
        assert.equal(fs.readFileSync(addressFile, 'utf8'), next.url + '\n');
        assert.equal(next.log().includes('already running'), false);
      } finally { await next.kill(); }
    });
  });
}

describe('the lock file held by another program (Windows program under Wine)', () => {
  after(killWine);

  // What an antivirus, backup or indexing tool does: the file open for reading, with every kind
  // of sharing allowed.
  test('a program holding pavenor.lock with full sharing is no second instance: the panel is served', async () => {
    const dataDir = tempDir();
    const folder = path.join(dataDir, 'PavenorOptimizer');
    fs.mkdirSync(folder);
    ensureWineserver();
    const holder = spawn(wine, [path.join(root, 'build/windows/fakes/holdfile.exe'), winPath(path.join(folder, 'pavenor.lock'))],
      { env: { ...process.env, WINEDEBUG: '-all' }, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    let out = '';
    holder.stdout.on('data', (d) => (out += d));
    try {
      await waitFor(() => out.includes('held'), { timeout: 60000, what: 'the file held' });
      const app = await startPavenor({ windows: true, dataDir });
      try {
        assert.equal((await httpRequest(app, { path: '/' })).status, 200);
        assert.equal(startLines(app).length, 1);
        assert.equal(app.log().includes('already running'), false);
        assert.equal(fs.readFileSync(path.join(folder, 'pavenor.url'), 'utf8'), app.url + '\n');
        // The lock is still taken: a second start shows this panel.
        const second = await startPavenor({ windows: true, dataDir, bin: app.binDir, waitUrl: false });
        assert.deepEqual(await ended(second, 60000), { code: 0, signal: null });
        assert.match(app.log().trim().split('\n').at(-1), / already running, panel at /);
      } finally { await app.kill(); }
    } finally {
      try { process.kill(-holder.pid, 'SIGKILL'); } catch {}
    }
  });
});

for (const target of targets) {
  const { windows } = target;
  describe(`exit while another client applies (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('once exit has answered, no apply gets through and nothing is left changed', { skip: !windows && process.getuid() !== 0 && 'needs root to raise a priority' }, async () => {
      const scenario = powerScenario();
      const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows });
      const app = await startWithTools({ windows, powercfg: scenario });
      try {
        await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === liveProc.pid,
          { timeout: windows ? 30000 : 10000, what: 'the LIVE Studio stand-in followed' });
        let exited = false;
        const refusals = [];
        const client = (async () => {
          for (let last = false; !last;) {
            last = exited;
            const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true }, slow)
              .catch(() => null);  // the program may be gone
            if (last && res) refusals.push([res.status, res.body]);
          }
        })();
        await waitFor(() => powercfgRuns(scenario).includes('/setactive'), { timeout: 30000, what: 'a first apply' });
        const res = await apiJSON(app, 'POST', '/api/exit', {}, slow);
        exited = true;
        await client;
        assert.deepEqual(res.json, { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
        for (const r of refusals) assert.deepEqual(r, [409, 'O programa está encerrando; nenhuma alteração foi feita.\n']);
        assert.deepEqual(await ended(app, 10000), { code: 0, signal: null });
        assert.deepEqual(await priorityClasses([liveProc.pid], { windows }), [NORMAL]);
        assert.equal(activePlan(scenario), BALANCED);
        assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
      } finally { await app.kill(); await liveProc.kill(); }
    });
  });
}

describe('the end requested by a signal (Linux program)', () => {
  after(stopAll);

  async function appliedLiveStable(scenario) {
    const liveProc = await startNamed('TikTok LIVE Studio.exe');
    const app = await startWithTools({ powercfg: scenario });
    await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === liveProc.pid,
      { what: 'the LIVE Studio stand-in followed' });
    const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true }, slow);
    assert.equal(res.json.ok, true, JSON.stringify(res.json));
    assert.deepEqual(await priorityClasses([liveProc.pid]), [ABOVE_NORMAL]);
    assert.equal(activePlan(scenario), HIGH);
    return { app, liveProc };
  }

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} restores everything, then the program ends with status 0`, { skip: process.getuid() !== 0 && 'needs root to raise a priority' }, async () => {
      const scenario = powerScenario();
      const { app, liveProc } = await appliedLiveStable(scenario);
      try {
        process.kill(app.proc.pid, signal);
        assert.deepEqual(await ended(app, 10000), { code: 0, signal: null });
        assert.deepEqual(await priorityClasses([liveProc.pid]), [NORMAL]);
        assert.equal(activePlan(scenario), BALANCED);
        assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
        assert.equal(fs.existsSync(path.join(app.folder, 'pavenor.url')), false);
      } finally { await app.kill(); await liveProc.kill(); }
    });
  }

  // systemd's session scopes send SIGHUP right behind SIGTERM: one request, told twice.
  test('SIGTERM and SIGHUP back to back restore everything, then the program ends with status 0', { skip: process.getuid() !== 0 && 'needs root to raise a priority' }, async () => {
    const scenario = powerScenario();
    const { app, liveProc } = await appliedLiveStable(scenario);
    try {
      process.kill(app.proc.pid, 'SIGTERM');
      process.kill(app.proc.pid, 'SIGHUP');
      assert.deepEqual(await ended(app, 10000), { code: 0, signal: null });
      assert.deepEqual(await priorityClasses([liveProc.pid]), [NORMAL]);
      assert.equal(activePlan(scenario), BALANCED);
      assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
    } finally { await app.kill(); await liveProc.kill(); }
  });

  // Standard output and error are a pipe nobody reads any more (`pavenor | head`): the writes
  // fail, the program goes on.
  test('a closed standard output and error end nothing', async () => {
    const closedPipe = ['/usr/bin/perl', '-e',
      'pipe(my $r, my $w) or die; close $r; open(STDOUT, ">&", $w) or die; open(STDERR, ">&", $w) or die; exec @ARGV or die', '--'];
    const app = await startWithTools({ powercfg: powerScenario(), launcher: closedPipe });
    try {
      assert.equal((await apiJSON(app, 'GET', '/api/status')).status, 200);
      assert.equal(await ended(app, 500), 'still running');
      assert.match(app.log(), / iniciado somente em loopback\n/);
    } finally { await app.kill(); }
  });

  test('a second signal while restoring ends at once with status 0, the journal intact', { skip: process.getuid() !== 0 && 'needs root to raise a priority' }, async () => {
    const scenario = powerScenario();
    const { app, liveProc } = await appliedLiveStable(scenario);
    try {
      // Reading the active plan now takes long, so the restoration is still running.
      const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
      s.commands = { '/getactivescheme': { delayMs: 20000 } };
      fs.writeFileSync(scenario, JSON.stringify(s));
      const runs = powercfgRuns(scenario).length;
      process.kill(app.proc.pid, 'SIGTERM');
      await waitFor(() => powercfgRuns(scenario).length > runs, { what: 'the restoration under way' });
      process.kill(app.proc.pid, 'SIGTERM');
      assert.deepEqual(await ended(app, 10000), { code: 0, signal: null });
      assert.equal(activePlan(scenario), HIGH);
      const journal = fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8');
      assert.equal(JSON.parse(journal).originalPower, BALANCED, journal);

      // The next start shows what is left, and "Restaurar tudo" puts it back.
      s.commands = {};
      fs.writeFileSync(scenario, JSON.stringify(s));
      const next = await startWithTools({ powercfg: scenario, dataDir: app.dataDir });
      try {
        assert.equal((await apiJSON(next, 'GET', '/api/status')).json.hasBackup, true);
        assert.equal((await apiJSON(next, 'POST', '/api/restore', {}, slow)).json.ok, true);
        assert.equal(activePlan(scenario), BALANCED);
      } finally { await next.kill(); }
    } finally { await app.kill(); await liveProc.kill(); }
  });
});

describe('the end of the Windows session (Windows program under Wine)', () => {
  after(async () => { await stopAll(); killWine(); });

  // wineboot --end-session sends WM_QUERYENDSESSION and WM_ENDSESSION to every top-level window
  // of the prefix, the program's hidden one included, as Windows does at log-off.
  test('the end of the session restores everything, then the program ends with status 0', async () => {
    const scenario = powerScenario();
    const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows: true });
    const app = await startWithTools({ windows: true, powercfg: scenario });
    try {
      await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === liveProc.pid,
        { timeout: 30000, what: 'the LIVE Studio stand-in followed' });
      const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true }, slow);
      assert.equal(res.json.ok, true, JSON.stringify(res.json));
      assert.deepEqual(await priorityClasses([liveProc.pid], { windows: true }), [ABOVE_NORMAL]);
      await new Promise((resolve) => {
        execFile(wine, ['wineboot', '--end-session'], { env: { ...process.env, WINEDEBUG: '-all' }, timeout: 60000 }, () => resolve());
      });
      assert.deepEqual(await ended(app, 60000), { code: 0, signal: null });
      assert.equal(activePlan(scenario), BALANCED);
      assert.equal(fs.existsSync(path.join(app.folder, 'state.json')), false);
      assert.equal(fs.existsSync(path.join(app.folder, 'pavenor.url')), false);
      assert.deepEqual(powercfgRuns(scenario).slice(-1), ['/setactive']);
      assert.deepEqual(await priorityClasses([liveProc.pid], { windows: true }), [NORMAL]);
    } finally { await app.kill(); await liveProc.kill(); }
  });

  // Windows ends a program without a visible window that is still busy a few seconds after the
  // request; the harness does the same 5 s after it. Every powercfg run takes 2 s, and the
  // request comes as an apply is switching to High performance.
  test('the end of the session, with an apply under way and a slow powercfg, puts the original plan back within 5 s', async () => {
    const scenario = powerScenario();
    fs.writeFileSync(scenario, JSON.stringify({ active: BALANCED, delayMs: 2000 }));
    const liveProc = await startNamed('TikTok LIVE Studio.exe', { windows: true });
    const app = await startWithTools({ windows: true, powercfg: scenario });
    try {
      await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === liveProc.pid,
        { timeout: 30000, what: 'the LIVE Studio stand-in followed' });
      const applying = apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true }, slow)
        .catch(() => null);
      await waitFor(() => powercfgRuns(scenario).includes('/setactive'), { timeout: 30000, interval: 20, what: 'the switch to High performance' });
      const asked = Date.now();
      execFile(wine, ['wineboot', '--end-session'], { env: { ...process.env, WINEDEBUG: '-all' }, timeout: 60000 }, () => {});
      await sleep(5000 - (Date.now() - asked));
      await app.crash();
      await applying;
      assert.equal(activePlan(scenario), BALANCED, JSON.stringify(powercfgRuns(scenario)));
    } finally { await app.kill(); await liveProc.kill(); }
  });
});
