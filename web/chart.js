'use strict';
// The panel's chart frame, shared by the live chart and the history of lives: the canvas sized
// to its box at the screen's pixel ratio, cleared, with the dashed grid of quarter lines.
window.pavenorChart = {
  // Gives the context and the plot area, or null while the canvas has no size.
  frame(canvas) {
    const box = canvas.getBoundingClientRect();
    const w = Math.round(box.width);
    const h = Math.round(box.height);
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

    const area = { ctx, left: 8, right: w - 7, top: 11, bottom: h - 18 };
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
