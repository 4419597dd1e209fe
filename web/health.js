'use strict';
// Panel card "Rede" and the alert strip of "Visão geral": /api/health is fetched after each
// status poll (the "pavenor:status" event), never while the tab is hidden, and only what changed
// is written. The strip is one role="alert" region: an alert's line is added once per raise (so
// it is announced once) and removed when it clears. Everything written is plain text.
(() => {
  const dash = '—';
  const linkNames = { wifi: 'Wi-Fi', ethernet: 'Cabo (Ethernet)', other: 'Outra' };
  const kindNames = {
    cpu: 'CPU',
    memory: 'Memória',
    encoder: 'Encoder',
    upload: 'Envio',
    retransmit: 'Retransmissões',
    wifi: 'Wi-Fi',
  };

  let token = '';
  let fetching = false;
  let switching = false;
  const shown = new Map(); // raise key -> its line in the strip
  let enabledShown = null;

  const $ = (id) => document.getElementById(id);

  const isNum = (n) => typeof n === 'number' && Number.isFinite(n);
  const decimal = (n) => n.toFixed(1).replace('.', ',');

  function put(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function clock(t) {
    const m = /T(\d{2}:\d{2})/.exec(String(t ?? ''));
    return m ? m[1] : dash;
  }

  async function request(method, path, body) {
    const headers = { 'X-Pavenor-Token': token };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch('/api/' + path, init);
    if (!res.ok) throw new Error((await res.text()).slice(0, 180) || 'Erro HTTP ' + res.status);
    return res.json();
  }

  function renderNetwork(n) {
    put('netUp', isNum(n.upMbps) ? decimal(n.upMbps) : dash);
    put('netDown', isNum(n.downMbps) ? decimal(n.downMbps) : dash);
    put('netRetransmit', isNum(n.retransmitPercent) ? decimal(n.retransmitPercent) + '%' : dash);
    put('netLink', linkNames[n.link] ?? 'Sem rota padrão');
  }

  function renderAlerts(alerts) {
    if (typeof alerts.enabled === 'boolean' && alerts.enabled !== enabledShown && !switching) {
      enabledShown = alerts.enabled;
      $('alertsToggle').checked = alerts.enabled;
    }
    const active = Array.isArray(alerts.active) ? alerts.active : [];
    const keys = new Set();
    const strip = $('alertStrip');
    // Oldest first, so that a new raise is appended at the end of the region.
    for (const a of [...active].reverse()) {
      if (!a || typeof a.kind !== 'string') continue;
      const key = a.kind + '|' + a.t;
      keys.add(key);
      if (shown.has(key)) continue;
      const line = document.createElement('p');
      line.className = 'alert-line';
      const kind = document.createElement('strong');
      kind.textContent = (kindNames[a.kind] ?? a.kind) + ' · ' + clock(a.t);
      line.append(kind, ' ', String(a.text ?? ''));
      strip.append(line);
      shown.set(key, line);
    }
    for (const [key, line] of shown) {
      if (keys.has(key)) continue;
      line.remove();
      shown.delete(key);
    }
  }

  async function poll() {
    if (fetching || document.hidden) return;
    fetching = true;
    try {
      const h = await request('GET', 'health');
      if (h && typeof h === 'object') {
        if (h.network && typeof h.network === 'object') renderNetwork(h.network);
        if (h.alerts && typeof h.alerts === 'object') renderAlerts(h.alerts);
      }
    } catch {
      // The status poll already shows a lost connection; the figures stay as they were.
    } finally {
      fetching = false;
    }
  }

  async function onAlertsToggle() {
    const toggle = $('alertsToggle');
    const on = toggle.checked;
    switching = true;
    try {
      const reply = await request('POST', 'alerts', { enabled: on });
      put('alertsNote', String(reply?.message ?? ''));
      if (reply?.ok === true) enabledShown = on;
      else toggle.checked = !on;
    } catch (e) {
      toggle.checked = !on;
      put('alertsNote', e.message);
    } finally {
      switching = false;
    }
    poll();
  }

  function start() {
    const meta = document.querySelector('meta[name="api-token"]');
    token = meta ? meta.getAttribute('content') || '' : '';
    $('alertsToggle').addEventListener('change', onAlertsToggle);
    document.addEventListener('pavenor:status', poll);
    document.addEventListener('visibilitychange', poll);
  }

  start();
})();
