// The panel API's reading side over real HTTP: the request guard, strict request bodies, and
// the status, selection, GPU switch and diagnostics endpoints.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startPavenor, startWithTools, httpRequest, parseResponse, waitFor, tempDir, killWine, targets,
} from './lib/harness.mjs';
import { startNamed, startTree, stopAll } from './lib/procs.mjs';

const TEXT = 'text/plain; charset=utf-8';
// The command the GPU reading hands to powershell.exe.
const GPU_COMMAND = "$ErrorActionPreference='Stop'; $x=Get-CimInstance -ClassName " +
  "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine -ErrorAction Stop; $a=@($x | " +
  "Where-Object {$_.Name -match 'engtype_3D'}); $b=@($x | Where-Object {$_.Name -match " +
  "'engtype_VideoEncode'}); if ($a.Count -eq 0 -and $b.Count -eq 0) {throw 'sem contadores GPU " +
  "WDDM'}; $v3=0.0;$ve=0.0;foreach($i in $a){$v3 += [double]$i.UtilizationPercentage}; " +
  "foreach($i in $b){$ve += [double]$i.UtilizationPercentage}; " +
  '@{usage3d=[Math]::Min(100,$v3);encode=[Math]::Min(100,$ve)} | ConvertTo-Json -Compress';
const JSON_TYPE = 'application/json; charset=utf-8';

function assertPlain(res, status, text, what) {
  assert.equal(res.status, status, `${what}: ${res.rawHead}\n${res.body}`);
  assert.equal(res.body, `${text}\n`, what);
  assert.equal(res.headers['content-type'], TEXT, what);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
}

function assertJSON(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.rawHead}\n${res.body}`);
  assert.equal(res.headers['content-type'], JSON_TYPE, what);
  assert.equal(res.headers['cache-control'], 'no-store', what);
  assert.ok(res.body.endsWith('}\n') && !res.body.slice(0, -1).includes('\n'),
    `${what}: one line and one line end: ${JSON.stringify(res.body)}`);
  return JSON.parse(res.body);
}

for (const target of targets) {
  const { windows } = target;

  describe(`panel API (${target.name})`, () => {
    let app;
    const send = (method, path, headers = {}, body) =>
      httpRequest(app, { method, path, headers, body });
    const post = (path, body, headers = {}) => send('POST', path,
      { 'X-Pavenor-Token': app.token, 'Content-Type': 'application/json', ...headers }, body);
    const get = (path, headers = {}) => send('GET', path, { 'X-Pavenor-Token': app.token, ...headers });

    before(async () => { app = await startPavenor({ windows }); });
    after(async () => { await app?.kill(); await stopAll(); if (windows) killWine(); });

    test('the guard: method, then token, then origin, then content type', async () => {
      const own = `http://${app.host}`;
      const other = `http://127.0.0.1:${app.port === 65535 ? 65534 : app.port + 1}`;
      const T = { 'X-Pavenor-Token': app.token };
      const J = { 'Content-Type': 'application/json' };
      const OK = 200;
      const bodies = { '/api/select': '{"pid":0}', '/api/gpu': '{"enabled":false}' };
      const cases = [
        // The method is examined before the token.
        ['POST', '/api/status', {}, 405, 'Método inválido'],
        ['POST', '/api/diagnostics', { ...T, ...J }, 405, 'Método inválido'],
        ['GET', '/api/select', {}, 405, 'Método inválido'],
        ['GET', '/api/gpu', { ...T }, 405, 'Método inválido'],
        ['PUT', '/api/gpu', { ...T, ...J }, 405, 'Método inválido'],
        // Token: missing, empty, wrong, in another letter case.
        ['GET', '/api/status', {}, 403, 'Não autorizado'],
        ['GET', '/api/diagnostics', { 'X-Pavenor-Token': '' }, 403, 'Não autorizado'],
        ['POST', '/api/select', { ...J, 'X-Pavenor-Token': 'x' }, 403, 'Não autorizado'],
        ['POST', '/api/gpu', { ...J, 'X-Pavenor-Token': app.token.toUpperCase() }, 403, 'Não autorizado'],
        ['GET', '/api/status', { 'x-pavenor-token': app.token }, OK],
        // GET endpoints need neither Origin nor Content-Type.
        ['GET', '/api/status', { ...T }, OK],
        ['GET', '/api/diagnostics', { ...T, Origin: 'null' }, OK],
        // Origin on POST: absent, empty, the panel's own pass; "null" and another port do not.
        ['POST', '/api/select', { ...T, ...J }, OK],
        ['POST', '/api/gpu', { ...T, ...J, Origin: '' }, OK],
        ['POST', '/api/select', { ...T, ...J, Origin: own }, OK],
        ['POST', '/api/gpu', { ...T, ...J, Origin: 'null' }, 403, 'Origem inválida'],
        ['POST', '/api/select', { ...T, ...J, Origin: other }, 403, 'Origem inválida'],
        ['POST', '/api/select', { ...T, ...J, Origin: `http://localhost:${app.port}` }, 403, 'Origem inválida'],
        ['POST', '/api/gpu', { ...T, Origin: 'null' }, 403, 'Origem inválida'],
        // Content-Type on POST: the exact media type, parameters allowed, nothing else.
        ['POST', '/api/gpu', { ...T, 'Content-Type': 'application/json; charset=utf-8' }, OK],
        ['POST', '/api/select', { ...T, 'Content-Type': 'Application/JSON' }, 415, 'JSON obrigatório'],
        ['POST', '/api/gpu', { ...T, 'Content-Type': 'text/plain' }, 415, 'JSON obrigatório'],
        ['POST', '/api/select', { ...T }, 415, 'JSON obrigatório'],
      ];
      for (const [method, path, headers, status, text] of cases) {
        const what = `${method} ${path} ${JSON.stringify(headers).replace(app.token, 'TOKEN')}`;
        const res = await send(method, path, headers, method === 'POST' ? (bodies[path] ?? '{}') : undefined);
        if (status === OK) {
          assertJSON(res, what);
        } else {
          assertPlain(res, status, text, what);
        }
        // Behind the Host check every reply carries the security headers.
        assert.equal(res.headers['x-frame-options'], 'DENY', what);
      }
    });

    test('request bodies are read strictly', async () => {
      const range = 'o campo "pid" deve ser um inteiro de 0 a 4294967295';
      const cases = [
        ['{"pid":0}{"pid":0}', 400, 'corpo JSON com dados extras'],
        ['{"pid":0} x', 400, 'corpo JSON com dados extras'],
        ['{"pid":0}\n  \r\n\t', 200],
        ['{"pid":0,"name":"x"}', 400, 'campo desconhecido no corpo JSON: "name"'],
        ['{"PID":0}', 200],
        ['null', 200],
        ['', 400, 'corpo JSON vazio'],
        ['{"pid":-1}', 400, range],
        ['{"pid":1.0}', 400, range],
        ['{"pid":1e3}', 400, range],
        ['{"pid":"12"}', 400, range],
        ['{"pid":4294967296}', 400, range],
        ['{"pid":0', 400, 'corpo JSON incompleto'],
        [`{"pid":0${' '.repeat(4090)}}`, 400, 'corpo JSON incompleto'],  // ends after byte 4096
        [`{"pid":0${' '.repeat(4087)}}`, 200],                             // ends on byte 4096
        [`{"pid":0}${' '.repeat(5000)}x`, 200],  // bytes past the first 4096 are never read
      ];
      for (const [body, status, text] of cases) {
        const what = JSON.stringify(body.length > 40 ? `${body.slice(0, 20)}…(${body.length})` : body);
        const res = await post('/api/select', body);
        if (status === 200) {
          assert.deepEqual(assertJSON(res, what), { ok: true, message: 'Processo selecionado' }, what);
        } else {
          assertPlain(res, status, text, what);
        }
      }
      assertPlain(await post('/api/gpu', '{"enabled":1}'), 400,
        'o campo "enabled" deve ser true ou false', 'gpu with a number');
    });

    test('a body of megabytes is neither kept nor able to stall the server', async () => {
      const rss = () => {
        const status = fs.readFileSync(`/proc/${app.proc.pid}/status`, 'utf8');
        return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
      };
      const before = rss();
      const size = 24 * 1024 * 1024;
      const head = (framing) => `POST /api/select HTTP/1.1\r\nHost: ${app.host}\r\n` +
        `X-Pavenor-Token: ${app.token}\r\nContent-Type: application/json\r\n${framing}\r\n`;
      const chunk = Buffer.alloc(64 * 1024, ' ');
      const prefix = Buffer.from('{"pid":0}');
      for (const framing of ['content-length', 'chunked']) {
        const text = await new Promise((resolve, reject) => {
          const sock = net.connect(app.port, '127.0.0.1');
          let reply = '';
          let sent = 0;
          sock.on('data', (d) => { reply += d; });
          sock.on('close', () => resolve(reply));
          sock.on('error', (e) => (reply ? resolve(reply) : reject(e)));
          const pump = () => {
            while (sent < size && !sock.destroyed) {
              const part = sent === 0 ? Buffer.concat([prefix, chunk.subarray(prefix.length)]) : chunk;
              const wire = framing === 'chunked'
                ? Buffer.concat([Buffer.from(`${part.length.toString(16)}\r\n`), part, Buffer.from('\r\n')])
                : part;
              sent += part.length;
              if (!sock.write(wire)) return sock.once('drain', pump);
            }
            if (framing === 'chunked' && !sock.destroyed) sock.write('0\r\n\r\n');
          };
          sock.on('connect', () => {
            sock.write(head(framing === 'chunked' ? 'Transfer-Encoding: chunked\r\n'
              : `Content-Length: ${size}\r\n`));
            pump();
          });
        });
        const res = parseResponse(text);
        assert.deepEqual(assertJSON(res, framing), { ok: true, message: 'Processo selecionado' });
        assert.equal(res.headers.connection, 'close', framing);
      }
      const grown = rss() - before;
      assert.ok(grown < 4 * 1024 * 1024, `peak memory grew by ${grown} bytes`);
      // The server serves on.
      assertJSON(await get('/api/status'), 'status afterwards');
    });

    test('status: the state and the stored sample', async () => {
      const status = assertJSON(await get('/api/status'), 'status');
      assert.deepEqual(Object.keys(status), ['version', 'os', 'cores', 'elevated', 'metrics',
        'profile', 'hasBackup', 'discordProfile', 'hasDiscordBackup', 'selected']);
      assert.equal(status.version, '1.2.0-beta');
      assert.equal(status.os, target.os);
      assert.ok(Number.isInteger(status.cores) && status.cores >= 1);
      // Wine's IsUserAnAdmin says yes.
      assert.equal(status.elevated, windows || process.geteuid() === 0);
      assert.deepEqual(status.profile, { name: 'Nenhum perfil ativo', boost: false, power: false });
      assert.deepEqual(status.discordProfile, { name: 'Monitoramento', lowPriority: false });
      assert.equal(status.hasBackup, false);
      assert.equal(status.hasDiscordBackup, false);
      assert.deepEqual(Object.keys(status.metrics), ['cpu', 'ram', 'ramUsedGB', 'ramTotalGB',
        'liveCPU', 'liveRAMMB', 'livePID', 'liveCount', 'processes', 'discord', 'gpu', 'sampleTime']);
      // Once the first sample is stored: its time, the system's memory, existing lists, and the
      // state's GPU record.
      const sampled = await waitFor(async () => {
        const s = JSON.parse((await get('/api/status')).body);
        return s.metrics.sampleTime ? s : null;
      }, { what: 'the first sample' });
      const m = sampled.metrics;
      assert.match(m.sampleTime, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/);
      assert.ok(m.ramTotalGB > 0 && m.ram > 0);
      assert.ok(Array.isArray(m.processes));
      assert.ok(Array.isArray(m.discord.processes));
      assert.deepEqual(m.gpu, { enabled: false, available: false, usage3d: 0, videoEncode: 0,
        message: 'Leitura opcional desativada' });
      assert.equal(sampled.selected, m.livePID);
    });

    test('diagnostics: a download of the same facts as a status taken at the same moment', async () => {
      await waitFor(async () => JSON.parse((await get('/api/status')).body).metrics.sampleTime,
        { what: 'the first sample' });
      // A status before and after the report that show the same sample pin down the moment.
      let pair;
      for (let i = 0; i < 20 && !pair; i++) {
        const a = JSON.parse((await get('/api/status')).body);
        const res = await get('/api/diagnostics');
        const b = JSON.parse((await get('/api/status')).body);
        if (JSON.stringify(a) === JSON.stringify(b)) pair = [a, res];
      }
      assert.ok(pair, 'no two status replies in a row showed the same sample');
      const [status, res] = pair;
      const report = assertJSON(res, 'diagnostics');
      assert.equal(res.headers['content-disposition'], 'attachment; filename="diagnostico_pavenor.json"');
      assert.deepEqual(Object.keys(report), ['appVersion', 'generatedAt', 'system',
        'logicalProcessors', 'elevated', 'snapshot', 'activeProfile', 'backupPending',
        'discordProfile', 'note']);
      assert.equal(report.appVersion, '1.2.0-beta');
      assert.match(report.generatedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/);
      assert.equal(report.system, target.os);
      assert.equal(report.note, 'Leitura de processo e sistema; não realiza engenharia reversa do ' +
        'LIVE Studio nem mede FPS de jogo.');
      assert.deepEqual(report.snapshot, status.metrics);
      assert.equal(report.logicalProcessors, status.cores);
      assert.equal(report.elevated, status.elevated);
      assert.deepEqual(report.activeProfile, status.profile);
      assert.deepEqual(report.discordProfile, status.discordProfile);
      assert.equal(report.backupPending, status.hasBackup);
    });

    test('selection: a running LIVE Studio, a process that is not one, and 0', async () => {
      // A second instance whose name holds markup characters, to see them escaped in JSON (a
      // Windows file name cannot hold < or >).
      const [marked, markedJSON] = windows
        ? ['x&Live Studio.exe', 'x\\u0026Live Studio.exe']
        : ['x<Live Studio>&.exe', 'x\\u003cLive Studio\\u003e\\u0026.exe'];
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      const other = await startNamed(marked, { windows });
      const notLive = await startNamed('notepad.exe', { windows });
      try {
        const raw = await waitFor(async () => {
          const body = (await get('/api/status')).body;
          const s = JSON.parse(body);
          return [live.pid, other.pid].every((pid) => s.metrics.processes.some((p) => p.pid === pid)) && body;
        }, { what: 'the fake LIVE Studio instances in a sample' });
        assert.ok(raw.includes(`{"pid":${other.pid},"name":"${markedJSON}"}`), raw);
        assert.ok(raw.includes(`{"pid":${live.pid},"name":"TikTok LIVE Studio.exe"}`), raw);
        let res = await post('/api/select', JSON.stringify({ pid: live.pid }));
        assert.equal(res.body, '{"ok":true,"message":"Processo selecionado"}\n');
        assert.equal(JSON.parse((await get('/api/status')).body).selected, live.pid);

        // A running process, but not LIVE Studio: refused, choice kept.
        res = await post('/api/select', JSON.stringify({ pid: notLive.pid }));
        assert.equal(res.status, 200);
        assert.equal(res.body, '{"ok":false,"message":"Processo não encontrado ou não ' +
          'identificado como LIVE Studio"}\n');
        assert.equal(JSON.parse((await get('/api/status')).body).selected, live.pid);
        // The sample follows the chosen instance.
        await waitFor(async () => JSON.parse((await get('/api/status')).body).metrics.livePID === live.pid,
          { what: 'the sample following the chosen instance' });

        res = await post('/api/select', '{"pid":0}');
        assert.equal(res.body, '{"ok":true,"message":"Processo selecionado"}\n');
      } finally {
        await stopAll();
      }
    });

    test('sampling: the followed instance\'s whole process tree, and the Discord processes', async () => {
      const tree = await startTree('TikTok LIVE Studio.exe', { windows });
      const discord = [];
      for (const name of ['Discord.exe', 'DiscordPTB.exe', 'DiscordCanary.exe', 'DiscordSetup.exe']) {
        discord.push(await startNamed(name, { windows }));
      }
      const [d1, d2, d3, setup] = discord;
      try {
        // Other instances of the program in the tree are LIVE Studio instances of their own, so
        // the root is chosen explicitly.
        await waitFor(async () => JSON.parse((await get('/api/status')).body).metrics.processes
          .some((p) => p.pid === tree.pid), { what: 'the tree root in a sample' });
        const res = await post('/api/select', JSON.stringify({ pid: tree.pid }));
        assert.equal(res.body, '{"ok":true,"message":"Processo selecionado"}\n');
        // While the tree is busy, a sample shows its load; it counts the root and its two
        // generations of descendants, never the root's own parent.
        const busy = await waitFor(async () => {
          const m = JSON.parse((await get('/api/status')).body).metrics;
          return m.livePID === tree.pid && m.liveCount === 3 && m.liveCPU > 0 ? m : null;
        }, { timeout: 15000, interval: 100, what: 'a sample of the busy tree' });
        assert.ok(busy.liveRAMMB > 0, JSON.stringify(busy));
        assert.ok(busy.liveCPU <= 100);
        const pids = [d1.pid, d2.pid, d3.pid].sort((a, b) => a - b);
        const names = new Map([[d1.pid, 'Discord.exe'], [d2.pid, 'DiscordPTB.exe'], [d3.pid, 'DiscordCanary.exe']]);
        const m = await waitFor(async () => {
          const s = JSON.parse((await get('/api/status')).body).metrics;
          return s.discord.count === 3 ? s : null;
        }, { what: 'the Discord processes in a sample' });
        assert.equal(m.discord.running, true);
        assert.deepEqual(m.discord.processes, pids.map((pid) => ({ pid, name: names.get(pid) })));
        assert.ok(!m.discord.processes.some((p) => p.pid === setup.pid));
        assert.ok(m.discord.ramMB > 0);
        // The tree ends: the sample follows no process.
        await tree.kill();
        const after = await waitFor(async () => {
          const s = JSON.parse((await get('/api/status')).body).metrics;
          return s.processes.length === 0 ? s : null;
        }, { what: 'a sample without the tree' });
        assert.deepEqual([after.livePID, after.liveCount, after.liveCPU, after.liveRAMMB], [0, 0, 0, 0]);
      } finally {
        await stopAll();
      }
    });
  });

  describe(`panel API: GPU switch with a scripted powershell.exe (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('on: waiting message, then readings within the 12-s rhythm; off: switched-off record', async () => {
      const scenario = path.join(tempDir('pavenor-ps-'), 'scenario.json');
      const script = (value) => fs.writeFileSync(scenario, JSON.stringify(value));
      script({ output: '{"usage3d":42.46,"encode":150}\n' });
      const app = await startWithTools({ windows, powershell: scenario });
      try {
        const headers = { 'X-Pavenor-Token': app.token, 'Content-Type': 'application/json' };
        const gpuOf = async () => JSON.parse((await httpRequest(app,
          { path: '/api/status', headers: { 'X-Pavenor-Token': app.token } })).body).metrics.gpu;
        let res = await httpRequest(app, { method: 'POST', path: '/api/gpu', headers, body: '{"enabled":true}' });
        assert.equal(res.body, '{"ok":true,"message":"Monitoramento GPU atualizado"}\n');
        // The next stored sample shows the waiting record, without a timestamp.
        const waiting = { enabled: true, available: false, usage3d: 0, videoEncode: 0,
          message: 'Aguardando a próxima leitura WDDM (até 12 segundos).' };
        await waitFor(async () => JSON.stringify(await gpuOf()) === JSON.stringify(waiting),
          { timeout: 5000, what: 'the waiting record' });
        // The monitor's 12-s tick starts the reading; its record reaches the next sample.
        const read = await waitFor(async () => { const g = await gpuOf(); return g.available ? g : null; },
          { timeout: 20000, interval: 250, what: 'a GPU reading' });
        assert.deepEqual(Object.keys(read), ['enabled', 'available', 'usage3d', 'videoEncode', 'message', 'timestamp']);
        assert.equal(read.enabled, true);
        assert.equal(read.usage3d, 42.5);
        assert.equal(read.videoEncode, 100);
        assert.equal(read.message, 'Estimativa agregada dos contadores WDDM (não equivale ao uso total da placa).');
        assert.match(read.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/);
        // The command reached powershell.exe as one argument, unchanged by quoting.
        const runs = fs.readFileSync(scenario + '.log', 'utf8').trim().split('\n').map((l) => JSON.parse(l).args);
        assert.deepEqual(runs[0], ['-NoProfile', '-NonInteractive', '-Command', GPU_COMMAND]);

        // A machine without the counters: powershell fails, and the next reading says so.
        script({ output: 'Get-CimInstance : Invalid class\n', exit: 1 });
        const failed = await waitFor(async () => { const g = await gpuOf(); return g.available ? null : g; },
          { timeout: 20000, interval: 250, what: 'a failed GPU reading' });
        assert.deepEqual(failed, { enabled: true, available: false, usage3d: 0, videoEncode: 0,
          message: 'Contadores WDDM indisponíveis neste PC (leitura opcional).' });

        res = await httpRequest(app, { method: 'POST', path: '/api/gpu', headers, body: '{"enabled":false}' });
        assert.equal(res.body, '{"ok":true,"message":"Monitoramento GPU atualizado"}\n');
        const off = { enabled: false, available: false, usage3d: 0, videoEncode: 0,
          message: 'Leitura opcional desativada' };
        await waitFor(async () => JSON.stringify(await gpuOf()) === JSON.stringify(off),
          { timeout: 5000, what: 'the switched-off record' });
      } finally {
        await app.kill();
      }
    });
  });

  describe(`panel API: pending changes from the journal (${target.name})`, () => {
    after(() => { if (windows) killWine(); });
    const entry = { pid: 4242, started: 133000000000000000, priority: 32 };
    const cases = [
      ['a saved power plan only', { originalPower: '381b4222-f694-41f0-9685-ff5bb260df2e' }, true, false],
      ['Discord priorities only', { discordPriorities: [entry] }, true, true],
      ['LIVE Studio priorities only', { priorities: [entry] }, true, false],
      ['the time of the first change alone', { appliedAt: '2026-03-14T21:07:45-03:00' }, false, false],
    ];
    for (const [what, journal, pending, discord] of cases) {
      test(what, async () => {
        const dataDir = tempDir();
        fs.mkdirSync(path.join(dataDir, 'PavenorOptimizer'));
        fs.writeFileSync(path.join(dataDir, 'PavenorOptimizer', 'state.json'), JSON.stringify(journal, null, 2));
        const app = await startPavenor({ windows, dataDir });
        try {
          const headers = { 'X-Pavenor-Token': app.token };
          const status = JSON.parse((await httpRequest(app, { path: '/api/status', headers })).body);
          assert.equal(status.hasBackup, pending);
          assert.equal(status.hasDiscordBackup, discord);
          const report = JSON.parse((await httpRequest(app, { path: '/api/diagnostics', headers })).body);
          assert.equal(report.backupPending, pending);
        } finally {
          await app.kill();
        }
      });
    }
  });
}
