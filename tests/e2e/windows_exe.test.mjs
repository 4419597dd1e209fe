// The Windows executable itself: a GUI-subsystem program (no console window) that needs no DLL
// beyond the system's own, the C++ runtime being linked in statically.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { windowsExe } from './lib/harness.mjs';

// System DLLs present on every supported Windows.
const SYSTEM_DLLS = new Set([
  'kernel32.dll', 'ntdll.dll', 'msvcrt.dll', 'ucrtbase.dll', 'advapi32.dll', 'user32.dll',
  'shell32.dll', 'shlwapi.dll', 'ole32.dll', 'ws2_32.dll', 'mswsock.dll', 'bcrypt.dll',
  'psapi.dll', 'iphlpapi.dll', 'crypt32.dll', 'secur32.dll', 'userenv.dll',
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
