// The record of lives against the real programs: a LIVE Studio session with a profile applied
// is listed with its figures and its event and downloads as a CSV that Excel set up for Brazil
// reads in columns; a killed program leaves a record the next start lists as cut short; ids not
// listed answer 404 and touch no file; a record whose file cannot be written is kept and served
// whole until it is; the automatic restore at a live's end is one of its events; a link planted
// at a temporary file's name is never written through.
// Other fakes named like LIVE Studio on the same Linux machine would be seen too; CI runs alone.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, apiJSON as quickJSON, waitFor, sleep, targets, killWine, tempDir, startWithTools, powerPlans } from './lib/harness.mjs';
import { startWithFakeApps, startNamed, stopAll } from './lib/procs.mjs';
import { powerScenario } from './lib/power.mjs';

// A request may wait for the state lock while powercfg runs; samples come every 1.5 s, far
// more slowly under Wine on a loaded machine.
const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });
const SLOW = { timeout: 60000 };
const ID = /^\d{8}-\d{6}$/;

// What Excel set up for Brazil makes of a CSV: the byte-order mark chooses UTF-8 (else the file
// is Windows-1252), ";" separates cells, quotes enclose a cell ("" inside is one quote).
function readAsExcelInBrazil(text) {
  const utf8 = text.startsWith('\uFEFF');
  const src = utf8 ? text.slice(1) : text;
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < src.length; i++) {
    const ch = src[i];
    if (quoted) {
      if (ch === '"' && src[i + 1] === '"') { cell += '"'; i++; } else if (ch === '"') quoted = false; else cell += ch;
    } else if (ch === '"' && cell === '') quoted = true;
    else if (ch === ';') { row.push(cell); cell = ''; } else if (ch === '\r' || ch === '\n') {
      if (ch === '\r' && src[i + 1] === '\n') i++;
      row.push(cell); rows.push(row); row = []; cell = '';
    } else cell += ch;
  }
  if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
  return { utf8, rows };
}
// A cell as pt-BR reads a number: "," is the decimal separator and "." groups thousands; null
// for a cell that stays text.
function ptNumber(cell) {
  if (!/^[\d.]+(,\d+)?$/.test(cell)) return null;
  return Number(cell.replaceAll('.', '').replace(',', '.'));
}
// The local date and time of an RFC 3339 time as pt-BR writes it: 18/12/2026 21:37:45.
function ptDateTime(t) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}:\d{2}:\d{2})/.exec(t);
  return `${m[3]}/${m[2]}/${m[1]} ${m[4]}`;
}
const FIGURE_KEYS = ['cpu', 'ram', 'liveCpu', 'liveRamMB', 'discordCpu', 'discordRamMB', 'gpu3d', 'gpuEncode']
  .flatMap((k) => [`${k}Avg`, `${k}Max`]);

// Every file under `dir` with its size and modification time.
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name !== 'pavenor.log') {
        const s = fs.statSync(p);
        out[p] = `${s.size}@${s.mtimeMs}`;
      }
    }
  };
  walk(dir);
  return out;
}

for (const target of targets) {
  const { windows } = target;

  describe(`record of lives (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('a live with a profile applied is listed, read whole and downloaded as CSV', async () => {
      const fakes = await startWithFakeApps({ windows, plan: powerPlans.balanced });
      const { app } = fakes;
      try {
        const running = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.running),
          { ...SLOW, what: 'the running live' });
        assert.match(running.id, ID);
        assert.equal(running.end, null);

        const applied = await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true });
        assert.equal(applied.json.ok, true, JSON.stringify(applied.json));
        await fakes.live.kill();
        const [live] = await waitFor(async () => {
          const list = (await apiJSON(app, 'GET', '/api/lives')).json;
          return list?.length === 1 && !list[0].running ? list : null;
        }, { ...SLOW, what: 'the live to end' });

        assert.equal(live.id, running.id);
        assert.equal(live.cutShort, false);
        assert.equal(live.readable, true);
        assert.ok(live.points >= 1, JSON.stringify(live));
        assert.ok(Date.parse(live.end) >= Date.parse(live.start));
        assert.ok(live.cpuAvg >= 0 && live.cpuAvg <= 100 && live.cpuPeak >= live.cpuAvg, JSON.stringify(live));
        assert.ok(live.liveCpuPeak >= 0 && live.liveCpuPeak <= 100);
        assert.equal(live.gpuEncodePeak, null, 'the GPU reading was never on');
        assert.deepEqual(live.profiles, ['Foco no jogo']);

        const whole = (await apiJSON(app, 'GET', `/api/lives/${live.id}`)).json;
        assert.equal(whole.series.length, live.points);
        assert.ok(whole.series.every((p) => p.gpuEncodeAvg === null && p.cpuMax >= p.cpuAvg));
        const apply = whole.events.find((e) => e.kind === 'profile');
        assert.ok(apply, JSON.stringify(whole.events));
        assert.match(apply.text, /Foco no jogo.*aplicado.*\(ok\)/);

        const csv = await api(app, 'GET', `/api/lives/${live.id}.csv`);
        assert.equal(csv.status, 200);
        assert.equal(csv.headers['content-type'], 'text/csv; charset=utf-8');
        assert.equal(csv.headers['content-disposition'], `attachment; filename="live_${live.id}.csv"`);
        const sheet = readAsExcelInBrazil(csv.body);
        assert.equal(sheet.utf8, true, 'read as UTF-8');
        const rows = sheet.rows;
        assert.deepEqual(rows[0].slice(0, 4), ['Data e hora', 'Amostras', 'CPU do sistema, média (%)', 'CPU do sistema, pico (%)']);
        // The events after the first figures; the upload and the download, which came later, after them.
        const ev = 2 + FIGURE_KEYS.length;
        assert.equal(rows[0][ev], 'Eventos');
        assert.deepEqual(rows[0].slice(ev + 1), ['Envio, média (Mbit/s)', 'Envio, pico (Mbit/s)', 'Recebimento, média (Mbit/s)', 'Recebimento, pico (Mbit/s)']);
        assert.equal(rows.length, 1 + live.points);
        assert.ok(rows.every((r) => r.length === rows[0].length), 'every row in the same columns');
        whole.series.forEach((p, i) => {
          const row = rows[1 + i];
          assert.equal(row[0], ptDateTime(p.t));
          assert.equal(ptNumber(row[1]), p.samples);
          const later = ['upMbpsAvg', 'upMbpsMax', 'downMbpsAvg', 'downMbpsMax'];
          [...FIGURE_KEYS, ...later].forEach((key, k) => {
            const cell = row[k < FIGURE_KEYS.length ? 2 + k : 3 + k];
            assert.equal(p[key] === null ? cell : ptNumber(cell), p[key] === null ? '' : p[key], `${key} of point ${i}: ${cell}`);
          });
        });
        const eventRows = rows.slice(1).filter((r) => r[ev] !== '');
        assert.ok(eventRows.some((r) => /Foco no jogo.*aplicado.*\(ok\)/.test(r[ev])), JSON.stringify(eventRows));

        // Ids not listed: the same 404 as any unknown address, no file read or written.
        const before = tree(app.folder);
        for (const bad of ['..%2F..%2Fstate.json', '..%2Fstate', '20990101-000000', '20990101-000000.csv',
          'abc', `${live.id}x`, `${live.id}.json`, `${live.id.slice(0, -1)}`, '', `${live.id}/`]) {
          const res = await api(app, 'GET', `/api/lives/${bad}`);
          assert.equal(res.status, 404, bad);
          assert.equal(res.body, '404 page not found\n', bad);
        }
        assert.deepEqual(tree(app.folder), before);
        assert.equal((await api(app, 'POST', '/api/lives', '{}')).status, 405);
        assert.equal((await api(app, 'DELETE', `/api/lives/${live.id}`)).status, 405);
        assert.equal((await api(app, 'GET', '/api/lives', undefined, { 'X-Pavenor-Token': 'x' })).status, 403);
      } finally { await fakes.stop(); }
    });

    test('a record whose file cannot be written is served whole, said once, and written at exit', async () => {
      const dataDir = tempDir();
      const fakes = await startWithFakeApps({ windows, dataDir });
      const { app } = fakes;
      try {
        const running = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.running),
          { ...SLOW, what: 'the running live' });
        const file = path.join(app.folder, 'lives', `${running.id}.json`);
        await waitFor(() => fs.existsSync(file), { ...SLOW, what: 'the record file' });
        // A folder in the way of the record's file: no write can replace it.
        fs.rmSync(file);
        fs.mkdirSync(file);
        await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.id === running.id && l.points >= 2),
          { ...SLOW, what: 'a second point' });
        await fakes.live.kill();
        const ended = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.id === running.id && !l.running),
          { ...SLOW, what: 'the live to end' });
        assert.equal(ended.saveError, 'Não foi possível salvar o registro da live: o sistema negou acesso ao arquivo');
        const whole = (await apiJSON(app, 'GET', `/api/lives/${ended.id}`)).json;
        assert.equal(whole.series.length, ended.points, 'served from memory');
        assert.equal(whole.end, ended.end);
        assert.equal(whole.saveError, ended.saveError);
        const said = () => app.log().split('\n').filter((l) => l.includes(`live record ${ended.id} not saved`));
        assert.equal(said().length, 1, app.log());
        assert.match(said()[0], /kept in memory and tried again every minute: \S/);

        // Out of the way again: the exit writes it, and the next start lists it whole.
        fs.rmSync(file, { recursive: true });
        assert.equal((await apiJSON(app, 'POST', '/api/exit', {})).json.ok, true);
        assert.deepEqual(await Promise.race([app.exited, sleep(60000).then(() => null)]), { code: 0, signal: null });
        const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
        assert.equal(stored.series.length, ended.points);
        assert.equal(stored.running, false);
        assert.equal(stored.cutShort, false);
        assert.equal(stored.saveError, undefined);
        assert.equal(said().length, 1);
        assert.match(app.log(), new RegExp(`live record ${ended.id} saved`));
        if (windows) killWine();
        fakes.app = await startWithTools({ windows, dataDir });
        const [again] = (await apiJSON(fakes.app, 'GET', '/api/lives')).json;
        assert.equal(again.id, ended.id);
        assert.equal(again.points, ended.points);
        assert.equal(again.saveError, undefined);
      } finally { await fakes.stop(); }
    });

    test('the automatic restore at the end of a live is one of its events', async () => {
      const app = await startWithTools({ windows, powercfg: powerScenario() });
      let live;
      try {
        const auto = { enabled: true, profile: { name: 'Foco no jogo', boost: false, power: true }, discord: { name: 'Monitoramento', lowPriority: false } };
        assert.equal((await api(app, 'POST', '/api/auto', JSON.stringify(auto))).status, 200);
        live = await startNamed('TikTok LIVE Studio.exe', { windows });
        const events = async (id) => (await apiJSON(app, 'GET', `/api/lives/${id}`)).json?.events ?? [];
        const running = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.running),
          { ...SLOW, what: 'the running live' });
        await waitFor(async () => (await events(running.id)).some((e) => e.kind === 'profile'), { ...SLOW, what: 'the automatic apply' });
        await live.kill();
        const restore = await waitFor(async () => (await events(running.id)).find((e) => e.kind === 'restore'),
          { ...SLOW, what: 'the automatic restore in the ended live' });
        assert.match(restore.text, /restaurados pelo modo automático \(ok\)$/);
        const list = (await apiJSON(app, 'GET', '/api/lives')).json;
        assert.equal(list.find((l) => l.id === running.id).running, false);
        assert.ok(Date.parse(restore.t) >= Date.parse(list.find((l) => l.id === running.id).end));
        const stored = JSON.parse(fs.readFileSync(path.join(app.folder, 'lives', `${running.id}.json`), 'utf8'));
        assert.ok(stored.events.some((e) => e.kind === 'restore' && e.text === restore.text), 'written to its file');
      } finally { await app.kill(); await live?.kill(); }
    });

    test('a link planted at the name of a temporary file is never written through', async () => {
      const fakes = await startWithFakeApps({ windows, plan: powerPlans.balanced });
      const { app } = fakes;
      try {
        const running = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.running),
          { ...SLOW, what: 'the running live' });
        // The link a user can plant: a symbolic one on Linux; on Windows a hard link (symbolic
        // links need a privilege there, and Wine offers none: it follows the host's).
        const victims = tempDir('pavenor-victim-');
        const plant = (name) => {
          const victim = path.join(victims, name);
          fs.writeFileSync(victim, "the user's");
          const at = path.join(app.folder, name === 'journal' ? 'state.json.tmp' : `lives/${running.id}.json.tmp`);
          if (windows) fs.linkSync(victim, at); else fs.symlinkSync(victim, at);
          return victim;
        };
        const planted = [plant('journal'), plant('live')];
        const applied = await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true });
        assert.equal(applied.json.ok, true, applied.body);
        await fakes.live.kill();
        const ended = await waitFor(async () => (await apiJSON(app, 'GET', '/api/lives')).json?.find((l) => l.id === running.id && !l.running),
          { ...SLOW, what: 'the live to end' });
        assert.equal(ended.saveError, undefined);
        for (const victim of planted) assert.equal(fs.readFileSync(victim, 'utf8'), "the user's", victim);
        for (const name of ['state.json', `lives/${running.id}.json`]) {
          const p = path.join(app.folder, name);
          assert.equal(fs.lstatSync(p).isFile(), true, name);
          assert.ok(JSON.parse(fs.readFileSync(p, 'utf8')), name);
          assert.throws(() => fs.lstatSync(p + '.tmp'), { code: 'ENOENT' }, `${name}.tmp`);
        }
        assert.equal(JSON.parse(fs.readFileSync(path.join(app.folder, `lives/${running.id}.json`), 'utf8')).running, false);
      } finally { await fakes.stop(); }
    });

    test('a killed program leaves a record that the next start lists as cut short', async () => {
      const dataDir = tempDir();
      const live = await startNamed('TikTok LIVE Studio.exe', { windows });
      let app = await startWithTools({ windows, dataDir });
      try {
        const folder = path.join(app.folder, 'lives');
        await waitFor(() => fs.existsSync(folder) && fs.readdirSync(folder).some((n) => n.endsWith('.json')),
          { ...SLOW, what: 'the record file' });
        const killedAt = Date.now();
        await app.crash();
        if (windows) killWine();
        await live.kill();
        app = await startWithTools({ windows, dataDir });
        const list = (await apiJSON(app, 'GET', '/api/lives')).json;
        assert.equal(list.length, 1, JSON.stringify(list));
        assert.equal(list[0].running, false);
        assert.equal(list[0].cutShort, true);
        assert.ok(killedAt - Date.parse(list[0].end) <= 61000, JSON.stringify(list[0]));
      } finally { await app.kill(); await live.kill(); }
    });
  });
}
