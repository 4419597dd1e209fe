// The Debian package of the Linux program: built by CPack from the Linux build, unpacked into a
// throwaway root, the installed program started the way its desktop entry starts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { root, tempDir, fakeBin, startPavenor, httpRequest, apiJSON } from './lib/harness.mjs';

const buildDir = path.join(root, 'build/linux');

function buildPackage() {
  const out = tempDir('pavenor-deb-');
  execFileSync('cpack', ['-G', 'DEB', '-B', out, '--config', path.join(buildDir, 'CPackConfig.cmake')],
    { cwd: buildDir, stdio: 'ignore', timeout: 300000 });
  const debs = fs.readdirSync(out).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `packages: ${debs.join(' ')}`);
  return path.join(out, debs[0]);
}

const deb = buildPackage();

test('the package is named, versioned and declares its dependencies', () => {
  assert.equal(path.basename(deb), 'pavenor-optimizer_1.2.0~beta_amd64.deb');
  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
  assert.deepEqual([field('Package'), field('Version'), field('Architecture')],
    ['pavenor-optimizer', '1.2.0~beta', 'amd64']);
  const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
  // xdg-open opens the panel; the C and C++ runtimes come from the shared library scan.
  for (const need of ['xdg-utils', 'libc6', 'libstdc++6']) assert.ok(depends.includes(need), field('Depends'));
});

test('the unpacked package starts from its desktop entry and serves the panel', async () => {
  const installed = tempDir('pavenor-root-');
  execFileSync('dpkg', ['-x', deb, installed]);
  const files = execFileSync('find', ['.', '-type', 'f'], { cwd: installed, encoding: 'utf8' })
    .trim().split('\n').sort();
  assert.deepEqual(files, [
    './usr/bin/pavenor',
    './usr/share/applications/pavenor-optimizer.desktop',
    './usr/share/icons/hicolor/scalable/apps/pavenor-optimizer.svg',
  ]);
  const entry = fs.readFileSync(path.join(installed, 'usr/share/applications/pavenor-optimizer.desktop'), 'utf8');
  const keys = Object.fromEntries(entry.split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
  assert.equal(keys.Type, 'Application');
  assert.equal(keys.Terminal, 'false');
  // The icon name is the installed icon's file name.
  assert.equal(keys.Icon, 'pavenor-optimizer');

  // The entry's command, looked up on PATH as a desktop does, with the fake browser launcher first.
  const bin = fakeBin();
  const app = await startPavenor({
    exe: keys.Exec, bin, env: { PATH: `${bin}:${path.join(installed, 'usr/bin')}:${process.env.PATH}` },
  });
  let ended = false;
  try {
    const page = await httpRequest(app, { path: '/' });
    assert.equal(page.status, 200);
    assert.match(page.body, /<title>Pavenor Optimizer — Painel<\/title>/);
    assert.equal((await apiJSON(app, 'GET', '/api/status')).json.version, '1.2.0-beta');
    assert.match(app.log(), /Pavenor v1\.2\.0-beta iniciado somente em loopback/);
    assert.equal((await apiJSON(app, 'POST', '/api/exit', {})).status, 200);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    ended = true;
  } finally {
    if (!ended) await app.kill();
  }
});
