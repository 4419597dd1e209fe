// An X display of the test's own (Xvfb, on the first free display number from 137 on), what it
// shows (its screen kept as a file by Xvfb, read as a screenshot) and the mouse and keyboard on
// it (xdotool). Both are Debian packages that scripts/setup.sh installs.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './harness.mjs';

// Starts Xvfb on a display nobody uses; another server taking the number first is skipped.
export async function startXvfb({ first = 137, width = 1024, height = 768 } = {}) {
  for (let n = first; n < first + 100; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const dir = tempDir('pavenor-xvfb-');
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', `${width}x${height}x24`, '-fbdir', dir,
      '-nolisten', 'tcp', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    // The display number comes on descriptor 3 once the server accepts clients.
    const ready = await new Promise((resolve) => {
      let out = '';
      proc.stdio[3].on('data', (d) => { out += d; if (out.includes('\n')) resolve(true); });
      proc.on('exit', () => resolve(false));
    });
    if (!ready) continue;
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    return {
      display: `:${n}`,
      width,
      height,
      screen: () => readXwd(path.join(dir, 'Xvfb_screen0')),
      async stop() {
        try { proc.kill('SIGTERM'); } catch {}
        await exited;
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  throw new Error('no free X display');
}

// The screen as Xvfb keeps it: an XWD file of 32-bit pixels. Gives pixel(x, y) as [r, g, b].
function readXwd(file) {
  const buf = fs.readFileSync(file);
  const field = (i) => buf.readUInt32BE(i * 4);
  const headerSize = field(0);
  const width = field(4), height = field(5), lsbFirst = field(7) === 0;
  const bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
  if (bitsPerPixel !== 32) throw new Error(`unexpected XWD pixel size ${bitsPerPixel}`);
  const data = headerSize + colours * 12;
  return {
    width,
    height,
    pixel(x, y) {
      const at = data + y * bytesPerLine + x * 4;
      return lsbFirst ? [buf[at + 2], buf[at + 1], buf[at]] : [buf[at + 1], buf[at + 2], buf[at + 3]];
    },
  };
}

// The box around the pixels of `colour` (within `tolerance` per channel) in the part of the
// screen given, or null when there are fewer than `least` of them.
export function findColour(screen, colour, { x0 = 0, y0 = 0, x1 = screen.width, y1 = screen.height, tolerance = 24, least = 20 } = {}) {
  let count = 0, left = Infinity, top = Infinity, right = -1, bottom = -1;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const p = screen.pixel(x, y);
      if (p.every((v, i) => Math.abs(v - colour[i]) <= tolerance)) {
        count++;
        left = Math.min(left, x); right = Math.max(right, x);
        top = Math.min(top, y); bottom = Math.max(bottom, y);
      }
    }
  }
  return count >= least ? { left, top, right, bottom, count, x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2) } : null;
}

// Runs xdotool on the display.
export function xdotool(display, ...args) {
  return execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}
