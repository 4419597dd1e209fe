'use strict';
// Panel section "Histórico das lives": the recorded lives, fetched only when the section is
// opened or a live starts or ends (the status poll tells, through the "pavenor:status" event),
// and one chosen live drawn whole, on a 0–100 % scale with its clock times, with markers at its
// events. Everything written is plain text; nothing is written while the page is hidden.
(() => {
  const dash = '—';
  const colours = { cpu: '#8ce6b7', live: '#8dbcf4', encode: '#b1baff', marker: '#f2c46d' };
  const plotLeft = 40; // room for the percent labels
  const markerWidth = 24; // events closer than this on the chart share one marker
  const labelWidth = 56; // room for a time label, the space between labels included
  const tickSteps = [1, 2, 5, 10, 15, 20, 30, 60, 120, 180, 240, 360, 720, 1440]; // minutes

  const { writeText, whenShown } = window.pavenorView;

  let token = '';
  let open = false;
  let loading = false;
  let liveRunning = null; // whether the last status saw LIVE Studio; null before the first
  let stale = false; // a live started or ended while the section was open: the list is old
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
    stale = false;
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
    // A line that was never read has no place in the legend.
    $('liveLegendEncode').hidden = !series.some((p) => typeof p.gpuEncodeAvg === 'number');
    $('liveChartSummary').textContent =
      `${series.length} ponto(s). CPU média ${percent(live.cpuAvg)}, pico ${percent(live.cpuPeak)}; ` +
      `pico do LIVE Studio ${percent(live.liveCpuPeak)}` +
      (encode >= 0 ? `; pico do encoder ${percent(encode)}.` : '; encoder da GPU não lido.') +
      ` ${events.length} evento(s) marcado(s).`;
    draw();
  }

  const seconds = (t) => Date.parse(t) / 1000;
  // The recorded zone's offset from UTC, in seconds ("…-03:00" gives -10800).
  function zoneOffset(t) {
    const m = /([+-])(\d{2}):(\d{2})$/.exec(String(t ?? ''));
    return m ? (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 3600 + Number(m[3]) * 60) : 0;
  }

  // The clock times to label: whole multiples of a round step, as many as the width holds; a live
  // too short for two of them is labelled at its start and end, to the second.
  function timeTicks(t0, t1, offset, width) {
    const fit = Math.max(2, Math.floor(width / labelWidth));
    const span = t1 - t0;
    const step = tickSteps.find((m) => span / (m * 60) <= fit);
    const at = (t, seconds) => {
      const d = new Date((t + offset) * 1000).toISOString();
      return { t, text: d.slice(11, seconds ? 19 : 16) };
    };
    if (step) {
      const s = step * 60;
      const ticks = [];
      for (let t = Math.ceil((t0 + offset) / s) * s - offset; t <= t1; t += s) ticks.push(at(t, false));
      if (ticks.length >= 2) return ticks;
    }
    return [at(t0, true), at(t1, true)];
  }

  // Events in time order, those that would overlap on the chart gathered under one marker.
  function markerGroups(events, x) {
    const groups = [];
    const sorted = events.map((e) => ({ e, px: x(seconds(e.t)) })).sort((a, b) => a.px - b.px);
    for (const item of sorted) {
      const last = groups.at(-1);
      if (last && item.px - last.px < markerWidth) last.events.push(item.e);
      else groups.push({ px: item.px, events: [item.e] });
    }
    return groups;
  }

  function draw() {
    if (!chosen || $('liveDetail').hidden) return;
    const area = window.pavenorChart.frame($('liveChart'), { left: plotLeft });
    if (!area) return;
    const { ctx, w, left, right, top, bottom, H } = area;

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

    // Markers: a line on the chart and, over it, a focusable button naming the event (or the
    // events that fall too close together to be told apart, with their count on it).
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
      ...markerGroups(events, x).map((g) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'live-marker';
        const labels = g.events.map((e) => `${clock(e.t)}: ${e.text}`);
        b.title = labels.join('\n');
        // The count shown on a shared marker opens its name, so that what is seen is what is read.
        const many = labels.length > 1 ? `${labels.length} eventos: ` : '';
        b.setAttribute('aria-label', many + labels.join('; '));
        b.style.left = `${g.px - markerWidth / 2}px`;
        if (labels.length > 1) {
          const count = document.createElement('span');
          count.className = 'live-marker-count';
          count.setAttribute('aria-hidden', 'true');
          count.textContent = String(labels.length);
          b.append(count);
        }
        return b;
      }),
    );

    // The scale: 0–100 % beside the grid lines, and clock times under the plot.
    const label = (text, cls, css) => {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = text;
      Object.assign(span.style, css);
      return span;
    };
    const percents = [100, 75, 50, 25, 0].map((v, k) =>
      label(`${v}%`, 'live-axis-y', { top: `${top + (H * k) / 4}px`, width: `${left - 8}px` }),
    );
    // A time is centred on its moment; one too near the right edge ends there instead.
    const times = timeTicks(t0, t1, zoneOffset(chosen.start), right - left).map((tick) => {
      const px = x(tick.t);
      const end = px > w - labelWidth / 2;
      return label(tick.text, end ? 'live-axis-x end' : 'live-axis-x', end ? { top: `${bottom + 3}px`, right: '0px' } : { top: `${bottom + 3}px`, left: `${px}px` });
    });
    $('liveAxis').replaceChildren(...percents, ...times);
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

  // A live that starts or ends while the section is open makes the list old; it is fetched again
  // when the page is shown. Otherwise the running live's duration moves on.
  function onStatus(e) {
    const m = e.detail && typeof e.detail.metrics === 'object' && e.detail.metrics ? e.detail.metrics : {};
    const running = Number(m.livePID) > 0;
    const changed = liveRunning !== null && running !== liveRunning;
    liveRunning = running;
    if (!open) return;
    if (changed) stale = true;
    whenShown('lives', update);
  }

  function update() {
    if (!open) return;
    if (stale) loadList();
    else if (runningRow) {
      const s = runningRow.duration + (Date.now() - runningRow.fetchedAt) / 1000;
      writeText(runningRow.cell, duration(s));
    }
  }

  // The table keeps every column; when it is wider than its box, it says so and takes keyboard
  // focus, so that the arrow keys scroll it.
  function fitTable() {
    const wrap = $('livesTableWrap');
    const scrolls = wrap.scrollWidth > wrap.clientWidth;
    if ($('livesScrollNote').hidden !== !scrolls) $('livesScrollNote').hidden = !scrolls;
    if (scrolls && wrap.tabIndex !== 0) {
      wrap.tabIndex = 0;
      wrap.setAttribute('role', 'region');
      wrap.setAttribute('aria-labelledby', 'livesScrollNote');
    } else if (!scrolls && wrap.hasAttribute('tabindex')) {
      wrap.removeAttribute('tabindex');
      wrap.removeAttribute('role');
      wrap.removeAttribute('aria-labelledby');
    }
  }

  function start() {
    const meta = document.querySelector('meta[name="api-token"]');
    token = meta ? meta.getAttribute('content') || '' : '';
    $('livesToggle').addEventListener('click', toggle);
    $('liveCsv').addEventListener('click', downloadCsv);
    document.addEventListener('pavenor:status', onStatus);
    window.pavenorChart.watch($('liveChart'), draw);
    const table = new ResizeObserver(() => whenShown('livesTable', fitTable));
    table.observe($('livesTableWrap'));
    table.observe($('livesTableWrap').firstElementChild);
  }

  start();
})();
