// A data folder that fills up, then turns read-only, between two actions: an apply that cannot
// write its journal entry changes nothing and says why, and what was already recorded stays. A
// live that ends while the disk is full is kept whole, says why, leaves no temporary file, and
// is written once there is room again; so is one whose "lives" folder turns read-only, and the
// next start lists it whole.
// The folders are a small tmpfs and read-only bind mounts that the test makes, which needs root.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startWithTools, tempDir, apiJSON, waitFor, targets, killWine } from './lib/harness.mjs';
import { startNamed, stopAll, priorityClasses, follow, NORMAL, BELOW_NORMAL } from './lib/procs.mjs';

// Actions run powercfg, which under Wine on a loaded machine may take seconds to answer.
const slow = { idleMs: 30000 };

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
const root = process.getuid() === 0;

// Writes until the file system refuses another byte.
function fill(dir) {
  const fd = fs.openSync(path.join(dir, 'filler'), 'w');
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    fs.closeSync(fd);
  }
  // Smaller pieces for the last partial block.
  const small = fs.openSync(path.join(dir, 'filler2'), 'w');
  try { for (;;) fs.writeSync(small, Buffer.alloc(512, 1)); } catch (e) { if (e.code !== 'ENOSPC') throw e; } finally { fs.closeSync(small); }
}

for (const target of targets) {
  const { windows } = target;

  describe(`a data folder that fills up or turns read-only (${target.name})`, () => {
    after(async () => { await stopAll(); if (windows) killWine(); });

    test('an apply that cannot record its change makes none; earlier records stay', {
      skip: !root && 'mounting a tmpfs needs root (CI runs as root)',
    }, async () => {
      const mount = tempDir('pavenor-tmpfs-');
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k,mode=0777', 'tmpfs', mount]);
      let app;
      let readOnly = null;
      try {
        const scenario = path.join(tempDir('pavenor-power-'), 'scenario.json');
        fs.writeFileSync(scenario, JSON.stringify({ active: BALANCED }));
        const activePlan = () => JSON.parse(fs.readFileSync(scenario, 'utf8')).active;
        const live = await startNamed('TikTok LIVE Studio.exe', { windows });
        const discord = await startNamed('Discord.exe', { windows });
        const classes = () => priorityClasses([live.pid, discord.pid], { windows });
        app = await startWithTools({ windows, dataDir: mount, powercfg: scenario });
        await follow(app, live.pid, { timeout: 30000 });
        const journalFile = path.join(app.folder, 'state.json');

        // Recorded while there is room.
        assert.equal((await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true }, slow)).json.ok, true);
        const recorded = fs.readFileSync(journalFile, 'utf8');
        assert.match(recorded, /"discordPriorities"/);
        assert.deepEqual(await classes(), [NORMAL, BELOW_NORMAL]);

        const shown = async () => {
          const st = (await apiJSON(app, 'GET', '/api/status')).json;
          return { profile: st.profile, hasBackup: st.hasBackup, hasDiscordBackup: st.hasDiscordBackup };
        };
        const before = await shown();
        const refused = async (what) => {
          const res = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true }, slow);
          assert.equal(res.status, 200, what);
          assert.equal(res.json.ok, false, `${what}: ${res.body}`);
          assert.match(res.json.message,
            /^Não foi possível salvar o plano original; nenhuma alteração de energia realizada: \S/, what);
          assert.deepEqual(await classes(), [NORMAL, BELOW_NORMAL], what);
          assert.equal(activePlan(), BALANCED, what);
          assert.equal(fs.readFileSync(journalFile, 'utf8'), recorded, `${what}: the recorded change is kept`);
          assert.deepEqual(await shown(), before, `${what}: the status shows no change`);
        };

        fill(mount);
        await refused('full');
        fs.rmSync(path.join(mount, 'filler'));
        fs.rmSync(path.join(mount, 'filler2'));
        // The program keeps its log open for writing, which forbids a read-only remount of the
        // file system; a read-only bind mount of the folder over itself turns it read-only.
        execFileSync('mount', ['--bind', app.folder, app.folder]);
        readOnly = app.folder;
        execFileSync('mount', ['-o', 'remount,bind,ro', app.folder]);
        assert.throws(() => fs.writeFileSync(path.join(app.folder, 'probe'), 'x'), /EROFS/);
        await refused('read-only');

        // Writable again: the same apply works, and one restoration undoes both.
        execFileSync('umount', [app.folder]);
        readOnly = null;
        const applied = await apiJSON(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true }, slow);
        assert.equal(applied.json.ok, true, applied.body);
        assert.notEqual(activePlan(), BALANCED);
        if (windows || root) {
          assert.equal((await apiJSON(app, 'POST', '/api/restore', {}, slow)).json.ok, true);
          assert.deepEqual(await classes(), [NORMAL, NORMAL]);
          assert.equal(activePlan(), BALANCED);
        }
      } finally {
        await app?.kill();
        await stopAll();
        if (windows) killWine();
        if (readOnly) execFileSync('umount', ['-l', readOnly]);
        execFileSync('umount', ['-l', mount]);
      }
    });

    test('a live that ends on a full disk is kept whole and written once there is room', {
      skip: !root && 'mounting a tmpfs needs root (CI runs as root)',
    }, async () => {
      const mount = tempDir('pavenor-tmpfs-');
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k,mode=0777', 'tmpfs', mount]);
      let app;
      try {
        const live = await startNamed('TikTok LIVE Studio.exe', { windows });
        app = await startWithTools({ windows, dataDir: mount });
        await follow(app, live.pid, { timeout: 30000 });
        const lives = () => apiJSON(app, 'GET', '/api/lives', undefined, slow).then((r) => r.json ?? []);
        const wait = { timeout: 60000 };
        const running = await waitFor(async () => (await lives()).find((l) => l.running), { ...wait, what: 'the running live' });
        const folder = path.join(app.folder, 'lives');
        await waitFor(() => fs.existsSync(path.join(folder, `${running.id}.json`)), { ...wait, what: 'the record file' });

        fill(mount);
        await waitFor(async () => (await lives()).find((l) => l.id === running.id && l.points >= 2), { ...wait, what: 'a second point' });
        await live.kill();
        const ended = await waitFor(async () => (await lives()).find((l) => l.id === running.id && !l.running), { ...wait, what: 'the end' });
        assert.equal(ended.saveError, 'Não foi possível salvar o registro da live: o disco está cheio');
        const whole = (await apiJSON(app, 'GET', `/api/lives/${ended.id}`, undefined, slow)).json;
        assert.equal(whole.series.length, ended.points, 'served from memory');
        assert.deepEqual(fs.readdirSync(folder).filter((n) => n.endsWith('.tmp')), [], 'no temporary file left');

        // Room again: the next minute's try writes it.
        fs.rmSync(path.join(mount, 'filler'));
        fs.rmSync(path.join(mount, 'filler2'));
        const written = await waitFor(async () => (await lives()).find((l) => l.id === ended.id && l.saveError === undefined),
          { timeout: 150000, what: 'the record written' });
        assert.equal(written.points, ended.points);
        const stored = JSON.parse(fs.readFileSync(path.join(folder, `${ended.id}.json`), 'utf8'));
        assert.equal(stored.series.length, ended.points);
        assert.equal(stored.running, false);
        assert.match(app.log(), new RegExp(`live record ${ended.id} saved`));
      } finally {
        await app?.kill();
        await stopAll();
        if (windows) killWine();
        execFileSync('umount', ['-l', mount]);
      }
    });

    test('a live whose folder turns read-only is kept, said once, written when it can be and listed after a restart', {
      skip: !root && 'a bind mount needs root (CI runs as root)',
    }, async () => {
      const dataDir = tempDir();
      let app;
      let readOnly = null;
      try {
        const live = await startNamed('TikTok LIVE Studio.exe', { windows });
        app = await startWithTools({ windows, dataDir });
        await follow(app, live.pid, { timeout: 30000 });
        const lives = () => apiJSON(app, 'GET', '/api/lives', undefined, slow).then((r) => r.json ?? []);
        const wait = { timeout: 60000 };
        const running = await waitFor(async () => (await lives()).find((l) => l.running), { ...wait, what: 'the running live' });
        const folder = path.join(app.folder, 'lives');
        const file = path.join(folder, `${running.id}.json`);
        await waitFor(() => fs.existsSync(file), { ...wait, what: 'the record file' });
        const stale = fs.readFileSync(file, 'utf8');

        execFileSync('mount', ['--bind', folder, folder]);
        readOnly = folder;
        execFileSync('mount', ['-o', 'remount,bind,ro', folder]);
        assert.throws(() => fs.writeFileSync(path.join(folder, 'probe'), 'x'), /EROFS/);
        await waitFor(async () => (await lives()).find((l) => l.id === running.id && l.points >= 2), { ...wait, what: 'a second point' });
        await live.kill();
        const ended = await waitFor(async () => (await lives()).find((l) => l.id === running.id && !l.running), { ...wait, what: 'the end' });
        // Wine answers access denied for a read-only file system, as Windows does for a folder
        // whose rights forbid writing.
        const reason = windows ? 'o sistema negou acesso ao arquivo' : 'o disco ou a pasta só permite leitura';
        assert.equal(ended.saveError, `Não foi possível salvar o registro da live: ${reason}`);
        const whole = (await apiJSON(app, 'GET', `/api/lives/${ended.id}`, undefined, slow)).json;
        assert.equal(whole.series.length, ended.points, 'served from memory, not from the stale file');
        assert.equal(whole.running, false);
        assert.equal(fs.readFileSync(file, 'utf8'), stale, 'the file could not change');
        const said = () => app.log().split('\n').filter((l) => l.includes(`live record ${ended.id} not saved`));
        assert.equal(said().length, 1, app.log());

        // Writable again: a later minute's try writes it, without an exit.
        execFileSync('umount', [folder]);
        readOnly = null;
        const written = await waitFor(async () => (await lives()).find((l) => l.id === ended.id && l.saveError === undefined),
          { timeout: 150000, what: 'the record written' });
        assert.equal(written.points, ended.points);
        const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
        assert.equal(stored.series.length, ended.points);
        assert.equal(stored.running, false);
        assert.equal(stored.cutShort, false);
        assert.deepEqual(fs.readdirSync(folder).filter((n) => n.endsWith('.tmp')), [], 'no temporary file left');
        assert.equal(said().length, 1, 'said once, however many tries failed');
        assert.match(app.log(), new RegExp(`live record ${ended.id} saved`));

        // A program that ends without warning loses none of it.
        await app.kill();
        if (windows) killWine();
        app = await startWithTools({ windows, dataDir });
        const again = (await lives()).find((l) => l.id === ended.id);
        assert.ok(again, 'listed after the restart');
        assert.equal(again.points, ended.points);
        assert.equal(again.cutShort, false);
        assert.equal(again.saveError, undefined);
        assert.equal((await apiJSON(app, 'GET', `/api/lives/${ended.id}`, undefined, slow)).json.series.length, ended.points);
      } finally {
        await app?.kill();
        await stopAll();
        if (windows) killWine();
        if (readOnly) execFileSync('umount', ['-l', readOnly]);
      }
    });
  });
}
