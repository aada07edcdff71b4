// Times each awaited call of `call(obs, i)` on one connection to URL (from the command line:
// node SCRIPT URL ROUNDS [PASSWORD]) after the same warm-up our side gets (the connection open, the code
// paths hot), and prints {"mean_us", "p50_us", "p99_us", "rounds"}.
// The JSON encoding, the one the fake speaks.
import OBSWebSocket from 'obs-websocket-js/json';

export async function timeCalls(call) {
  const [url, roundsText, password] = process.argv.slice(2);
  const rounds = Number(roundsText);
  const obs = new OBSWebSocket();
  await obs.connect(url, password);
  for (let i = 0; i < 200; i++) await call(obs, i);
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await call(obs, i);
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  await obs.disconnect();
  const sum = times.reduce((a, b) => a + b, 0);
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.round(q * (times.length - 1)))];
  console.log(JSON.stringify({ mean_us: sum / times.length, p50_us: at(0.5), p99_us: at(0.99), rounds: times.length }));
}
