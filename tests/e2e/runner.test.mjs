// The end-to-end runner itself (run.mjs): the files marked serial first and alone, the others side
// by side in PID namespaces and Wine prefixes of their own, each file told its worker's number,
// and a failed file, or one that breaks while it loads, failing the run.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isSerial, summaryOf } from './run.mjs';
import { tempDir } from './lib/harness.mjs';

const fixtures = 'fixtures/runner';
const root = process.getuid() === 0;

// Runs run.mjs on fixture files with a stand-in Wine prefix (copied, never started).
function runner(files, env = {}) {
  const dir = tempDir('pavenor-runner-');
  const times = path.join(tempDir('pavenor-runner-times-'), 'times.json');
  const template = tempDir('pavenor-runner-wine-');
  fs.writeFileSync(path.join(template, 'system.reg'), '');
  const r = spawnSync(process.execPath, ['run.mjs', ...files.map((f) => path.join(fixtures, f))], {
    cwd: path.dirname(new URL(import.meta.url).pathname),
    env: {
      // The nested run's totals are its fixtures', not the outer run's: they are not summed in.
      ...process.env, FIXTURE_DIR: dir, WINEPREFIX: template, E2E_JOBS: '2', E2E_TIMES: times, E2E_SUMMARY: '', ...env,
    },
    encoding: 'utf8',
  });
  const seen = (name) => JSON.parse(fs.readFileSync(path.join(dir, `${name}.json`), 'utf8'));
  return { status: r.status, out: r.stdout + r.stderr, seen, template };
}

describe('end-to-end runner', () => {
  test('the serial mark: a line of its own among the comments', () => {
    const cases = [
      ['// e2e: serial (asserts on wall-clock time)\nimport x from "y";\n', true],
      ['// The server.\n// e2e: serial\nimport x from "y";\n', true],
      ['// e2e: serialised output\n', false],
      ['//  e2e: serial\n', false],
      ['const s = "// e2e: serial";\n', false],
      ['// The server, e2e: serial in name only.\n', false],
      ['', false],
    ];
    for (const [text, serial] of cases) assert.equal(isSerial(text), serial, JSON.stringify(text));
  });

  test("the totals come from node's closing summary, and none without one", () => {
    const out = '# tests 7\n# suites 2\n# pass 5\n# fail 1\n# cancelled 0\n# skipped 1\n# todo 0\n# duration_ms 12\n';
    assert.deepEqual(summaryOf(out), { tests: 7, suites: 2, pass: 5, fail: 1, cancelled: 0, skipped: 1, todo: 0 });
    assert.equal(summaryOf('ok 1 - something\n'), null);
    assert.equal(summaryOf('# tests 3\n'), null);
  });

  test('the serial file runs first and alone; the others side by side, each in its own namespace and prefix', {
    skip: !root && 'PID namespaces need root (CI runs as root)',
  }, () => {
    const r = runner(['side-a.mjs', 'alone.mjs', 'side-b.mjs']);
    assert.equal(r.status, 0, r.out);
    const a = r.seen('side-a');
    const b = r.seen('side-b');
    const alone = r.seen('alone');
    // A namespace of its own lists only the file's own few processes, not the machine's.
    for (const s of [a, b, alone]) assert.ok(s.procs < 10, JSON.stringify(s));
    assert.notEqual(a.wineprefix, b.wineprefix);
    assert.deepEqual([a.worker, b.worker].sort(), ['1', '2']);
    assert.equal(alone.worker, '1');
    for (const s of [a, b]) {
      assert.ok(s.wineprefix && s.wineprefix !== r.template, JSON.stringify(s));
      assert.ok(fs.existsSync(s.wineprefix) === false, 'the copies are removed at the end');
    }
    assert.deepEqual(alone.before, { running: [], done: [] });
    for (const s of [a, b]) assert.ok(s.before.done.includes('alone'), JSON.stringify(s));
    assert.match(r.out, /^ℹ tests 3$/m);
    assert.match(r.out, /^ℹ pass 3$/m);
    assert.match(r.out, /^ℹ fail 0$/m);
  });

  test('the longest file by the last times starts first, and every run records its times', () => {
    const times = path.join(tempDir('pavenor-runner-times-'), 'times.json');
    for (const [slow, fast] of [['plain-a', 'plain-b'], ['plain-b', 'plain-a']]) {
      fs.writeFileSync(times, JSON.stringify({ [`fixtures/runner/${slow}.mjs`]: 100, [`fixtures/runner/${fast}.mjs`]: 1 }));
      const r = runner(['plain-a.mjs', 'plain-b.mjs'], { E2E_JOBS: '1', E2E_TIMES: times });
      assert.equal(r.status, 0, r.out);
      assert.deepEqual(r.seen(fast).before.done, [slow]);
      assert.deepEqual(r.seen(slow).before.done, []);
      const after = JSON.parse(fs.readFileSync(times, 'utf8'));
      assert.deepEqual(Object.keys(after).sort(), ['fixtures/runner/plain-a.mjs', 'fixtures/runner/plain-b.mjs']);
      assert.ok(after[`fixtures/runner/${slow}.mjs`] < 100, 'the time of this run replaces the last one');
    }
  });

  test('a failed file fails the run and is named, the others still run', () => {
    const r = runner(['fails.mjs', 'alone.mjs']);
    assert.equal(r.status, 1, r.out);
    assert.match(r.out, /^── fixtures\/runner\/fails\.mjs: FAILED/m);
    assert.match(r.out, /^── fixtures\/runner\/alone\.mjs: ok/m);
    assert.match(r.out, /^failed: fixtures\/runner\/fails\.mjs$/m);
    assert.match(r.out, /^ℹ fail 1$/m);
  });

  test('a file that breaks while it loads fails the run', () => {
    const r = runner(['throws.mjs']);
    assert.equal(r.status, 1, r.out);
    assert.match(r.out, /^failed: fixtures\/runner\/throws\.mjs$/m);
  });
});
