// node streamlabs_server.js CERT KEY TOKEN: a Socket.IO 2 server (Engine.IO protocol 3) over
// https on 127.0.0.1, standing in for Streamlabs' socket API. A connection whose "token" query
// is not TOKEN is refused with an error packet. It prints {"port"} once listening, then one
// line per event ({"connection"}, {"disconnect"}), and takes JSON lines on its input:
//   {"emit": object}               sends ["event", object] to every connection
//   {"close": true}                closes every connection
//   {"burst": {"count", "gap_ms"}} sends that many donations, one every gap_ms, each with its
//                                  send time (process.hrtime, ns) as its id; then {"burst_done"}
'use strict';
const fs = require('fs');
const https = require('https');
const readline = require('readline');

const [certFile, keyFile, token] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const io = require('socket.io')(server, { transports: ['websocket'], serveClient: false });
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

io.use((socket, next) => (socket.handshake.query.token === token ? next() : next(new Error('Unauthorized'))));
io.on('connection', (socket) => {
  say({ connection: socket.id });
  socket.on('disconnect', () => say({ disconnect: socket.id }));
});

function burst(count, gapMs) {
  let sent = 0;
  const one = () => {
    if (sent === count) return say({ burst_done: count });
    const id = process.hrtime.bigint().toString();
    io.emit('event', { type: 'donation', event_id: 'b' + sent, message: [{ id, name: 'Bench', amount: '1.00', currency: 'USD', message: 'tip ' + sent }] });
    sent++;
    setTimeout(one, gapMs);
  };
  one();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch { return; }
  if (cmd.emit) io.emit('event', cmd.emit);
  if (cmd.close) for (const s of Object.values(io.sockets.sockets)) s.disconnect(true);
  if (cmd.burst) burst(cmd.burst.count, cmd.burst.gap_ms);
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
