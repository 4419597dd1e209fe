// The loopback server under load: a tuning operation holding the state lock stalls nothing
// that does not need it, a flood of hostile connections neither ends the program nor keeps the
// panel out nor fills the log, and no socket leaks into a child process.
// e2e: serial (it floods the program with connections and holds the state lock for seconds)
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startPavenor, startWithTools, httpRequest, rawExchange, parseResponse, api, tempDir, waitFor,
  sleep, targets, killWine,
} from './lib/harness.mjs';

const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';

// An API request whose reply may come only after the state lock is free (the harness's own
// helpers give up after 1.5 s of silence).
async function patientApi(app, method, p, body) {
  let head = `${method} ${p} HTTP/1.1\r\nHost: ${app.host}\r\nConnection: close\r\nX-Pavenor-Token: ${app.token}\r\n`;
  if (body !== undefined) {
    const text = JSON.stringify(body);
    head += `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
  } else {
    head += '\r\n';
  }
  return parseResponse(await rawExchange(app.port, head, { idleMs: 30000 }));
}

const threads = (pid) => Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const logLines = (app) => app.log().split('\n').filter(Boolean);

// Opens `count` connections of three kinds: silent, half a request line, and one header byte a
// second. Gives a handle that tells how many are still open and ends them all.
async function flood(port, count) {
  const socks = [];
  const timers = [];
  let open = 0;
  for (let i = 0; i < count; i++) {
    const sock = net.connect(port, '127.0.0.1');
    open++;
    sock.on('error', () => {});
    sock.on('close', () => { open--; });
    sock.on('connect', () => {
      if (i % 3 === 1) sock.write('GET /api/sta');
      if (i % 3 === 2) {
        sock.write('GET / HTTP/1.1\r\nX-Slow: ');
        timers.push(setInterval(() => { if (!sock.destroyed) sock.write('x'); }, 1000));
      }
    });
    socks.push(sock);
    if (i % 100 === 99) await sleep(10);  // let the client's own loop breathe
  }
  return {
    get open() { return open; },
    end() { timers.forEach(clearInterval); socks.forEach((s) => s.destroy()); },
  };
}

for (const target of targets) {
  const { windows } = target;

  describe(`server under load (${target.name})`, () => {
    after(() => { if (windows) killWine(); });

    test('while an apply holds the state lock, the page, files and refusals are answered', async () => {
      const dir = tempDir('pavenor-power-');
      const scenario = path.join(dir, 'scenario.json');
      fs.writeFileSync(scenario, JSON.stringify({ active: BALANCED, commands: { '/setactive': { delayMs: 4000 } } }));
      const app = await startWithTools({ windows, powercfg: scenario });
      try {
        let applied = false;
        const apply = patientApi(app, 'POST', '/api/apply', { name: 'Foco no jogo', boost: false, power: true })
          .then((r) => { applied = true; return r; });
        await waitFor(() => fs.existsSync(scenario + '.log') &&
          fs.readFileSync(scenario + '.log', 'utf8').includes('/setactive'), { what: 'the plan switch to start', timeout: 30000 });
        // More requests waiting for the lock than there are workers to run them.
        const waiting = Array.from({ length: 6 }, () => patientApi(app, 'GET', '/api/status'));
        const [page, script, foreign, stranger] = await Promise.all([
          httpRequest(app, { path: '/' }),
          httpRequest(app, { path: '/static/app.js' }),
          httpRequest(app, { path: '/api/status', host: `localhost:${app.port}` }),
          httpRequest(app, { path: '/api/status', headers: { 'X-Pavenor-Token': 'wrong' } }),
        ]);
        assert.equal(applied, false, 'the apply ended before the checks: they prove nothing');
        assert.equal(page.status, 200);
        assert.equal(script.status, 200);
        assert.equal(foreign.status, 403);
        assert.equal(foreign.body, 'Host inválido\n');
        assert.equal(stranger.status, 403);
        assert.equal(stranger.body, 'Não autorizado\n');
        assert.equal(JSON.parse((await apply).body).ok, true);
        for (const res of await Promise.all(waiting)) assert.equal(res.status, 200);
      } finally { await app.kill(); }
    });

    test('a flood of idle, half-sent and trickling connections is outlived', async () => {
      const count = windows ? 300 : 2000;
      // A low open-file limit on Linux, raised by the program to the hard limit it shares.
      const launcher = windows ? [] : ['prlimit', '--nofile=256', '--'];
      const app = await startPavenor({ windows, launcher });
      try {
        await api(app, 'GET', '/api/status');
        const restingThreads = windows ? 0 : await waitFor(async () => {
          const a = threads(app.proc.pid);
          await sleep(300);
          return threads(app.proc.pid) === a && a;
        }, { what: 'a steady thread count' });
        const linesBefore = logLines(app).length;

        const f = await flood(app.port, count);
        try {
          for (let i = 0; i < 5; i++) {
            const res = await patientApi(app, 'GET', '/api/status');
            assert.equal(res.status, 200, `status during the flood, try ${i}`);
            assert.equal(JSON.parse(res.body).version, '1.2.0-beta');
          }
          // The server closes every flood connection by itself (cap, header deadline).
          await waitFor(() => f.open === 0, { timeout: 60000, interval: 200, what: `the flood to be closed (${f.open} open)` });
        } finally { f.end(); }

        assert.equal(app.proc.exitCode, null, 'the program ended');
        assert.equal((await api(app, 'GET', '/api/status')).status, 200);
        if (!windows) {
          await waitFor(() => threads(app.proc.pid) === restingThreads,
            { what: `the thread count back to ${restingThreads}` });
        }
        const grown = logLines(app).length - linesBefore;
        assert.ok(grown <= 3, `the log grew by ${grown} lines:\n${logLines(app).slice(linesBefore).join('\n')}`);
      } finally { await app.kill(); }
    });
  });
}

describe('server sockets (Linux program only)', () => {
  test('no socket of the program is inherited by a child', async () => {
    const app = await startPavenor();
    const held = net.connect(app.port, '127.0.0.1');
    try {
      await new Promise((r) => held.on('connect', r));
      const pid = app.proc.pid;
      // TCP sockets only: the standard streams the harness gives are local socket pairs.
      const sockets = await waitFor(() => {
        const tcp = new Set(fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').trim().split('\n').slice(1)
          .map((line) => line.trim().split(/\s+/)[9]));
        const fds = fs.readdirSync(`/proc/${pid}/fd`).filter((fd) => {
          try { return tcp.has(/^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]); } catch { return false; }
        });
        return fds.length >= 2 && fds;  // the listener and the held connection
      }, { what: 'the listener and an accepted connection' });
      for (const fd of sockets) {
        const flags = parseInt(/^flags:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
        assert.ok(flags & 0o2000000, `socket descriptor ${fd} is not close-on-exec (flags ${flags.toString(8)})`);
      }
    } finally { held.destroy(); await app.kill(); }
  });
});
