// The guardian's endpoints against the real programs: the health reply's shape, the alerts'
// switch refused like every other body, kept in settings.json only once changed and read back by
// the next start; the automatic mode's setting and the switch kept side by side.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPavenor, api, apiJSON, targets, killWine } from './lib/harness.mjs';

const AUTO_DEFAULTS = '{"enabled":false,"profile":{"name":"Live estável","boost":true,"power":true},'
  + '"discord":{"name":"Monitoramento","lowPriority":false}';

for (const target of targets) {
  const { windows } = target;

  describe(`guardian endpoints (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('health answers at once; the switch is refused like every body and kept once changed', async () => {
      const app = await startPavenor({ windows });
      const settings = path.join(app.folder, 'settings.json');
      try {
        const health = (await apiJSON(app, 'GET', '/api/health')).json;
        assert.deepEqual(Object.keys(health), ['network', 'alerts']);
        assert.deepEqual(Object.keys(health.network), ['upMbps', 'downMbps', 'retransmitPercent', 'link']);
        assert.equal(typeof health.network.upMbps, 'number');
        assert.ok(health.network.link === null || ['wifi', 'ethernet', 'other'].includes(health.network.link));
        assert.deepEqual(health.alerts, { enabled: true, active: [], recent: [] });

        const refusals = [
          [() => api(app, 'GET', '/api/health', undefined, { 'X-Pavenor-Token': 'x' }), 403, 'Não autorizado'],
          [() => api(app, 'POST', '/api/health', '{}'), 405, 'Método inválido'],
          [() => api(app, 'GET', '/api/alerts'), 405, 'Método inválido'],
          [() => api(app, 'POST', '/api/alerts', '{"enabled":false}', { 'Content-Type': 'text/plain' }), 415, 'JSON obrigatório'],
          [() => api(app, 'POST', '/api/alerts', '{"enabled":false}', { Origin: 'http://evil.example' }), 403, 'Origem inválida'],
          [() => api(app, 'POST', '/api/alerts', '{}'), 400, 'o campo "enabled" é obrigatório'],
          [() => api(app, 'POST', '/api/alerts', '{"enabled":"no"}'), 400, 'o campo "enabled" deve ser true ou false'],
          [() => api(app, 'POST', '/api/alerts', '{"enabled":false,"x":1}'), 400, 'campo desconhecido no corpo JSON: "x"'],
        ];
        for (const [call, status, text] of refusals) {
          const res = await call();
          assert.equal(res.status, status, text);
          assert.equal(res.body, text + '\n');
        }
        assert.equal(fs.existsSync(settings), false);

        const off = await apiJSON(app, 'POST', '/api/alerts', { enabled: false });
        assert.deepEqual(off.json, { ok: true, message: 'Alertas desativados.' });
        assert.equal(fs.readFileSync(settings, 'utf8'), `${AUTO_DEFAULTS},"alerts":false}`);
        assert.equal((await apiJSON(app, 'GET', '/api/health')).json.alerts.enabled, false);
        // The automatic mode's own save keeps the switch.
        const auto = JSON.parse(`${AUTO_DEFAULTS}}`);
        assert.equal((await apiJSON(app, 'POST', '/api/auto', auto)).json.ok, true);
        assert.equal(fs.readFileSync(settings, 'utf8'), `${AUTO_DEFAULTS},"alerts":false}`);
        assert.deepEqual((await apiJSON(app, 'GET', '/api/auto')).json, auto);
      } finally { await app.kill(); }

      const again = await startPavenor({ windows, dataDir: app.dataDir });
      try {
        assert.equal((await apiJSON(again, 'GET', '/api/health')).json.alerts.enabled, false);
        assert.equal((await apiJSON(again, 'POST', '/api/alerts', { enabled: true })).json.ok, true);
        assert.equal(fs.readFileSync(settings, 'utf8'), `${AUTO_DEFAULTS},"alerts":true}`);
      } finally { await again.kill(); }
    });
  });
}
