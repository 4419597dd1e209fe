// Processes that the sampler recognises by name: copies of /bin/sleep started under names
// such as "TikTok LIVE Studio.exe" or "Discord.exe".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './harness.mjs';

export function spawnNamed(name) {
  const exe = path.join(tempDir('pavenor-proc-'), name);
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  const child = spawn(exe, ['600'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    pid: child.pid,
    name,
    // Nice value as the system reports it (field 19 of /proc/<pid>/stat).
    nice() {
      const stat = fs.readFileSync(`/proc/${child.pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
    },
    async kill() {
      try { child.kill('SIGKILL'); } catch {}
      await Promise.race([exited, new Promise((r) => setTimeout(r, 2000))]);
    },
  };
}
