// The Windows executable itself: a GUI-subsystem program (no console window) that needs no DLL
// beyond the system's own, the C++ runtime being linked in statically, and that carries what a
// download shows in Explorer: its icon, version information and manifest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  windowsExe, wine, winPath, tempDir, ensureWineserver, startPavenor, httpRequest, killWine, root, waitFor,
} from './lib/harness.mjs';

// System DLLs present on every supported Windows.
const SYSTEM_DLLS = new Set([
  'kernel32.dll', 'ntdll.dll', 'msvcrt.dll', 'ucrtbase.dll', 'advapi32.dll', 'user32.dll',
  'shell32.dll', 'shlwapi.dll', 'ole32.dll', 'oleaut32.dll', 'ws2_32.dll', 'mswsock.dll', 'bcrypt.dll',
  'psapi.dll', 'iphlpapi.dll', 'crypt32.dll', 'secur32.dll', 'userenv.dll', 'gdi32.dll',
]);

function headers() {
  return execFileSync('x86_64-w64-mingw32-objdump', ['-p', windowsExe], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

test('pavenor.exe runs in the GUI subsystem', () => {
  const sub = /^Subsystem\s+(\S+)\s+\((.*)\)$/m.exec(headers());
  assert.ok(sub, 'no subsystem in the headers');
  assert.deepEqual([Number.parseInt(sub[1], 16), sub[2]], [2, 'Windows GUI']);
});

test('pavenor.exe imports only system DLLs', (t) => {
  const dlls = [...headers().matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes('kernel32.dll'), dlls.join(' '));
  const foreign = dlls.filter((d) => !SYSTEM_DLLS.has(d));
  assert.deepEqual(foreign, [], `DLLs that Windows does not ship: ${foreign.join(' ')}`);
  t.diagnostic(`imports: ${dlls.sort().join(' ')}`);
  t.diagnostic(`size: ${fs.statSync(windowsExe).size} bytes`);
});

// DLLs that Windows always loads from System32, whatever lies beside the executable.
const KNOWN_DLLS = new Set([
  'kernel32.dll', 'ntdll.dll', 'msvcrt.dll', 'advapi32.dll', 'user32.dll', 'shell32.dll',
  'shlwapi.dll', 'ole32.dll', 'oleaut32.dll', 'ws2_32.dll', 'psapi.dll', 'gdi32.dll', 'combase.dll',
]);

test('pavenor.exe imports at load only DLLs that Windows takes from System32', () => {
  const dlls = [...headers().matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase());
  assert.deepEqual(dlls.filter((d) => !KNOWN_DLLS.has(d)), []);
});

// A browser's downloads folder with pavenor.exe and DLLs under system names beside it. The
// override gives a DLL beside the executable the precedence that real Windows gives it.
test('DLLs planted beside pavenor.exe are never loaded, and the panel is served', async () => {
  const downloads = tempDir('pavenor-downloads-');
  const exe = path.join(downloads, 'pavenor.exe');
  fs.copyFileSync(windowsExe, exe);
  for (const dll of ['bcrypt.dll', 'mswsock.dll', 'pdh.dll', 'iphlpapi.dll']) {
    fs.copyFileSync(path.join(root, 'build/windows/fakes/planted', dll), path.join(downloads, dll));
  }
  const marker = path.join(downloads, 'loaded.txt');
  const app = await startPavenor({
    windows: true, exe,
    env: { WINEDLLOVERRIDES: 'bcrypt=n,b;mswsock=n,b;pdh=n,b;iphlpapi=n,b', PAVENOR_PLANTED_MARKER: winPath(marker) },
  });
  try {
    assert.equal((await httpRequest(app, { path: '/' })).status, 200);
    assert.match(app.token ?? '', /^[0-9a-f]{48}$/);
    assert.notEqual(app.token, '41'.repeat(24));
    // The GPU reading loads pdh.dll once switched on: Wine's own, which has no GPU counters.
    const headers = { 'X-Pavenor-Token': app.token, 'Content-Type': 'application/json' };
    assert.equal((await httpRequest(app, { method: 'POST', path: '/api/gpu', headers, body: '{"enabled":true}' })).status, 200);
    await waitFor(() => /GPU counters: PdhAddEnglishCounterW: /.test(app.log()), { timeout: 20000, what: "the counters tried in Wine's pdh.dll" });
    // Every sample reads the network through iphlpapi.dll: System32's, which knows the default
    // route (the planted one knows none).
    if (/^\S+\t00000000\t/m.test(fs.readFileSync('/proc/net/route', 'utf8'))) {
      await waitFor(async () => JSON.parse((await httpRequest(app, { path: '/api/health', headers })).body).network.link,
        { timeout: 20000, what: "the default route's link through System32's iphlpapi.dll" });
    }
    assert.equal(fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8') : '', '');
  } finally { await app.kill(); killWine(); }
});

test('pavenor.exe stays within 3 MiB', () => {
  assert.ok(fs.statSync(windowsExe).size <= 3 * 1024 * 1024, `${fs.statSync(windowsExe).size} bytes`);
});

// Prints an executable's version information as Windows reads it (tests/fakes/version_info.cpp).
const versionInfoExe = path.join(path.dirname(windowsExe), 'fakes/versioninfo.exe');

test('Windows reads back the version information of pavenor.exe', () => {
  ensureWineserver();
  // Output through a file: Wine's helper processes may hold a pipe open long after the program.
  const file = path.join(tempDir('pavenor-verinfo-'), 'out.txt');
  const fd = fs.openSync(file, 'w');
  try {
    execFileSync(wine, [versionInfoExe, winPath(windowsExe)], {
      env: { ...process.env, WINEDEBUG: '-all' }, stdio: ['ignore', fd, 'ignore'], timeout: 120000,
    });
  } finally {
    fs.closeSync(fd);
  }
  const out = fs.readFileSync(file, 'utf8');
  assert.deepEqual(Object.fromEntries(out.trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2))), {
    FixedFileVersion: '1.2.0.0',
    FixedProductVersion: '1.2.0.0',
    FileFlags: '2', // VS_FF_PRERELEASE: a beta
    Translation: '0416-04b0', // Portuguese (Brazil), Unicode
    FileDescription: 'Pavenor Optimizer',
    FileVersion: '1.2.0-beta',
    InternalName: 'pavenor',
    OriginalFilename: 'pavenor.exe',
    ProductName: 'Pavenor Optimizer',
    ProductVersion: '1.2.0-beta',
  });
});

// Resources by type: 3 icon image, 14 icon group, 16 version, 24 manifest.
function resources() {
  const out = execFileSync('wrestool', ['-l', windowsExe], { encoding: 'utf8' });
  return [...out.matchAll(/--type=(\d+) --name=(\S+) --language=(\d+)/g)].map((m) => m.slice(1).map(Number));
}

test('pavenor.exe carries one icon group with the 16, 20, 24, 32, 40, 48 and 256 px images', () => {
  const groups = resources().filter(([type]) => type === 14);
  assert.equal(groups.length, 1, JSON.stringify(resources()));
  const ico = path.join(tempDir('pavenor-ico-'), 'group.ico');
  fs.writeFileSync(ico, execFileSync('wrestool', ['-x', '--type=14', windowsExe]));
  const sizes = [...execFileSync('icotool', ['-l', ico], { encoding: 'utf8' })
    .matchAll(/--width=(\d+) --height=(\d+) --bit-depth=32/g)].map((m) => `${m[1]}x${m[2]}`);
  // 20 to 40 px: the notification area's small icon at 125 % to 250 % scaling.
  assert.deepEqual(sizes, ['16x16', '20x20', '24x24', '32x32', '40x40', '48x48', '256x256']);
});

test('pavenor.exe declares asInvoker and Windows 10/11 in its manifest, and nothing else', () => {
  const manifests = resources().filter(([type]) => type === 24);
  // ID 1: the manifest the loader applies to a process.
  assert.deepEqual(manifests.map(([, name]) => name), [1]);
  const xml = execFileSync('wrestool', ['-x', '--type=24', '--raw', windowsExe], { encoding: 'utf8' });
  const elements = [...xml.matchAll(/<([A-Za-z]\w*)/g)].map((m) => m[1]);
  // No DPI, code page, long path or heap settings: they would change what the program does.
  assert.deepEqual(elements, [
    'assembly', 'assemblyIdentity', 'description', 'trustInfo', 'security', 'requestedPrivileges',
    'requestedExecutionLevel', 'compatibility', 'application', 'supportedOS',
  ]);
  assert.match(xml, /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/);
  assert.match(xml, /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\/>/);
  assert.match(xml, /<assemblyIdentity [^>]*version="1\.2\.0\.0"/);
});
