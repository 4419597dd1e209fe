// Full speed for the LIVE Studio tree, against the real programs. The Linux program has no power
// throttling: it refuses the switch and says "supported": false. Wine implements neither call
// (SetProcessInformation with ProcessPowerThrottling answers "not implemented", and its kernel32
// has no GetProcessInformation), so under Wine the program's requests are read from its trace
// (OutputDebugStringA, printed on Wine's debugstr channel), a refused process is left out of the
// journal, and every way out of a profile is proven on a journal that a crashed run left behind.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  startWithTools, api, apiJSON as quickJSON, waitFor, targets, killWine, wine, winPath, root, tempDir,
  ensureWineserver,
} from './lib/harness.mjs';
import { startNamed, startWithChild, stopAll, follow } from './lib/procs.mjs';
import { powerScenario } from './lib/power.mjs';

const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });
const TRACE_ENV = { WINEDEBUG: '-all,warn+debugstr' };
const UNSUPPORTED = 'Velocidade máxima disponível apenas no Windows.\n';
const trayShellExe = path.join(root, 'build/windows/fakes/tray_shell.exe');
const wineEnv = () => ({ ...process.env, WINEDEBUG: '-all' });

// The power throttling requests the Windows program made, in order, from its trace.
function requests(app) {
  const line = /pavenor: (Get|Set)ProcessInformation\(ProcessPowerThrottling\) pid (\d+) control 0x([0-9a-f]+) state 0x([0-9a-f]+): (ok|error \d+)/g;
  return [...app.stderr.matchAll(line)].map(([, call, pid, control, state, result]) =>
    ({ call, pid: Number(pid), control: parseInt(control, 16), state: parseInt(state, 16), result }));
}

const journalOf = (app) => path.join(app.folder, 'state.json');
const readJournal = (app) => (fs.existsSync(journalOf(app)) ? fs.readFileSync(journalOf(app), 'utf8') : null);

// A creation time as the Linux program counts it: the start tick after boot, plus the boot time,
// in 100-ns units since 1601.
function linuxStarted(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = BigInt(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const btime = BigInt(/^btime (\d+)$/m.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]);
  const hz = BigInt(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
  return ticks * (10000000n / hz) + (btime + 11644473600n) * 10000000n;
}

// A journal left by a crashed run with full speed on: the followed LIVE Studio as recorded (in
// efficiency mode before), a PID that another program has now (the Discord stand-in, with a
// creation time it cannot have), and a process that has ended.
const GONE = 4000000;
function crashedJournal({ live, started, discord }) {
  const entry = (pid, when, state) => `    {\n      "pid": ${pid},\n      "started": ${when},\n${state}\n    }`;
  return '{\n  "fullSpeed": [\n' + [
    entry(live, started, '      "controlMask": 1,\n      "stateMask": 1'),
    entry(discord, started - 10000000n, '      "stateRead": false'),
    entry(GONE, 133000000000000000n, '      "stateRead": false'),
  ].join(',\n') + '\n  ],\n  "appliedAt": "2026-03-14T21:07:45-03:00"\n}';
}

// The shell's stand-in under Wine (tests/fakes/tray_shell.cpp): the icon is added to it, and it
// sends the icon's menu commands to the program.
async function startShell() {
  ensureWineserver();
  const log = path.join(tempDir('pavenor-shell-'), 'shell.log');
  const proc = spawn(wine, [trayShellExe, 'shell', winPath(log)], { env: wineEnv(), stdio: 'ignore', detached: true });
  await waitFor(() => fs.existsSync(log), { timeout: 60000, what: 'the shell stand-in' });
  return {
    adds: () => fs.readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('add ')).length,
    // Asynchronous: the program may act on the command before Wine's process has even ended,
    // and its trace must be read meanwhile.
    command: (id) => new Promise((resolve, reject) => {
      execFile(wine, [trayShellExe, 'post', 'command', String(id)], { env: wineEnv() },
        (error) => (error ? reject(error) : resolve()));
    }),
    stop: () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch {} },
  };
}

// Lets the event loop poll its pipes at least once from now on (two turns: the current one may
// have polled already), so that what a program printed before now has been read.
async function ioTurn() {
  for (let i = 0; i < 2; i++) await new Promise((resolve) => setImmediate(resolve));
}

function endSession(app) {
  if (!app.windows) return app.kill('SIGTERM');
  return new Promise((resolve) => {
    execFile(wine, ['wineboot', '--end-session'], { env: wineEnv(), timeout: 60000 }, () => resolve());
  });
}

for (const target of targets) {
  const { windows } = target;
  const env = windows ? TRACE_ENV : {};

  describe(`full speed for LIVE Studio (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('the switch: read, set, strict body; refused where the system has no power throttling', async () => {
      const app = await startWithTools({ windows });
      try {
        const unsupported = windows ? {} : { supported: false };
        assert.deepEqual((await apiJSON(app, 'GET', '/api/fullspeed')).json, { enabled: false, ...unsupported });
        const on = await api(app, 'POST', '/api/fullspeed', '{"enabled":true}');
        if (windows) {
          assert.equal(on.status, 200);
          assert.deepEqual(JSON.parse(on.body), { enabled: true });
        } else {
          assert.equal(on.status, 400);
          assert.equal(on.body, UNSUPPORTED);
          assert.match(on.headers['content-type'], /^text\/plain/);
        }
        assert.deepEqual((await apiJSON(app, 'GET', '/api/fullspeed')).json, { enabled: windows, ...unsupported });
        assert.deepEqual((await apiJSON(app, 'POST', '/api/fullspeed', { enabled: false })).json,
          { enabled: false, ...unsupported });
        for (const body of ['{"enabled":"sim"}', '{}', '{"enabled":true,"x":1}', '{"enabled":true} {}']) {
          assert.equal((await api(app, 'POST', '/api/fullspeed', body)).status, 400, body);
        }
        assert.equal((await api(app, 'POST', '/api/fullspeed', '{"enabled":false}', { 'Content-Type': 'text/plain' })).status, 415);
        assert.equal((await api(app, 'GET', '/api/fullspeed', undefined, { 'X-Pavenor-Token': 'x' })).status, 403);
        assert.deepEqual((await apiJSON(app, 'GET', '/api/fullspeed')).json, { enabled: false, ...unsupported });
        assert.equal(fs.existsSync(journalOf(app)), false);
      } finally { await app.kill(); }
    });

    if (windows) {
      test('a profile with the switch on asks for every process of the tree; refused, none stays recorded', async () => {
        const live = await startWithChild('TikTok LIVE Studio.exe', { windows });
        const discord = await startNamed('Discord.exe', { windows });
        const app = await startWithTools({ windows, powercfg: powerScenario(), env });
        try {
          await follow(app, live.pid, { timeout: 30000 });
          assert.deepEqual((await apiJSON(app, 'POST', '/api/fullspeed', { enabled: true })).json, { enabled: true });
          assert.deepEqual(requests(app), [], 'nothing asked with no profile in force');

          const res = (await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true })).json;
          assert.equal(res.ok, true, JSON.stringify(res));
          assert.equal(res.message, 'Perfil aplicado com limitações.');
          for (const pid of [live.pid, live.childPid]) {
            assert.match(res.warning, new RegExp(`Velocidade máxima não aplicada ao PID ${pid}: `));
          }
          const asked = requests(app);
          for (const pid of [live.pid, live.childPid]) {
            const own = asked.filter((r) => r.pid === pid);
            // Read first (Wine has no GetProcessInformation), then both flags controlled and off;
            // "not implemented" is not the refusal of the timer flag, so no second try without it.
            assert.deepEqual(own.slice(0, 2).map((r) => [r.call, r.control, r.state, r.result]),
              [['Get', 0, 0, 'error 127'], ['Set', 5, 0, 'error 1']], JSON.stringify(own));
          }
          assert.equal(asked.some((r) => r.pid === discord.pid || (r.call === 'Set' && r.control === 1)), false);
          const journal = readJournal(app);
          assert.equal(journal.includes('fullSpeed'), false, journal);
          assert.match(journal, new RegExp(`"pid": ${live.pid},`));  // the priority, recorded as ever

          assert.equal((await apiJSON(app, 'POST', '/api/restore', {})).json.ok, true);
          assert.equal(fs.existsSync(journalOf(app)), false);
        } finally { await app.kill(); await live.kill(); await discord.kill(); }
      });
    }

    test('a journal left by a crash: every way out empties its records, with the identity checks of priorities', async () => {
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      const discord = await startNamed('Discord.exe', { windows });
      const scenario = powerScenario();
      let app = await startWithTools({ windows, powercfg: scenario, env });
      const dataDir = app.dataDir;
      let shell;
      try {
        await follow(app, live.pid, { timeout: 30000 });
        // The LIVE Studio stand-in's creation time, as the program reads it.
        let started;
        if (windows) {
          assert.equal((await apiJSON(app, 'POST', '/api/apply', { name: 'Personalizado', boost: true, power: false })).json.ok, true);
          started = BigInt(new RegExp(`"pid": ${live.pid},\\n\\s+"started": (\\d+)`).exec(readJournal(app))[1]);
          assert.equal((await apiJSON(app, 'POST', '/api/restore', {})).json.ok, true);
        } else {
          started = linuxStarted(live.pid);
        }
        await app.crash();
        if (windows) {
          shell = await startShell();
        }

        // The session's end comes last: under Wine it ends the shell's stand-in too.
        const ways = [
          ['"Restaurar tudo"', (a) => apiJSON(a, 'POST', '/api/restore', {}).then((r) => assert.equal(r.json.ok, true, r.body))],
          ['"Balanceado"', (a) => apiJSON(a, 'POST', '/api/apply', { name: 'Balanceado', boost: false, power: false })
            .then((r) => assert.equal(r.json.ok, true, r.body))],
          ...(windows ? [['the icon\'s "Restaurar tudo"', async (_a, addsBefore) => {
            await waitFor(() => shell.adds() > addsBefore, { timeout: 30000, what: 'the icon' });
            await shell.command(2);
          }]] : []),
          ['"Restaurar e encerrar"', async (a) => {
            assert.equal((await apiJSON(a, 'POST', '/api/exit', {})).json.ok, true);
            assert.deepEqual(await a.exited, { code: 0, signal: null });
          }],
          ['the end of the session', async (a) => {
            await endSession(a);
            assert.equal((await a.exited).code, 0);
          }],
        ];
        for (const [way, leave] of ways) {
          fs.writeFileSync(path.join(app.folder, 'state.json'),
            crashedJournal({ live: live.pid, started, discord: discord.pid }));
          const addsBefore = shell?.adds() ?? 0;
          app = await startWithTools({ windows, powercfg: scenario, env, dataDir });
          try {
            assert.equal((await apiJSON(app, 'GET', '/api/status')).json.hasBackup, true, way);
            await leave(app, addsBefore);
            await waitFor(() => !fs.existsSync(journalOf(app)), { timeout: 60000, what: `the journal emptied by ${way}` });
            if (windows) {
              // The trace was written before the journal was emptied; the pipe is read by now.
              await ioTurn();
              // Handed back as recorded, only to the instance recorded: nothing asked of the
              // Discord stand-in (another creation time) or of the ended process.
              const asked = requests(app).filter((r) => r.call === 'Set');
              assert.deepEqual(asked.map((r) => [r.pid, r.control, r.state]), [[live.pid, 1, 1]], `${way}: ${JSON.stringify(asked)}`);
            }
          } finally {
            if (app.proc.exitCode === null) await app.crash();
          }
        }
      } finally {
        if (app.proc.exitCode === null) await app.kill();
        shell?.stop();
        await live.kill();
        await discord.kill();
      }
    });
  });
}
