// The GPU reading in-process: pavenor.exe under Wine takes the GPU engine counters from a scripted
// pdh.dll (tests/fakes/pdh.cpp) put in the prefix's system32 for the test, and falls back to the
// PowerShell command when they cannot serve. Without the counters (the Linux program, Wine's own
// pdh.dll) every reply stays as it was: no tree share.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  root, targets, tempDir, waitFor, startWithTools, apiJSON, killWine, ensureWineserver, sleep,
} from './lib/harness.mjs';
import { startWithChild, follow, stopAll } from './lib/procs.mjs';

const fakePdh = path.join(root, 'build/windows/fakes/system32/pdh.dll');
const engine = (pid, type, n = 0) => `pid_${pid}_luid_0x00000000_0x0000A18D_phys_0_eng_${n}_engtype_${type}`;
const READ_MESSAGE = 'Estimativa agregada dos contadores WDDM (não equivale ao uso total da placa).';
const WAITING = { enabled: true, available: false, usage3d: 0, videoEncode: 0,
  message: 'Aguardando a próxima leitura WDDM (até 12 segundos).' };
const OFF = { enabled: false, available: false, usage3d: 0, videoEncode: 0, message: 'Leitura opcional desativada' };
const METRIC_KEYS = ['cpu', 'ram', 'ramUsedGB', 'ramTotalGB', 'liveCPU', 'liveRAMMB', 'livePID', 'liveCount',
  'processes', 'discord', 'gpu', 'sampleTime'];
const WITH_SHARE = [...METRIC_KEYS.slice(0, -1), 'liveGPU', 'sampleTime'];
// A PID that no process of the test has.
const OTHER = 999990;

// The fake pdh.dll in the prefix's system32 until the returned function puts the prefix's own
// file back. Files are swapped by rename, so no process ever maps a half-written one.
function installFakePdh() {
  ensureWineserver();
  const prefix = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
  const system = path.join(prefix, 'drive_c/windows/system32/pdh.dll');
  const saved = `${system}.pavenor-saved`;
  if (!fs.existsSync(saved)) fs.renameSync(system, saved); // else a run cut short left it there
  fs.copyFileSync(fakePdh, `${system}.tmp`);
  fs.renameSync(`${system}.tmp`, system);
  return () => fs.renameSync(saved, system);
}

// Scenario files of the two fakes and their logs.
function scripts() {
  const dir = tempDir('pavenor-gpu-');
  const pdh = path.join(dir, 'pdh.json');
  const powershell = path.join(dir, 'powershell.json');
  const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);
  return {
    pdh, powershell,
    scriptPdh: (s) => fs.writeFileSync(pdh, JSON.stringify(s)),
    scriptPowershell: (usage3d) => fs.writeFileSync(powershell, JSON.stringify({ output: JSON.stringify({ usage3d, encode: 1 }) + '\n' })),
    pdhCalls: () => lines(`${pdh}.log`),
    powershellRuns: () => lines(`${powershell}.log`),
  };
}

async function metricsOf(app) {
  return (await apiJSON(app, 'GET', '/api/status')).json.metrics;
}

async function switchGpu(app, enabled) {
  assert.deepEqual((await apiJSON(app, 'POST', '/api/gpu', { enabled })).json, { ok: true, message: 'Monitoramento GPU atualizado' });
}

const reading = (app, pick, what) => waitFor(async () => {
  const m = await metricsOf(app);
  return pick(m) ? m : null;
}, { timeout: 40000, interval: 250, what });

describe('GPU reading through the in-process counters (Windows program under Wine)', () => {
  after(() => killWine());

  test("sums, caps and the LIVE Studio tree's own share; no powershell.exe; closed when off and at exit", async () => {
    const s = scripts();
    s.scriptPowershell(1);
    const restore = installFakePdh();
    let app;
    try {
      const live = await startWithChild('TikTok LIVE Studio.exe', { windows: true });
      const instances = (root3d, other3d) => [
        [engine(live.pid, '3D'), root3d],
        [engine(live.childPid, '3D', 1), 12.25],
        [engine(live.childPid, 'VideoEncode', 2), 45.5],
        [engine(live.pid, 'Copy', 3), 50], // neither 3D nor encode
        [engine(OTHER, '3D'), other3d],
        [engine(OTHER, 'VideoEncode', 1).toUpperCase(), 20],
        [`pid_x_luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_3D`, 2], // no PID: the total only
      ];
      s.scriptPdh({ instances: instances(30, 80) });
      app = await startWithTools({ windows: true, powershell: s.powershell,
        env: { WINEDLLOVERRIDES: 'pdh=n', PAVENOR_FAKE_PDH: s.pdh } });
      await follow(app, live.pid, { timeout: 30000 });
      await reading(app, (m) => m.liveCount === 2, 'the tree of two');

      await switchGpu(app, true);
      await reading(app, (m) => JSON.stringify(m.gpu) === JSON.stringify(WAITING), 'the waiting record');
      const first = await reading(app, (m) => m.gpu.available, 'a reading of the counters');
      assert.deepEqual(Object.keys(first), WITH_SHARE);
      assert.deepEqual(Object.keys(first.gpu), ['enabled', 'available', 'usage3d', 'videoEncode', 'message', 'timestamp']);
      // 30 + 12.25 + 80 + 2 (+ 0 for Copy) is over 100; encode is 45.5 + 20.
      assert.deepEqual([first.gpu.enabled, first.gpu.usage3d, first.gpu.videoEncode, first.gpu.message], [true, 100, 65.5, READ_MESSAGE]);
      assert.deepEqual(first.liveGPU, { usage3d: 42.3, videoEncode: 45.5 });

      // The next tick reads the same query again, with what the counters say then.
      s.scriptPdh({ instances: instances(5, 10) });
      const next = await reading(app, (m) => m.gpu.usage3d === 29.3, 'the next reading');
      assert.deepEqual(next.liveGPU, { usage3d: 17.3, videoEncode: 45.5 });
      assert.deepEqual(s.powershellRuns(), [], 'powershell.exe never started');

      const calls = s.pdhCalls();
      assert.deepEqual(calls.slice(0, 3), [
        { call: 'PdhOpenQueryW' },
        { call: 'PdhAddEnglishCounterW', path: '\\GPU Engine(*)\\Utilization Percentage' },
        { call: 'PdhCollectQueryData' },
      ]);
      assert.equal(calls.filter((c) => c.call === 'PdhOpenQueryW').length, 1);
      const reads = calls.filter((c) => c.call === 'PdhGetFormattedCounterArrayW');
      assert.ok(reads.length >= 2 && reads.every((c) => (c.format & 0x200) !== 0), JSON.stringify(reads));
      // Each reading collects before it reads: two collections precede the first read.
      assert.equal(calls.slice(0, calls.indexOf(reads[0])).filter((c) => c.call === 'PdhCollectQueryData').length, 2);

      await switchGpu(app, false);
      const off = await reading(app, (m) => JSON.stringify(m.gpu) === JSON.stringify(OFF), 'the switched-off record');
      assert.deepEqual(Object.keys(off), METRIC_KEYS);
      await waitFor(() => s.pdhCalls().at(-1).call === 'PdhCloseQuery', { what: 'the query closed' });

      // On again: a query of its own, closed at exit.
      await switchGpu(app, true);
      await waitFor(() => s.pdhCalls().filter((c) => c.call === 'PdhOpenQueryW').length === 2, { what: 'a second query' });
      await waitFor(() => {
        const c = s.pdhCalls();
        return c.slice(c.findLastIndex((x) => x.call === 'PdhOpenQueryW')).some((x) => x.call === 'PdhCollectQueryData');
      }, { what: 'its first sample' });
      await sleep(1000); // for the opening task to hand the query over
      assert.equal((await apiJSON(app, 'POST', '/api/exit', {})).json.ok, true);
      assert.deepEqual(await Promise.race([app.exited, sleep(10000).then(() => null)]), { code: 0, signal: null });
      assert.equal(s.pdhCalls().filter((c) => c.call === 'PdhCloseQuery').length, 2);
      assert.deepEqual(s.powershellRuns(), []);
    } finally {
      restore();
      await app?.kill();
      await stopAll();
    }
  });

  // The fake keeps pdh.dll's documented contract: the size comes from a call with size 0, and a
  // buffer kept from an earlier reading that is too small for the instances added since is
  // refused (PDH_INVALID_ARGUMENT, as some releases do) or answered PDH_MORE_DATA with a size not
  // to rely on. LIVE Studio starting adds GPU instances exactly so.
  test('instances added between readings are read in-process; a failure is tried again a minute later', async () => {
    const s = scripts();
    s.scriptPowershell(77);
    const restore = installFakePdh();
    let app;
    try {
      const live = await startWithChild('TikTok LIVE Studio.exe', { windows: true });
      const two = [[engine(live.pid, '3D'), 30], [engine(live.childPid, 'VideoEncode'), 40]];
      const eight = [...two,
        ...[1, 2, 3].map((n) => [engine(OTHER + n, '3D', n), 5]),
        ...[1, 2, 3].map((n) => [engine(OTHER + n, 'VideoEncode', n), 2])];
      s.scriptPdh({ instances: two });
      app = await startWithTools({ windows: true, powershell: s.powershell,
        env: { WINEDLLOVERRIDES: 'pdh=n', PAVENOR_FAKE_PDH: s.pdh } });
      await follow(app, live.pid, { timeout: 30000 });
      await switchGpu(app, true);
      await reading(app, (m) => m.gpu.available && m.gpu.usage3d === 30, 'a reading of two instances');

      // From 2 to 8 instances, then 3 with the other too-small answer.
      s.scriptPdh({ instances: eight });
      const grown = await reading(app, (m) => m.gpu.usage3d === 45, 'a reading of eight instances');
      assert.deepEqual([grown.gpu.videoEncode, grown.liveGPU], [46, { usage3d: 30, videoEncode: 40 }]);
      s.scriptPdh({ instances: [...eight, [engine(OTHER + 4, '3D', 4), 1.5]], tooSmall: 'more' });
      await reading(app, (m) => m.gpu.usage3d === 46.5, 'a reading of nine instances');
      assert.deepEqual(s.powershellRuns(), [], 'powershell.exe never started');
      assert.doesNotMatch(app.log(), /GPU counters/);
      // Every reading asks the size first (size 0, no buffer), then reads into that size.
      const reads = s.pdhCalls().filter((c) => c.call === 'PdhGetFormattedCounterArrayW');
      for (let i = 0; i < reads.length; i += 2) {
        assert.deepEqual([reads[i].sized, reads[i].bytes], [true, 0], JSON.stringify(reads.slice(i, i + 2)));
        assert.equal(reads[i + 1]?.sized, false, JSON.stringify(reads.slice(i, i + 2)));
      }

      // A failure: the old way at once, then the counters again at the first tick a minute later.
      s.scriptPdh({ instances: eight, fail: 'read' });
      await reading(app, (m) => m.gpu.usage3d === 77 && !m.liveGPU, 'the PowerShell reading');
      const failedAt = s.pdhCalls().length;
      assert.match(app.log(), /GPU counters: PdhGetFormattedCounterArrayW: PDH status 0xC0000BC6; reading through powershell\.exe\n/);
      s.scriptPdh({ instances: eight });
      const back = await waitFor(async () => {
        const m = await metricsOf(app);
        return m.gpu.usage3d === 45 ? m : null;
      }, { timeout: 120000, interval: 500, what: 'the counters to be read again' });
      assert.deepEqual(back.liveGPU, { usage3d: 30, videoEncode: 40 });
      const after = s.pdhCalls().slice(failedAt);
      assert.equal(after.filter((c) => c.call === 'PdhOpenQueryW').length, 1);
      const runs = s.powershellRuns().length;
      assert.ok(runs >= 2, `${runs} PowerShell readings while the counters rested`);
      // From then on in-process again: a later reading starts no powershell.exe.
      const stamp = back.gpu.timestamp;
      await reading(app, (m) => m.gpu.timestamp !== stamp && m.gpu.usage3d === 45, 'the next reading');
      assert.equal(s.powershellRuns().length, runs);
      assert.equal(app.log().match(/GPU counters/g).length, 2);
      assert.match(app.log(), /GPU counters: reading in-process again\n/);
    } finally {
      restore();
      await app?.kill();
      await stopAll();
    }
  });

  test('counters that cannot serve: the PowerShell command reads until they are tried again', async () => {
    const s = scripts();
    const restore = installFakePdh();
    let app;
    try {
      const live = await startWithChild('TikTok LIVE Studio.exe', { windows: true });
      const usable = [[engine(live.pid, '3D'), 30], [engine(live.childPid, 'VideoEncode'), 40]];
      s.scriptPdh({ instances: usable });
      s.scriptPowershell(0);
      app = await startWithTools({ windows: true, powershell: s.powershell,
        env: { WINEDLLOVERRIDES: 'pdh=n', PAVENOR_FAKE_PDH: s.pdh } });
      await follow(app, live.pid, { timeout: 30000 });
      const cases = [
        ['the counter is missing', { fail: 'counter', instances: usable }, 'PdhAddEnglishCounterW: PDH status 0xC0000BB8'],
        ['the query cannot be opened', { fail: 'open', instances: usable }, 'PdhOpenQueryW: PDH status 0xC0000BBD'],
        ['the first collection fails', { fail: 'collect', instances: usable }, 'PdhCollectQueryData: PDH status 0x800007D5'],
        ['reading fails', { fail: 'read', instances: usable }, 'PdhGetFormattedCounterArrayW: PDH status 0xC0000BC6'],
        ['no 3D or video-encode engine', { instances: [[engine(live.pid, 'Copy'), 70]] }, 'no 3D or video-encode engine among 1 instances'],
      ];
      let figure = 10;
      for (const [what, pdh, logged] of cases) {
        figure += 1;
        s.scriptPdh(pdh);
        s.scriptPowershell(figure);
        const opened = s.pdhCalls().filter((c) => c.call === 'PdhOpenQueryW').length;
        await switchGpu(app, true);
        const m = await reading(app, (x) => x.gpu.available && x.gpu.usage3d === figure, `the PowerShell reading (${what})`);
        assert.deepEqual(Object.keys(m), METRIC_KEYS, what);
        assert.deepEqual(m.gpu.videoEncode, 1, what);
        assert.equal(s.pdhCalls().filter((c) => c.call === 'PdhOpenQueryW').length, opened + 1, what);
        assert.match(app.log(), new RegExp(`GPU counters: ${logged.replace(/[()]/g, '\\$&')}; reading through powershell.exe`), what);
        if (what === 'reading fails') {
          // The next tick goes to powershell.exe at once: the counters are not opened again.
          const runs = s.powershellRuns().length;
          s.scriptPowershell(figure + 0.5);
          await reading(app, (x) => x.gpu.usage3d === figure + 0.5, 'the next PowerShell reading');
          assert.equal(s.powershellRuns().length, runs + 1);
          assert.equal(s.pdhCalls().filter((c) => c.call === 'PdhOpenQueryW').length, opened + 1);
        }
        await switchGpu(app, false);
        await reading(app, (x) => JSON.stringify(x.gpu) === JSON.stringify(OFF), 'the switched-off record');
      }
    } finally {
      restore();
      await app?.kill();
      await stopAll();
    }
  });
});

for (const target of targets) {
  const { windows } = target;
  describe(`no tree share without the in-process counters (${target.name}${windows ? ", Wine's own pdh.dll" : ''})`, () => {
    after(() => { if (windows) killWine(); });

    test('a PowerShell reading with LIVE Studio followed carries no share', async () => {
      const s = scripts();
      s.scriptPowershell(42.46);
      const live = await startWithChild('TikTok LIVE Studio.exe', { windows });
      const app = await startWithTools({ windows, powershell: s.powershell });
      try {
        await follow(app, live.pid, { timeout: 30000 });
        await switchGpu(app, true);
        const m = await reading(app, (x) => x.gpu.available, 'a PowerShell reading');
        assert.deepEqual(Object.keys(m), METRIC_KEYS);
        assert.equal(m.gpu.usage3d, 42.5);
        assert.equal(m.liveCount, 2);
        assert.equal(s.powershellRuns().length >= 1, true);
      } finally {
        await app.kill();
        await stopAll();
      }
    });
  });
}
