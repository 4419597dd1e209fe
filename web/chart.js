'use strict';
// What the panel's scripts share to draw the page cheaply. A poll changes a few figures; the
// browser then lays out, paints and composites only what was written, so everything is written
// only where it differs from what the page shows, nothing is drawn while the page is hidden,
// and a chart is redrawn only when its data or its size changed (its size is learnt from the
// browser's own layout, never asked for in the middle of a poll).
(() => {
  const waiting = new Map(); // key -> the latest work held back while the page is hidden
  const sizes = new WeakMap(); // watched canvas -> { w, h } as last laid out, null before that

  const hidden = () => document.visibilityState === 'hidden';

  // ---------- Meters ----------
  // A meter moves to a new width along its transition's time and curve (none when the user asks
  // for reduced motion), as the style sheet gives them. Every frame costs the browser about as
  // much as a whole poll, so the move is drawn only in the frames, of those the browser would
  // draw for it, where the bar's end reaches another pixel of the screen; a move of less than a
  // pixel, or of a meter out of sight, is shown at once.
  const meters = new WeakMap(); // meter -> { width written, shown (percent on screen), move }
  const tracks = new WeakMap(); // meter's track -> { width (CSS px), seen (in the viewport) }
  const trackSizes = new ResizeObserver((entries) => {
    for (const e of entries) tracks.get(e.target).width = e.contentRect.width;
  });
  const trackSight = new IntersectionObserver((entries) => {
    for (const e of entries) tracks.get(e.target).seen = e.isIntersecting;
  });
  const frameMs = 1000 / 60;

  let motions = new WeakMap();
  matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', () => (motions = new WeakMap()));
  function motion(el) {
    if (!motions.has(el)) {
      const style = getComputedStyle(el);
      motions.set(el, { duration: parseFloat(style.transitionDuration) * 1000 || 0, easing: style.transitionTimingFunction });
    }
    return motions.get(el);
  }

  function moveMeter(el, percent) {
    const track = el.parentElement;
    let m = meters.get(el);
    if (!m) {
      m = { width: '0%', shown: 0, move: null };
      meters.set(el, m);
      tracks.set(track, { width: track.getBoundingClientRect().width, seen: true });
      trackSizes.observe(track);
      trackSight.observe(track);
    }
    const width = percent + '%';
    if (m.width === width) return;
    m.width = width;
    const from = m.shown;
    m.move?.stop();
    m.move = null;
    m.shown = percent;
    el.style.width = width;

    const { duration, easing } = motion(el);
    const { width: trackWidth, seen } = tracks.get(track);
    const pixels = (Math.abs(percent - from) / 100) * trackWidth * (window.devicePixelRatio || 1);
    if (!duration || !seen || pixels < 1) return;

    // The frames of the move, each with the share of the way done by then: the last one shows
    // the new width.
    const curve = el.animate([{ width: from + '%' }, { width }], { duration, easing });
    curve.pause();
    const steps = [];
    let reached = 0;
    for (let t = frameMs; reached < Math.floor(pixels); t += frameMs) {
      curve.currentTime = Math.min(t, duration - 1);
      const done = t >= duration ? 1 : curve.effect.getComputedTiming().progress;
      if (Math.floor(done * pixels) > reached) {
        reached = Math.floor(done * pixels);
        steps.push({ t: Math.min(t, duration), done });
      }
    }
    curve.currentTime = 0;
    m.shown = from;
    const timers = steps.map((step, i) =>
      setTimeout(() => {
        m.shown = from + (percent - from) * step.done;
        if (i < steps.length - 1) curve.currentTime = step.t;
        else {
          curve.cancel();
          m.shown = percent;
          m.move = null;
        }
      }, step.t),
    );
    m.move = {
      stop() {
        for (const id of timers) clearTimeout(id);
        curve.cancel();
      },
    };
  }

  window.pavenorView = {
    // An unchanged text is left alone (so a live region announces only real changes); a changed
    // one replaces the characters of its text node rather than the node.
    writeText(el, text) {
      if (el.textContent === text) return;
      const node = el.firstChild;
      if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling && text !== '') node.data = text;
      else el.textContent = text;
    },

    // A meter's width in percent, written only when it differs (see the meters above).
    writeWidth(el, percent) {
      moveMeter(el, percent);
    },

    // The list's items, rebuilt only when their texts changed.
    writeList(el, items) {
      const now = [...el.children].map((li) => li.textContent);
      if (now.length === items.length && now.every((t, i) => t === items[i])) return;
      el.replaceChildren(
        ...items.map((text) => {
          const li = document.createElement('li');
          li.textContent = text;
          return li;
        }),
      );
    },

    // Runs `work` now while the page is shown. While it is hidden only the latest work of each
    // key is kept, and run once, in the order the keys first came, when the page is shown again.
    whenShown(key, work) {
      if (hidden()) {
        waiting.set(key, work);
        return;
      }
      waiting.delete(key);
      work();
    },
  };

  document.addEventListener('visibilitychange', () => {
    if (hidden()) return;
    const due = [...waiting.values()];
    waiting.clear();
    for (const work of due) work();
  });

  // The chart frame shared by the live chart and the history of lives: the canvas sized to its
  // box at the screen's pixel ratio, cleared, with the dashed grid of quarter lines.
  window.pavenorChart = {
    // Calls `draw` whenever the canvas's laid-out size changes (the first layout included).
    watch(canvas, draw) {
      sizes.set(canvas, null);
      new ResizeObserver(([entry]) => {
        const box = entry.contentRect;
        const size = { w: Math.round(box.width), h: Math.round(box.height) };
        const last = sizes.get(canvas);
        sizes.set(canvas, size);
        if (!last || last.w !== size.w || last.h !== size.h) window.pavenorView.whenShown(canvas, draw);
      }).observe(canvas);
    },

    // Gives the context and the plot area, or null while the canvas has no size. `left` leaves
    // room for labels beside the plot.
    frame(canvas, { left = 8 } = {}) {
      let size = sizes.get(canvas);
      if (!size) {
        // Not laid out since it was watched (or never watched): measured once.
        const box = canvas.getBoundingClientRect();
        size = { w: Math.round(box.width), h: Math.round(box.height) };
        if (sizes.has(canvas)) sizes.set(canvas, size);
      }
      const { w, h } = size;
      const r = Math.min(window.devicePixelRatio || 1, 2);
      if (!w || !h) return null;
      const pw = Math.round(w * r);
      const ph = Math.round(h * r);
      if (canvas.width !== pw || canvas.height !== ph) {
        canvas.width = pw;
        canvas.height = ph;
      }
      const ctx = canvas.getContext('2d');
      if (!ctx) return null;
      ctx.setTransform(r, 0, 0, r, 0, 0);
      ctx.clearRect(0, 0, w, h);

      const area = { ctx, w, h, left, right: w - 7, top: 11, bottom: h - 18 };
      area.H = area.bottom - area.top;
      ctx.save();
      ctx.strokeStyle = '#33404c';
      ctx.lineWidth = 1;
      ctx.setLineDash([3, 6]);
      ctx.beginPath();
      for (let k = 0; k <= 4; k++) {
        const y = area.top + (area.H * k) / 4;
        ctx.moveTo(area.left, y);
        ctx.lineTo(area.right, y);
      }
      ctx.stroke();
      ctx.restore();
      return area;
    },
  };
})();
