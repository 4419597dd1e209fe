// Runs the end-to-end files: first the files marked serial, one at a time with no other file
// beside them; then the others side by side, each in a PID namespace of its own (its own /proc,
// so the Linux program sees only the stand-ins of its own file) and with a Wine prefix of its own
// (a copy of one booted prefix per worker, reused by the files that worker runs).
//
//   node run.mjs [--serial | --pool] [--no-wine] [FILE...]
//
// FILEs default to every *.test.mjs in this folder; --serial runs only the files marked serial,
// --pool only the others; --no-wine prepares no prefixes (for files that never start Wine).
//
// A file that must not run beside others (it asserts on wall-clock time, or loads the machine
// itself) says so by a line of its own among its first comments:
//   // e2e: serial (why)
// Every other file joins the pool, longest first by the times of the last run here
// (build/e2e-durations.json, which each run writes; E2E_TIMES names another file), else by those
// in durations.json beside this file; files with no time first. E2E_JOBS sets the pool's size
// (default 3). WINEPREFIX names the prefix to copy (booted here when it is not). Files running side
// by side share the machine's other global names: one that needs such a name (an X display, a
// network namespace) derives it from E2E_WORKER, the number (1, 2...) of the worker running it,
// which no other file running at the same time has. Without root (no PID namespaces) every file
// runs alone, one after another, in WINEPREFIX itself.
//
// Prints each file's output whole as it ends, then the totals (also appended to the file named by
// E2E_SUMMARY as "passed failed skipped"); exits non-zero if any file failed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wine = '/usr/lib/wine/wine64';
const wineserver = '/usr/lib/wine/wineserver';
const serialMark = /^\/\/ e2e: serial\b/m;

// Seconds each file took: in the last run here, and as committed (the order for a fresh clone).
const committedTimes = path.join(here, 'durations.json');
const lastTimes = process.env.E2E_TIMES || path.join(here, '../../build/e2e-durations.json');
function readTimes(file) {
  try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return {}; }
}

export function isSerial(text) {
  return serialMark.test(text);
}

// The summary that node's TAP reporter closes a run with ("# pass 12"...).
const counted = ['tests', 'suites', 'pass', 'fail', 'cancelled', 'skipped', 'todo'];
export function summaryOf(output) {
  const sum = {};
  for (const key of counted) {
    const m = new RegExp(`^# ${key} (\\d+)$`, 'm').exec(output);
    if (m) sum[key] = Number(m[1]);
  }
  return 'tests' in sum && 'fail' in sum ? sum : null;
}

function namespacesWork() {
  if (process.getuid?.() !== 0) return false;
  const r = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', '--', 'true'], { stdio: 'ignore' });
  return r.status === 0;
}

function wineEnv(prefix) {
  return { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
}

function stopWine(prefix) {
  spawnSync(wineserver, ['-k'], { env: wineEnv(prefix), stdio: 'ignore' });
  spawnSync(wineserver, ['-w'], { env: wineEnv(prefix), stdio: 'ignore' });
}

// One prefix per worker: the template booted once (when it is not yet), its wineserver ended so
// that the registry is on disk, then copied.
function preparePrefixes(template, count) {
  if (!fs.existsSync(path.join(template, 'system.reg'))) {
    spawnSync(wine, ['wineboot', '--init'], { env: wineEnv(template), stdio: 'ignore' });
  }
  stopWine(template);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pavenor-e2e-wine-'));
  const prefixes = [];
  for (let i = 0; i < count; i++) {
    const copy = path.join(dir, `worker-${i + 1}`);
    const r = spawnSync('cp', ['-a', template, copy], { stdio: 'inherit' });
    if (r.status !== 0) throw new Error(`could not copy the Wine prefix ${template}`);
    prefixes.push(copy);
  }
  return { dir, prefixes };
}

// Runs one file with the given prefix; gives its exit status, output and time.
function runFile(file, prefix, isolate, worker) {
  const args = ['--test', '--test-reporter=tap', file];
  // bash as the namespace's first process reaps the orphans that end there, as init would: a
  // zombie left unreaped would still be listed in /proc under its borrowed name.
  const [cmd, cmdArgs] = isolate
    ? ['unshare', ['--pid', '--fork', '--mount-proc', '--kill-child', '--',
      'bash', '-c', '"$@"; exit $?', 'bash', process.execPath, ...args]]
    : [process.execPath, args];
  const env = { ...process.env, E2E_WORKER: String(worker) };
  if (prefix !== undefined) env.WINEPREFIX = prefix;
  // Set inside a test file: a runner started from one would take itself for a nested run.
  delete env.NODE_TEST_CONTEXT;
  const began = Date.now();
  return new Promise((resolve) => {
    const child = spawn(cmd, cmdArgs, {
      cwd: here,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('close', (code, signal) => resolve({ code: code ?? signal, out, seconds: (Date.now() - began) / 1000 }));
  });
}

async function main() {
  const args = process.argv.slice(2);
  const only = args.find((a) => a === '--pool' || a === '--serial');
  const noWine = args.includes('--no-wine');
  const given = args.filter((a) => !a.startsWith('--'));
  const files = (given.length ? given : fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort())
    .map((f) => path.relative(here, path.resolve(f)));
  const isolate = namespacesWork();
  const jobs = isolate ? Math.max(1, Number(process.env.E2E_JOBS ?? 3)) : 1;
  const serial = [];
  const pool = [];
  for (const f of files) (isSerial(fs.readFileSync(path.join(here, f), 'utf8')) ? serial : pool).push(f);
  if (only === '--pool') serial.length = 0;
  if (only === '--serial') pool.length = 0;

  if (!pool.length && !serial.length) {
    console.log('end-to-end: no file to run');
    return;
  }
  const template = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
  const workers = Math.min(jobs, Math.max(1, pool.length));
  const { dir, prefixes } = isolate && !noWine ? preparePrefixes(template, workers)
    : { dir: null, prefixes: Array(workers).fill(noWine ? undefined : template) };
  console.log(`end-to-end: ${serial.length} files alone${serial.length ? ` (${serial.join(', ')})` : ''}, then ` +
    `${pool.length} ${workers} at a time${isolate ? ', each in its own PID namespace' : ''}`);

  const results = [];
  const report = (file, r) => {
    const sum = summaryOf(r.out);
    const ok = r.code === 0 && sum !== null && sum.fail === 0;
    results.push({ file, ok, sum, seconds: r.seconds });
    process.stdout.write(`\n── ${file}: ${ok ? 'ok' : 'FAILED'} in ${r.seconds.toFixed(1)} s\n${r.out}`);
  };

  // Longest first, by the times of the last run here (else those committed beside this file);
  // files without one first of all, as they may be long.
  const known = { ...readTimes(committedTimes), ...readTimes(lastTimes) };
  const guess = (f) => known[f] ?? Infinity;
  const queue = pool.slice().sort((a, b) => guess(b) - guess(a));
  const worker = async (prefix, i) => {
    for (let f = queue.shift(); f !== undefined; f = queue.shift()) report(f, await runFile(f, prefix, isolate, i + 1));
  };
  for (const f of serial) report(f, await runFile(f, prefixes[0], isolate, 1));
  await Promise.all(prefixes.map(worker));

  const times = readTimes(lastTimes);
  for (const r of results) times[r.file] = Math.round(r.seconds);
  fs.mkdirSync(path.dirname(lastTimes), { recursive: true });
  fs.writeFileSync(lastTimes, JSON.stringify(times, null, 2) + '\n');

  if (dir) {
    for (const p of prefixes) stopWine(p);
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const total = Object.fromEntries(counted.map((k) => [k, 0]));
  for (const r of results) for (const k of counted) total[k] += r.sum?.[k] ?? 0;
  const failed = results.filter((r) => !r.ok);
  console.log('\n── end-to-end files, slowest first');
  for (const r of results.slice().sort((a, b) => b.seconds - a.seconds)) {
    console.log(`${r.seconds.toFixed(1).padStart(7)} s  ${r.ok ? 'ok    ' : 'FAILED'}  ${r.file}`);
  }
  if (failed.length) console.log(`failed: ${failed.map((r) => r.file).join(', ')}`);
  for (const k of counted) console.log(`ℹ ${k} ${total[k]}`);
  if (process.env.E2E_SUMMARY) fs.appendFileSync(process.env.E2E_SUMMARY, `${total.pass} ${total.fail} ${total.skipped}\n`);
  process.exitCode = failed.length ? 1 : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
