// The guardian with real traffic, on both programs: inside a network namespace, a sender paced at
// a known rate across a veth pair while a LIVE Studio stand-in runs; then 10 % of its packets
// dropped by an nftables rule (real TCP retransmissions); then stopped. On Linux also a Wi-Fi
// link, from a uevent bound over the veth's own (what a namespace cannot make). The program runs
// inside the namespace with the scenario (lib/guardian_scenario.mjs), which reports what the
// program said; this file judges it. Skipped, saying why, where namespaces cannot be made.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { targets, killWine } from './lib/harness.mjs';
import { namespacesRefused, VethPair } from './lib/netns.mjs';

const scenarioScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib/guardian_scenario.mjs');
const refused = namespacesRefused();
const RATE = 1_250_000;  // bytes of payload per second: 10 Mbit/s
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;

// Runs one phase of the scenario inside the pair's near namespace.
function runScenario(pair, scenario) {
  return new Promise((resolve) => {
    const child = spawn('ip', ['netns', 'exec', pair.near, process.execPath, scenarioScript], {
      env: { ...process.env, PAVENOR_GD_SCENARIO: JSON.stringify({ ...scenario, pair }) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (code) => {
      const line = output.split('\n').find((l) => l.startsWith('result '));
      resolve({ code, output, result: line ? JSON.parse(line.slice(7)) : null });
    });
  });
}

// With a fresh pair of namespaces; under Wine every process of the prefix (the one that reads
// the network counters among them) must start inside the near one, so none may be running.
async function withPair(tag, windows, body) {
  const pair = new VethPair(`${process.pid % 10000}${tag}`);
  pair.create();
  if (windows) killWine();
  try {
    await body(pair);
  } finally {
    if (windows) killWine();
    pair.destroy();
  }
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

for (const target of targets) {
  const { windows } = target;

  describe(`guardian with real traffic (${target.name})`, { skip: refused ?? false }, () => {
    test('upload within 10 %, the retransmit alert under 10 % loss, the upload alert once it stops', { timeout: 300000 }, async (t) => {
      await withPair(windows ? 'w' : 'l', windows, async (pair) => {
        const run = await runScenario(pair, { phase: 'traffic', windows, rate: RATE });
        assert.equal(run.code, 0, run.output);
        const r = run.result;

        const sent = (RATE * 8) / 1e6;
        const up = median(r.up);
        assert.ok(Math.abs(up - sent) <= 0.1 * sent, `upload ${up} Mbit/s for ${sent} sent (${r.up.join(' ')})`);
        assert.equal(r.link, 'ethernet');

        assert.ok(r.retransmit.alert, `no retransmit alert under 10 % loss:\n${run.output}`);
        assert.match(r.retransmit.alert.text, /^Retransmissões em \d+,\d% dos pacotes enviados: /);
        assert.ok(r.retransmit.percent >= 2 && r.retransmit.percent <= 40, `share ${r.retransmit.percent} %`);

        assert.ok(r.upload.alert, `no upload alert once the traffic stopped:\n${run.output}`);
        const stalled = /^Envio caiu para (\d+,\d) Mbit\/s \(mediana (\d+,\d)\): verifique a conexão ou downloads em segundo plano$/
          .exec(r.upload.alert.text);
        assert.ok(stalled, r.upload.alert.text);
        const [now, before] = stalled.slice(1).map((n) => Number(n.replace(',', '.')));
        assert.ok(before >= 1 && before <= 1.1 * sent && now < before / 4, r.upload.alert.text);
        t.diagnostic(`upload ${up} Mbit/s for ${sent} sent; retransmissions ${r.retransmit.percent} % under `
          + `10 % loss; ${r.upload.alert.text}`);

        const { alerts } = r.health;
        assert.equal(alerts.enabled, true);
        // A loaded machine may add others (cpu...); these two come in this order.
        const network = alerts.recent.filter((a) => a.kind === 'upload' || a.kind === 'retransmit');
        assert.deepEqual(network.map((a) => a.kind), ['upload', 'retransmit']);
        for (const a of alerts.recent) {
          assert.match(a.t, RFC3339);
          assert.deepEqual(Object.keys(a), ['kind', 't', 'text', 'active', 'cleared']);
          if (a.active) assert.equal(a.cleared, null);
          else assert.match(a.cleared, RFC3339);
        }
        assert.ok(alerts.active.some((a) => a.kind === 'upload'));
      });
    });

    if (!windows) {
      test('a live over Wi-Fi raises the wifi alert once', { timeout: 120000 }, async () => {
        await withPair('f', windows, async (pair) => {
          const run = await runScenario(pair, { phase: 'wifi', windows });
          assert.equal(run.code, 0, run.output);
          const r = run.result;
          assert.equal(r.health.network.link, 'wifi');
          assert.ok(r.alert, `no wifi alert:\n${run.output}`);
          assert.equal(r.alert.text, 'Live pelo Wi-Fi: se puder, use um cabo de rede para uma transmissão mais estável');
          assert.equal(r.health.alerts.recent.filter((a) => a.kind === 'wifi').length, 1);
        });
      });
    }
  });
}
