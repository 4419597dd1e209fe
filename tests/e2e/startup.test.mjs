// Starting with the session, against the real programs: "--background" serves without opening
// the browser; the switch writes and removes the entry where the system keeps it (Wine's
// registry, read with "reg query"; the XDG autostart desktop file); an entry for another copy
// reads as off. Under Wine, a stand-in for the shell records what the notification icon shows
// and posts the icon's messages to the program's hidden window, as the shell does.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  startWithTools, apiJSON as quickJSON, api, tempDir, waitFor, sleep, targets, killWine, wine, winPath,
  linuxExe, windowsExe, root, ensureWineserver,
} from './lib/harness.mjs';
import { startNamed, stopAll, priorityClasses, NORMAL, ABOVE_NORMAL } from './lib/procs.mjs';
import { BALANCED, HIGH_PLAN, powerScenario, activePlan } from './lib/power.mjs';

const apiJSON = (app, method, p, body) => quickJSON(app, method, p, body, { idleMs: 30000 });
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const trayShellExe = path.join(root, 'build/windows/fakes/tray_shell.exe');
const wineEnv = () => ({ ...process.env, WINEDEBUG: '-all' });

// The Run value as "reg query" prints it, or null when absent.
function runValue() {
  const r = spawnSync(wine, ['reg', 'query', RUN_KEY, '/v', 'PavenorOptimizer'], { env: wineEnv(), encoding: 'utf8' });
  const m = /PavenorOptimizer\s+REG_SZ\s+(.*?)\r?$/m.exec(r.stdout ?? '');
  return m ? m[1] : null;
}
function setRunValue(value) {
  execFileSync(wine, ['reg', 'add', RUN_KEY, '/v', 'PavenorOptimizer', '/t', 'REG_SZ', '/d', value, '/f'],
    { env: wineEnv(), stdio: 'ignore' });
}
function removeRunValue() {
  spawnSync(wine, ['reg', 'delete', RUN_KEY, '/v', 'PavenorOptimizer', '/f'], { env: wineEnv(), stdio: 'ignore' });
  spawnSync(wine, ['reg', 'delete', APPROVED_KEY, '/v', 'PavenorOptimizer', '/f'], { env: wineEnv(), stdio: 'ignore' });
}
// Where Task Manager's Start-up tab marks a Run entry disabled (first byte's low bit set).
const APPROVED_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run';
function approvalValue() {
  const r = spawnSync(wine, ['reg', 'query', APPROVED_KEY, '/v', 'PavenorOptimizer'], { env: wineEnv(), encoding: 'utf8' });
  return /PavenorOptimizer\s+REG_BINARY\s+([0-9A-Fa-f]*)\r?$/m.exec(r.stdout ?? '')?.[1]?.toLowerCase() ?? null;
}
function plantValue(key, type, value) {
  execFileSync(wine, ['reg', 'add', key, '/v', 'PavenorOptimizer', '/t', type, '/d', value, '/f'],
    { env: wineEnv(), stdio: 'ignore' });
}
// The user's temporary folder inside the prefix, as Windows and as Unix paths.
function wineTemp() {
  const dos = spawnSync(wine, ['cmd', '/c', 'echo', '%TEMP%'], { env: wineEnv(), encoding: 'utf8' }).stdout.trim();
  const unix = spawnSync(wine, ['winepath', '-u', dos], { env: wineEnv(), encoding: 'utf8' }).stdout.trim();
  assert.match(dos, /^[A-Za-z]:\\/);
  assert.ok(fs.existsSync(unix), `${dos} at ${unix}`);
  return { dos, unix };
}
const tempRefusal = {
  windows: 'O programa está numa pasta temporária, que o Windows apaga (foi aberto de dentro do .zip?). Extraia o pavenor.exe para uma pasta sua e ative de lá.\n',
};

// A desktop file's "[Desktop Entry]" keys.
function desktopKeys(text) {
  const lines = text.split('\n').filter(Boolean);
  assert.equal(lines[0], '[Desktop Entry]');
  return Object.fromEntries(lines.slice(1).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

// The panel address the program recorded in its data folder.
async function recordedUrl(folder) {
  return waitFor(() => {
    try { return /^http:\/\/127\.0\.0\.1:\d+\/$/.exec(fs.readFileSync(path.join(folder, 'pavenor.url'), 'utf8').trim())?.[0]; } catch { return null; }
  }, { timeout: 60000, what: 'the recorded panel address' });
}

const browserUrls = (app) => {
  try { return fs.readFileSync(app.urlFile, 'utf8').split('\n').filter(Boolean); } catch { return []; }
};

for (const target of targets) {
  const { windows } = target;
  const start = (opts) => startWithTools({ windows, ...opts });
  // The desktop file goes to the config folder of a home of the test's own.
  const home = tempDir('pavenor-home-');
  const homeEnv = windows ? {} : { HOME: home, XDG_CONFIG_HOME: undefined };
  const desktopFile = path.join(home, '.config/autostart/pavenor-optimizer.desktop');
  const entry = () => (windows ? runValue() : (fs.existsSync(desktopFile) ? fs.readFileSync(desktopFile, 'utf8') : null));

  describe(`start with the session (${target.name})`, () => {
    after(() => { if (windows) { removeRunValue(); killWine(); } });

    test('"--background" serves, records its address and opens no browser; a later start opens its panel', async () => {
      const dataDir = tempDir();
      const app = await start({ dataDir, args: ['--background'], waitUrl: false, env: homeEnv });
      try {
        const url = await recordedUrl(app.folder);
        const m = /127\.0\.0\.1:(\d+)/.exec(url);
        Object.assign(app, { url, host: m[0], port: Number(m[1]) });
        const html = await api(app, 'GET', '/');
        assert.equal(html.status, 200);
        const second = await start({ dataDir, waitUrl: false, bin: app.binDir, env: homeEnv });
        assert.deepEqual(await second.exited, { code: 0, signal: null });
        // The second start's launch (under Wine it may land after the start has ended).
        await waitFor(() => browserUrls(app).length > 0, { timeout: 30000, what: 'the second start\'s browser launch' });
        assert.deepEqual(browserUrls(app), [url]);
        if (!windows) assert.match(app.stdout, new RegExp(`painel em ${url}`));
      } finally { await app.kill(); }
    });

    test('the switch registers and removes the entry; one for another copy reads as off', async () => {
      if (windows) { ensureWineserver(); removeRunValue(); }
      const app = await start({ env: homeEnv });
      try {
        assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
        assert.equal(entry(), null);

        let res = await apiJSON(app, 'POST', '/api/startup', { enabled: true });
        assert.equal(res.status, 200);
        assert.equal(res.body, '{"enabled":true}\n');
        if (windows) {
          assert.equal(runValue(), `"${winPath(windowsExe)}" --background`);
        } else {
          const keys = desktopKeys(entry());
          assert.equal(keys.Type, 'Application');
          assert.equal(keys.Name, 'Pavenor Optimizer');
          assert.equal(keys.Exec, `"${fs.realpathSync(linuxExe)}" --background`);
          assert.equal(keys.Terminal, 'false');
          assert.equal(keys.Hidden, undefined);
          // desktop-file-utils, installed by scripts/setup.sh.
          const v = spawnSync('desktop-file-validate', [desktopFile], { encoding: 'utf8' });
          assert.equal(v.status, 0, `${v.error ?? ''}${v.stdout}${v.stderr}`);
          assert.equal(v.stdout + v.stderr, '');
        }
        assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: true });

        res = await apiJSON(app, 'POST', '/api/startup', { enabled: false });
        assert.deepEqual(res.json, { enabled: false });
        assert.equal(entry(), null);

        // The program was moved: the entry runs another copy, so the switch reads off, and
        // turning it on points it here again.
        if (windows) {
          setRunValue('"C:\\Antigo\\pavenor.exe" --background');
        } else {
          fs.mkdirSync(path.dirname(desktopFile), { recursive: true });
          fs.writeFileSync(desktopFile, '[Desktop Entry]\nType=Application\nName=Pavenor Optimizer\nExec="/antigo/pavenor" --background\n');
        }
        assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
        assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: true })).json, { enabled: true });
        assert.match(windows ? runValue() : desktopKeys(entry()).Exec, /pavenor(\.exe)?" --background$/);
        assert.doesNotMatch(windows ? runValue() : entry(), /ntigo/);

        res = await api(app, 'POST', '/api/startup', '{"enabled":"sim"}');
        assert.equal(res.status, 400);
        assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: false })).json, { enabled: false });
      } finally { await app.kill(); }
    });

    if (windows) {
      test('run from the temporary folder (a zip opened in Explorer), turning it on is refused and says what to do', async () => {
        // A copy of the program where the system would unpack it.
        ensureWineserver();
        removeRunValue();
        const temp = wineTemp();
        const dir = fs.mkdtempSync(path.join(temp.unix, 'Temp1_pavenor-'));
        fs.copyFileSync(windowsExe, path.join(dir, 'pavenor.exe'));
        const exe = `${temp.dos}\\${path.basename(dir)}\\pavenor.exe`;
        const app = await start({ env: homeEnv, exe });
        try {
          const res = await api(app, 'POST', '/api/startup', '{"enabled":true}');
          assert.equal(res.status, 409);
          assert.equal(res.body, tempRefusal[target.os]);
          assert.equal(entry(), null);
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
          assert.match(app.log(), /\d\d:\d\d:\d\d start with the system: refused: the program runs from the temporary folder .+\n/);
          assert.ok(app.log().toLowerCase().includes(temp.dos.toLowerCase()), app.log());
          assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: false })).json, { enabled: false });
        } finally { await app.kill(); }
      });
    }

    if (windows) {
      test('disabled in Task Manager reads off; turning it on enables it there; a REG_EXPAND_SZ value in any letter case is this program', async () => {
        ensureWineserver();
        removeRunValue();
        const exeDir = winPath(path.dirname(windowsExe));
        const app = await start({ env: { PAVENOR_E2E_HOME: exeDir } });
        try {
          setRunValue(`"${winPath(windowsExe)}" --background`);
          plantValue(APPROVED_KEY, 'REG_BINARY', '0300000010F4D2E66F1CDB01');
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
          assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: true })).json, { enabled: true });
          assert.equal(approvalValue(), '020000000000000000000000');
          assert.equal(runValue(), `"${winPath(windowsExe)}" --background`);
          // Enabled marks are left as they are.
          plantValue(APPROVED_KEY, 'REG_BINARY', '060000000000000000000000');
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: true });
          assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: true })).json, { enabled: true });
          assert.equal(approvalValue(), '060000000000000000000000');

          // Written by hand with a variable, in capitals: Windows runs it, so it reads as on.
          plantValue(RUN_KEY, 'REG_EXPAND_SZ', '"%PAVENOR_E2E_HOME%\\PAVENOR.EXE" --background');
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: true });
          plantValue(RUN_KEY, 'REG_SZ', '"%PAVENOR_E2E_HOME%\\PAVENOR.EXE" --background');
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
          plantValue(RUN_KEY, 'REG_SZ', `"${winPath(windowsExe).toUpperCase()}" --background`);
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: true });
          assert.deepEqual((await apiJSON(app, 'POST', '/api/startup', { enabled: false })).json, { enabled: false });
          assert.equal(runValue(), null);
        } finally { await app.kill(); removeRunValue(); }
      });
    } else {
      test('a failure says why in Portuguese; the system\'s words go to the log', async () => {
        // A file where the autostart folder's parent should be.
        const badHome = tempDir('pavenor-home-');
        fs.writeFileSync(path.join(badHome, '.config'), 'not a folder');
        const app = await start({ env: { HOME: badHome, XDG_CONFIG_HOME: undefined } });
        try {
          const res = await api(app, 'POST', '/api/startup', '{"enabled":true}');
          assert.equal(res.status, 500);
          assert.equal(res.body, 'Não foi possível alterar o início com o sistema: um item no caminho da pasta de início automático é um arquivo, não uma pasta.\n');
          assert.match(app.log(), new RegExp(`start with the system: mkdir ${badHome}/\\.config/autostart: Not a directory\\n`));
          assert.deepEqual((await apiJSON(app, 'GET', '/api/startup')).json, { enabled: false });
        } finally { await app.kill(); }
      });
    }
  });
}

// ---------- The notification icon, under Wine ----------

// The shell's stand-in: a window of the taskbar's class recording every request of the icon
// (tests/fakes/tray_shell.cpp; `options` are its own, e.g. ['--refuse-adds', '1']). With
// `desktopShell: false` the desktop gets no shell window (see ensureWineserver).
async function startShell(options = [], { desktopShell = true } = {}) {
  ensureWineserver({ desktopShell });
  const log = path.join(tempDir('pavenor-shell-'), 'shell.log');
  const proc = spawn(wine, [trayShellExe, 'shell', winPath(log), ...options], { env: wineEnv(), stdio: 'ignore', detached: true });
  await waitFor(() => fs.existsSync(log), { timeout: 60000, what: 'the shell stand-in' });
  const lines = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  return {
    lines,
    // The requests the shell answered yes, in order.
    answered: () => lines().filter((l) => !/^(refused|held|ready)/.test(l)),
    // The latest tooltip the shell took.
    tip: () => lines().filter((l) => !/^(refused|held) /.test(l) && / tip=/.test(l)).pop()?.replace(/^.* tip=/, ''),
    stop: () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch {} },
  };
}
function post(...what) {
  execFileSync(wine, [trayShellExe, 'post', ...what], { env: wineEnv(), stdio: 'ignore' });
}

describe('notification icon (Windows program under Wine)', () => {
  after(async () => { await stopAll(); killWine(); });
  const IDLE = 'Pavenor Optimizer: nenhum ajuste ativo';
  const ACTIVE = 'Pavenor Optimizer: ajustes ativos';
  const applyLive = (app) => apiJSON(app, 'POST', '/api/apply', { name: 'Live estável', boost: true, power: true });

  async function startTuned(shellOptions = []) {
    const shell = await startShell(shellOptions);
    const scenario = powerScenario();
    const live = await startNamed('TikTok LIVE Studio.exe', { windows: true });
    const app = await startWithTools({ windows: true, powercfg: scenario });
    await waitFor(async () => (await apiJSON(app, 'GET', '/api/status')).json.selected === live.pid,
      { timeout: 30000, what: 'LIVE Studio to be followed' });
    const journal = path.join(app.folder, 'state.json');
    return { shell, scenario, live, app, journal };
  }

  test('shown from start to exit, tooltip from the journal, opened by click, key and menu', async () => {
    const { shell, app, journal } = await startTuned();
    try {
      await waitFor(() => shell.lines().some((l) => l.startsWith('add ')), { timeout: 30000, what: 'the icon' });
      assert.match(shell.lines().find((l) => l.startsWith('add ')), new RegExp(`^add callback=32769 tip=${IDLE}$`));
      assert.equal(app.log().includes('notification icon'), false);

      for (const what of [['select'], ['keyselect'], ['command', '1']]) {
        const before = browserUrls(app).length;
        post(...what);
        await waitFor(() => browserUrls(app).length === before + 1, { timeout: 30000, what: `the panel from ${what}` });
        assert.equal(browserUrls(app).at(-1), app.url);
      }

      assert.equal((await applyLive(app)).json.ok, true);
      await waitFor(() => shell.tip() === ACTIVE, { timeout: 30000, what: 'the tooltip to follow the apply' });
      assert.equal(fs.existsSync(journal), true);

      // Explorer restarted: the icon is added again, as it is now. This shell still holds it
      // (an add would be refused as "already exists"), so it is deleted first.
      const adds = shell.lines().filter((l) => l.startsWith('add ')).length;
      const before = shell.lines().length;
      post('taskbarcreated');
      await waitFor(() => shell.lines().filter((l) => l.startsWith('add ')).length === adds + 1, { timeout: 30000, what: 'the icon again' });
      assert.equal(shell.lines().filter((l) => l.startsWith('add ')).pop(), `add callback=32769 tip=${ACTIVE}`);
      await waitFor(() => shell.lines().length >= before + 3, { timeout: 30000, what: 'the version' });
      assert.deepEqual(shell.lines().slice(before, before + 3).map((l) => l.split(' ')[0]), ['delete', 'add', 'version']);

      assert.equal((await apiJSON(app, 'POST', '/api/restore', {})).json.ok, true);
      await waitFor(() => shell.tip() === IDLE, { timeout: 30000, what: 'the tooltip to follow the restore' });
    } finally { await app.kill(); shell.stop(); }
  });

  test('refused while the shell is missing, logged once, and added when it starts', async () => {
    const app = await startWithTools({ windows: true, powercfg: powerScenario() });
    let shell;
    try {
      assert.match(app.log(), /\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d notification icon refused by the shell: Shell_NotifyIcon failed\n$/);
      shell = await startShell();
      post('taskbarcreated');
      await waitFor(() => shell.lines().some((l) => l.startsWith('add ')), { timeout: 30000, what: 'the icon' });
      assert.equal(shell.tip(), IDLE);
      post('command', '1');
      await waitFor(() => browserUrls(app).length === 2, { timeout: 30000, what: 'the panel from the menu' });
      assert.equal(app.log().split('\n').filter((l) => l.includes('notification icon')).length, 1);
    } finally { await app.kill(); shell?.stop(); }
  });

  test('"Restaurar tudo" and "Restaurar e encerrar" from the menu restore as the panel does', async () => {
    const { shell, scenario, live, app, journal } = await startTuned();
    try {
      assert.equal((await applyLive(app)).json.ok, true);
      assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [ABOVE_NORMAL]);
      assert.equal(activePlan(scenario), HIGH_PLAN);
      post('command', '2');
      await waitFor(() => !fs.existsSync(journal), { timeout: 60000, what: 'the journal to empty' });
      assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [NORMAL]);
      assert.equal(activePlan(scenario), BALANCED);
      assert.equal((await apiJSON(app, 'GET', '/api/status')).json.hasBackup, false);
      await waitFor(() => shell.tip() === IDLE, { timeout: 30000, what: 'the idle tooltip' });

      assert.equal((await applyLive(app)).json.ok, true);
      post('command', '3');
      assert.deepEqual(await Promise.race([app.exited, sleep(60000).then(() => null)]), { code: 0, signal: null });
      assert.equal(fs.existsSync(journal), false);
      assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [NORMAL]);
      assert.equal(activePlan(scenario), BALANCED);
      // No icon left behind.
      assert.match(shell.lines().at(-1), /^delete /);
    } finally { await app.kill(); shell.stop(); }
  });

  // A shell that has stopped answering (Explorer hung, or slow at log-on): the icon's requests
  // wait in it, while the panel answers and the end of the session puts everything back.
  test('a shell that stops answering holds neither the panel nor the end of the session', async () => {
    const hold = path.join(tempDir('pavenor-hold-'), 'hold');
    const { shell, scenario, live, app, journal } = await startTuned(['--hold', winPath(hold)]);
    try {
      await waitFor(() => shell.answered().some((l) => l.startsWith('version ')), { timeout: 30000, what: 'the icon' });
      fs.writeFileSync(hold, '');
      assert.equal((await applyLive(app)).json.ok, true);
      await waitFor(() => shell.lines().some((l) => l === `held modify callback=0 tip=${ACTIVE}`),
        { timeout: 30000, what: 'the tooltip held in the shell' });
      const status = await apiJSON(app, 'GET', '/api/status');
      assert.equal(status.status, 200);
      assert.equal(status.json.hasBackup, true);
      assert.equal(shell.tip(), IDLE, 'the shell has not answered meanwhile');

      await new Promise((resolve) => {
        execFile(wine, ['wineboot', '--end-session'], { env: wineEnv(), timeout: 60000 }, () => resolve());
      });
      assert.deepEqual(await Promise.race([app.exited, sleep(60000).then(() => null)]), { code: 0, signal: null });
      assert.equal(activePlan(scenario), BALANCED);
      assert.equal(fs.existsSync(journal), false);
      assert.deepEqual(await priorityClasses([live.pid], { windows: true }), [NORMAL]);
      assert.doesNotMatch(app.log(), /state busy/);
      assert.equal(shell.tip(), IDLE, 'still held');
    } finally { fs.rmSync(hold, { force: true }); await app.kill(); shell.stop(); }
  });

  // Elevated (as every process under Wine is) on a desktop without a shell window, the desktop's
  // rights cannot be told: no browser is opened, at start or from the icon, and the address goes
  // to the log and to a notification.
  test('elevated on a desktop without a shell window: no browser, the address in the log and a notification', async () => {
    killWine();
    const shell = await startShell([], { desktopShell: false });
    const app = await startWithTools({ windows: true, powercfg: powerScenario(), waitUrl: false, desktopShell: false });
    try {
      const url = await recordedUrl(app.folder);
      const told = `info=Não foi possível abrir o navegador. Abra o painel em ${url}`;
      await waitFor(() => shell.answered().some((l) => l.endsWith(told)), { timeout: 60000, what: 'the notification' });
      assert.match(app.log(), new RegExp(` running elevated, browser not opened \\(.+\\); panel at ${url}\n`));
      post('command', '1');
      await waitFor(() => shell.answered().filter((l) => l.endsWith(told)).length === 2, { timeout: 60000, what: 'the second notification' });
      assert.deepEqual(browserUrls(app), []);
      assert.equal(app.log().split('\n').filter((l) => l.includes('browser not opened')).length, 2);
    } finally { await app.kill(); shell.stop(); killWine(); }
  });

  // At log-on the shell may refuse the icon, or answer too late for an add it carried out.
  for (const [what, options, refusalLogged] of [
    ['refuses the first add', ['--refuse-adds', '1'], true],
    ['refuses an add it carried out all the same', ['--late-adds', '1'], false],
  ]) {
    test(`a shell that ${what}: the icon is shown and follows the journal`, async () => {
      const { shell, app } = await startTuned(options);
      try {
        await waitFor(() => shell.answered().some((l) => l.startsWith('version ')), { timeout: 30000, what: 'the icon' });
        assert.equal(shell.tip(), IDLE);
        assert.equal(app.log().includes('notification icon refused by the shell: Shell_NotifyIcon failed'), refusalLogged);
        assert.equal((await applyLive(app)).json.ok, true);
        await waitFor(() => shell.tip() === ACTIVE, { timeout: 30000, what: 'the tooltip to follow the apply' });
        assert.equal((await apiJSON(app, 'POST', '/api/restore', {})).json.ok, true);
        await waitFor(() => shell.tip() === IDLE, { timeout: 30000, what: 'the tooltip to follow the restore' });
        assert.equal(app.log().split('\n').filter((l) => l.includes('notification icon')).length, refusalLogged ? 1 : 0);
      } finally { await app.kill(); shell.stop(); }
    });
  }

  test('a refused "Restaurar e encerrar" keeps the program running and says why', async () => {
    const { shell, scenario, app } = await startTuned();
    try {
      assert.equal((await applyLive(app)).json.ok, true);
      const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
      s.commands = { '/setactive': { exit: 1 } };
      fs.writeFileSync(scenario, JSON.stringify(s));
      post('command', '3');
      const told = 'info=Não foi possível restaurar todas as alterações. Use Restaurar após verificar o problema.';
      await waitFor(() => shell.lines().some((l) => l.endsWith(told)), { timeout: 60000, what: 'the notification' });
      assert.equal(app.proc.exitCode, null);
      assert.equal((await apiJSON(app, 'GET', '/api/status')).json.hasBackup, true);
      assert.equal(shell.tip(), ACTIVE);
    } finally { await app.kill(); shell.stop(); }
  });
});
