// The Linux program run by a normal user: it may raise a nice value, but lowering it again needs
// the privilege or a large enough RLIMIT_NICE of the process. "Gaming" is therefore refused, or
// made only where it can be undone; never half.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { startPavenor, apiJSON, fakeBin, tempDir, waitFor, sleep } from './lib/harness.mjs';
import { niceOf } from './lib/procs.mjs';

const NOBODY = ['--reuid', '65534', '--regid', '65534', '--clear-groups'];
const hasSetpriv = (() => {
  try { execFileSync('setpriv', ['--version'], { stdio: 'ignore' }); return true; } catch { return false; }
})();
const skip = (process.getuid() !== 0 && 'needs root to become another user') || (!hasSetpriv && 'setpriv is missing');
const slow = { idleMs: 30000 };
// Raising RLIMIT_NICE above its hard limit needs CAP_SYS_RESOURCE, which a container may lack.
const canRaiseNiceLimit = (() => {
  try { execFileSync('prlimit', ['--nice=20:20', '--', 'true'], { stdio: 'ignore' }); return true; } catch { return false; }
})();

// A folder the other user may use.
function shared(prefix) {
  const dir = tempDir(prefix);
  fs.chmodSync(dir, 0o777);
  return dir;
}

// A Discord stand-in run by nobody, with the RLIMIT_NICE given (set while still root).
function startDiscord(niceLimit) {
  const exe = path.join(shared('pavenor-procs-'), 'Discord.exe');
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  const child = spawn('prlimit', [`--nice=${niceLimit}:${niceLimit}`, '--', 'setpriv', ...NOBODY, '--', exe, '3600'],
    { stdio: 'ignore', detached: true });
  const gone = new Promise((resolve) => child.on('exit', resolve));
  return {
    pid: child.pid,
    async kill() {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      await Promise.race([gone, sleep(5000)]);
    },
  };
}

describe('a normal user (Linux program)', { skip }, () => {
  const running = [];
  after(async () => { for (const r of running) await r.kill(); });

  for (const { niceLimit, restorable } of [{ niceLimit: 0, restorable: false }, { niceLimit: 20, restorable: true }]) {
    const cannot = niceLimit > 0 && !canRaiseNiceLimit && 'RLIMIT_NICE cannot be raised here';
    test(`Gaming with RLIMIT_NICE ${niceLimit} is ${restorable ? 'made and undone' : 'refused, nothing changed'}`, { skip: cannot }, async () => {
      const discord = startDiscord(niceLimit);
      running.push(discord);
      await waitFor(() => {
        try { return fs.readFileSync(`/proc/${discord.pid}/status`, 'utf8').includes('\nUid:\t65534'); } catch { return false; }
      }, { what: 'the Discord stand-in run by nobody' });
      const bin = fakeBin();
      fs.chmodSync(bin, 0o777);  // the fake browser launcher records the address there
      const app = await startPavenor({ bin, dataDir: shared('pavenor-e2e-'), launcher: ['setpriv', ...NOBODY, '--'] });
      running.push(app);
      const journal = path.join(app.folder, 'state.json');
      await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json?.metrics.discord.processes.some((p) => p.pid === discord.pid),
        { what: 'the Discord stand-in sampled' });

      const gaming = (await apiJSON(app, 'POST', '/api/discord/apply', { name: 'Gaming', lowPriority: true }, slow)).json;
      if (!restorable) {
        assert.equal(gaming.ok, false, JSON.stringify(gaming));
        assert.match(gaming.warning, new RegExp(`Prioridade do PID ${discord.pid} não alterada: sem permissão para restaurá-la depois`));
        assert.equal(niceOf(discord.pid), 0);
        const recorded = fs.existsSync(journal) ? JSON.parse(fs.readFileSync(journal, 'utf8')).discordPriorities ?? [] : [];
        assert.deepEqual(recorded, []);
      } else {
        assert.equal(gaming.ok, true, JSON.stringify(gaming));
        assert.equal(niceOf(discord.pid), 10);
        const restored = (await apiJSON(app, 'POST', '/api/discord/restore', {}, slow)).json;
        assert.equal(restored.ok, true, JSON.stringify(restored));
        assert.equal(niceOf(discord.pid), 0);
      }
      // Either way nothing is left to put back: the panel's exit closes the program.
      assert.equal((await apiJSON(app, 'POST', '/api/exit', {}, slow)).json.ok, true);
      assert.deepEqual(await Promise.race([app.exited, sleep(10000)]), { code: 0, signal: null });
    });
  }
});
