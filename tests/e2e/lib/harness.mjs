// Starts the real executable (Linux, or Windows under Wine) with a temporary data folder and
// fakes first on PATH, learns the panel address from the fake browser launcher, and offers
// raw HTTP helpers.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const linuxExe = path.join(root, 'build/linux/pavenor');
export const windowsExe = path.join(root, 'build/windows/pavenor.exe');
export const fakesDir = path.join(root, 'tests/fakes');
export const wine = '/usr/lib/wine/wine64';
// The fake powercfg.exe built with each program (tests/fakes/powercfg.cpp): put it on PATH
// (fakeBin for Linux, WINEPATH under Wine) and name its scenario in PAVENOR_FAKE_POWERCFG.
export const fakePowercfg = {
  linux: path.join(root, 'build/linux/fakes/powercfg.exe'),
  windows: path.join(root, 'build/windows/fakes/powercfg.exe'),
};
// Plans of the fake powercfg.exe's stock system.
export const powerPlans = {
  balanced: '381b4222-f694-41f0-9685-ff5bb260df2e',
  highPerformance: '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c',
};
// The fake powershell.exe (tests/fakes/powershell.cpp), scenario in PAVENOR_FAKE_POWERSHELL.
export const fakePowershell = {
  linux: path.join(root, 'build/linux/fakes/powershell.exe'),
  windows: path.join(root, 'build/windows/fakes/powershell.exe'),
};
// Windows fixtures: the sleeper copied under process names, and a priority-class reader.
export const sleeperExe = path.join(root, 'build/windows/fakes/sleeper.exe');
export const priorityClassExe = path.join(root, 'build/windows/fakes/priorityclass.exe');

// The two programs every end-to-end behaviour is proven for.
export const targets = [
  { name: 'Linux program', windows: false, os: 'linux' },
  { name: 'Windows program under Wine', windows: true, os: 'windows' },
];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

export function tempDir(prefix = 'pavenor-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A folder that is put first on PATH: the browser launcher plus any extra fakes.
export function fakeBin(extra = {}) {
  const dir = tempDir('pavenor-bin-');
  fs.copyFileSync(path.join(fakesDir, 'xdg-open'), path.join(dir, 'xdg-open'));
  fs.chmodSync(path.join(dir, 'xdg-open'), 0o755);
  for (const [name, src] of Object.entries(extra)) {
    fs.copyFileSync(src, path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  return dir;
}

// Starts the program. `windows: true` runs pavenor.exe under Wine (WINEPREFIX from the
// environment); `env` adds or overrides variables (a value of undefined removes one); `exe`
// names another executable (an installed copy, a copy of pavenor.exe elsewhere) or, on Linux, a
// command looked up on PATH;
// `launcher` is a command line that execs the program (e.g. prlimit with its options and "--");
// `args` are the program's own arguments; `desktopShell: false` starts a Windows program on a
// desktop without a shell window (see ensureDesktopShell).
export async function startPavenor({ windows = false, env = {}, bin, dataDir, cwd, waitUrl = true, exe, launcher = [], args: programArgs = [], desktopShell = true } = {}) {
  const dir = dataDir ?? tempDir();
  const binDir = bin ?? fakeBin();
  const urlFile = path.join(binDir, 'browser-urls.txt');
  const base = { ...process.env };
  delete base.AppData;
  delete base.APPDATA;
  const full = {
    ...base,
    PATH: `${binDir}:${process.env.PATH}`,
    PAVENOR_FAKE_BROWSER_FILE: urlFile,
    LOCALAPPDATA: windows ? winPath(dir) : dir,
    ...env,
  };
  if (windows && !('WINEDEBUG' in env)) full.WINEDEBUG = '-all';  // a test may ask for a channel
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete full[k];
  if (windows) {
    // Wine takes the data folder variables from the prefix's registry, not from the Unix
    // environment; the keys live as long as the wineserver, which is kept alive for the run.
    ensureWineserver({ desktopShell });
    setWineVariable('LOCALAPPDATA', 'LOCALAPPDATA' in env ? env.LOCALAPPDATA : winPath(dir), full);
    const appData = 'AppData' in env ? env.AppData : wineDefaultAppData;
    if (appData !== wineAppData) setWineVariable('APPDATA', appData, full);
    wineAppData = appData;
  }
  const [cmd, ...args] = [...launcher, windows ? wine : (exe ?? linuxExe), ...(windows ? [exe ?? windowsExe] : []), ...programArgs];
  const proc = spawn(cmd, args, { env: full, cwd, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    // A process it started may hold its output open after it has ended (under Wine, a console
    // host that outlived the wineserver): that must not keep the test run from ending.
    proc.stdout.unref();
    proc.stderr.unref();
    resolve({ code, signal });
  }));
  const app = {
    proc, exited, dataDir: dir, binDir, urlFile, windows,
    folder: path.join(dir, 'PavenorOptimizer'),
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    log() {
      try { return fs.readFileSync(path.join(this.folder, 'pavenor.log'), 'utf8'); } catch { return ''; }
    },
    async kill(signal = 'SIGKILL') {
      try { process.kill(-proc.pid, signal); } catch {}
      if (windows) killWine();
      await Promise.race([exited, sleep(5000)]);
    },
    // A crash: only the program's own process is killed (under Wine the prefix and the other
    // processes in it live on, and the system ends what the program's job objects hold).
    async crash() {
      try { process.kill(proc.pid, 'SIGKILL'); } catch {}
      await Promise.race([exited, sleep(5000)]);
    },
  };
  if (waitUrl) {
    const url = await waitFor(() => {
      try {
        const lines = fs.readFileSync(urlFile, 'utf8').trim().split('\n');
        return lines[lines.length - 1] || null;
      } catch { return null; }
    }, { timeout: windows ? 60000 : 10000, what: 'the browser launch' }).catch((e) => {
      // What the program said is the only clue a run on another machine leaves.
      const ended = proc.exitCode ?? proc.signalCode ?? 'still running';
      e.message += `\nprogram: ${ended}\nlog:\n${app.log().slice(-3000)}\nstderr:\n${stderr.slice(-2000)}`;
      throw e;
    });
    const m = /^http:\/\/(127\.0\.0\.1:(\d+))\/$/.exec(url);
    if (!m) throw new Error(`unexpected panel address ${url}`);
    Object.assign(app, { url, host: m[1], port: Number(m[2]) });
    const html = (await httpRequest(app, { path: '/' })).body;
    app.token = /name="api-token" content="([0-9a-f]{48})"/.exec(html)?.[1];
  }
  return app;
}

// Starts the program with the fake powercfg.exe and powershell.exe first on its PATH (the
// Windows PATH through WINEPATH under Wine), following the scenario files given (unset: the
// stock system of the fake powercfg, and a powershell that fails).
export function startWithTools({ windows = false, powercfg, powershell, env = {}, ...opts } = {}) {
  const toolEnv = { PAVENOR_FAKE_POWERCFG: powercfg, PAVENOR_FAKE_POWERSHELL: powershell, ...env };
  if (windows) {
    const dir = winPath(path.dirname(fakePowercfg.windows));
    return startPavenor({ windows, env: { WINEPATH: dir, ...toolEnv }, ...opts });
  }
  const bin = fakeBin({ 'powercfg.exe': fakePowercfg.linux, 'powershell.exe': fakePowershell.linux });
  return startPavenor({ bin, env: toolEnv, ...opts });
}

// A session variable of the Wine prefix (HKCU\Volatile Environment): a text, or undefined to
// remove it (Wine also leaves out an empty one). APPDATA is written only when it changes, as
// each write costs a wine run; a new wineserver starts with the prefix's default.
const wineDefaultAppData = `C:\\users\\${os.userInfo().username}\\AppData\\Roaming`;
let wineAppData = wineDefaultAppData;
function setWineVariable(name, value, env) {
  const key = 'HKCU\\Volatile Environment';
  const regArgs = value === undefined
    ? ['reg', 'delete', key, '/v', name, '/f']
    : ['reg', 'add', key, '/v', name, '/t', 'REG_SZ', '/d', value, '/f'];
  try { execFileSync(wine, regArgs, { env, stdio: 'ignore' }); } catch {}
}

export function winPath(unixPath) {
  return 'Z:' + unixPath.replaceAll('/', '\\');
}

// Starts a wineserver for the prefix that outlives its processes for a while, so that what is
// set in its registry lasts from one program start to the next; one already running is kept.
// Unless `desktopShell` is false, the desktop also gets its shell window (see below).
export function ensureWineserver({ desktopShell = true } = {}) {
  ensureHeadlessDisplay();
  try { execFileSync('/usr/lib/wine/wineserver', ['-p', '120'], { stdio: 'ignore' }); } catch {}
  if (desktopShell) ensureDesktopShell();
}

// On Windows, Explorer registers the desktop's shell window, whose process tells the rights the
// user's desktop runs with; an elevated program opens the browser only when it can tell that
// the desktop runs as elevated as itself. Wine runs every process elevated and registers no such
// window, so a stand-in registers one (tests/fakes/tray_shell.cpp), elevated like the rest; it
// lives as long as the wineserver.
const trayShellExe = path.join(root, 'build/windows/fakes/tray_shell.exe');
let desktopShellStarted = false;
function ensureDesktopShell() {
  if (desktopShellStarted || !fs.existsSync(trayShellExe)) return;
  desktopShellStarted = true;
  const ready = path.join(tempDir('pavenor-desktop-'), 'ready');
  const proc = spawn(wine, [trayShellExe, 'desktop', winPath(ready)],
    { env: { ...process.env, WINEDEBUG: '-all' }, stdio: 'ignore', detached: true });
  proc.unref();
  const end = Date.now() + 60000;
  while (!fs.existsSync(ready) && Date.now() < end) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
  // Without it an elevated program opens no browser: say so here rather than as a missing launch.
  if (!fs.existsSync(ready)) throw new Error('the desktop shell stand-in did not start within 60 s');
}

// Without a display Wine creates no top-level window, and the program's hidden window (the one
// that hears the end of the session) would be missing; Wine's null display driver serves
// headless. Set once per prefix, then the prefix restarts so that its desktop picks it up.
let displayChecked = false;
function ensureHeadlessDisplay() {
  if (displayChecked) return;
  displayChecked = true;
  const prefix = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
  try {
    if (fs.readFileSync(path.join(prefix, 'user.reg'), 'utf8').includes('"Graphics"="null"')) return;
  } catch {}
  const env = { ...process.env, WINEDEBUG: '-all' };
  try {
    execFileSync(wine, ['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/t', 'REG_SZ', '/d', 'null', '/f'],
      { env, stdio: 'ignore' });
    execFileSync('/usr/lib/wine/wineserver', ['-k'], { env, stdio: 'ignore' });
    execFileSync('/usr/lib/wine/wineserver', ['-w'], { env, stdio: 'ignore' });
  } catch {}
}

// For tests that give Wine an X display (Xvfb) in a prefix of their own: Wine's X11 driver is
// kept, and a null driver set earlier is taken out.
export function useWineDisplay() {
  displayChecked = true;
  const env = { ...process.env, WINEDEBUG: '-all' };
  try {
    execFileSync(wine, ['reg', 'delete', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/f'], { env, stdio: 'ignore' });
  } catch {}
}

export function killWine() {
  wineAppData = wineDefaultAppData;
  desktopShellStarted = false;
  // -k only tells the server to end. A start before it has gone would meet the dying server, and
  // a desktop shell stand-in started then would vanish with it: wait for it to be gone (-w).
  for (const flag of ['-k', '-w']) {
    try { execFileSync('/usr/lib/wine/wineserver', [flag], { stdio: 'ignore', timeout: 30000 }); } catch {}
  }
}

// Sends raw bytes and collects the whole reply until the server closes or `idleMs` passes.
export function rawExchange(port, data, { idleMs = 1500 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let timer;
    const done = () => { clearTimeout(timer); sock.destroy(); resolve(buf.toString('utf8')); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(done, idleMs); };
    sock.on('connect', () => { sock.write(data); arm(); });
    sock.on('data', (d) => { buf = Buffer.concat([buf, d]); arm(); });
    sock.on('end', done);
    sock.on('error', (e) => (buf.length ? done() : reject(e)));
  });
}

// One HTTP/1.1 request with full control over headers; gives status, headers (lower-case
// names, first value), the raw head and the body.
// `idleMs`: how long a silent server is waited for (a tuning request under Wine on a loaded
// machine runs several powercfg.exe starts before it answers).
export async function httpRequest(app, { method = 'GET', path: p = '/', headers = {}, body, host, idleMs } = {}) {
  const h = { Host: host ?? app.host, Connection: 'close', ...headers };
  if (body !== undefined && h['Content-Length'] === undefined) h['Content-Length'] = Buffer.byteLength(body);
  let head = `${method} ${p} HTTP/1.1\r\n`;
  for (const [k, v] of Object.entries(h)) if (v !== undefined) head += `${k}: ${v}\r\n`;
  const text = await rawExchange(app.port, head + '\r\n' + (body ?? ''), idleMs ? { idleMs } : {});
  return parseResponse(text);
}

export function parseResponse(text) {
  const sep = text.indexOf('\r\n\r\n');
  const rawHead = sep < 0 ? text : text.slice(0, sep);
  const lines = rawHead.split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    const k = line.slice(0, i).trim().toLowerCase();
    if (!(k in headers)) headers[k] = line.slice(i + 1).trim();
  }
  return { status, headers, rawHead, body: sep < 0 ? '' : text.slice(sep + 4) };
}

// API helpers with the session token and the JSON content type.
export function api(app, method, p, body, extra = {}, { idleMs } = {}) {
  const headers = { 'X-Pavenor-Token': app.token, ...extra };
  if (method === 'POST' && !('Content-Type' in extra)) headers['Content-Type'] = 'application/json';
  return httpRequest(app, { method, path: p, headers, body, idleMs });
}
export async function apiJSON(app, method, p, body, opts = {}) {
  const res = await api(app, method, p, body === undefined ? undefined : JSON.stringify(body), {}, opts);
  return { ...res, json: res.body ? JSON.parse(res.body) : undefined };
}
