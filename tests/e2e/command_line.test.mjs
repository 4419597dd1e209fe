// The command line, against the real programs: "--help" prints the usage with the data folder,
// "--version" the version, both ending 0 without starting; an argument not understood prints the
// usage to the error stream and ends 2, and nothing starts (no data folder, no browser). Under
// Wine the GUI-subsystem program writes to the output it was given.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPavenor, tempDir, targets, killWine, sleep, winPath } from './lib/harness.mjs';

for (const target of targets) {
  const { windows } = target;

  describe(`command line (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    // Runs the program with `args` to its end.
    async function runWith(args) {
      const dataDir = tempDir();
      const app = await startPavenor({ windows, dataDir, args, waitUrl: false });
      const exited = await Promise.race([app.exited, sleep(60000).then(() => null)]);
      if (!exited) await app.kill();
      const text = (t) => t.replaceAll('\r\n', '\n');
      return { exited, out: text(app.stdout), err: text(app.stderr), app };
    }
    const folderOf = (app) => (windows ? `${winPath(app.dataDir)}\\PavenorOptimizer` : app.folder);
    // Nothing was started: no data folder, no log, no browser launch.
    const nothingStarted = (app) => {
      assert.equal(fs.existsSync(app.folder), false);
      assert.equal(fs.existsSync(app.urlFile), false);
    };

    test('"--help" prints the usage with the data folder and ends 0', async () => {
      const { exited, out, err, app } = await runWith(['--help']);
      assert.deepEqual(exited, { code: 0, signal: null });
      assert.equal(out, 'Pavenor Optimizer 1.2.0-beta\n\n'
        + `Uso: ${windows ? 'pavenor.exe' : 'pavenor'} [--background]\n\n`
        + 'Sem argumentos, serve o painel em 127.0.0.1 e o abre no navegador.\n'
        + '  --background  inicia sem abrir o navegador\n'
        + '  --help        mostra esta ajuda\n'
        + '  --version     mostra a versão\n\n'
        + `Pasta de dados (pavenor.log, state.json, pavenor.url): ${folderOf(app)}\n`);
      assert.equal(err.replace(/^.*fixme.*\n/gm, ''), '');
      nothingStarted(app);
    });

    test('"--version" prints the version and ends 0', async () => {
      const { exited, out, app } = await runWith(['--version']);
      assert.deepEqual(exited, { code: 0, signal: null });
      assert.equal(out, 'Pavenor Optimizer 1.2.0-beta\n');
      nothingStarted(app);
    });

    test('an argument not understood prints the usage to the error stream, ends 2 and starts nothing', async () => {
      for (const args of [['--bogus'], ['--background', '--bakground'], ['/?']]) {
        const { exited, out, err, app } = await runWith(args);
        assert.deepEqual(exited, { code: 2, signal: null }, args.join(' '));
        assert.equal(out, '', args.join(' '));
        assert.ok(err.includes(`Argumento desconhecido: ${args.at(-1)}\n\nPavenor Optimizer 1.2.0-beta\n\nUso: `), err);
        assert.ok(err.endsWith(`: ${folderOf(app)}\n`), err);
        nothingStarted(app);
      }
    });
  });
}

// The data folder stays untouched by a refused start even when it already exists.
describe('command line leaves an existing data folder alone (Linux program)', () => {
  test('no log line is added', async () => {
    const dataDir = tempDir();
    const folder = path.join(dataDir, 'PavenorOptimizer');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'pavenor.log'), 'before\n');
    const app = await startPavenor({ dataDir, args: ['--nope'], waitUrl: false });
    assert.deepEqual(await app.exited, { code: 2, signal: null });
    assert.equal(fs.readFileSync(path.join(folder, 'pavenor.log'), 'utf8'), 'before\n');
    assert.deepEqual(fs.readdirSync(folder), ['pavenor.log']);
  });
});
