// The bridge as the service uses it: whole requests, chunked requests and their edge cases,
// one reply per request, and replies that survive the trip through the game's `tell`.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { call, chunksOf, freshWorld, hexOf, kTag, newId, replies, requestText, testing } from "./world.mjs";

beforeEach(() => freshWorld());

// Ticks after which a request whose last piece has come but another has not is given up.
const kGapWait = 25;

// The service's reading of a "tell" event: the texts of the rawtext elements, where a text in
// an element's with.rawtext that starts with the tag replaces everything read so far.
function readTell(message) {
  let out = "";
  for (const e of JSON.parse(message).rawtext) {
    out += e.text ?? "";
    for (const w of e.with?.rawtext ?? []) if ((w.text ?? "").startsWith(kTag)) out = w.text;
  }
  return out;
}

function sendChunks(messages) {
  for (const m of messages) testing.scriptEvent("tamiro:chunk", m);
}

describe("whole requests", () => {
  test("a request is answered once, by the player's own tell, in a form the service reads", () => {
    const { id, text } = requestText("context");
    testing.scriptEvent("tamiro:bridge", text);
    testing.scriptEvent("tamiro:bridge", text);  // the same command again
    assert.equal(testing.tells.length, 1);
    const tell = testing.tells[0];
    assert.equal(tell.sender, "Steve");
    assert.equal(tell.type, "tell");
    const reply = JSON.parse(readTell(tell.message).slice(kTag.length));
    assert.equal(reply.id, id);
    assert.match(reply.result.world_id, /^tamiro-[0-9a-f]{16}$/);
  });

  test("requests that cannot be carried out get an error when their id is known, else nothing", () => {
    const cases = [
      { message: `{"id":"a-1","op":"context",`, error: "запрос не является JSON-объектом", id: "a-1" },
      { message: JSON.stringify({ args: {}, id: "a-2", player: "Steve", world_id: "" }), error: "в запросе нет действия", id: "a-2" },
      { message: JSON.stringify({ args: {}, id: "a-3", op: "fly_to_moon", player: "Steve", world_id: "" }), error: "неизвестное действие: fly_to_moon", id: "a-3" },
      { message: JSON.stringify({ args: [1], id: "a-4", op: "memory", player: "Steve", world_id: "" }), error: "аргументы должны быть объектом", id: "a-4" },
      { message: JSON.stringify({ args: {}, id: "a-5", op: "memory", player: "Steve", world_id: "another-world" }), error: "запрос предназначен другому миру", id: "a-5" },
      { message: JSON.stringify({ args: {}, id: "a-6", op: "toString", player: "Steve", world_id: "" }), error: "неизвестное действие: toString", id: "a-6" },
      { message: "not json at all" },
      { message: JSON.stringify({ args: {}, op: "context", player: "Steve", world_id: "" }) },
    ];
    for (const c of cases) {
      const before = replies().length;
      testing.scriptEvent("tamiro:bridge", c.message);
      const got = replies().slice(before);
      if (c.error === undefined) assert.equal(got.length, 0, c.message);
      else assert.deepEqual(got, [{ error: c.error, id: c.id }], c.message);
    }
  });

  test("text with selectors, quotes and line breaks comes back as it was sent", () => {
    const value = `@a и @s сказали "привет"\nи ушли \\ §l`;
    call("remember", { key: "фраза", value });
    assert.equal(call("memory").result.memory["фраза"], value);
  });

  test("a reply too long for the game is shortened, says so, and still fits", () => {
    for (let i = 0; i < 24; i++) call("remember", { key: `ключ-${i}`, value: "я".repeat(150) });
    const tellsBefore = testing.tells.length;
    const reply = call("memory");
    const text = testing.tells[tellsBefore].text;
    assert.ok(text.length <= 2000, `${text.length} characters`);
    assert.equal(reply.note, "список сокращён");
    const kept = Object.keys(reply.result.memory).length;
    assert.ok(kept > 0 && kept < 24, `${kept} entries kept`);
  });
});

describe("chunked requests", () => {
  const request = (op = "memory", args = {}) => {
    const id = newId();
    return { id, messages: chunksOf(id, requestText(op, args, { id }).text) };
  };
  // A request long enough for three chunks.
  const long = () => request("remember", { key: "длинное", value: "ж".repeat(120) });

  test("chunks in order, out of order and repeated make one request with one reply", () => {
    const orders = {
      "in order": (m) => m,
      "out of order": (m) => [m[1], m[0], ...m.slice(2)],
      "repeated": (m) => [m[0], m[0], m[1], m[1], ...m.slice(2)],
      "last repeated after the end": (m) => [...m, m[m.length - 1]],
    };
    for (const [name, order] of Object.entries(orders)) {
      freshWorld();
      const { id, messages } = long();
      assert.ok(messages.length >= 3, `${messages.length} chunks`);
      sendChunks(order(messages));
      const got = replies();
      assert.equal(got.length, 1, name);
      assert.equal(got[0].id, id, name);
      assert.equal(got[0].result.memory["длинное"], "ж".repeat(120), name);
    }
  });

  test("broken chunk streams end in one error reply and change nothing", () => {
    const mutate = (m, index, change) => {
      const o = JSON.parse(m[index]);
      change(o);
      m[index] = JSON.stringify(o);
      return m;
    };
    const cases = [
      { name: "a missing chunk", error: "часть запроса потеряна", edit: (m) => [m[0], ...m.slice(2)] },
      { name: "bad hex", error: "фрагмент запроса не в шестнадцатеричном виде", edit: (m) => mutate(m, 1, (o) => { o.data = o.data.toUpperCase(); }) },
      { name: "odd hex", error: "фрагмент запроса не в шестнадцатеричном виде", edit: (m) => mutate(m, 1, (o) => { o.data = o.data.slice(1); }) },
      { name: "an oversize chunk", error: "неверный фрагмент запроса", edit: (m) => mutate(m, 0, (o) => { o.data += "0000"; }) },
      { name: "an index past the limit", error: "запрос слишком большой", edit: (m) => mutate(m, m.length - 1, (o) => { o.index = 200; }) },
      { name: "a negative index", error: "неверный фрагмент запроса", edit: (m) => mutate(m, 0, (o) => { o.index = -1; }) },
      { name: "a repeat with other data", error: "фрагмент запроса пришёл дважды с разным содержимым",
        edit: (m) => [m[0], mutate([...m], 0, (o) => { o.data = "7b".repeat(100); })[0], ...m.slice(1)] },
      { name: "bytes that are not UTF-8", error: "запрос не в UTF-8",
        edit: (m) => mutate(m, m.length - 1, (o) => { o.data = o.data.slice(0, -2) + "c3"; }) },
    ];
    for (const c of cases) {
      freshWorld();
      const { id, messages } = long();
      sendChunks(c.edit([...messages]));
      // A piece missing before the last one may still be on its way for a moment.
      testing.advance(kGapWait);
      assert.deepEqual(replies(), [{ error: c.error, id }], c.name);
      assert.equal(testing.dynamic.get("tamiro:memory"), undefined, c.name);
      // What comes after the failure is not answered a second time.
      sendChunks(messages);
      assert.equal(replies().length, 1, c.name);
    }
  });

  test("the largest request the service sends, 200 chunks, is put together", () => {
    const id = newId();
    let text = requestText("memory", { pad: "" }, { id }).text;
    text = requestText("memory", { pad: "x".repeat(20000 - text.length) }, { id }).text;
    assert.equal(Buffer.byteLength(text), 20000);
    const messages = chunksOf(id, text);
    assert.equal(messages.length, 200);
    sendChunks(messages);
    assert.deepEqual(replies().map((r) => [r.id, r.ok]), [[id, true]]);
  });

  test("an assembly left waiting is dropped; later pieces of it get an error, others go on", () => {
    const stale = long();
    sendChunks(stale.messages.slice(0, 2));
    testing.advance(201);
    const fresh = long();
    sendChunks(fresh.messages);
    sendChunks(stale.messages.slice(2));
    assert.deepEqual(replies().map((r) => [r.id, r.error]), [[fresh.id, undefined], [stale.id, "часть запроса потеряна"]]);
  });

  test("a waiting assembly is kept within the time limit", () => {
    const slow = long();
    sendChunks(slow.messages.slice(0, 2));
    testing.advance(150);
    sendChunks(slow.messages.slice(2));
    assert.equal(replies()[0].ok, true);
  });

  test("too many assemblies at once drop the oldest", () => {
    const started = Array.from({ length: 9 }, () => long());
    for (const r of started) sendChunks(r.messages.slice(0, 1));
    for (const r of [...started.slice(1), started[0]]) sendChunks(r.messages.slice(1));
    const byId = new Map(replies().map((r) => [r.id, r]));
    assert.equal(byId.get(started[0].id).error, "часть запроса потеряна");
    for (const r of started.slice(1)) assert.equal(byId.get(r.id).ok, true);
  });

  test("chunks without an id or readable JSON are ignored", () => {
    sendChunks(["", "{}", JSON.stringify({ data: hexOf("{}"), index: 0, last: true })]);
    assert.equal(testing.tells.length, 0);
  });

  test("pieces that arrive last first, or all backwards, still make the request", () => {
    const orders = {
      "last first": (m) => [m[m.length - 1], ...m.slice(0, -1)],
      "backwards": (m) => [...m].reverse(),
    };
    for (const [name, order] of Object.entries(orders)) {
      freshWorld();
      const { id, messages } = long();
      sendChunks(order(messages));
      assert.deepEqual(replies().map((r) => [r.id, r.ok]), [[id, true]], name);
    }
  });

  test("a piece still missing after the last one is given up with one error, not at once", () => {
    const { id, messages } = long();
    sendChunks([messages[0], messages[messages.length - 1]]);
    testing.advance(10);
    assert.deepEqual(replies(), []);
    testing.advance(kGapWait);
    assert.deepEqual(replies(), [{ error: "часть запроса потеряна", id }]);
    sendChunks(messages.slice(1));
    assert.equal(replies().length, 1);
  });

  test("more requests at once than can be kept, sent side by side: only the oldest is lost", () => {
    const started = Array.from({ length: 10 }, () => long());
    const rounds = Math.max(...started.map((r) => r.messages.length));
    for (let i = 0; i < rounds; i++) for (const r of started) if (i < r.messages.length) sendChunks([r.messages[i]]);
    const byId = new Map(replies().map((r) => [r.id, r]));
    assert.deepEqual(started.map((r) => byId.get(r.id)?.error ?? (byId.get(r.id)?.ok ? "ok" : "none")),
      ["часть запроса потеряна", "часть запроса потеряна", ...Array(8).fill("ok")]);
  });

  test("a request id longer than any the service makes is not answered, whole or in pieces", () => {
    const id = "a".repeat(65);
    testing.scriptEvent("tamiro:bridge", requestText("memory", {}, { id }).text);
    sendChunks(chunksOf(id, requestText("remember", { key: "k", value: "ж".repeat(120) }, { id }).text));
    testing.advance(kGapWait);
    assert.deepEqual(replies(), []);
    assert.equal(testing.dynamic.get("tamiro:memory"), undefined);
    const longest = "b".repeat(64);
    assert.equal(call("memory", {}, { id: longest }).id, longest);
  });

  test("a request whose own id differs from its pieces' id is refused under the pieces' id", () => {
    const outer = newId();
    const { text } = requestText("remember", { key: "k", value: "ж".repeat(120) }, { id: newId() });
    sendChunks(chunksOf(outer, text));
    assert.deepEqual(replies(), [{ error: "id запроса не совпадает с id его частей", id: outer }]);
    assert.equal(testing.dynamic.get("tamiro:memory"), undefined);
  });
});
