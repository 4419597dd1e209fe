// Real processes under borrowed names, for sampling and tuning tests on both targets: copies of
// /bin/sleep (and /bin/bash for a tree) on Linux, copies of the sleeper fixture run by Wine in
// the test prefix for the Windows program. Each one is known by its PID as the program sees it.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  tempDir, sleep, waitFor, wine, winPath, sleeperExe, priorityClassExe, ensureWineserver, startWithTools, apiJSON,
  killWine,
} from './harness.mjs';

const started = new Set();

// Priority classes as GetPriorityClass reports them.
export const IDLE = 0x40;
export const BELOW_NORMAL = 0x4000;
export const NORMAL = 0x20;
export const ABOVE_NORMAL = 0x8000;
export const HIGH = 0x80;

const wineEnv = () => ({ ...process.env, WINEDEBUG: '-all' });

function copyAs(src, name, dir) {
  const exe = path.join(dir, name);
  if (!fs.existsSync(exe)) {
    fs.copyFileSync(src, exe);
    fs.chmodSync(exe, 0o755);
  }
  return exe;
}

// Starts `args` in a process group of its own, so that a kill ends its descendants too.
function track(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'], detached: true, env: wineEnv() });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const gone = new Promise((resolve) => child.on('exit', (...how) => {
    child.stdout.unref();  // as for the program: a leftover holder must not keep the run going
    resolve(...how);
  }));
  const proc = {
    child,
    gone,
    get output() { return out; },
    // Ends the process and its descendants and waits until the system has let go of them.
    async kill() {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      await Promise.race([gone, sleep(5000)]);
      started.delete(proc);
    },
  };
  started.add(proc);
  return proc;
}

// A sleeping process named `name`. Under Wine the sleeper prints its Windows PID first.
export async function startNamed(name, { windows = false, dir = tempDir('pavenor-procs-') } = {}) {
  if (!windows) {
    const proc = track(copyAs('/bin/sleep', name, dir), ['3600']);
    proc.pid = proc.child.pid;
    return withClass(proc, name, windows);
  }
  return withClass(await startSleeper(name, ['sleep', '3600000'], dir), name, windows);
}

// The program with the fake system tools (see startWithTools), a fake LIVE Studio that it has
// sampled and follows, and a fake Discord. Other fakes of the same names may run on the
// machine, so tests look for these PIDs. With `plan`, the fake powercfg.exe starts with that
// plan active and `activePlan` reads the one active now. `stop` ends the program, the fakes
// and, under Wine, the wineserver.
export async function startWithFakeApps({ windows = false, plan, ...tools } = {}) {
  const fakes = { app: null, live: null, discord: null, windows };
  if (plan) {
    const scenario = path.join(tempDir('pavenor-power-'), 'powercfg.json');
    fs.writeFileSync(scenario, JSON.stringify({ active: plan }));
    tools.powercfg = scenario;
    fakes.activePlan = () => JSON.parse(fs.readFileSync(scenario, 'utf8')).active;
  }
  fakes.stop = async () => {
    await fakes.app?.kill();
    await fakes.live?.kill();
    await fakes.discord?.kill();
    if (windows) killWine();
  };
  try {
    fakes.live = await startNamed('TikTok LIVE Studio.exe', { windows });
    fakes.discord = await startNamed('Discord.exe', { windows });
    fakes.app = await startWithTools({ windows, ...tools });
    await follow(fakes.app, fakes.live.pid);
  } catch (e) {
    await fakes.stop();
    throw e;
  }
  return fakes;
}

// Makes the program follow the fake LIVE Studio `pid` once it has sampled it (other fakes of the
// same name may run on the machine, and the program follows the first it finds).
export async function follow(app, pid, { timeout = 10000 } = {}) {
  await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json?.metrics.processes.some((p) => p.pid === pid),
    { timeout, what: 'the fake LIVE Studio to be sampled' });
  const chosen = (await apiJSON(app, 'POST', '/api/select', { pid })).json;
  if (chosen?.ok !== true) throw new Error(`the program does not follow the fake LIVE Studio: ${JSON.stringify(chosen)}`);
}

// Each process can tell its priority class (see priorityClasses).
function withClass(proc, name, windows) {
  proc.name = name;
  proc.priorityClass = () => priorityClassOf(proc.pid, { windows });
  return proc;
}

// A process named `name` with a child and a grandchild (the tree the sampler walks), busy for
// the first `busyMs` so that the tree shows CPU load: on Linux the child (a subshell, a second
// process of the same program) spins, under Wine every generation of the sleeper does.
export async function startTree(name, { windows = false, busyMs = 4000, dir = tempDir('pavenor-procs-') } = {}) {
  if (!windows) {
    const secs = Math.ceil(busyMs / 1000);
    const script = `(/bin/sleep 3600 & t=$((SECONDS+${secs})); while ((SECONDS<t)); do :; done; wait) & wait`;
    const proc = track(copyAs('/bin/bash', name, dir), ['-c', script]);
    proc.pid = proc.child.pid;
    return proc;
  }
  return startSleeper(name, ['tree', '2', 'spin', String(busyMs), 'sleep', '3600000'], dir);
}

// A process named `name` with one sleeping child (a copy of itself, so of the same name), whose
// PID is `childPid`.
export async function startWithChild(name, { windows = false, dir = tempDir('pavenor-procs-') } = {}) {
  if (!windows) {
    const proc = track(copyAs('/bin/bash', name, dir), ['-c', '/bin/sleep 3600 & echo "child:$!"; wait']);
    proc.pid = proc.child.pid;
    proc.childPid = await waitFor(() => Number(/^child:(\d+)/m.exec(proc.output)?.[1]) || null,
      { what: `the child of ${name}` });
    return proc;
  }
  const proc = await startSleeper(name, ['spawn', '3600000', 'sleep', '3600000'], dir);
  proc.childPid = await waitFor(() => Number(/^child:(\d+)/m.exec(proc.output)?.[1]) || null,
    { timeout: 30000, what: `the child of ${name}` });
  return proc;
}

async function startSleeper(name, args, dir) {
  const exe = copyAs(sleeperExe, name, dir);
  ensureWineserver();
  const proc = track(wine, [winPath(exe), 'pid', ...args]);
  proc.pid = await waitFor(() => Number(/^pid:(\d+)/m.exec(proc.output)?.[1]) || null,
    { timeout: 30000, what: `the Windows PID of ${name}` });
  return proc;
}

export async function stopAll() {
  await Promise.all([...started].map((p) => p.kill()));
}

// The nice value of a PID, from /proc/<pid>/stat (field 19).
export function niceOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
}

// The priority classes of `pids` as the program would read them: through GetPriorityClass (the
// priorityclass.exe fixture) under Wine, from the nice value on Linux by the OS layer's table.
export async function priorityClasses(pids, { windows = false } = {}) {
  if (!windows) {
    return pids.map((pid) => {
      const nice = niceOf(pid);
      if (nice >= 15) return IDLE;
      if (nice >= 1) return BELOW_NORMAL;
      if (nice === 0) return NORMAL;
      if (nice >= -7) return ABOVE_NORMAL;
      if (nice >= -15) return HIGH;
      return 0x100;
    });
  }
  const out = await new Promise((resolve, reject) => {
    execFile(wine, [priorityClassExe, ...pids.map(String)], { env: wineEnv(), timeout: 30000 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
  const byPid = new Map(out.trim().split('\n').map((l) => l.trim().split(' ')).map(([p, ...v]) => [Number(p), v.join(' ')]));
  return pids.map((pid) => {
    const v = byPid.get(pid);
    if (!/^\d+$/.test(v ?? '')) throw new Error(`no priority class for PID ${pid}: ${v}`);
    return Number(v);
  });
}

export async function priorityClassOf(pid, opts) {
  return (await priorityClasses([pid], opts))[0];
}
