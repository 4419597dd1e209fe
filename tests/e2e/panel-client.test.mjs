// The panel's requests and reactions, with the page from the real program and the API
// answered by the test: request form, profile and Discord mode choice, the action cycle
// with its toast and feedback boxes, failures, busy state, exit, process selection, the GPU
// switch and the toast timer. A fake clock, paused, makes every poll countable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib/harness.mjs';
import { openPanel, statusReply, fulfilJSON, startPanel, stopPanel } from './lib/browser.mjs';

let app;
let browser;

before(async () => ({ app, browser } = await startPanel()));

after(() => stopPanel(app, browser));

// A page whose clock stands still after the first render; polls happen only when a test
// moves the clock or the page asks for one itself.
async function panel(reply = statusReply()) {
  const view = await openPanel(browser, app, { stub: reply, clock: 'paused' });
  await view.page.waitForFunction(() => document.getElementById('cpuVal').textContent !== '—');
  assert.equal(view.status.count, 1);
  return view;
}

// Answers one API path with the queued replies (JSON values, or {status, body} for a plain
// text error, or 'abort', or 'hold' to keep the request waiting) and records each request.
async function stubAction(page, apiPath, ...replies) {
  const ctl = { requests: [], held: [], queue: replies };
  await page.route(`**/api/${apiPath}`, async (route) => {
    const req = route.request();
    ctl.requests.push({ method: req.method(), body: req.postData(), headers: await req.allHeaders() });
    const r = ctl.queue.length > 1 ? ctl.queue.shift() : ctl.queue[0];
    if (r === 'hold') ctl.held.push(route);
    else if (r === 'abort') await route.abort('connectionrefused');
    else if (r && r.status) await route.fulfill({ status: r.status, contentType: 'text/plain; charset=utf-8', body: r.body });
    else await fulfilJSON(route, r);
  });
  return ctl;
}

const state = (page) => page.evaluate(() => ({
  profile: document.querySelector('input[name="profile"]:checked')?.value ?? null,
  activeCards: [...document.querySelectorAll('.profile-card.active input')].map((i) => i.value),
  boost: document.getElementById('boostToggle').checked,
  power: document.getElementById('powerToggle').checked,
  mode: document.querySelector('input[name="discordMode"]:checked')?.value ?? null,
  activeModes: [...document.querySelectorAll('.discord-mode.active input')].map((i) => i.value),
  low: document.getElementById('discordLowToggle').checked,
}));

const toastOf = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return { text: t.textContent, show: t.classList.contains('show'), error: t.classList.contains('error') };
});

const feedbackOf = (page, id) => page.evaluate((i) => {
  const f = document.getElementById(i);
  return { text: f.textContent, hidden: f.hidden, limited: f.classList.contains('limited') };
}, id);

const buttonsDisabled = (page) => page.evaluate(() =>
  ['applyBtn', 'restoreBtn', 'exitBtn', 'discordApplyBtn', 'discordRestoreBtn', 'exportBtn'].map((id) => document.getElementById(id).disabled));

// Clicks a button and waits until the action cycle has ended (the buttons are enabled again).
async function act(page, id) {
  await page.click(`#${id}`);
  await page.waitForFunction(() => !document.getElementById('applyBtn').disabled);
}

test('requests carry the token; only requests with a body carry the JSON content type', async () => {
  const view = await panel();
  try {
    const { page } = view;
    const seen = [];
    page.on('request', (r) => r.url().includes('/api/') && seen.push(r));
    const apply = await stubAction(page, 'apply', { ok: true, message: 'Perfil aplicado' });
    await act(page, 'applyBtn');
    await page.clock.runFor(60);
    await waitFor(() => seen.some((r) => r.url().endsWith('/api/status')));
    const status = seen.find((r) => r.url().endsWith('/api/status'));
    const sh = await status.allHeaders();
    assert.equal(status.method(), 'GET');
    assert.equal(sh['x-pavenor-token'], app.token);
    assert.equal(sh['content-type'], undefined);
    const ah = apply.requests[0].headers;
    assert.equal(apply.requests[0].method, 'POST');
    assert.equal(ah['x-pavenor-token'], app.token);
    assert.equal(ah['content-type'], 'application/json');
    assert.equal(ah.origin, `http://${app.host}`);
    assert.equal(apply.requests[0].body, '{"name":"Balanceado","boost":false,"power":false}');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('profile choice: cards set the switches, the switches pick the matching profile', async () => {
  const view = await panel();
  try {
    const { page } = view;
    const apply = await stubAction(page, 'apply', { ok: true, message: 'Perfil aplicado' });
    const steps = [
      [() => page.click('.profile-card:has(input[value="stable"])'),
        { profile: 'stable', activeCards: ['stable'], boost: true, power: true }, '{"name":"Live estável","boost":true,"power":true}'],
      [() => page.click('.profile-card:has(input[value="game"])'),
        { profile: 'game', activeCards: ['game'], boost: false, power: true }, '{"name":"Foco no jogo","boost":false,"power":true}'],
      [() => page.click('label:has(#powerToggle)'),
        { profile: 'balanced', activeCards: ['balanced'], boost: false, power: false }, '{"name":"Balanceado","boost":false,"power":false}'],
      [() => page.click('label:has(#boostToggle)'),
        { profile: null, activeCards: [], boost: true, power: false }, '{"name":"Personalizado","boost":true,"power":false}'],
      [() => page.click('label:has(#powerToggle)'),
        { profile: 'stable', activeCards: ['stable'], boost: true, power: true }, '{"name":"Live estável","boost":true,"power":true}'],
      [() => page.click('label:has(#boostToggle)'),
        { profile: 'game', activeCards: ['game'], boost: false, power: true }, '{"name":"Foco no jogo","boost":false,"power":true}'],
    ];
    for (const [i, [step, want, body]] of steps.entries()) {
      await step();
      const got = await state(page);
      assert.deepEqual({ profile: got.profile, activeCards: got.activeCards, boost: got.boost, power: got.power }, want, `step ${i}`);
      await act(page, 'applyBtn');
      assert.equal(apply.requests.at(-1).body, body, `step ${i}`);
    }
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('Discord mode choice and the low-priority switch', async () => {
  const view = await panel();
  try {
    const { page } = view;
    const apply = await stubAction(page, 'discord/apply', { ok: true, message: 'Modo aplicado' });
    const card = (v) => () => page.click(`.discord-mode:has(input[value="${v}"])`);
    const toggle = () => page.click('label:has(#discordLowToggle)');
    const steps = [
      [card('gaming'), 'gaming', true, '{"name":"Gaming","lowPriority":true}'],
      [card('stream'), 'stream', false, '{"name":"Streaming","lowPriority":false}'],
      [toggle, 'gaming', true, '{"name":"Gaming","lowPriority":true}'],
      [toggle, 'monitor', false, '{"name":"Monitoramento","lowPriority":false}'],
      [card('stream'), 'stream', false, '{"name":"Streaming","lowPriority":false}'],
    ];
    for (const [i, [step, mode, low, body]] of steps.entries()) {
      await step();
      const got = await state(page);
      assert.deepEqual([got.mode, got.activeModes, got.low], [mode, [mode], low], `step ${i}`);
      await act(page, 'discordApplyBtn');
      assert.equal(apply.requests.at(-1).body, body, `step ${i}`);
    }
    // Restoring Discord sends an empty object.
    const restore = await stubAction(page, 'discord/restore', { ok: true, message: 'Discord restaurado' });
    await act(page, 'discordRestoreBtn');
    assert.equal(restore.requests[0].body, '{}');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('action replies: toast, feedback boxes, Discord mode after restore, poll 50 ms later', async () => {
  const view = await panel();
  try {
    const { page } = view;
    const cases = [
      { btn: 'applyBtn', path: 'apply', reply: { ok: true, message: 'Perfil "Live estável" aplicado.' },
        text: 'Perfil "Live estável" aplicado.', limited: false, box: 'profileFeedback' },
      { btn: 'applyBtn', path: 'apply', reply: { ok: true, message: 'Perfil aplicado.', warning: 'Plano não alterado.' },
        text: 'Perfil aplicado. Plano não alterado.', limited: true, box: 'profileFeedback' },
      { btn: 'restoreBtn', path: 'restore', reply: { ok: false, message: 'Restauração parcial.' },
        text: 'Restauração parcial.', limited: true, box: 'profileFeedback', mode: 'stream' },
      { btn: 'restoreBtn', path: 'restore', reply: { ok: true, message: 'Tudo restaurado.' },
        text: 'Tudo restaurado.', limited: false, box: 'profileFeedback', mode: 'monitor' },
      { btn: 'discordApplyBtn', path: 'discord/apply', reply: { ok: false, message: 'Nada a alterar.', warning: 'a b' },
        text: 'Nada a alterar. a b', limited: true, box: 'discordFeedback' },
      { btn: 'discordRestoreBtn', path: 'discord/restore', reply: { ok: true, message: 'Discord restaurado <ok>' },
        text: 'Discord restaurado <ok>', limited: false, box: 'discordFeedback', mode: 'monitor' },
    ];
    for (const c of cases) {
      await page.click('.profile-card:has(input[value="game"])');
      await page.click('.discord-mode:has(input[value="stream"])');
      await stubAction(page, c.path, c.reply);
      const polls = view.status.count;
      await act(page, c.btn);
      assert.deepEqual(await toastOf(page), { text: c.text, show: true, error: c.limited }, c.text);
      assert.deepEqual(await feedbackOf(page, c.box), { text: c.text, hidden: false, limited: c.limited }, c.text);
      const st = await state(page);
      assert.equal(st.profile, 'game', 'the profile cards keep the user choice');
      if (c.mode) assert.deepEqual([st.mode, st.activeModes, st.low], [c.mode, [c.mode], false], c.text);
      assert.equal(view.status.count, polls, 'no poll before 50 ms');
      await page.clock.runFor(50);
      await waitFor(() => view.status.count === polls + 1, { what: 'the poll after the action' });
      await page.unroute(`**/api/${c.path}`);
    }
    assert.equal(await page.locator('#discordFeedback b, #discordFeedback ok').count(), 0, 'messages are text');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('a refused or failed action: "Falha:" toast, feedback untouched, no poll', async () => {
  const view = await panel();
  view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED/);
  try {
    const { page } = view;
    const long = 'x'.repeat(150) + 'é'.repeat(100);
    const cases = [
      [{ status: 500, body: '' }, 'Falha: Erro HTTP 500'],
      [{ status: 400, body: 'Dados inconsistentes\n' }, 'Falha: Dados inconsistentes\n'],
      [{ status: 500, body: long }, 'Falha: ' + long.slice(0, 180)],
      ['abort', 'Falha: Failed to fetch'],
    ];
    for (const [reply, want] of cases) {
      await stubAction(page, 'apply', reply);
      const polls = view.status.count;
      await act(page, 'applyBtn');
      assert.deepEqual(await toastOf(page), { text: want, show: true, error: true });
      assert.equal((await feedbackOf(page, 'profileFeedback')).hidden, true);
      await page.clock.runFor(200);
      assert.equal(view.status.count, polls, 'no poll after a failed action');
      assert.deepEqual(await buttonsDisabled(page), [false, false, false, false, false, false]);
      await page.unroute('**/api/apply');
    }
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('while an action runs the buttons are disabled, a second click is ignored and polls wait', async () => {
  const view = await panel();
  try {
    const { page } = view;
    const apply = await stubAction(page, 'apply', 'hold');
    await page.click('#applyBtn');
    await waitFor(() => apply.held.length === 1);
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true, true, false]);
    assert.equal(await page.locator('#boostToggle').isDisabled(), false);
    await page.locator('#applyBtn').dispatchEvent('click');
    await page.locator('#restoreBtn').dispatchEvent('click');
    const polls = view.status.count;
    await page.clock.runFor(4500);
    assert.equal(view.status.count, polls, 'polls are skipped while busy');
    assert.equal(apply.requests.length, 1, 'a second click starts nothing');
    await fulfilJSON(apply.held[0], { ok: true, message: 'Perfil aplicado' });
    await page.waitForFunction(() => !document.getElementById('applyBtn').disabled);
    assert.deepEqual(await buttonsDisabled(page), [false, false, false, false, false, false]);
    await page.clock.runFor(50);
    await waitFor(() => view.status.count === polls + 1, { what: 'the poll after the action' });
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('exit: closed state without polling, or an error toast when the restoration failed', async () => {
  const view = await panel();
  view.allow(/Failed to load resource|ERR_CONNECTION_REFUSED/);
  try {
    const { page } = view;
    const banner = () => page.locator('#banner > :last-child').textContent();
    // Refused restoration: error style, stays connected, polls again.
    await stubAction(page, 'exit', { ok: false, message: 'Não foi possível restaurar todas as alterações. Use Restaurar após verificar o problema.' });
    let polls = view.status.count;
    await act(page, 'exitBtn');
    assert.deepEqual(await toastOf(page), { text: 'Não foi possível restaurar todas as alterações. Use Restaurar após verificar o problema.', show: true, error: true });
    assert.equal((await feedbackOf(page, 'profileFeedback')).hidden, true, 'exit has no feedback box');
    await page.clock.runFor(50);
    await waitFor(() => view.status.count === polls + 1);
    assert.equal(await page.locator('#studioStateText').textContent(), 'LIVE Studio detectado');
    await page.unroute('**/api/exit');

    const exit = await stubAction(page, 'exit', { ok: true, message: 'Configurações restauradas. Painel encerrando.' });
    polls = view.status.count;
    await act(page, 'exitBtn');
    assert.equal(exit.requests[0].body, '{}');
    assert.deepEqual(await toastOf(page), { text: 'Configurações restauradas. Painel encerrando.', show: true, error: false });
    assert.equal(await page.locator('#studioStateText').textContent(), 'Painel encerrado');
    assert.equal(await banner(), 'Configurações restauradas. Você já pode fechar esta aba.');
    await page.clock.runFor(15000);
    assert.equal(view.status.count, polls, 'no poll after exit');
    assert.equal(await page.locator('#studioStateText').textContent(), 'Painel encerrado');
    assert.deepEqual(await buttonsDisabled(page), [false, false, false, false, false, false]);
    // The server is gone: a further action fails with the "Falha:" toast and the texts stay.
    await stubAction(page, 'apply', 'abort');
    await act(page, 'applyBtn');
    assert.deepEqual(await toastOf(page), { text: 'Falha: Failed to fetch', show: true, error: true });
    assert.equal(await page.locator('#studioStateText').textContent(), 'Painel encerrado');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('process selection: refused choice shows the message and polls; failed request only toasts', async () => {
  const two = [{ pid: 4242, name: 'TikTok LIVE Studio.exe' }, { pid: 5120, name: 'TikTok LIVE Studio.exe' }];
  const view = await panel(statusReply({ metrics: { processes: two }, selected: 4242 }));
  view.allow(/Failed to load resource/);
  try {
    const { page } = view;
    const select = await stubAction(page, 'select',
      { ok: false, message: 'Processo não encontrado ou não identificado como LIVE Studio' },
      { status: 403, body: 'Não autorizado\n' },
      { ok: true, message: 'Processo selecionado' });
    let polls = view.status.count;
    await page.selectOption('#processSelect', '5120');
    await waitFor(() => view.status.count === polls + 1, { what: 'the poll after the selection' });
    assert.equal(select.requests[0].body, '{"pid":5120}');
    assert.deepEqual(await toastOf(page), { text: 'Processo não encontrado ou não identificado como LIVE Studio', show: true, error: true });
    await page.waitForFunction(() => document.getElementById('processSelect').value === '4242');

    polls = view.status.count;
    await page.selectOption('#processSelect', '5120');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Não autorizado'));
    assert.deepEqual(await toastOf(page), { text: 'Não autorizado\n', show: true, error: true });
    await page.clock.runFor(100);
    assert.equal(view.status.count, polls, 'no poll after a failed request');

    await page.locator('#toast').evaluate((t) => { t.textContent = 'marker'; });
    view.status.reply = statusReply({ metrics: { processes: two }, selected: 5120 });
    await page.selectOption('#processSelect', '4242');
    await waitFor(() => view.status.count === polls + 1);
    assert.equal(select.requests[2].body, '{"pid":4242}');
    assert.equal(await page.locator('#toast').textContent(), 'marker', 'an accepted selection shows no toast');
    await page.waitForFunction(() => document.getElementById('processSelect').value === '5120');
    assert.equal(await page.locator('#applyBtn').isDisabled(), false, 'the selection locks no buttons');
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('GPU switch: posts its position, polls without a toast, and reports a failure', async () => {
  const view = await panel();
  view.allow(/Failed to load resource/);
  try {
    const { page } = view;
    const gpu = await stubAction(page, 'gpu', { ok: true, message: 'Monitoramento GPU atualizado' }, { status: 500, body: 'falhou' });
    const polls = view.status.count;
    const on = { enabled: true, available: false, usage3d: 0, videoEncode: 0, message: 'Aguardando a próxima leitura WDDM (até 12 segundos).' };
    view.status.reply = statusReply({ metrics: { gpu: on } });
    await page.click('label.switch-line');
    await waitFor(() => view.status.count === polls + 1, { what: 'the poll after the switch' });
    assert.equal(gpu.requests[0].body, '{"enabled":true}');
    await page.waitForFunction(() => document.getElementById('gpuState').textContent === 'Sem leitura');
    assert.equal((await toastOf(page)).text, '', 'no toast on success');
    assert.equal(await page.locator('#gpuToggle').isChecked(), true);

    await page.click('label.switch-line');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'falhou');
    assert.equal(gpu.requests[1].body, '{"enabled":false}');
    assert.deepEqual(await toastOf(page), { text: 'falhou', show: true, error: true });
    assert.equal(await page.locator('#gpuToggle').isChecked(), false, 'the switch keeps the user position');
    assert.equal(view.status.count, polls + 1, 'no poll after a failure');
    await page.clock.runFor(1500);
    await waitFor(() => view.status.count === polls + 2);
    await waitFor(() => page.locator('#gpuToggle').isChecked(), { what: 'the next poll to set the switch from the server' });
    view.assertClean();
  } finally {
    await view.close();
  }
});

test('toast: a new message replaces the old and restarts the 6.2 s', async () => {
  const view = await panel();
  view.allow(/Failed to load resource/);
  try {
    const { page } = view;
    await stubAction(page, 'restore', { ok: true, message: 'primeira' }, { ok: true, message: 'segunda' });
    await act(page, 'restoreBtn');
    await page.clock.runFor(6000);
    assert.deepEqual(await toastOf(page), { text: 'primeira', show: true, error: false });
    await act(page, 'restoreBtn');
    await page.clock.runFor(6000);
    assert.deepEqual(await toastOf(page), { text: 'segunda', show: true, error: false });
    await page.clock.runFor(250);
    assert.equal((await toastOf(page)).show, false);
    // Export failures use the error style without the "Falha:" prefix.
    await stubAction(page, 'diagnostics', { status: 403, body: 'Não autorizado\n' });
    await page.click('#exportBtn');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.deepEqual(await toastOf(page), { text: 'Não autorizado\n', show: true, error: true });
    view.assertClean();
  } finally {
    await view.close();
  }
});
