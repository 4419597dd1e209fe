// The restoration journal at start-up: loaded from the data folder, an unparsable file logged
// once, the file itself never rewritten by loading.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPavenor, tempDir, killWine } from './lib/harness.mjs';

const VALID = `{
  "originalPower": "381b4222-f694-41f0-9685-ff5bb260df2e",
  "appliedAt": "2026-03-14T21:07:45-03:00"
}`;

function dataDirWith(stateJson) {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'PavenorOptimizer'));
  fs.writeFileSync(path.join(dir, 'PavenorOptimizer', 'state.json'), stateJson);
  return dir;
}

async function checkLoad({ windows }) {
  for (const [text, logged] of [['not json {', true], ['{"priorities": "x"}', true], [VALID, false]]) {
    const dataDir = dataDirWith(text);
    const app = await startPavenor({ windows, dataDir });
    try {
      const lines = app.log().split('\n').filter((l) => l !== '');
      const errors = lines.filter((l) => / state read error: /.test(l));
      assert.equal(errors.length, logged ? 1 : 0, `${text}: ${lines.join(' / ')}`);
      if (logged) {
        assert.match(errors[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d state read error: ./);
        // Loaded before the server starts: the error comes ahead of the start-up line.
        assert.ok(lines.indexOf(errors[0]) < lines.findIndex((l) => l.endsWith('iniciado somente em loopback')));
      }
      assert.equal(fs.readFileSync(path.join(app.folder, 'state.json'), 'utf8'), text);
    } finally {
      await app.kill();
    }
  }
}

describe('journal at start-up', () => {
  test('Linux program', () => checkLoad({ windows: false }));
  test('Windows program under Wine', async () => {
    try { await checkLoad({ windows: true }); } finally { killWine(); }
  });
});
