'use strict';
// Panel section "Histórico das lives": the recorded lives, fetched only when the section is
// opened or a live starts or ends (the status poll tells, through the "pavenor:status" event),
// and one chosen live drawn whole with markers at its events. Everything written is plain text.
(() => {
  const dash = '—';
  const colours = { cpu: '#8ce6b7', live: '#8dbcf4', encode: '#b1baff', marker: '#f2c46d' };

  let token = '';
  let open = false;
  let loading = false;
  let liveRunning = null; // whether the last status saw LIVE Studio; null before the first
  let runningRow = null; // { cell, duration, fetchedAt } of the running live's row
  let chosen = null; // the live drawn, as the server sent it

  const $ = (id) => document.getElementById(id);

  // ---------- Formatting (times stay in the zone they were recorded in) ----------

  const pad = (n) => String(n).padStart(2, '0');
  function dateTime(t) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(String(t ?? ''));
    return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : dash;
  }
  function clock(t) {
    const m = /T(\d{2}:\d{2}:\d{2})/.exec(String(t ?? ''));
    return m ? m[1] : dash;
  }
  function duration(s) {
    if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) return dash;
    const h = Math.floor(s / 3600);
    const min = Math.floor((s % 3600) / 60);
    if (h) return `${h} h ${pad(min)} min`;
    if (min) return `${min} min ${pad(Math.floor(s % 60))} s`;
    return `${Math.floor(s)} s`;
  }
  function percent(n) {
    return typeof n === 'number' && Number.isFinite(n) ? n.toFixed(1).replace('.', ',') + '%' : dash;
  }

  async function get(path) {
    const res = await fetch('/api/' + path, { headers: { 'X-Pavenor-Token': token }, cache: 'no-store' });
    if (!res.ok) throw new Error((await res.text()).slice(0, 180) || 'Erro HTTP ' + res.status);
    return res;
  }

  // ---------- The list ----------

  async function loadList() {
    if (loading) return;
    loading = true;
    let list;
    try {
      list = await (await get('lives')).json();
    } catch (e) {
      $('livesNote').textContent = 'Não foi possível ler o histórico: ' + e.message;
      return;
    } finally {
      loading = false;
    }
    showList(Array.isArray(list) ? list : []);
  }

  function showList(list) {
    runningRow = null;
    const rows = list.map((l) => {
      const tr = document.createElement('tr');
      const first = document.createElement('td');
      const pick = document.createElement('button');
      pick.type = 'button';
      pick.className = 'live-pick';
      pick.dataset.id = String(l.id ?? '');
      pick.textContent = l.readable ? dateTime(l.start) : `${l.id} (ilegível)`;
      if (l.running) pick.textContent += ' · em andamento';
      else if (l.cutShort) pick.textContent += ' · interrompida';
      pick.disabled = !l.readable;
      pick.addEventListener('click', () => choose(pick.dataset.id));
      first.append(pick);
      if (typeof l.saveError === 'string' && l.saveError) {
        const unsaved = document.createElement('span');
        unsaved.className = 'live-unsaved';
        unsaved.textContent = l.saveError;
        first.append(unsaved);
      }
      const cells = [
        duration(l.duration),
        Array.isArray(l.profiles) && l.profiles.length ? l.profiles.join(', ') : 'Nenhum perfil',
        percent(l.cpuAvg),
        percent(l.cpuPeak),
      ].map((text) => {
        const td = document.createElement('td');
        td.textContent = text;
        return td;
      });
      tr.append(first, ...cells);
      if (l.running) runningRow = { cell: cells[0], duration: l.duration, fetchedAt: Date.now() };
      return tr;
    });
    $('livesRows').replaceChildren(...rows);
    $('livesNote').textContent = list.length
      ? `${list.length} live(s) registrada(s). Escolha uma para ver o gráfico completo.`
      : 'Nenhuma live registrada ainda. O registro começa quando o LIVE Studio é aberto.';
  }

  // ---------- One live ----------

  async function choose(id) {
    let live;
    try {
      live = await (await get('lives/' + encodeURIComponent(id))).json();
    } catch (e) {
      $('livesNote').textContent = 'Não foi possível abrir a live: ' + e.message;
      return;
    }
    chosen = live;
    $('liveDetail').hidden = false;
    $('liveTitle').textContent = `Live de ${dateTime(live.start)} · ${duration(live.duration)}`;
    $('liveCsv').href = `/api/lives/${encodeURIComponent(live.id)}.csv`;
    $('liveCsv').dataset.id = live.id;
    const events = Array.isArray(live.events) ? live.events : [];
    $('liveEvents').replaceChildren(
      ...events.map((e) => {
        const li = document.createElement('li');
        li.textContent = `${clock(e.t)} — ${e.text}`;
        return li;
      }),
    );
    if (!events.length) {
      const li = document.createElement('li');
      li.textContent = 'Nenhum evento durante esta live.';
      $('liveEvents').append(li);
    }
    const series = Array.isArray(live.series) ? live.series : [];
    const peak = (key) => series.reduce((best, p) => (typeof p[key] === 'number' && p[key] > best ? p[key] : best), -1);
    const encode = peak('gpuEncodeMax');
    $('liveChartSummary').textContent =
      `${series.length} ponto(s). CPU média ${percent(live.cpuAvg)}, pico ${percent(live.cpuPeak)}; ` +
      `pico do LIVE Studio ${percent(live.liveCpuPeak)}` +
      (encode >= 0 ? `; pico do encoder ${percent(encode)}.` : '; encoder da GPU não lido.') +
      ` ${events.length} evento(s) marcado(s).`;
    draw();
  }

  const seconds = (t) => Date.parse(t) / 1000;

  function draw() {
    if (!chosen || $('liveDetail').hidden) return;
    const area = window.pavenorChart.frame($('liveChart'));
    if (!area) return;
    const { ctx, left, right, top, bottom, H } = area;

    const series = Array.isArray(chosen.series) ? chosen.series : [];
    const step = Number(chosen.pointSeconds) || 15;
    const t0 = seconds(chosen.start);
    const lastPoint = series.length ? seconds(series[series.length - 1].t) + step : t0 + step;
    const t1 = Math.max(chosen.end ? seconds(chosen.end) : lastPoint, t0 + step);
    const x = (t) => left + ((Math.min(Math.max(t, t0), t1) - t0) / (t1 - t0)) * (right - left);
    const y = (v) => bottom - (Math.min(100, Math.max(0, v)) * H) / 100;

    for (const [key, colour] of [['liveCpuAvg', colours.live], ['gpuEncodeAvg', colours.encode], ['cpuAvg', colours.cpu]]) {
      ctx.save();
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2.25;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.beginPath();
      let drawing = false;
      for (const p of series) {
        const v = p[key];
        if (typeof v !== 'number') {
          drawing = false; // absent (GPU reading off): a gap, not 0
          continue;
        }
        const px = x(seconds(p.t) + step / 2);
        if (drawing) ctx.lineTo(px, y(v));
        else ctx.moveTo(px, y(v));
        drawing = true;
      }
      ctx.stroke();
      ctx.restore();
    }

    // Markers: a line on the chart and, over it, a focusable button naming the event.
    const events = Array.isArray(chosen.events) ? chosen.events : [];
    ctx.save();
    ctx.strokeStyle = colours.marker;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (const e of events) {
      ctx.moveTo(x(seconds(e.t)), top);
      ctx.lineTo(x(seconds(e.t)), bottom);
    }
    ctx.stroke();
    ctx.restore();
    $('liveMarkers').replaceChildren(
      ...events.map((e) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'live-marker';
        const label = `${clock(e.t)}: ${e.text}`;
        b.title = label;
        b.setAttribute('aria-label', label);
        b.style.left = `${x(seconds(e.t)) - 12}px`;
        return b;
      }),
    );
  }

  async function downloadCsv(e) {
    e.preventDefault();
    const id = $('liveCsv').dataset.id;
    let blob;
    try {
      blob = await (await get(`lives/${encodeURIComponent(id)}.csv`)).blob();
    } catch (err) {
      $('livesNote').textContent = 'Não foi possível baixar o CSV: ' + err.message;
      return;
    }
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = `live_${id}.csv`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ---------- Opening, and what the status poll tells ----------

  function toggle() {
    open = !open;
    $('livesToggle').setAttribute('aria-expanded', String(open));
    $('livesToggle').textContent = open ? 'Fechar histórico' : 'Abrir histórico';
    $('livesBody').hidden = !open;
    if (open) {
      loadList();
      draw();
    }
  }

  function onStatus(e) {
    const m = e.detail && typeof e.detail.metrics === 'object' && e.detail.metrics ? e.detail.metrics : {};
    const running = Number(m.livePID) > 0;
    const changed = liveRunning !== null && running !== liveRunning;
    liveRunning = running;
    if (!open) return;
    if (changed) loadList();
    else if (runningRow) {
      const s = runningRow.duration + (Date.now() - runningRow.fetchedAt) / 1000;
      if (runningRow.cell.textContent !== duration(s)) runningRow.cell.textContent = duration(s);
    }
  }

  function start() {
    const meta = document.querySelector('meta[name="api-token"]');
    token = meta ? meta.getAttribute('content') || '' : '';
    $('livesToggle').addEventListener('click', toggle);
    $('liveCsv').addEventListener('click', downloadCsv);
    document.addEventListener('pavenor:status', onStatus);
    window.addEventListener('resize', draw);
  }

  start();
})();
