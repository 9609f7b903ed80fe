// The Node peer's side of the link benchmark: mcpews' WSServer sends COMMAND to the one game
// that joins, WARMUP + COUNT times, one at a time (each after the previous response), and times
// each round trip from sendCommand to its response callback.
//
//   node mcpews_link.mjs COUNT WARMUP COMMAND [--encrypted]
//
// Prints "listening PORT" once the server listens (on an ephemeral port), then
// "result COUNT SECONDS P50_US P99_US" and exits. Run from a directory where `mcpews` is
// installed (scripts/bench.sh copies it into build/bench/node).
import { WSServer } from 'mcpews';

const [count, warmup] = process.argv.slice(2, 4).map(Number);
const command = process.argv[4];
const encrypted = process.argv.includes('--encrypted');

const fail = (why) => {
  console.error(`mcpews_link: ${why}`);
  process.exit(1);
};

const server = new WSServer(0);
server.on('listening', () => console.log(`listening ${server.address().port}`));
server.on('error', (err) => fail(err.message));
server.on('client', ({ session }) => {
  session.on('error', (err) => fail(err.message));
  if (encrypted) session.enableEncryption(() => run(session));
  else run(session);
});

function run(session) {
  const micros = new Float64Array(count);
  let sent = 0;
  let t0 = 0n;
  let start = 0n;
  const next = () => {
    if (sent === warmup) start = process.hrtime.bigint();
    t0 = process.hrtime.bigint();
    session.sendCommand(command, () => {
      const done = process.hrtime.bigint();
      if (sent >= warmup) micros[sent - warmup] = Number(done - t0) / 1000;
      sent += 1;
      if (sent < warmup + count) return next();
      const seconds = Number(done - start) / 1e9;
      const sorted = Array.from(micros).sort((a, b) => a - b);
      const at = (p) => sorted[Math.max(1, Math.ceil((p / 100) * sorted.length)) - 1];
      console.log(`result ${count} ${seconds} ${at(50)} ${at(99)}`);
      session.socket.terminate();
      server.close(() => process.exit(0));
    });
  };
  next();
}
