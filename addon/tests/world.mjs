// A fresh stand-in world with the add-on started in it, and helpers to talk to it the way the
// service does: requests as script events (whole or in hex chunks), replies read back from the
// player's `tell` lines.
import { loadAddon } from "./load.mjs";

const { start, testing } = await loadAddon();
export { testing };

export const kTag = "[tamiro-rpc]";
let counter = 0;

export function freshWorld(options) {
  const player = testing.reset(options);
  start();
  return player;
}

// The same world saved and opened again: dynamic properties kept, scripts started anew.
export function reloadWorld() {
  testing.reload();
  start();
  return testing.player();
}

export function newId() {
  counter += 1;
  return `00000000-0000-0000-0000-${String(counter).padStart(12, "0")}`;
}

// The reply objects told so far, in order, from the tagged `tell` texts.
export function replies() {
  return testing.tells.filter((t) => t.text.startsWith(kTag)).map((t) => JSON.parse(t.text.slice(kTag.length)));
}

export function requestText(op, args = {}, { id = newId(), player = "Steve", worldId = "" } = {}) {
  return { id, text: JSON.stringify({ args, id, op, player, world_id: worldId }) };
}

export function hexOf(text) {
  return Buffer.from(text, "utf8").toString("hex");
}

// The chunk commands' messages for one request, 200 hex characters each.
export function chunksOf(id, text, player = "Steve") {
  const hex = hexOf(text);
  const out = [];
  for (let i = 0, index = 0; i < hex.length; i += 200, index++) {
    out.push(JSON.stringify({ data: hex.slice(i, i + 200), id, index, last: i + 200 >= hex.length, player }));
  }
  return out;
}

// One request, sent whole, and its reply.
export function call(op, args = {}, options = {}) {
  const before = replies().length;
  const { id, text } = requestText(op, args, options);
  testing.scriptEvent("tamiro:bridge", text);
  const after = replies();
  if (after.length !== before + 1) throw new Error(`${op}: ${after.length - before} replies`);
  const reply = after[after.length - 1];
  if (reply.id !== id) throw new Error(`${op}: reply for ${reply.id}`);
  return reply;
}

// Lets promises the add-on awaits settle, as the game runs them between ticks.
export const flush = () => new Promise((resolve) => setImmediate(resolve));

// One request whose reply may take ticks (a scan spread over ticks, an area to load): the game
// runs on, tick by tick, until the reply comes or `maxTicks` have gone by.
export async function answer(op, args = {}, options = {}, maxTicks = 400) {
  const before = replies().length;
  const { id, text } = requestText(op, args, options);
  testing.scriptEvent("tamiro:bridge", text, options.source ?? testing.player(options.player));
  for (let t = 0; replies().length === before && t <= maxTicks; t++) {
    await flush();
    if (replies().length === before) testing.advance(1);
  }
  const got = replies().slice(before);
  if (got.length !== 1 || got[0].id !== id) throw new Error(`${op}: ${JSON.stringify(got)}`);
  return got[0];
}
