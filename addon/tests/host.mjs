// The add-on's compiled scripts in a stand-in world, as a process that tamiro-sim talks to in
// place of the game: each line on standard input is one command the service sent
// ("scriptevent tamiro:bridge {…}"); each chat line the add-on makes a player say comes out on
// standard output as one JSON object {"message", "sender", "type"}, the way the game would
// report it as a PlayerMessage event. The world's clock runs at the game's 20 ticks a second.
//   node tests/host.mjs [--player NAME]
// First line out: {"ready": true}. Ends when standard input ends.
import { createInterface } from "node:readline";
import { loadAddon } from "./load.mjs";

const kTickMillis = 50;
const nameAt = process.argv.indexOf("--player");
const player = nameAt > 0 && process.argv[nameAt + 1] ? process.argv[nameAt + 1] : "Steve";

const { start, testing } = await loadAddon();
testing.reset({ player });
start();
testing.onChat((e) => process.stdout.write(JSON.stringify({ message: e.message, sender: e.sender, type: e.type }) + "\n"));
const clock = setInterval(() => testing.advance(1), kTickMillis);

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  const m = /^scriptevent (\S+) (.*)$/s.exec(line);
  if (!m) return;
  try {
    testing.scriptEvent(m[1], m[2]);
  } catch (e) {
    // The game logs a failing script and goes on; so does the host.
    process.stderr.write(`tamiro add-on: ${e instanceof Error ? e.stack : e}\n`);
  }
});
input.on("close", () => {
  clearInterval(clock);
  process.exit(0);
});
process.stdout.write(JSON.stringify({ ready: true }) + "\n");
