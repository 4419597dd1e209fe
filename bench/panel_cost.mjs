// Driver of bench/panel_cost.sh: the panel's own CPU cost in headless Chromium beside a minimal
// page doing the same polling, each in a browser of its own, all in the same window.
//
//   node bench/panel_cost.mjs seed DATA_DIR         writes a finished live into the data folder
//   node bench/panel_cost.mjs run PANEL_URL SECONDS measures (TRACE=1: a trace breakdown instead)
//
// Every browser's cost is the CPU time of its whole process tree (browser, zygotes, renderers,
// GPU and utility processes), summed over their threads from /proc/<pid>/task/*/schedstat
// (nanoseconds) at the start and the end of the window.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/e2e/package.json'));
const { chromium } = require('playwright-core');

// As the browser tests launch it (DESIGN.md), each with a fresh --user-data-dir.
const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const liveId = '20261217-200000';
const settleSeconds = 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------- The finished live ----------

// An hour of points every 15 s, the GPU reading on for the second half, and events, two of them
// at the same moment, as a streamer's evening leaves them.
function seed(dataDir) {
  const dir = path.join(dataDir, 'PavenorOptimizer', 'lives');
  fs.mkdirSync(dir, { recursive: true });
  const start = Date.UTC(2026, 11, 17, 23, 0, 0); // 20:00 at -03:00
  const at = (s) => {
    const d = new Date(start + s * 1000 - 3 * 3600 * 1000);
    return d.toISOString().slice(0, 19) + '-03:00';
  };
  const series = [];
  for (let i = 0; i < 240; i++) {
    const wave = Math.sin(i / 9) * 12 + Math.sin(i / 2.3) * 4;
    const gpu = i >= 120;
    const fig = (v) => Math.round(Math.max(0, Math.min(100, v)) * 10) / 10;
    series.push({
      t: at(i * 15), samples: 10,
      cpuAvg: fig(45 + wave), cpuMax: fig(52 + wave), ramAvg: fig(61 + i / 40), ramMax: fig(62 + i / 40),
      liveCpuAvg: fig(18 + wave / 2), liveCpuMax: fig(24 + wave / 2), liveRamMBAvg: 900 + i, liveRamMBMax: 920 + i,
      discordCpuAvg: 2.1, discordCpuMax: 3.4, discordRamMBAvg: 280, discordRamMBMax: 290,
      gpu3dAvg: gpu ? fig(40 + wave) : null, gpu3dMax: gpu ? fig(46 + wave) : null,
      gpuEncodeAvg: gpu ? fig(35 + wave / 3) : null, gpuEncodeMax: gpu ? fig(41 + wave / 3) : null,
    });
  }
  const events = [
    [300, 'profile', 'Perfil “Live estável” aplicado pelo painel (ok)'],
    [300, 'discord', 'Modo do Discord “Gaming leve” aplicado pelo painel (ok)'],
    [1800, 'gpu', 'Leitura da GPU ligada'],
    [2700, 'instance', 'Instância acompanhada mudou para o PID 4242'],
    [3590, 'restore', 'Perfil “Live estável” e modo do Discord “Monitoramento” restaurados pelo painel (ok)'],
  ].map(([s, kind, text]) => ({ t: at(s), kind, text }));
  const live = {
    id: liveId, start: at(0), end: at(3600), running: false, cutShort: false, readable: true,
    points: series.length, duration: 3600, profiles: ['Live estável'], cpuAvg: 45, cpuPeak: 68,
    liveCpuPeak: 32, gpuEncodePeak: 45, updated: at(3600), pointSeconds: 15, series, events,
  };
  fs.writeFileSync(path.join(dir, `${liveId}.json`), JSON.stringify(live));
}

// ---------- Process trees ----------

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

function allPids() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
}

// The parent of every process.
function parents() {
  const out = new Map();
  for (const pid of allPids()) {
    const stat = readProc(pid, 'stat');
    if (!stat) continue;
    out.set(pid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  return out;
}

// The browser process started with this profile folder.
function browserPid(userDataDir) {
  for (const pid of allPids()) {
    const cmd = readProc(pid, 'cmdline');
    if (cmd && cmd.split(/[\0 ]/).includes(`--user-data-dir=${userDataDir}`) && !cmd.includes('--type=')) return pid;
  }
  throw new Error(`no browser process for ${userDataDir}`);
}

// The root and every descendant, each with its kind (browser, renderer, gpu-process, ...).
function tree(root) {
  const parent = parents();
  const members = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  const out = new Map();
  for (const pid of members) {
    // Chromium rewrites its command line, arguments separated by spaces.
    const type = /--type=(\S+)/.exec(readProc(pid, 'cmdline') ?? '');
    out.set(pid, type ? type[1] : 'browser');
  }
  return out;
}

// CPU time of every thread of a process, in nanoseconds.
function cpuNs(pid) {
  let sum = 0;
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return 0;
  }
  for (const tid of tasks) {
    const s = readProc(pid, `task/${tid}/schedstat`);
    if (s) sum += Number(s.split(' ')[0]);
  }
  return sum;
}

// CPU of each process of the tree now: pid -> { kind, ns }.
function sample(root) {
  const out = new Map();
  for (const [pid, kind] of tree(root)) out.set(pid, { kind, ns: cpuNs(pid) });
  return out;
}

// Seconds of CPU between two samples, in all and by kind; a process that appeared counts from 0.
function spent(before, after) {
  const byKind = {};
  let total = 0;
  for (const [pid, { kind, ns }] of after) {
    const d = (ns - (before.get(pid)?.ns ?? 0)) / 1e9;
    byKind[kind] = (byKind[kind] ?? 0) + d;
    total += d;
  }
  return { total, byKind };
}

// ---------- The pages ----------

// The replies the panel fetches with each poll: the status, and the health where the program
// serves it (the minimal page then fetches it too, so that both pages make the same requests).
async function pollPaths(panelUrl, token) {
  const health = await fetch(`${panelUrl}api/health`, { headers: { 'X-Pavenor-Token': token } }).catch(() => null);
  return health?.ok ? ['status', 'health'] : ['status'];
}

// The minimal page with one of the panel's meters added, as wide as the panel's at 1280 px, set to
// the system CPU with each poll through the panel's own script (web/chart.js, served by the
// program) and its own style rules: `moving` as the panel moves it, else with the move's duration
// at 0 (written at once).
async function meterPage(page, panelUrl, moving) {
  const css = await (await fetch(`${panelUrl}static/styles.css`)).text();
  const rules = ['.meter', '.meter-fill'].map((r) => new RegExp(`\\n${r.replace('.', '\\.')} \\{[^}]*\\}`).exec(css)[0]);
  const still = moving ? '' : '\n.meter-fill { transition-duration: 0s; }';
  const write = 'pavenorView.writeWidth(document.getElementById(\'bar\'), Math.min(100, Math.max(0, Math.round((Number(m.cpu) || 0) * 10) / 10)));';
  return page
    .replace('</style>', `${rules.join('\n')}\n.meter { width: ${meterWidth}px; margin: 8px 0; }${still}\n</style>`)
    .replace('<canvas id="chart">', '<div class="meter"><span class="meter-fill" id="bar"></span></div>\n<canvas id="chart">')
    .replace('<script>', '<script src="/chart.js"></script>\n<script>')
    .replace('    draw();\n  }', `    ${write}\n    draw();\n  }`);
}
const meterWidth = 189; // the track of a stat card's meter, 1280 × 900

// The minimal page (and with METER=1 the two meter pages, at /meter and /meter-still), and the
// JSON replies it fetches from the program for each of its polls.
async function startMinimalServer(panelUrl, token, paths) {
  const page = fs.readFileSync(path.join(here, 'panel_minimal.html'), 'utf8')
    .replace('const polled = [\'status\'];', `const polled = ${JSON.stringify(paths)};`);
  const pages = { '/': page };
  if (process.env.METER === '1') {
    pages['/meter'] = await meterPage(page, panelUrl, true);
    pages['/meter-still'] = await meterPage(page, panelUrl, false);
    pages['/chart.js'] = await (await fetch(`${panelUrl}static/chart.js`)).text();
  }
  const agent = new http.Agent({ keepAlive: true });
  const server = http.createServer((req, res) => {
    if (Object.hasOwn(pages, req.url)) {
      const type = req.url.endsWith('.js') ? 'text/javascript' : 'text/html';
      res.writeHead(200, { 'content-type': `${type}; charset=utf-8` }).end(pages[req.url]);
      return;
    }
    const wanted = paths.find((p) => req.url === `/${p}`);
    if (!wanted) {
      res.writeHead(404).end();
      return;
    }
    http.get(`${panelUrl}api/${wanted}`, { agent, headers: { 'X-Pavenor-Token': token } }, (up) => {
      res.writeHead(up.statusCode, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      up.pipe(res);
    }).on('error', () => res.writeHead(502).end());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pavenor-panel-cost-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium', args: chromiumArgs, headless: true,
    viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, userDataDir, root: browserPid(userDataDir) };
}

// The panel scrolled to "Histórico das lives" with the finished live's chart drawn.
async function openLives(page) {
  await page.click('#livesToggle');
  const pick = page.locator(`#livesRows .live-pick[data-id="${liveId}"]`);
  await pick.waitFor();
  await pick.click();
  await page.waitForFunction(() => document.querySelectorAll('#liveMarkers .live-marker').length > 0);
  await page.evaluate(() => document.getElementById('lives').scrollIntoView({ block: 'start', behavior: 'instant' }));
}

// ---------- Tracing ----------

// Main-thread work of one renderer over `seconds`, by event, in ms per status poll.
async function traceBreakdown(name, page, seconds) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'viz', 'gpu', 'toplevel'] },
  });
  await sleep(seconds * 1000);
  await cdp.send('Tracing.end');
  await done;
  await cdp.detach();
  const polls = seconds / 1.5;
  const threads = new Map();
  // Threads named with their process (the renderer, the GPU process, the browser).
  const processes = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'process_name') processes.set(e.pid, e.args.name);
  }
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, `${processes.get(e.pid) ?? e.pid}/${e.args.name}`);
  }
  // Self time: a complete event's CPU time on its thread (its wall time where the trace has no
  // thread time) minus its children's, so that time spent descheduled on a busy machine is not
  // counted as work.
  const cpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur);
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  const totals = new Map();
  const counts = new Map();
  const perThread = new Map();
  for (const [key, list] of byThread) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const stack = [];
    const thread = threads.get(key) ?? key;
    for (const e of list) {
      while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
      if (stack.length) stack.at(-1).self -= cpu(e);
      else perThread.set(thread, (perThread.get(thread) ?? 0) + cpu(e) / 1000);
      e.self = cpu(e);
      stack.push(e);
    }
    for (const e of list) {
      const k = `${thread} · ${e.name}`;
      totals.set(k, (totals.get(k) ?? 0) + e.self / 1000);
      counts.set(k, (counts.get(k) ?? 0) + 1);
    }
  }
  console.log(`\n${name}: CPU time (ms) per poll by thread over ${seconds} s`);
  for (const [t, ms] of [...perThread].sort((a, b) => b[1] - a[1]).slice(0, 8)) {
    console.log(`  ${(ms / polls).toFixed(2).padStart(8)}  ${t}`);
  }
  console.log(`${name}: self CPU time (ms) and count per poll, top events over ${seconds} s`);
  for (const [k, ms] of [...totals].sort((a, b) => b[1] - a[1]).slice(0, 30)) {
    console.log(`  ${(ms / polls).toFixed(2).padStart(8)} ${(counts.get(k) / polls).toFixed(1).padStart(6)}  ${k}`);
  }
}

// ---------- Run ----------

async function run(panelUrl, seconds) {
  const html = await (await fetch(panelUrl)).text();
  const token = /name="api-token" content="([^"]*)"/.exec(html)?.[1];
  if (!token) throw new Error(`no session token from ${panelUrl}`);
  const paths = await pollPaths(panelUrl, token);
  const server = await startMinimalServer(panelUrl, token, paths);
  const minimalUrl = `http://127.0.0.1:${server.address().port}/`;
  console.log(`requests per poll, both pages: ${paths.map((p) => `/api/${p}`).join(', ')}`);

  const names = ['about:blank', 'minimal page', 'panel, top', 'panel, lives'];
  if (process.env.METER === '1') names.push('minimal + meter moving', 'minimal + meter still');
  const browsers = await Promise.all(names.map(() => launch()));
  const [blank, minimal, top, lives, moving, still] = browsers;
  await blank.page.goto('about:blank');
  await minimal.page.goto(minimalUrl);
  await top.page.goto(panelUrl);
  await lives.page.goto(panelUrl);
  await openLives(lives.page);
  if (moving) {
    await moving.page.goto(`${minimalUrl}meter`);
    await still.page.goto(`${minimalUrl}meter-still`);
    const width = await top.page.evaluate(() => document.getElementById('cpuBar').parentElement.getBoundingClientRect().width);
    console.log(`the panel's CPU meter: ${width} px wide; the meter pages': ${meterWidth} px`);
  }
  await sleep(settleSeconds * 1000);

  if (process.env.TRACE === '1') {
    await traceBreakdown('panel, top', top.page, seconds);
    await traceBreakdown('panel, lives', lives.page, seconds);
  } else {
    console.log(`load average before the window: ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    const before = browsers.map((b) => sample(b.root));
    await sleep(seconds * 1000);
    const used = browsers.map((b, i) => spent(before[i], sample(b.root)));
    const base = used[0].total;
    console.log(`window: ${seconds} s, Chromium ${browsers[0].context.browser()?.version() ?? ''}`.trim());
    used.forEach((u, i) => {
      const kinds = Object.entries(u.byKind).sort((a, b) => b[1] - a[1]).map(([k, s]) => `${k} ${s.toFixed(2)}`).join(', ');
      const own = i ? `, own cost ${(u.total - base).toFixed(3)} s` : '';
      console.log(`${names[i].padEnd(22)} browser CPU ${u.total.toFixed(3)} s (${kinds})${own}`);
    });
    const ownMinimal = used[1].total - base;
    for (let i = 2; i < browsers.length; i++) {
      console.log(`ratio, ${names[i]} to the minimal page: ${((used[i].total - base) / ownMinimal).toFixed(2)}`);
    }
  }
  await Promise.all(browsers.map((b) => b.context.close()));
  for (const b of browsers) fs.rmSync(b.userDataDir, { recursive: true, force: true });
  server.close();
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'seed') seed(a);
else if (mode === 'run') await run(a, Number(b) || 30);
else {
  console.error('usage: panel_cost.mjs seed DATA_DIR | run PANEL_URL SECONDS');
  process.exit(2);
}
