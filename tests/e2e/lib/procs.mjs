// Real processes under borrowed names (copies of /bin/sleep), for sampling and tuning tests.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, sleep } from './harness.mjs';

const started = new Set();

// Starts a copy of /bin/sleep named `name`; `detached` keeps it out of the test's group.
export function startNamed(name, { dir = tempDir('pavenor-procs-') } = {}) {
  const exe = path.join(dir, name);
  if (!fs.existsSync(exe)) {
    fs.copyFileSync('/bin/sleep', exe);
    fs.chmodSync(exe, 0o755);
  }
  const child = spawn(exe, ['3600'], { stdio: 'ignore' });
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}

export function stopAll() {
  for (const child of started) {
    try { child.kill('SIGKILL'); } catch {}
  }
  started.clear();
}

// The nice value of a PID, from /proc/<pid>/stat (field 19).
export function niceOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
}

export async function waitGone(child, timeout = 5000) {
  const end = Date.now() + timeout;
  while (child.exitCode === null && child.signalCode === null && Date.now() < end) await sleep(20);
}
