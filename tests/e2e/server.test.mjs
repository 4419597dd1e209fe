// The program as a whole: start-up, data folder and log, and the loopback server's Host check,
// headers, page, static files and connection limits, over real sockets.
// e2e: serial (a trickled header must be cut off between 4.5 and 7.5 s after it began)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  startPavenor, httpRequest, rawExchange, tempDir, sleep, waitFor, killWine, targets, winPath,
} from './lib/harness.mjs';

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

function assertSecurityHeaders(res) {
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  assert.equal(res.headers['x-frame-options'], 'DENY');
  assert.equal(res.headers['referrer-policy'], 'no-referrer');
  assert.equal(res.headers['content-security-policy'], CSP);
}

// Checks shared by the Linux program and the Windows one under Wine.
async function checkServing(app) {
  assert.match(app.token, /^[0-9a-f]{48}$/);
  const page = await httpRequest(app, { path: '/?from=test' });
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], 'no-store');
  assertSecurityHeaders(page);
  assert.ok(!page.body.includes('__TOKEN__'));
  assert.ok(page.body.includes(`<meta name="api-token" content="${app.token}">`));

  const otherPort = app.port === 65535 ? 65534 : app.port + 1;
  for (const host of [`localhost:${app.port}`, `127.0.0.1:${otherPort}`, '127.0.0.1', '']) {
    const res = await httpRequest(app, { path: '/', host });
    assert.equal(res.status, 403, host);
    assert.equal(res.body, 'Host inválido\n');
    assert.equal(res.headers['x-frame-options'], undefined);
    assert.equal(res.headers['content-security-policy'], undefined);
  }
  // The authority of an absolute-form target is the Host that counts.
  const absForeign = await httpRequest(app, { path: `http://localhost:${app.port}/` });
  assert.equal(absForeign.status, 403);
  const absOwn = await httpRequest(app, { path: `http://${app.host}/`, host: 'evil.example' });
  assert.equal(absOwn.status, 200);

  for (const [file, type] of [['app.js', 'text/javascript; charset=utf-8'], ['styles.css', 'text/css; charset=utf-8']]) {
    const res = await httpRequest(app, { path: `/static/${file}` });
    assert.equal(res.status, 200, file);
    assert.equal(res.headers['content-type'], type);
    assertSecurityHeaders(res);
    assert.ok(res.body.length > 0);
  }
  const cases = [
    ['GET', '/static/missing.js', 404, '404 page not found\n'],
    ['GET', '/index.html', 404, '404 page not found\n'],
    ['GET', '/api/status/', 404, '404 page not found\n'],
    ['HEAD', '/', 405, ''],
    ['POST', '/', 405, 'Método inválido\n'],
  ];
  for (const [method, p, status, body] of cases) {
    const res = await httpRequest(app, { method, path: p, body: method === 'POST' ? '' : undefined });
    assert.equal(res.status, status, `${method} ${p}`);
    assert.equal(res.body, body, `${method} ${p}`);
    assertSecurityHeaders(res);
  }
}

for (const target of targets) {
  describe(target.name, () => {
    let app;
    before(async () => { app = await startPavenor({ windows: target.windows }); });
    after(async () => { await app?.kill(); if (target.windows) killWine(); });

    test('serves the page, static files and refusals behind the Host check', async () => {
      await checkServing(app);
    });

    test('prints the panel address and logs its start in the data folder', () => {
      // The C runtime writes text to standard output with Windows line ends there.
      const end = target.windows ? '\r\n' : '\n';
      assert.equal(app.stdout, `Pavenor Optimizer: painel em ${app.url}${end}`);
      // Wine's headless desktop has no notification area: the icon's refusal is the one more line.
      const refused = target.windows ? '\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} notification icon refused by the shell: Shell_NotifyIcon failed\\n' : '';
      assert.match(app.log(), new RegExp(`^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Pavenor v1\\.2\\.0-beta iniciado somente em loopback\\n${refused}$`));
      if (!target.windows) {
        assert.equal(fs.statSync(app.folder).mode & 0o777, 0o700);
        assert.equal(fs.statSync(path.join(app.folder, 'pavenor.log')).mode & 0o777, 0o600);
      }
    });

    test('a trickled header is cut off about 5 s after it began, without stalling others', async () => {
      const sock = net.connect(app.port, '127.0.0.1');
      await new Promise((r) => sock.on('connect', r));
      const began = Date.now();
      let closedAt = 0;
      sock.on('close', () => { closedAt = Date.now(); });
      sock.on('error', () => {});
      const trickle = setInterval(() => { if (!sock.destroyed) sock.write('X'); }, 400);
      sock.write(`GET / HTTP/1.1\r\nHost: ${app.host}\r\nX-Slow: `);
      // Meanwhile other connections are served at once.
      const other = await httpRequest(app, { path: '/' });
      assert.equal(other.status, 200);
      while (!closedAt && Date.now() - began < 10000) await sleep(100);
      clearInterval(trickle);
      assert.ok(closedAt, 'the trickling connection was never closed');
      const took = closedAt - began;
      assert.ok(took >= 4500 && took < 7500, `closed after ${took} ms`);
    });

    test('keeps a connection alive for several requests', async () => {
      const req = `GET /static/app.js HTTP/1.1\r\nHost: ${app.host}\r\n\r\n`;
      const text = await rawExchange(app.port, req + req, { idleMs: 500 });
      assert.equal(text.match(/HTTP\/1\.1 200 OK/g)?.length, 2);
    });

    test('an oversized header is refused', async () => {
      const big = 'a'.repeat(70 * 1024);
      const text = await rawExchange(app.port, `GET / HTTP/1.1\r\nHost: ${app.host}\r\nX-Big: ${big}\r\n\r\n`);
      assert.match(text, /^HTTP\/1\.1 431 /);
    });
  });
}

for (const target of targets) {
  const { windows } = target;
  // Data folder paths as the program is given them.
  const native = (dir) => (windows ? winPath(dir) : dir);

  describe(`start-up (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('without any data folder variable it ends at once with status 0 and writes nothing', async () => {
      const cwd = tempDir();
      const env = { LOCALAPPDATA: undefined, AppData: undefined };
      if (!windows) Object.assign(env, { HOME: '', XDG_DATA_HOME: undefined });
      const app = await startPavenor({ windows, env, cwd, waitUrl: false });
      const ended = await Promise.race([app.exited, sleep(windows ? 30000 : 10000).then(() => null)]);
      try {
        assert.deepEqual(ended, { code: 0, signal: null });
        assert.equal(app.stdout, '');
        assert.deepEqual(fs.readdirSync(cwd), []);
        assert.equal(fs.existsSync(app.urlFile), false);
        if (windows) {
          // Nor in the prefix's own application-data folders, which Wine would otherwise offer.
          const profile = path.join(process.env.WINEPREFIX, 'drive_c/users', os.userInfo().username, 'AppData');
          for (const sub of ['Local', 'Roaming']) {
            assert.ok(fs.existsSync(path.join(profile, sub)), sub);
            assert.equal(fs.existsSync(path.join(profile, sub, 'PavenorOptimizer')), false, sub);
          }
        }
      } finally { await app.kill(); }
    });

    test('AppData is used when LOCALAPPDATA is empty, and the log is appended to', async () => {
      const roaming = tempDir();
      const folder = path.join(roaming, 'PavenorOptimizer');
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, 'pavenor.log'), 'earlier line\n');
      const app = await startPavenor({ windows, env: { LOCALAPPDATA: '', AppData: native(roaming) } });
      try {
        const log = fs.readFileSync(path.join(folder, 'pavenor.log'), 'utf8');
        // Under Wine, the icon's refusal follows (no notification area there).
        assert.match(log, windows ? /^earlier line\n.* iniciado somente em loopback\n.* notification icon refused by the shell: Shell_NotifyIcon failed\n$/
          : /^earlier line\n.* iniciado somente em loopback\n$/);
      } finally { await app.kill(); }
    });

    test('every start has a new token', async () => {
      const a = await startPavenor({ windows });
      const b = await startPavenor({ windows });
      try { assert.notEqual(a.token, b.token); } finally { await a.kill(); await b.kill(); }
    });
  });
}

describe('start-up (Linux program only)', () => {
  test('on Linux the XDG data folder is the fallback', async () => {
    const xdg = tempDir();
    const app = await startPavenor({ env: { LOCALAPPDATA: undefined, XDG_DATA_HOME: xdg } });
    try {
      assert.ok(fs.existsSync(path.join(xdg, 'PavenorOptimizer', 'pavenor.log')));
    } finally { await app.kill(); }
  });

  // Under Wine the shell hands the address to Wine's own browser launcher, which reports
  // success whatever the desktop's launcher then does, so this failure shows only here.
  test('a browser that cannot be launched is logged once and serving goes on', async () => {
    const app = await startPavenor({ env: { PAVENOR_FAKE_BROWSER_EXIT: '3' } });
    try {
      const line = await (async () => {
        for (let i = 0; i < 50 && !app.log().includes('failed to launch'); i++) await sleep(100);
        return app.log().split('\n').filter((l) => l.includes('failed to launch browser'));
      })();
      assert.equal(line.length, 1);
      assert.match(line[0], / failed to launch browser, ShellExecute code=3$/);
      // The address the user can type in, on a line of its own.
      await waitFor(() => app.log().includes(`browser not opened; panel at ${app.url}\n`), { what: 'the address in the log' });
      assert.equal((await httpRequest(app, { path: '/' })).status, 200);
    } finally { await app.kill(); }
  });
});
