// The guardian's scenarios with real traffic, run inside the near namespace of a VethPair (see
// netns.mjs) by guardian_net.test.mjs, so that the program, its panel address and the sender all
// live there. Prints one line "result <JSON>" with what the program reported; the test judges it.
//   PAVENOR_GD_SCENARIO='{"phase":"traffic"|"wifi","windows":bool,"pair":{...},"rate":B/s}'
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { apiJSON, sleep, waitFor, tempDir } from './harness.mjs';
import { startWithFakeApps } from './procs.mjs';
import { VethPair } from './netns.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const traffic = path.join(here, 'traffic.mjs');
const scenario = JSON.parse(process.env.PAVENOR_GD_SCENARIO);
const pair = Object.assign(new VethPair(''), scenario.pair);
const { windows } = scenario;
const children = [];

// Starts `cmd` and waits for `ready` on its output.
async function startUntil(cmd, args, ready) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  children.push(child);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await waitFor(() => ready.test(out), { timeout: 10000, what: `${path.basename(args[1] ?? cmd)} ${ready}` });
  return child;
}

function stop(child) {
  try { process.kill(-child.pid, 'SIGKILL'); } catch {}
}

const health = async (app) => (await apiJSON(app, 'GET', '/api/health', undefined, { idleMs: 30000 })).json;

// Polls the health reply until `pick` finds something in it, for up to `seconds`; what it found,
// or null.
async function until(app, seconds, pick) {
  try {
    return await waitFor(async () => pick(await health(app)), { timeout: seconds * 1000, interval: 500, what: '' });
  } catch {
    return null;
  }
}

const activeOf = (kind) => (h) => h?.alerts.active.find((a) => a.kind === kind) ?? null;

async function trafficPhase() {
  const port = 5201;
  await startUntil('ip', ['netns', 'exec', pair.far, process.execPath, traffic, 'sink', String(port)], /ready/);
  // The traffic runs before LIVE Studio starts, so every sample of the live has it.
  const sender = await startUntil(process.execPath, [traffic, 'send', pair.farAddr, String(port), String(scenario.rate)], /sent/);
  const fakes = await startWithFakeApps({ windows });
  const { app } = fakes;
  try {
    const result = {};
    // The rate over a few samples once the first ones are in.
    await sleep(5000);
    result.up = [];
    for (let i = 0; i < 12; ++i) {
      const h = await health(app);
      result.up.push(h.network.upMbps);
      result.link = h.network.link;
      await sleep(500);
    }
    pair.dropOutgoing(10);
    const retransmit = await until(app, 30, activeOf('retransmit'));
    result.retransmit = { alert: retransmit, percent: (await health(app)).network.retransmitPercent };
    pair.allowAll();
    // Loss slows TCP down: the clean rate again for a while, so that it is the live's median.
    await sleep(15000);
    stop(sender);
    result.upload = { alert: await until(app, 30, activeOf('upload')) };
    result.health = await health(app);
    return result;
  } finally {
    await fakes.stop();
  }
}

// /sys/class/net/<dev>/uevent as a Wi-Fi adapter's, in this process's own mount namespace (ip
// netns exec gave it one): what a namespace cannot make.
async function wifiPhase() {
  const uevent = path.join(tempDir('pavenor-gd-'), 'uevent');
  fs.writeFileSync(uevent, `DEVTYPE=wlan\nINTERFACE=${pair.nearDev}\n`);
  const target = `/sys/class/net/${pair.nearDev}/uevent`;
  execFileSync('mount', ['--bind', uevent, target]);
  try {
    const fakes = await startWithFakeApps({ windows });
    try {
      const alert = await until(fakes.app, 15, activeOf('wifi'));
      return { alert, health: await health(fakes.app) };
    } finally {
      await fakes.stop();
    }
  } finally {
    try { execFileSync('umount', [target]); } catch {}
  }
}

try {
  const result = scenario.phase === 'wifi' ? await wifiPhase() : await trafficPhase();
  console.log(`result ${JSON.stringify(result)}`);
} catch (e) {
  console.error(e.stack);
  process.exitCode = 1;
} finally {
  for (const c of children) stop(c);
}
process.exit(process.exitCode ?? 0);  // connections and pipes left open must not keep it alive
