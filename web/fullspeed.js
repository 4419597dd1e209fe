'use strict';
// The "velocidade máxima" switch of the profile section: read from the program once the page
// loads, disabled with a note where the system has no efficiency mode to turn off, and turned on
// or off at once. What the program could not do is said in the switch's own note.
(() => {
  const unsupported = 'Disponível apenas no Windows';
  const $ = (id) => document.getElementById(id);
  let token = '';

  async function call(method, body) {
    const headers = { 'X-Pavenor-Token': token };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch('/api/fullspeed', init);
    if (!res.ok) throw new Error(Array.from(await res.text()).slice(0, 180).join('').trim() || 'Erro HTTP ' + res.status);
    return res.json();
  }

  function say(text, error) {
    const note = $('fullSpeedNote');
    note.textContent = text;
    note.hidden = text === '';
    note.classList.toggle('error', Boolean(error));
  }

  function show(reply) {
    const toggle = $('fullSpeedToggle');
    toggle.checked = reply.enabled === true;
    if (reply.supported === false) {
      toggle.disabled = true;
      toggle.closest('label').classList.add('unavailable');
      say(unsupported);
    } else if (typeof reply.message === 'string' && reply.ok === false) {
      say(reply.message, true);
    } else {
      say(typeof reply.warning === 'string' ? reply.warning : '');
    }
  }

  async function load() {
    try {
      show(await call('GET'));
    } catch {
      // Left as it is; using the switch asks the program again.
    }
  }

  async function onToggle() {
    const toggle = $('fullSpeedToggle');
    const on = toggle.checked;
    toggle.disabled = true;
    try {
      const reply = await call('POST', { enabled: on });
      toggle.disabled = false;
      // A setting that could not be saved is not in force: the switch goes back.
      if (reply.ok === false) {
        toggle.checked = !on;
        return say(String(reply.message ?? ''), true);
      }
      show(reply);
    } catch (e) {
      toggle.disabled = false;
      toggle.checked = !on;
      say('Falha: ' + e.message, true);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    const meta = document.querySelector('meta[name="api-token"]');
    token = meta ? meta.getAttribute('content') || '' : '';
    $('fullSpeedToggle').addEventListener('change', onToggle);
    load();
  });
})();
