// node reference_client.js URL TOKEN CA COUNT: socket.io-client 2.x on the server above; for the
// first COUNT donations it measures the time from the send (the id, process.hrtime in ns, the
// same monotonic clock on this machine) to its arrival here. Prints {"connected"} once in, then
// {"median_us", "p99_us", "count"}.
'use strict';
const fs = require('fs');
const io = require('socket.io-client');

const [url, token, caFile, countText] = process.argv.slice(2);
const count = Number(countText);
const socket = io(url, { transports: ['websocket'], query: { token }, ca: fs.readFileSync(caFile), reconnection: false });
const times = [];
socket.on('connect', () => process.stdout.write(JSON.stringify({ connected: true }) + '\n'));
socket.on('event', (e) => {
  const now = process.hrtime.bigint();
  if (!e || e.type !== 'donation' || !Array.isArray(e.message)) return;
  for (const d of e.message) times.push(Number(now - BigInt(d.id)) / 1000);
  if (times.length >= count) {
    const sorted = times.slice(0, count).sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];
    process.stdout.write(JSON.stringify({ median_us: at(0.5), p99_us: at(0.99), count }) + '\n');
    socket.close();
    process.exit(0);
  }
});
socket.on('connect_error', (e) => { process.stderr.write('connect error: ' + e + '\n'); process.exit(1); });
