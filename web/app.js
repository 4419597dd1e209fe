'use strict';
// Panel client. The server is the authority for everything shown; the script keeps only the
// user's pending profile and Discord mode, the chart history and two flags that keep
// requests from overlapping. Everything written into the page is plain text.
(() => {
  const maxPoints = 60;
  const pollInterval = 1500;
  const dash = '—';

  const profiles = {
    balanced: { name: 'Balanceado', boost: false, power: false },
    stable: { name: 'Live estável', boost: true, power: true },
    game: { name: 'Foco no jogo', boost: false, power: true },
  };
  const profileOrder = ['balanced', 'stable', 'game'];

  const discordProfiles = {
    monitor: { name: 'Monitoramento', lowPriority: false },
    gaming: { name: 'Gaming', lowPriority: true },
    stream: { name: 'Streaming', lowPriority: false },
  };

  const texts = {
    found: 'LIVE Studio detectado',
    notFound: 'LIVE Studio não encontrado',
    disconnected: 'Painel desconectado',
    closed: 'Painel encerrado',
    bannerFound:
      'Processo identificado. Compare as métricas em jogo e durante a transmissão antes e depois de aplicar um perfil. Nenhum ganho de FPS é garantido.',
    bannerNotFound:
      'Abra o TikTok LIVE Studio para detectar o processo. Você poderá exportar dados e restaurar alterações a qualquer momento.',
    bannerClosed: 'Configurações restauradas. Você já pode fechar esta aba.',
    shareOfCpu: '% da capacidade total de CPU',
    waitingDetection: 'Aguardando detecção',
    waitingProcess: 'Aguardando processo',
    noProcess: 'LIVE Studio não detectado',
    gpuIdle: 'Ative a leitura opcional para testar os contadores WDDM.',
    gpuWaiting: 'Aguardando a próxima leitura opcional (até 12 s).',
    exported: 'Relatório gerado no seu computador.',
  };

  const insightTexts = {
    notFound: 'O LIVE Studio não foi localizado. Abra o aplicativo antes de aplicar ajustes na prioridade.',
    cpuHigh: 'Uso elevado de CPU: verifique filtros, fontes de captura, webcam e tarefas em segundo plano.',
    cpuLow: 'CPU do sistema abaixo de 65% nesta amostra. Continue acompanhando enquanto joga e transmite.',
    ramHigh: 'RAM acima de 87%: investigue programas consumindo memória antes de iniciar outra live.',
    encoderHigh:
      'Contador de codificação de vídeo elevado. Considere testar resolução ou FPS menores dentro do LIVE Studio.',
    closing: 'Os perfis não alteram bitrate, encoder nem moderação. Configure essas opções diretamente no LIVE Studio.',
  };

  let token = '';
  let refreshing = false;
  let busy = false;
  let closed = false;
  let pollTimer = 0;
  let toastTimer = 0;
  const cpuHistory = [];
  const ramHistory = [];
  let selectedProfile = 'balanced';
  let selectedDiscordMode = 'monitor';

  const $ = (id) => document.getElementById(id);
  const actionButtons = ['applyBtn', 'restoreBtn', 'exitBtn', 'discordApplyBtn', 'discordRestoreBtn'];

  // ---------- Formatting ----------

  function pref(n, decimals = 1) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return dash;
    return n.toFixed(decimals).replace('.', ',');
  }

  function safe(n) {
    if (typeof n !== 'number' || Number.isNaN(n)) return 0;
    return Math.min(100, Math.max(0, n));
  }

  // Absent figures count as 0; anything else is passed on for pref to judge.
  const num = (v) => (v === undefined || v === null ? 0 : v);

  function setText(id, text) {
    writeText($(id), text);
  }

  const { writeText, writeWidth, writeList, whenShown } = window.pavenorView;

  function setWidth(el, percent) {
    writeWidth(el, safe(percent));
  }

  // Writes a figure and sets its meter from the text just written, so the bar always agrees
  // with what the user reads (a dash fills nothing).
  function mark(valueId, barId, text) {
    setText(valueId, text);
    if (!barId) return;
    const n = Number(String(text).replace(',', '.'));
    setWidth($(barId), Number.isFinite(n) ? n : 0);
  }

  // Sets a flag only when it differs: a reflected attribute written again still counts as a
  // change of the page.
  function setFlag(el, name, on) {
    if (el[name] !== on) el[name] = on;
  }

  // ---------- Requests ----------

  async function req(path, method = 'GET', body) {
    const headers = { 'X-Pavenor-Token': token };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch('/api/' + path, init);
    if (!res.ok) {
      const text = await res.text();
      // Counted in characters, so a cut never splits one in half.
      const cut = Array.from(text).slice(0, 180).join('');
      throw new Error(cut || 'Erro HTTP ' + res.status);
    }
    if (path === 'diagnostics') return res.blob();
    return res.json();
  }

  // ---------- Polling and rendering ----------

  // Every reply is kept (the chart's points and the latest state); the page is written only while
  // it is shown, and once with the latest state when it is shown again.
  let unrendered = null; // the latest reply not yet written to the page
  let connected = true;

  async function refresh() {
    if (refreshing || busy || closed) return;
    refreshing = true;
    let data;
    try {
      data = await req('status');
    } catch {
      refreshing = false;
      if (!closed) lost();
      return;
    }
    refreshing = false;
    // After a successful exit the closing texts stay, even if a poll was already on its way.
    if (closed) return;
    if (!data || typeof data !== 'object') {
      lost();
      return;
    }
    const m = data.metrics && typeof data.metrics === 'object' ? data.metrics : {};
    pushHistory(cpuHistory, num(m.cpu));
    pushHistory(ramHistory, num(m.ram));
    unrendered = data;
    connected = true;
    whenShown('status', show);
    document.dispatchEvent(new CustomEvent('pavenor:status', { detail: data }));
  }

  function lost() {
    connected = false;
    whenShown('status', show);
  }

  function show() {
    if (unrendered) {
      const data = unrendered;
      unrendered = null;
      render(data);
      showStartupSystem(data.os);
    }
    if (!connected) disconnected();
  }

  function disconnected() {
    setText('studioStateText', texts.disconnected);
    $('studioState').classList.remove('online');
  }

  function bannerText() {
    return $('banner').lastElementChild;
  }

  function render(data) {
    const m = data.metrics && typeof data.metrics === 'object' ? data.metrics : {};
    const found = num(m.livePID) > 0;
    const discord = m.discord && typeof m.discord === 'object' ? m.discord : {};
    const running = Boolean(discord.running);
    const gpu = m.gpu && typeof m.gpu === 'object' ? m.gpu : {};

    setText('version', 'v' + (data.version ?? ''));
    setText('studioStateText', found ? texts.found : texts.notFound);
    $('studioState').classList.toggle('online', found);
    writeText(bannerText(), found ? texts.bannerFound : texts.bannerNotFound);

    mark('cpuVal', 'cpuBar', pref(num(m.cpu)));
    mark('ramVal', 'ramBar', pref(num(m.ram)));
    setText('ramSub', pref(num(m.ramUsedGB)) + ' / ' + pref(num(m.ramTotalGB)) + ' GB usados');

    mark('liveCpuVal', 'liveCpuBar', found ? pref(num(m.liveCPU)) : dash);
    setText('liveCpuSub', found ? texts.shareOfCpu : texts.waitingDetection);
    setText('liveRamVal', found ? pref(num(m.liveRAMMB), 0) : dash);
    let divisor = num(m.ramTotalGB) * 1024;
    if (!divisor || !Number.isFinite(divisor)) divisor = 1;
    setWidth($('liveRamBar'), found ? (num(m.liveRAMMB) / divisor) * 100 : 0);

    setText('procStatus', found ? 'Monitorando' : 'Não detectado');
    setText('procCount', found ? pref(num(m.liveCount), 0) : dash);
    setText('cores', pref(num(data.cores), 0));
    setText('runMode', data.elevated ? 'Administrador' : 'Usuário padrão');

    setText('backupMark', data.hasBackup ? 'Backup pendente • restaurável' : 'Sem backup pendente');
    $('backupMark').classList.toggle('active', Boolean(data.hasBackup));

    let discordText = 'Discord não encontrado';
    if (running) discordText = data.hasDiscordBackup ? 'Discord detectado · Backup salvo' : 'Discord detectado';
    setText('discordState', discordText);
    $('discordState').classList.toggle('active', running);

    const count = pref(num(discord.count), 0);
    setText('discordCpu', running ? pref(num(discord.cpu)) : dash);
    setText('discordRam', running ? pref(num(discord.ramMB), 0) : dash);
    setText('discordCount', running ? count : '0');
    setText('discordProcessNote', running ? count + ' processo(s) detectado(s)' : 'Abra o Discord para monitorar');
    setText('discordCpuNote', running ? texts.shareOfCpu : texts.waitingProcess);
    setText('discordRamNote', running ? 'Conjunto de trabalho estimado' : texts.waitingProcess);

    const processes = Array.isArray(m.processes) ? m.processes : [];
    refreshSelect(processes, num(data.selected) || num(m.livePID));

    const enabled = Boolean(gpu.enabled);
    const available = Boolean(gpu.available);
    const message = typeof gpu.message === 'string' ? gpu.message : '';
    setFlag($('gpuToggle'), 'checked', enabled);
    setText('gpuState', !enabled ? 'Desativado' : available ? 'Disponível' : 'Sem leitura');
    let readout = texts.gpuIdle;
    if (enabled && available) {
      readout =
        '3D ≈ ' + pref(num(gpu.usage3d)) + '% · Encoder ≈ ' + pref(num(gpu.videoEncode)) + '%. ' + message;
    } else if (enabled) {
      readout = message || texts.gpuWaiting;
    }
    setText('gpuReadout', readout);
    // The tree's own share comes only from the in-process counters, and only while it runs.
    const tree = m.liveGPU && typeof m.liveGPU === 'object' ? m.liveGPU : null;
    const treeShown = Boolean(tree) && found && enabled && available;
    setFlag($('treeGpu3dRow'), 'hidden', !treeShown);
    setFlag($('treeEncodeRow'), 'hidden', !treeShown);
    setText('treeGpu3d', treeShown ? '≈ ' + pref(num(tree.usage3d)) + '%' : dash);
    setText('treeEncode', treeShown ? '≈ ' + pref(num(tree.videoEncode)) + '%' : dash);

    redraw();
    const percent = (n) => (pref(n) === dash ? dash : pref(n) + '%');
    setText('historySummary', `Última amostra: CPU ${percent(num(m.cpu))} e RAM ${percent(num(m.ram))}.`);

    insight(m, enabled, available, num(gpu.videoEncode));
  }

  function pushHistory(list, value) {
    list.push(typeof value === 'number' ? value : 0);
    while (list.length > maxPoints) list.shift();
  }

  // ---------- Process selector ----------

  // The options are rebuilt only when the list of PIDs and names changes, so polling does not
  // recreate them (and does not disturb a user who has the list open).
  function refreshSelect(list, chosen) {
    const sel = $('processSelect');
    const remembered = sel.value;
    const fingerprint = list.map((p) => `${p.pid}:${p.name}`).join('|');
    if (sel.dataset.fingerprint !== fingerprint) {
      const options = list.length
        ? list.map((p) => new Option(`${p.name}  ·  PID ${p.pid}`, String(p.pid)))
        : [new Option(texts.noProcess, '0')];
      sel.replaceChildren(...options);
      sel.dataset.fingerprint = fingerprint;
    }
    let wanted = '0';
    if (chosen) wanted = String(chosen);
    else if (remembered !== '') wanted = remembered;
    else if (list.length) wanted = String(list[0].pid);
    if (sel.value !== wanted && Array.from(sel.options).some((o) => o.value === wanted)) sel.value = wanted;
  }

  async function onSelectProcess() {
    const pid = Number($('processSelect').value);
    let reply;
    try {
      reply = await req('select', 'POST', { pid });
    } catch (e) {
      toast(e.message, true);
      return;
    }
    if (!reply || !reply.ok) toast(String(reply && reply.message ? reply.message : ''), true);
    refresh();
  }

  // ---------- History chart ----------

  function redraw() {
    const area = window.pavenorChart.frame($('history'));
    if (!area) return;
    const { ctx, left, right, bottom, H } = area;

    const step = (right - left) / (maxPoints - 1);
    const series = [
      [ramHistory, '#8dbcf4'],
      [cpuHistory, '#8ce6b7'],
    ];
    for (const [values, colour] of series) {
      const n = values.length;
      if (!n) continue;
      const x = (i) => left + (i + maxPoints - n) * step;
      const y = (v) => bottom - (safe(v) * H) / 100;
      ctx.save();
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.lineWidth = 2.25;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.beginPath();
      values.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(x(n - 1), y(values[n - 1]), 3, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
    }
  }

  // ---------- Insights ----------

  function insight(m, gpuEnabled, gpuAvailable, videoEncode) {
    const livePID = num(m.livePID);
    const cpu = num(m.cpu);
    const ram = num(m.ram);
    const items = [];
    if (!livePID) items.push(insightTexts.notFound);
    if (cpu > 85) items.push(insightTexts.cpuHigh);
    else if (cpu > 0 && cpu < 65) items.push(insightTexts.cpuLow);
    if (ram > 87) items.push(insightTexts.ramHigh);
    if (gpuEnabled && gpuAvailable && videoEncode > 80) items.push(insightTexts.encoderHigh);
    if (livePID) {
      items.push(`LIVE Studio identificado (PID ${livePID}). O uso exibido agrega a árvore de processos detectada.`);
    }
    items.push(insightTexts.closing);
    writeList($('insights'), items.slice(0, 4));
  }

  // ---------- Profile and Discord mode choice ----------

  function selectProfile(key) {
    const p = profiles[key];
    if (!p) return;
    selectedProfile = key;
    markCards('.profile-card', 'profile', key);
    $('boostToggle').checked = p.boost;
    $('powerToggle').checked = p.power;
  }

  // Marks the card whose radio has the value `key` (none when no card has it) and selects
  // that radio, clearing every other.
  function markCards(cardSelector, group, key) {
    for (const radio of document.querySelectorAll(`input[name="${group}"]`)) {
      const on = radio.value === key;
      radio.checked = on;
      radio.closest(cardSelector).classList.toggle('active', on);
    }
  }

  function updateCustom() {
    const boost = $('boostToggle').checked;
    const power = $('powerToggle').checked;
    const key = profileOrder.find((k) => profiles[k].boost === boost && profiles[k].power === power);
    selectedProfile = key || 'custom';
    markCards('.profile-card', 'profile', selectedProfile);
  }

  function currentProfile() {
    if (selectedProfile === 'custom') {
      return { name: 'Personalizado', boost: $('boostToggle').checked, power: $('powerToggle').checked };
    }
    return { ...profiles[selectedProfile] };
  }

  function selectDiscordMode(key) {
    const d = discordProfiles[key];
    if (!d) return;
    selectedDiscordMode = key;
    markCards('.discord-mode', 'discordMode', key);
    $('discordLowToggle').checked = d.lowPriority;
  }

  // ---------- Actions ----------

  function setButtons(enabled) {
    for (const id of actionButtons) $(id).disabled = !enabled;
  }

  async function action(path, body) {
    if (busy) return;
    busy = true;
    const actor = document.activeElement;
    setButtons(false);
    try {
      let reply;
      try {
        reply = await req(path, 'POST', body === undefined ? {} : body);
      } catch (e) {
        toast('Falha: ' + e.message, true);
        return;
      }
      reply = reply && typeof reply === 'object' ? reply : {};
      const ok = reply.ok === true;
      const message = typeof reply.message === 'string' ? reply.message : '';
      const warning = typeof reply.warning === 'string' ? reply.warning : '';
      const text = warning ? message + ' ' + warning : message;
      const limited = !ok || warning !== '';
      toast(text, limited);

      const box = path.startsWith('discord/') ? $('discordFeedback') : path === 'exit' ? null : $('profileFeedback');
      if (box) {
        box.textContent = text;
        box.classList.toggle('limited', limited);
        box.hidden = false;
      }
      if (ok && (path === 'restore' || path === 'discord/restore')) selectDiscordMode('monitor');

      if (path === 'exit' && ok) {
        closed = true;
        clearInterval(pollTimer);
        setText('studioStateText', texts.closed);
        writeText(bannerText(), texts.bannerClosed);
      } else {
        setTimeout(refresh, 50);
      }
    } finally {
      busy = false;
      setButtons(true);
      // Disabling the focused button dropped focus to the page; keyboard users carry on from it.
      if (actionButtons.includes(actor?.id) && (!document.activeElement || document.activeElement === document.body)) {
        actor.focus();
      }
    }
  }

  // ---------- GPU switch and export ----------

  async function onGpuToggle() {
    try {
      await req('gpu', 'POST', { enabled: $('gpuToggle').checked });
    } catch (e) {
      toast(e.message, true);
      return;
    }
    refresh();
  }

  // ---------- Automatic mode ----------

  // The setting as the server keeps it; null until it has been read.
  let autoSetting = null;

  function showAuto(setting) {
    autoSetting = setting;
    const on = setting.enabled === true;
    $('autoToggle').checked = on;
    const choice = $('autoChoice');
    choice.hidden = !on;
    choice.textContent = on
      ? 'Guardado: perfil ' + setting.profile.name + ' · Discord ' + setting.discord.name
      : '';
  }

  async function loadAuto() {
    try {
      showAuto(await req('auto'));
    } catch {
      // Left off; the switch reads the setting again when it is used.
    }
  }

  async function onAutoToggle() {
    const toggle = $('autoToggle');
    const on = toggle.checked;
    // Turning it on stores what the panel has chosen now; turning it off keeps the stored choice.
    const setting =
      on || !autoSetting
        ? { enabled: on, profile: currentProfile(), discord: { ...discordProfiles[selectedDiscordMode] } }
        : { ...autoSetting, enabled: false };
    toggle.disabled = true;
    try {
      const reply = await req('auto', 'POST', setting);
      const ok = reply && reply.ok === true;
      toast(reply && typeof reply.message === 'string' ? reply.message : '', !ok);
      if (ok) showAuto(setting);
      else toggle.checked = !on;
    } catch (e) {
      toggle.checked = !on;
      toast('Falha: ' + e.message, true);
    } finally {
      toggle.disabled = false;
    }
  }

  // ---------- Start with the system ----------

  const startupTitles = {
    windows: 'Iniciar com o Windows, sem abrir o navegador',
    linux: 'Iniciar com a sessão, sem abrir o navegador',
  };

  function showStartupSystem(os) {
    if (Object.hasOwn(startupTitles, os)) setText('startupTitle', startupTitles[os]);
  }

  async function loadStartup() {
    try {
      const reply = await req('startup');
      $('startupToggle').checked = reply.enabled === true;
    } catch {
      // Left off; the switch asks the system again when it is used.
    }
  }

  async function onStartupToggle() {
    const toggle = $('startupToggle');
    const on = toggle.checked;
    toggle.disabled = true;
    try {
      // The system's answer: an entry that could not be written reads as off.
      const reply = await req('startup', 'POST', { enabled: on });
      toggle.checked = reply.enabled === true;
    } catch (e) {
      toggle.checked = !on;
      toast('Falha: ' + e.message, true);
    } finally {
      toggle.disabled = false;
    }
  }

  async function exportDiagnostics() {
    let blob;
    try {
      blob = await req('diagnostics');
    } catch (e) {
      toast(e.message, true);
      return;
    }
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = 'diagnostico_pavenor.json';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    toast(texts.exported, false);
  }

  // ---------- Toast ----------

  function toast(text, error) {
    const el = $('toast');
    el.textContent = text;
    el.classList.toggle('error', Boolean(error));
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), 6200);
  }

  // ---------- Keyboard ----------

  // A radio group is a single Tab stop, so each card is a stop of its own and hands focus on to
  // its radio, which assistive technology announces as a radio button. While the radio holds
  // focus its card leaves the Tab order, so Shift+Tab moves on to the previous control.
  // Handled on the document, so every card and switch of the same markup behaves alike.
  const cardOf = (el) => (el instanceof HTMLInputElement && el.type === 'radio' ? el.closest('label[tabindex]') : null);

  function onFocusIn(e) {
    const t = e.target;
    if (t instanceof HTMLLabelElement && t.hasAttribute('tabindex') && t.control) t.control.focus();
    const card = cardOf(t);
    if (card) card.tabIndex = -1;
  }

  function onFocusOut(e) {
    const card = cardOf(e.target);
    if (card) card.tabIndex = 0;
  }

  // Enter does what Space does on cards and switches.
  function onKeyDown(e) {
    const t = e.target;
    if (e.key !== 'Enter' || e.repeat || !(t instanceof HTMLInputElement)) return;
    if (t.type === 'radio' || t.getAttribute('role') === 'switch') {
      e.preventDefault();
      t.click();
    }
  }

  // ---------- Start ----------

  function start() {
    const meta = document.querySelector('meta[name="api-token"]');
    token = meta ? meta.getAttribute('content') || '' : '';

    for (const radio of document.querySelectorAll('input[name="profile"]')) {
      radio.addEventListener('change', () => radio.checked && selectProfile(radio.value));
    }
    $('boostToggle').addEventListener('change', updateCustom);
    $('powerToggle').addEventListener('change', updateCustom);
    $('processSelect').addEventListener('change', onSelectProcess);

    $('applyBtn').addEventListener('click', () => action('apply', currentProfile()));
    $('restoreBtn').addEventListener('click', () => action('restore', {}));
    $('exitBtn').addEventListener('click', () => action('exit', {}));
    $('discordApplyBtn').addEventListener('click', () =>
      action('discord/apply', { ...discordProfiles[selectedDiscordMode] }),
    );
    $('discordRestoreBtn').addEventListener('click', () => action('discord/restore', {}));

    for (const radio of document.querySelectorAll('input[name="discordMode"]')) {
      radio.addEventListener('change', () => radio.checked && selectDiscordMode(radio.value));
    }
    $('discordLowToggle').addEventListener('change', (e) =>
      selectDiscordMode(e.target.checked ? 'gaming' : 'monitor'),
    );
    $('gpuToggle').addEventListener('change', onGpuToggle);
    $('autoToggle').addEventListener('change', onAutoToggle);
    $('startupToggle').addEventListener('change', onStartupToggle);
    $('exportBtn').addEventListener('click', exportDiagnostics);
    window.pavenorChart.watch($('history'), redraw);
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('focusout', onFocusOut);
    document.addEventListener('keydown', onKeyDown);

    selectProfile('balanced');
    selectDiscordMode('monitor');
    loadAuto();
    loadStartup();
    refresh();
    pollTimer = setInterval(refresh, pollInterval);
  }

  start();
})();
