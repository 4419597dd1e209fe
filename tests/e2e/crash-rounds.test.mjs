// Kills at random moments: the program is killed with SIGKILL at a seeded random moment while it
// applies a LIVE Studio profile, a Discord mode and restores, round after round. Every new start
// must load state.json (never torn, never empty) and "Restaurar tudo" must put every priority and
// the power plan back. PAVENOR_KILL_SEED repeats a run; PAVENOR_KILL_ROUNDS changes its length.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, apiJSON, tempDir, sleep, targets, killWine } from './lib/harness.mjs';
import { startNamed, stopAll, priorityClasses, follow, NORMAL } from './lib/procs.mjs';

// Actions run powercfg, which under Wine on a loaded machine may take seconds to answer.
const slow = { idleMs: 30000 };

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
const seed = Number(process.env.PAVENOR_KILL_SEED ?? Date.now() % 2 ** 31);
const rounds = () => Number(process.env.PAVENOR_KILL_ROUNDS ?? 50);

// mulberry32: a small seeded generator, so that a failing run can be repeated exactly.
function generator(s) {
  return () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// The file as a new start meets it: absent, or a whole JSON object. Gives what it has to undo.
function checkJournal(folder, what) {
  const file = path.join(folder, 'state.json');
  if (!fs.existsSync(file)) return [];
  const text = fs.readFileSync(file, 'utf8');
  assert.notEqual(text, '', `${what}: state.json is empty`);
  let parsed;
  assert.doesNotThrow(() => { parsed = JSON.parse(text); }, `${what}: state.json is torn: ${text}`);
  assert.equal(typeof parsed, 'object', `${what}: ${text}`);
  return Object.keys(parsed).filter((k) => k !== 'appliedAt');
}

for (const target of targets) {
  const { windows } = target;
  const canRaise = windows || process.getuid() === 0;

  describe(`kills at random moments (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test(`${rounds()} rounds of apply / Discord apply / restore, each ended by SIGKILL`, {
      skip: !canRaise && 'needs root to raise a priority back',
      timeout: 30 * 60 * 1000,
    }, async (t) => {
      const random = generator(seed);
      t.diagnostic(`seed ${seed} (PAVENOR_KILL_SEED=${seed} repeats this run)`);
      const scenario = path.join(tempDir('pavenor-power-'), 'scenario.json');
      fs.writeFileSync(scenario, JSON.stringify({ active: BALANCED }));
      const activePlan = () => JSON.parse(fs.readFileSync(scenario, 'utf8')).active;
      const dataDir = tempDir();
      const procs = [];
      for (const name of ['TikTok LIVE Studio.exe', 'Discord.exe', 'Discord.exe']) {
        procs.push(await startNamed(name, { windows }));
      }
      const classes = () => priorityClasses(procs.map((p) => p.pid), { windows });
      const original = await classes();
      assert.deepEqual(original, [NORMAL, NORMAL, NORMAL]);

      const total = rounds();
      let pendingKills = 0;
      let slowest = { ms: 0, round: 0 };
      for (let round = 1; round <= total + 1; round++) {
        const what = `round ${round} (seed ${seed})`;
        const began = Date.now();
        const app = await startWithTools({ windows, dataDir, powercfg: scenario });
        if (Date.now() - began > slowest.ms) slowest = { ms: Date.now() - began, round };
        let killed = false;
        try {
          assert.doesNotMatch(app.log(), /state read error/, what);
          const restored = await apiJSON(app, 'POST', '/api/restore', {}, slow);
          assert.equal(restored.json?.ok, true, `${what}: ${restored.body}`);
          assert.deepEqual(await classes(), original, what);
          assert.equal(activePlan(), BALANCED, what);
          if (round > total) break;  // the last start only proves the restoration

          await follow(app, procs[0].pid, { timeout: windows ? 30000 : 10000 });
          // The first cycle takes a few hundred milliseconds on Linux, seconds under Wine: the
          // kill lands anywhere in the first few cycles.
          const delay = Math.floor(random() * (windows ? 4000 : 600));
          const killer = sleep(delay).then(async () => { killed = true; await app.crash(); });
          while (!killed) {
            for (const [p, body] of [
              ['/api/apply', { name: 'Live estável', boost: true, power: true }],
              ['/api/discord/apply', { name: 'Gaming', lowPriority: true }],
              ['/api/restore', {}],
            ]) {
              if (killed) break;
              await apiJSON(app, 'POST', p, body, slow).catch(() => null);  // the kill may cut a reply
            }
          }
          await killer;
        } finally {
          if (!killed) await app.kill();
        }
        const left = checkJournal(app.folder, what);
        if (left.length) pendingKills++;
      }
      // Kills that left nothing to undo would prove nothing about the restoration.
      t.diagnostic(`${pendingKills} of ${total} kills left changes to undo`);
      t.diagnostic(`slowest start: ${(slowest.ms / 1000).toFixed(1)} s, round ${slowest.round}`);
      assert.ok(pendingKills > 0, 'no kill landed while a change was pending');
      await stopAll();
    });
  });
}
