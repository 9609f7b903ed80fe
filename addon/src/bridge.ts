// The add-on's end of the bridge: the service's requests come in as script events, either whole
// ("tamiro:bridge" + the request object) or in pieces ("tamiro:chunk" + {data, id, index, last,
// player}, the request's bytes as lower-case hexadecimal). This file turns them into requests
// and renders replies; it touches nothing of the game, so the rules can be tested alone.
//
// Pieces of one id are joined in index order once the piece marked last has come and every piece
// before it is there. Pieces may arrive out of order, the last one first too, and repeat (a
// repeat with the same data is ignored). A bad piece or too many pieces end the assembly with an
// error reply at once; a piece still missing a while after the last one has come ends it with an
// error reply from `sweep`. An assembly that hears nothing for a while, or the oldest one when
// too many are under way, is dropped without a reply, and its later pieces get one error reply
// instead of starting it anew. The request inside the pieces must carry the pieces' id. Ids
// longer than the service's are no requests. Time is whatever `now` says, in ticks.

import {
  kAnsweredIdsKept,
  kChunkGapTicks,
  kMaxAssemblies,
  kMaxIdChars,
  kMaxChunkHex,
  kMaxChunks,
  kMaxOpEchoChars,
  kMaxReplyChars,
  kStaleAssemblyTicks,
} from "./limits.js";
import { Texts } from "./texts.js";

export const kBridgeEvent = "tamiro:bridge";
export const kChunkEvent = "tamiro:chunk";
export const kReplyTag = "[tamiro-rpc]";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface Request {
  id: string;
  op: string;
  args: Json;
  player: string;
  worldId: string;
}

// What one script event leads to: a request to carry out, an error to answer, or nothing.
export type Outcome =
  | { kind: "request"; request: Request }
  | { kind: "error"; id: string; player: string; error: string }
  | { kind: "none" };

const none: Outcome = { kind: "none" };

export function isObject(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Strict UTF-8: overlong forms, surrogates and stray bytes are refused, so that what the
// service meant and what the add-on reads cannot differ.
export function decodeUtf8(bytes: readonly number[]): string | undefined {
  let out = "";
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i];
    let need = 0;
    let cp = 0;
    let min = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 1; cp = b & 0x1f; min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2; cp = b & 0x0f; min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3; cp = b & 0x07; min = 0x10000;
    } else {
      return undefined;
    }
    for (let k = 1; k <= need; k++) {
      const c = bytes[i + k];
      if (c === undefined || (c & 0xc0) !== 0x80) return undefined;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (need > 0 && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) return undefined;
    out += String.fromCodePoint(cp);
    i += need + 1;
  }
  return out;
}

const hexPattern = /^(?:[0-9a-f]{2})*$/;

function hexBytes(hex: string): number[] {
  const out: number[] = [];
  for (let i = 0; i < hex.length; i += 2) out.push(parseInt(hex.substr(i, 2), 16));
  return out;
}

// A request object as the service writes it. Without a string id nobody could be answered.
export function readRequest(text: string, fallbackPlayer: string): Outcome {
  const v = parseJson(text);
  if (!isObject(v)) {
    const id = idOf(text);
    return id ? { kind: "error", id, player: fallbackPlayer, error: Texts.requestNotObject } : none;
  }
  const id = v["id"];
  if (!isId(id)) return none;
  const player = typeof v["player"] === "string" ? v["player"] : fallbackPlayer;
  const op = v["op"];
  if (typeof op !== "string" || op === "") return { kind: "error", id, player, error: Texts.requestNoOp };
  const worldId = typeof v["world_id"] === "string" ? v["world_id"] : "";
  const args = v["args"] === undefined ? null : (v["args"] as Json);
  return { kind: "request", request: { id, op, args, player, worldId } };
}

function isId(v: unknown): v is string {
  return typeof v === "string" && v !== "" && v.length <= kMaxIdChars;
}

// The id of a request that is not valid JSON, when it can still be made out: an error reply is
// worth more to the service than its 15-second wait.
function idOf(text: string): string | undefined {
  const m = /"id"\s*:\s*"([0-9a-zA-Z-]{1,64})"/.exec(text);
  return m ? m[1] : undefined;
}

interface Assembly {
  pieces: Map<number, string>;
  last: number | undefined;
  player: string;
  touched: number;
}

// A list of recent ids that forgets the oldest beyond its size.
class RecentIds {
  private readonly ids: string[] = [];
  has(id: string): boolean {
    return this.ids.includes(id);
  }
  add(id: string): void {
    this.ids.push(id);
    if (this.ids.length > kAnsweredIdsKept) this.ids.shift();
  }
  delete(id: string): void {
    const at = this.ids.indexOf(id);
    if (at >= 0) this.ids.splice(at, 1);
  }
}

export class Bridge {
  // In the order they began: the first is the oldest.
  private readonly assemblies = new Map<string, Assembly>();
  private readonly answered = new RecentIds();
  private readonly dropped = new RecentIds();

  constructor(private readonly now: () => number) {}

  // One script event; `source` is the name of the player who ran it, when known.
  receive(eventId: string, message: string, source: string): Outcome {
    this.dropStale();
    let out: Outcome = none;
    if (eventId === kBridgeEvent) out = readRequest(message, source);
    else if (eventId === kChunkEvent) out = this.chunk(message, source);
    return this.once(out);
  }

  // One reply per request: a repeated command is not carried out again.
  private once(out: Outcome): Outcome {
    if (out.kind === "none") return out;
    const id = out.kind === "request" ? out.request.id : out.id;
    if (this.answered.has(id)) return none;
    this.answered.add(id);
    return out;
  }

  // Called by a timer: drops assemblies that have waited too long, and gives up those whose
  // last piece came a while ago with an earlier one still missing (one error reply each).
  sweep(): Outcome[] {
    this.dropStale();
    const out: Outcome[] = [];
    const now = this.now();
    for (const [id, a] of this.assemblies) {
      if (a.last !== undefined && now - a.touched > kChunkGapTicks) out.push(this.once(this.fail(id, a.player, Texts.chunkGap)));
    }
    return out.filter((o) => o.kind !== "none");
  }

  private dropStale(): void {
    const now = this.now();
    for (const [id, a] of this.assemblies) if (now - a.touched > kStaleAssemblyTicks) this.drop(id);
  }

  // The service has given up on this request or will: its later pieces get one error.
  private drop(id: string): void {
    this.assemblies.delete(id);
    this.dropped.add(id);
  }

  pending(): number {
    return this.assemblies.size;
  }

  private chunk(message: string, source: string): Outcome {
    const v = parseJson(message);
    const id = isObject(v) ? v["id"] : idOf(message);
    if (!isId(id)) return none;
    if (!isObject(v)) return this.fail(id, source, Texts.chunkBad);
    const player = typeof v["player"] === "string" ? v["player"] : source;
    const { data, index, last } = v;
    if (typeof data !== "string" || typeof last !== "boolean" || typeof index !== "number" ||
        !Number.isInteger(index) || index < 0 || data.length > kMaxChunkHex) {
      return this.fail(id, player, Texts.chunkBad);
    }
    if (index >= kMaxChunks) return this.fail(id, player, Texts.tooManyChunks);
    if (!hexPattern.test(data)) return this.fail(id, player, Texts.chunkHex);

    let a = this.assemblies.get(id);
    if (!a) {
      if (this.answered.has(id)) return none;  // a late repeat of a finished request
      if (this.dropped.has(id)) {
        this.dropped.delete(id);
        return { kind: "error", id, player, error: Texts.chunkGap };
      }
      // Too many at once: the oldest goes, not the one that happens to be quiet right now (with
      // requests sent side by side, that one's next piece would push out another, and so on).
      if (this.assemblies.size >= kMaxAssemblies) this.drop(this.assemblies.keys().next().value as string);
      a = { pieces: new Map(), last: undefined, player, touched: this.now() };
      this.assemblies.set(id, a);
    }
    a.touched = this.now();
    const before = a.pieces.get(index);
    if (before !== undefined && before !== data) return this.fail(id, player, Texts.chunkConflict);
    a.pieces.set(index, data);
    if (last) {
      if (a.last !== undefined && a.last !== index) return this.fail(id, player, Texts.chunkConflict);
      a.last = index;
    }
    if (a.last === undefined) return none;
    for (const k of a.pieces.keys()) if (k > a.last) return this.fail(id, player, Texts.chunkBad);
    // The service sends the pieces one after another, but the game need not run the commands
    // in that order: a piece missing now may still come (`sweep` gives up on it).
    if (a.pieces.size < a.last + 1) return none;
    this.assemblies.delete(id);
    let hex = "";
    for (let k = 0; k <= a.last; k++) hex += a.pieces.get(k);
    const text = decodeUtf8(hexBytes(hex));
    if (text === undefined) return { kind: "error", id, player, error: Texts.notUtf8 };
    const out = readRequest(text, player);
    if (out.kind === "none") return { kind: "error", id, player, error: Texts.requestNotObject };
    // The reply must go under the id the service waits for, and the request must be the one it
    // sent under that id.
    const inner = out.kind === "request" ? out.request.id : out.id;
    if (inner !== id) return { kind: "error", id, player, error: Texts.chunkIdMismatch };
    return out;
  }

  private fail(id: string, player: string, error: string): Outcome {
    this.assemblies.delete(id);
    return { kind: "error", id, player, error };
  }

}

// JSON for a `tell` message: the game would read "@a" in it as a selector and put names in its
// place, so "@" is written as an escape (JSON readers give it back unchanged).
export function tellJson(v: Json): string {
  return JSON.stringify(v).replace(/@/g, "\\u0040");
}

function size(v: Json): number {
  return tellJson(v).length;
}

// Removes one element from the largest list or map inside `v`; false when there is none left.
function shortenLargest(v: Json): boolean {
  let best: Json[] | JsonObject | undefined;
  let bestSize = -1;
  const visit = (x: Json) => {
    if (Array.isArray(x)) {
      if (x.length > 0 && size(x) > bestSize) { best = x; bestSize = size(x); }
      x.forEach(visit);
    } else if (isObject(x)) {
      const keys = Object.keys(x);
      // Maps of the player's own data (memory) may shrink; records keep their fields.
      if (keys.length > 0 && mapLike.has(x) && size(x) > bestSize) {
        best = x; bestSize = size(x);
      }
      keys.forEach((k) => visit(x[k]));
    }
  };
  visit(v);
  // A text of a record whose texts may be cut, when it is larger than any list.
  let text: { o: JsonObject; key: string } | undefined;
  const visitTexts = (x: Json) => {
    if (Array.isArray(x)) x.forEach(visitTexts);
    else if (isObject(x)) {
      for (const [key, member] of Object.entries(x)) {
        if (typeof member === "string" && cuttable.has(x) && member !== "" && size(member) > bestSize) {
          text = { o: x, key };
          bestSize = size(member);
        } else visitTexts(member);
      }
    }
  };
  visitTexts(v);
  if (text !== undefined) {
    const chars = [...(text.o[text.key] as string)];
    text.o[text.key] = chars.slice(0, Math.floor(chars.length / 2)).join("");
    return true;
  }
  if (best === undefined) return false;
  if (Array.isArray(best)) best.pop();
  else delete best[Object.keys(best).pop() as string];
  return true;
}

// Objects that are lists by another name (memory: key → value) and may be shortened.
const mapLike = new WeakSet<object>();
export function shortenable<T extends JsonObject>(o: T): T {
  mapLike.add(o);
  return o;
}

// Records whose texts may be cut short (the player's own settings), keeping their fields.
const cuttable = new WeakSet<object>();
export function cuttableTexts<T extends JsonObject>(o: T): T {
  cuttable.add(o);
  return o;
}

// The text of one reply: the tag and the reply object. A reply too long for the game loses
// elements of its longest lists (with a note saying so); one that still does not fit becomes an
// error reply.
export function renderReply(id: string, body: JsonObject): string {
  const reply: JsonObject = { id, ...body };
  let text = kReplyTag + tellJson(reply);
  if (text.length <= kMaxReplyChars) return text;
  reply["note"] = Texts.shortened;
  while (text.length > kMaxReplyChars && shortenLargest(reply["result"] ?? null)) text = kReplyTag + tellJson(reply);
  if (text.length <= kMaxReplyChars) return text;
  return kReplyTag + tellJson({ id, error: Texts.replyTooLong });
}

export function errorBody(error: string): JsonObject {
  return { error };
}

export function echoOp(op: string): string {
  return op.length > kMaxOpEchoChars ? op.slice(0, kMaxOpEchoChars) + "…" : op;
}
