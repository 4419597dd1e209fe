// Headless Chromium (Debian's own build) driven by playwright-core, with a guard that records
// console errors, uncaught page errors and content-security-policy violations, and helpers
// that stub the status endpoint with crafted replies.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { root, startPavenor, waitFor } from './harness.mjs';

export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const clockStart = Date.UTC(2026, 2, 15, 0, 7, 45);
export const artifactsDir = path.join(root, 'tests/e2e/artifacts');

// playwright's launch gives every browser a fresh temporary profile (--user-data-dir) and
// removes it on close.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, headless: true });
}

// The program and a browser for a file's (or a suite's) panel tests; the program is ended again
// when the browser cannot start.
export async function startPanel() {
  const app = await startPavenor();
  try {
    return { app, browser: await launchBrowser() };
  } catch (err) {
    await app.kill();
    throw err;
  }
}

export async function stopPanel(app, browser) {
  await browser?.close();
  await app?.kill();
}

// A page in its own context, watched from before the first byte of the document.
// `allow` lists patterns of console errors that the test provokes on purpose (a refused or
// unreachable request is reported by the browser as "Failed to load resource").
// `bypassCSP` lets a test inject its own script (axe-core) into this context only;
// `reducedMotion` is the user's motion preference ('reduce' or 'no-preference').
export async function openPage(browser, {
  width = 1280, height = 900, scale = 1, clock = false, bypassCSP = false, reducedMotion = 'no-preference',
} = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: scale,
    acceptDownloads: true,
    bypassCSP,
    reducedMotion,
  });
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && !/Content.Security.Policy/i.test(msg.text())) return;
    if (allowed.some((re) => re.test(msg.text()))) return;
    problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.exposeBinding('__pavenorViolation', (_src, text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__pavenorViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  // clock: true installs a fake clock that runs on its own; 'paused' stops it before the
  // document loads, so the page's timers fire only when a test moves the clock.
  if (clock) await page.clock.install({ time: clockStart });
  if (clock === 'paused') await page.clock.pauseAt(clockStart + 1000);
  return {
    page,
    context,
    problems,
    allow(re) { allowed.push(re); },
    // Fails the test on anything the guard saw.
    assertClean() {
      if (problems.length) throw new Error('browser problems:\n' + problems.join('\n'));
    },
    close: () => context.close(),
  };
}

// The panel from the real program. With `stub`, "/api/status" is answered from the returned
// controller instead of the server; each reply carries a unique version text so a test can
// tell when the page has rendered it.
export async function openPanel(browser, app, { stub, stubMode = 'ok', ...opts } = {}) {
  const view = await openPage(browser, opts);
  if (stub) {
    view.status = await stubStatus(view.page, stub === true ? statusReply() : stub);
    view.status.mode = stubMode;
  }
  await view.page.goto(app.url);
  return view;
}

let versionSeq = 0;

export async function stubStatus(page, initial) {
  const ctl = {
    reply: initial,
    mode: 'ok', // ok | hold | abort | text (status 500 with `body`)
    count: 0,
    held: [],
    body: '',
    async release() {
      const routes = ctl.held.splice(0);
      for (const r of routes) await fulfilJSON(r, ctl.reply);
    },
  };
  await page.route('**/api/status', async (route) => {
    ctl.count++;
    if (ctl.mode === 'hold') ctl.held.push(route);
    else if (ctl.mode === 'abort') await route.abort('connectionrefused');
    else if (ctl.mode === 'text') await route.fulfill({ status: 500, contentType: 'text/plain', body: ctl.body });
    else await fulfilJSON(route, ctl.reply);
  });
  return ctl;
}

export function fulfilJSON(route, value, status = 200) {
  return route.fulfill({
    status,
    contentType: 'application/json; charset=utf-8',
    headers: { 'cache-control': 'no-store' },
    body: JSON.stringify(value) + '\n',
  });
}

// Sets the next status reply and waits until the page has rendered it. With a fake clock the
// next poll is brought forward; otherwise the page's own 1.5-s rhythm is awaited.
export async function showStatus(view, reply, { clock = false } = {}) {
  const version = `t${++versionSeq}`;
  view.status.reply = { ...reply, version };
  if (clock) await view.page.clock.runFor(1500);
  await waitFor(async () => (await text(view.page, '#version')) === `v${version}`, {
    timeout: 8000,
    what: `status reply ${version} to render`,
  });
}

export const text = (page, selector) => page.locator(selector).textContent();

// A complete status reply as the server writes it; `metrics` members override the sample's.
export function statusReply({ metrics = {}, ...top } = {}) {
  const base = {
    version: '1.2.0-beta',
    os: 'linux',
    cores: 8,
    elevated: false,
    metrics: {
      cpu: 42.5,
      ram: 61.2,
      ramUsedGB: 9.8,
      ramTotalGB: 16,
      liveCPU: 12.3,
      liveRAMMB: 512.6,
      livePID: 4242,
      liveCount: 3,
      processes: [{ pid: 4242, name: 'TikTok LIVE Studio.exe' }],
      discord: { running: true, cpu: 3.4, ramMB: 286.2, count: 4, processes: [] },
      gpu: { enabled: false, available: false, usage3d: 0, videoEncode: 0, message: 'Leitura opcional desativada' },
      sampleTime: '2026-03-14T21:07:45-03:00',
    },
    profile: { name: 'Nenhum perfil ativo', boost: false, power: false },
    hasBackup: false,
    discordProfile: { name: 'Monitoramento', lowPriority: false },
    hasDiscordBackup: false,
    selected: 4242,
  };
  const merged = { ...base, ...top, metrics: { ...base.metrics, ...metrics } };
  return merged;
}

// Saves a full-page screenshot under tests/e2e/artifacts/.
export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Runs axe-core on the page as it is (the page's context must bypass the content policy, as
// the library is injected as an inline script) and lists each violating element as
// "rule target: message".
const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeSource });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.flatMap((v) => v.nodes.map((n) => {
    const why = [...n.any, ...n.all, ...n.none].map((c) => c.message).join('; ');
    return `${v.id} ${n.target.join(' ')}: ${why}`;
  }));
}

// axeViolations at each width once the page has settled, each prefixed with its width, and
// whether the element `fits` (a selector) stays inside the viewport at every one.
export async function axeAtWidths(page, widths, fits) {
  const found = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(300);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    found.push(...(await axeViolations(page)).map((v) => `${width}: ${v}`));
    const box = await page.locator(fits).boundingBox();
    if (!(box.x >= 0 && box.x + box.width <= width)) found.push(`${width}: ${fits} does not fit`);
  }
  return found;
}

// The accessibility tree's view of one element (Chromium's own computation): role, name,
// description and properties such as live, checked or focusable.
export async function axNode(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    if (!nodeId) throw new Error(`no element ${selector}`);
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const n = nodes[0];
    const props = Object.fromEntries((n.properties ?? []).map((p) => [p.name, p.value.value]));
    return { ignored: n.ignored, role: n.role?.value, name: n.name?.value, description: n.description?.value ?? '', ...props };
  } finally {
    await cdp.detach();
  }
}
