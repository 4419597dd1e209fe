// TCP traffic at a known rate, run as its own process inside a network namespace:
//   node traffic.mjs sink PORT                   accepts connections and discards what they send;
//                                                prints "ready" once listening
//   node traffic.mjs send HOST PORT BYTES_PER_S  sends at that rate, paced every 10 ms, until it
//                                                is killed; prints "sent <bytes>" every second
import net from 'node:net';

const [mode, ...args] = process.argv.slice(2);

if (mode === 'sink') {
  const server = net.createServer((sock) => {
    sock.on('data', () => {});
    sock.on('error', () => {});
  });
  server.listen(Number(args[0]), '0.0.0.0', () => console.log('ready'));
} else if (mode === 'send') {
  const [host, port, rate] = [args[0], Number(args[1]), Number(args[2])];
  const chunk = Buffer.alloc(64 * 1024, 0x61);
  const sock = net.connect(port, host);
  sock.setNoDelay(true);
  let sent = 0;
  let blocked = false;
  sock.on('connect', () => {
    const start = process.hrtime.bigint();
    setInterval(() => {
      const due = Number(process.hrtime.bigint() - start) / 1e9 * rate;
      // What the socket could not take yet is written once it drains, without catching up in a
      // burst beyond the rate.
      while (!blocked && sent < due) {
        const n = Math.min(chunk.length, Math.ceil(due - sent));
        blocked = !sock.write(chunk.subarray(0, n));
        sent += n;
      }
    }, 10);
    setInterval(() => console.log(`sent ${sent}`), 1000);
  });
  sock.on('drain', () => { blocked = false; });
  sock.on('error', (e) => { console.error(e.message); process.exit(1); });
} else {
  console.error('usage: traffic.mjs sink PORT | send HOST PORT BYTES_PER_SECOND');
  process.exit(2);
}
