// The record of lives against the real programs: a LIVE Studio session with a profile applied
// is listed with its figures and its event and downloads as CSV; a killed program leaves a
// record the next start lists as cut short; ids not listed answer 404 and touch no file.
// Other fakes named like LIVE Studio on the same Linux machine would be seen too; CI runs alone.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, apiJSON as quickJSON, waitFor, targets, killWine, tempDir, startWithTools, powerPlans } from './lib/harness.mjs';
import { startWithFakeApps, startNamed, stopAll } from './lib/procs.mjs';

// A request may wait for the state lock while powercfg runs; samples come every 1.5 s, far
// more slowly under Wine on a loaded machine.
const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });
const SLOW = { timeout: 60000 };
const ID = /^\d{8}-\d{6}$/;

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
        const rows = csv.body.trimEnd().split('\r\n').map((r) => r.split(','));
        assert.equal(rows[0][0], 'time');
        assert.equal(rows.length, 1 + live.points);
        assert.ok(rows.every((r) => r.length === rows[0].length));
        assert.equal(rows[1][0], whole.series[0].t);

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
