// The notification icon of the Windows program in Wine's own notification area. The test has an
// X display of its own (Xvfb, on a free display number) and a Wine prefix of its own with Wine's
// X11 driver, whose programs all share one virtual desktop with a taskbar; the program is
// started as `wine explorer /desktop=traytest,1024x768 pavenor.exe`. What the taskbar shows is
// read from the screen and clicked with xdotool.
// e2e: serial (clicks land where the icon was drawn a moment before; a busy machine moves that moment)
//   Two things Wine's shell does not do are stood in for: its explorer never announces a
// (re)start with "TaskbarCreated", and it cannot be restarted under a desktop that programs
// still use (with the desktop's explorer killed, a new `wine explorer /desktop=traytest,...`
// ends at once and no taskbar comes back). A restart is therefore played as the shell
// losing the icon, then the announcement Windows' Explorer broadcasts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startWithTools, apiJSON as quickJSON, tempDir, waitFor, wine, winPath, root, windowsExe,
  ensureWineserver, killWine, useWineDisplay,
} from './lib/harness.mjs';
import { startXvfb, findColour, xdotool } from './lib/display.mjs';
import { startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL } from './lib/procs.mjs';
import { BALANCED, HIGH_PLAN, powerScenario, activePlan } from './lib/power.mjs';

const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });
const trayShellExe = path.join(root, 'build/windows/fakes/tray_shell.exe');
const DESKTOP = 'traytest';
const desktopArg = `/desktop=${DESKTOP},1024x768`;
const MINT = [0x8c, 0xe6, 0xb7];  // the icon's tile (packaging/pavenor.svg)

let xvfb;
const wineEnv = () => ({ ...process.env, WINEDEBUG: '-all' });
const reg = (...args) => execFileSync(wine, ['reg', ...args, '/f'], { env: wineEnv(), stdio: 'ignore' });

// The icon in the taskbar along the bottom of the screen, or null.
function icon() {
  const screen = xvfb.screen();
  return findColour(screen, MINT, { x0: screen.width - 200, y0: screen.height - 40 });
}

// The icon's menu once it is open: a light box above the taskbar, whose entries are the rows of
// text in it (the separator is a row too thin for text). Each entry has its centre and whether
// it is greyed (text lighter than black).
function menu() {
  const screen = xvfb.screen();
  const box = findColour(screen, [250, 250, 250], {
    x0: screen.width - 400, y0: screen.height - 300, y1: screen.height - 20, tolerance: 8, least: 500,
  });
  if (!box) return null;
  const rows = [];
  for (let y = box.top + 2; y < box.bottom - 1; y++) {
    let darkest = 255;
    for (let x = box.left + 4; x < box.right - 3; x++) darkest = Math.min(darkest, ...screen.pixel(x, y));
    const ink = darkest < 200;
    if (ink && rows.length && rows.at(-1).end === y - 1) {
      rows.at(-1).end = y;
      rows.at(-1).darkest = Math.min(rows.at(-1).darkest, darkest);
    } else if (ink) rows.push({ start: y, end: y, darkest });
  }
  return rows.filter((r) => r.end - r.start >= 4).map((r) => ({
    x: Math.round((box.left + box.right) / 2), y: Math.round((r.start + r.end) / 2), greyed: r.darkest > 60,
  }));
}

const click = (x, y, button = 1) => xdotool(xvfb.display, 'mousemove', x, y, 'click', button);
// Away from the icon, so that no tooltip covers what is read next.
const moveAway = () => xdotool(xvfb.display, 'mousemove', 500, 300);

async function openMenu() {
  const at = icon();
  click(at.x, at.y, 3);
  return waitFor(() => { const m = menu(); return m?.length === 3 ? m : null; }, { timeout: 30000, what: 'the icon\'s menu' });
}

// Waits for a sample stored after now.
async function nextSample(app) {
  const sampleTime = async () => (await apiJSON(app, 'GET', '/api/status')).json.metrics.sampleTime;
  const now = await sampleTime();
  await waitFor(async () => (await sampleTime()) !== now, { timeout: 30000, interval: 200, what: 'the next sample' });
}

// Whether pavenor.exe still runs in this test's prefix (the process started was explorer's).
function programRunning() {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('pavenor.exe')) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`WINEPREFIX=${process.env.WINEPREFIX}`)) return true;
    } catch {}
  }
  return false;
}

const browserUrls = (app) => {
  try { return fs.readFileSync(app.urlFile, 'utf8').split('\n').filter(Boolean); } catch { return []; }
};

describe('notification icon in Wine\'s taskbar (Windows program, X display)', () => {
  let desktop;
  before(async () => {
    xvfb = await startXvfb({ first: 37 });
    process.env.DISPLAY = xvfb.display;
    process.env.WINEPREFIX = `${process.env.WINEPREFIX || path.join(os.homedir(), '.wine')}-display`;
    if (!fs.existsSync(path.join(process.env.WINEPREFIX, 'system.reg'))) {
      execFileSync(wine, ['wineboot', '--init'],
        { env: { ...wineEnv(), DISPLAY: '', WINEDLLOVERRIDES: 'mscoree,mshtml=' }, stdio: 'ignore' });
    }
    useWineDisplay();
    killWine();
    // Every program of the prefix on one virtual desktop with Explorer's taskbar.
    reg('add', 'HKCU\\Software\\Wine\\Explorer', '/v', 'Desktop', '/t', 'REG_SZ', '/d', DESKTOP);
    reg('add', 'HKCU\\Software\\Wine\\Explorer\\Desktops', '/v', DESKTOP, '/t', 'REG_SZ', '/d', '1024x768');
    reg('add', `HKCU\\Software\\Wine\\Explorer\\Desktops\\${DESKTOP}`, '/v', 'EnableShell', '/t', 'REG_DWORD', '/d', '1');
    ensureWineserver({ desktopShell: false });
    // The desktop, opened with its shell window's stand-in, which keeps it open between and
    // after the program's runs.
    const ready = path.join(tempDir('pavenor-desktop-'), 'ready');
    desktop = spawn(wine, ['explorer', desktopArg, trayShellExe, 'desktop', winPath(ready)],
      { env: wineEnv(), stdio: 'ignore', detached: true });
    await waitFor(() => fs.existsSync(ready), { timeout: 120000, what: 'the desktop' });
    await waitFor(() => findColour(xvfb.screen(), [255, 255, 255], { y0: 728, tolerance: 60 }), { timeout: 60000, what: 'the taskbar' });
  });
  after(async () => {
    await stopAll();
    killWine();
    try { process.kill(-desktop.pid, 'SIGKILL'); } catch {}
    await xvfb?.stop();
  });

  let app, scenario, live;
  const journal = () => path.join(app.folder, 'state.json');

  test('the icon appears in the taskbar, and a left click opens the panel', async () => {
    assert.equal(icon(), null);
    scenario = powerScenario();
    live = await startNamed('TikTok LIVE Studio.exe', { windows: true });
    // Started in the desktop as a user starts it there; Wine's explorer hands it on and ends.
    app = await startWithTools({ windows: true, powercfg: scenario, exe: 'explorer', args: [desktopArg, winPath(windowsExe)] });
    const shown = await waitFor(icon, { timeout: 60000, what: 'the icon' });
    assert.ok(shown.right - shown.left >= 12 && shown.right - shown.left <= 24, JSON.stringify(shown));
    assert.equal(app.log().includes('notification icon'), false);
    assert.deepEqual(browserUrls(app), [app.url]);

    click(shown.x, shown.y);
    await waitFor(() => browserUrls(app).length === 2, { timeout: 30000, what: 'the panel from a click' });
    assert.equal(browserUrls(app)[1], app.url);
    moveAway();
  });

  test('"Abrir painel" opens the panel; "Restaurar tudo", greyed until something is applied, restores as the panel does', async () => {
    await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === live.pid,
      { timeout: 30000, what: 'LIVE Studio to be followed' });
    let entries = await openMenu();
    assert.deepEqual(entries.map((e) => e.greyed), [false, true, false]);
    click(entries[0].x, entries[0].y);
    await waitFor(() => browserUrls(app).length === 3, { timeout: 30000, what: 'the panel from the menu' });
    moveAway();

    const applied = await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });
    assert.equal(applied.json.ok, true);
    assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [ABOVE_NORMAL]);
    assert.equal(activePlan(scenario), HIGH_PLAN);
    await nextSample(app);  // the icon hears of the apply with it
    entries = await openMenu();
    assert.deepEqual(entries.map((e) => e.greyed), [false, false, false]);
    click(entries[1].x, entries[1].y);
    await waitFor(() => !fs.existsSync(journal()), { timeout: 60000, what: 'the journal to empty' });
    assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [NORMAL]);
    assert.equal(activePlan(scenario), BALANCED);
    assert.equal((await apiJSON(app, 'GET', '/api/status')).json.hasBackup, false);
    moveAway();
  });

  test('after the shell restarts, the icon comes back', async () => {
    execFileSync(wine, [trayShellExe, 'drop'], { env: wineEnv(), stdio: 'ignore' });
    await waitFor(() => icon() === null, { timeout: 30000, what: 'the shell to lose the icon' });
    execFileSync(wine, [trayShellExe, 'post', 'taskbarcreated'], { env: wineEnv(), stdio: 'ignore' });
    const back = await waitFor(icon, { timeout: 30000, what: 'the icon back' });
    const opened = browserUrls(app).length;
    click(back.x, back.y);
    await waitFor(() => browserUrls(app).length === opened + 1, { timeout: 30000, what: 'the panel from the icon back' });
    moveAway();
  });

  test('"Restaurar e encerrar" restores, ends the program and takes its icon away', async () => {
    assert.equal((await apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true })).json.ok, true);
    await nextSample(app);
    const entries = await openMenu();
    click(entries[2].x, entries[2].y);
    await waitFor(() => !programRunning(), { timeout: 60000, what: 'the program to end' });
    assert.equal(fs.existsSync(journal()), false);
    assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [NORMAL]);
    assert.equal(activePlan(scenario), BALANCED);
    moveAway();
    // The desktop and its taskbar are still there; the icon is not.
    await waitFor(() => icon() === null, { timeout: 30000, what: 'the icon to go' });
    assert.notEqual(findColour(xvfb.screen(), [255, 255, 255], { y0: 728, tolerance: 60 }), null);
  });
});
