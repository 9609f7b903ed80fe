// A world as it is with several players and areas that are not loaded: each request acts for
// its own player, each player's ball follows its owner and stays one ball, a home in another
// dimension is reached, and a long scan waits its turn over ticks.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { answer, call, freshWorld, requestText, replies, testing } from "./world.mjs";

let steve;
beforeEach(() => { steve = freshWorld(); });

const balls = () => testing.entities.filter((e) => e.typeId === "tamiro:companion");
const gap = (a, b) => Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z);
const nether = () => testing.dimension("minecraft:nether");

// A home set in the Nether at (8.5, 64, 8.5); `meanwhile` changes the world there before the
// player goes back to the Overworld's origin, where the Nether is no longer loaded.
function homeInTheNether(meanwhile = () => {}) {
  steve.teleport({ x: 8.5, y: 64, z: 8.5 }, { dimension: nether() });
  testing.advance(5);
  call("set_home");
  meanwhile();
  steve.teleport({ x: 0.5, y: 64, z: 0.5 }, { dimension: testing.dimension() });
  testing.advance(5);
}

// The one ball within reach, beside `player`, after `gone` (balls that must have been removed).
function oneBallWith(player, gone = []) {
  for (const b of gone) assert.ok(!balls().some((x) => x.id === b.id), `ball ${b.id} is still there`);
  const out = balls().filter((b) => b.isValid);
  assert.equal(out.length, 1);
  assert.ok(gap(out[0].location, player.location) <= 3, JSON.stringify(out[0].location));
  return out[0];
}

describe("several players", () => {
  test("a request acts for its own player; one without a name acts for the player who sent it", () => {
    const alex = testing.addPlayer("Alex", { x: 30.5, y: 64, z: 0.5 });
    assert.equal(call("context", {}, { player: "Alex" }).result.player, "Alex");
    const { text } = requestText("context", {}, { player: "" });
    testing.scriptEvent("tamiro:bridge", text, alex);
    assert.equal(replies().at(-1).result.player, "Alex");
    assert.equal(testing.tells.at(-1).sender, "Alex");
    call("give", { item: "bread", count: 2 }, { player: "Alex" });
    assert.deepEqual([steve.container.emptySlotsCount, alex.container.emptySlotsCount], [36, 35]);
  });

  test("a request for a player who is not in the world is refused, told by the player who sent it", () => {
    testing.addPlayer("Alex");
    const reply = call("give", { item: "bread" }, { player: "Ghost" });
    assert.equal(reply.error, "игрок не найден в мире");
    assert.equal(testing.tells.at(-1).sender, "Steve");
  });

  test("each player's ball follows its owner, and each keeps its own state", () => {
    const alex = testing.addPlayer("Alex", { x: 30.5, y: 64, z: 0.5 });
    call("spawn", {}, { player: "Alex" });
    alex.location = { x: 40.5, y: 64, z: 10.5 };
    testing.advance(10);
    assert.equal(balls().length, 1);
    assert.ok(gap(balls()[0].location, alex.location) <= 3, JSON.stringify(balls()[0].location));
    assert.equal(call("context").result.companion.state, "absent");
    assert.equal(call("follow").error, "Тамиро сейчас не в мире");
    call("spawn");
    call("stay", {}, { player: "Alex" });
    steve.location = { x: -20.5, y: 64, z: 0.5 };
    testing.advance(10);
    const [ofAlex, ofSteve] = [call("context", {}, { player: "Alex" }).result.companion, call("context").result.companion];
    assert.deepEqual([ofAlex.state, ofSteve.state], ["stay", "follow"]);
    assert.equal(balls().filter((b) => gap(b.location, steve.location) <= 3).length, 1);
  });

  test("a save from before several players keeps its ball: the first player who asks takes it over", () => {
    const old = testing.spawn("tamiro:companion", { x: 2, y: 65.6, z: 0.5 });
    testing.dynamic.set("tamiro:companion", JSON.stringify({ state: "follow", expression: "evil", entityId: old.id }));
    testing.advance(10);
    assert.deepEqual(balls().map((b) => b.id), [old.id]);
    assert.deepEqual(call("context").result.companion, { state: "follow", expression: "evil" });
    call("expression", { value: "happy" });
    assert.equal(testing.dynamic.get("tamiro:companion"), undefined);
    testing.addPlayer("Alex");
    assert.deepEqual(call("context", {}, { player: "Alex" }).result.companion, { state: "absent", expression: "happy" });
    testing.advance(10);
    assert.deepEqual(balls().map((b) => b.id), [old.id]);
  });

  test("the demon hunts the player who called it", () => {
    const alex = testing.addPlayer("Alex", { x: 30.5, y: 64, z: 0.5 });
    testing.scriptEvent("tamiro:horror", "on");
    call("demon", {}, { player: "Alex" });
    testing.advance(400);
    assert.ok(alex.effects.some((e) => e.type === "darkness"));
    assert.deepEqual(steve.effects, []);
    assert.ok(testing.sounds.filter((s) => s.id === "ambient.cave").every((s) => s.player === "Alex"));
  });

  test("a planned demon comes for the player who planned it", () => {
    const alex = testing.addPlayer("Alex", { x: 30.5, y: 64, z: 0.5 });
    testing.scriptEvent("tamiro:horror", "on");
    call("spawn", {}, { player: "Alex" });
    call("spawn");
    call("transform_next_day", {}, { player: "Alex" });
    testing.setAbsoluteTime(24000 + 100);
    testing.advance(250);
    assert.ok(alex.effects.some((e) => e.type === "darkness"));
    assert.deepEqual(steve.effects, []);
  });
});

describe("areas that are not loaded", () => {
  test("go_home reaches a home in another dimension once its area has loaded", async () => {
    homeInTheNether();
    assert.equal(nether().isChunkLoaded({ x: 8, y: 64, z: 8 }), false);
    const reply = await answer("go_home");
    assert.equal(reply.error, undefined);
    assert.deepEqual(reply.result, { position: { x: 8.5, y: 64, z: 8.5 }, dimension: "minecraft:nether" });
    assert.equal(steve.dimension.id, "minecraft:nether");
    assert.deepEqual(steve.location, { x: 8.5, y: 64, z: 8.5 });
    assert.deepEqual(testing.tickingAreas, []);
  });

  test("a home that turns out unsafe once loaded is refused and the player stays", async () => {
    homeInTheNether(() => {
      for (let x = 4; x <= 12; x++)
        for (let z = 4; z <= 12; z++)
          for (let y = 54; y <= 75; y++) nether().blocks.set(`${x},${y},${z}`, "minecraft:lava");
    });
    const reply = await answer("go_home");
    assert.equal(reply.error, "там небезопасно стоять");
    assert.deepEqual([steve.dimension.id, steve.location], ["minecraft:overworld", { x: 0.5, y: 64, z: 0.5 }]);
    assert.deepEqual(testing.tickingAreas, []);
  });

  test("a home whose area takes too long is given up in time, and the late area moves no one", async () => {
    homeInTheNether();
    testing.state.loadTicks = 300;
    const reply = await answer("go_home");
    assert.equal(reply.error, "мир не успел выполнить действие");
    testing.advance(100);
    for (let i = 0; i < 5; i++) await new Promise(setImmediate);
    assert.deepEqual([steve.dimension.id, steve.location], ["minecraft:overworld", { x: 0.5, y: 64, z: 0.5 }]);
    assert.deepEqual(testing.tickingAreas, []);
  });

  test("two players going home at once both arrive", async () => {
    const alex = testing.addPlayer("Alex");
    homeInTheNether();
    for (const name of ["Steve", "Alex"]) testing.scriptEvent("tamiro:bridge", requestText("go_home", {}, { player: name }).text);
    testing.advance(5);
    for (let i = 0; i < 5; i++) await new Promise(setImmediate);
    assert.deepEqual(replies().slice(-2).map((r) => r.result?.dimension), ["minecraft:nether", "minecraft:nether"]);
    assert.deepEqual([steve.dimension.id, alex.dimension.id], ["minecraft:nether", "minecraft:nether"]);
  });

  test("a player who leaves while their home loads is not moved; the reply still reaches the service", async () => {
    testing.addPlayer("Alex");
    homeInTheNether();
    testing.scriptEvent("tamiro:bridge", requestText("go_home", {}, { player: "Alex" }).text);
    testing.removePlayer("Alex");
    testing.advance(5);
    for (let i = 0; i < 5; i++) await new Promise(setImmediate);
    assert.equal(replies().at(-1).error, "игрок не найден в мире");
    assert.equal(testing.tells.at(-1).sender, "Steve");
    assert.deepEqual(testing.tickingAreas, []);
  });

  test("a ball left in an unloaded area is replaced by one new ball, and the old one goes when it loads", () => {
    call("spawn");
    const old = balls()[0];
    call("stay");
    steve.location = { x: 500.5, y: 64, z: 0.5 };
    testing.advance(10);
    assert.equal(old.isValid, false);
    call("spawn");
    assert.equal(balls().length, 2);
    const second = balls().find((b) => b.id !== old.id);
    steve.location = { x: 0.5, y: 64, z: 0.5 };
    testing.advance(20);
    oneBallWith(steve, [old]);
    // Back where the second ball was left: it goes too, and one ball is with the player.
    steve.location = { x: 500.5, y: 64, z: 0.5 };
    testing.advance(20);
    oneBallWith(steve, [second]);
  });

  test("a following ball left behind comes along anew", () => {
    call("spawn");
    steve.teleport({ x: 0.5, y: 64, z: 0.5 }, { dimension: testing.dimension("minecraft:the_end") });
    steve.location = { x: 900.5, y: 64, z: 0.5 };
    testing.advance(20);
    assert.equal(oneBallWith(steve).dimension.id, "minecraft:the_end");
  });

  test("another player's ball is no stray", () => {
    testing.addPlayer("Alex");
    call("spawn", {}, { player: "Alex" });
    call("spawn");
    testing.advance(20);
    assert.equal(balls().filter((b) => b.isValid).length, 2);
  });
});

describe("long scans", () => {
  test("find_ore over radius 12 is spread over ticks and still finds the nearest", async () => {
    testing.setBlock({ x: 10, y: 60, z: 3 }, "minecraft:gold_ore");
    testing.setBlock({ x: -2, y: 58, z: -9 }, "minecraft:gold_ore");
    testing.resetPeakReads();
    const reply = await answer("find_ore", { block: "gold_ore", radius: 12 });
    assert.deepEqual(reply.result, { block: "minecraft:gold_ore", found: true, position: { x: -2, y: 58, z: -9 }, distance: 11 });
    assert.ok(testing.peakReads <= 4096, `${testing.peakReads} blocks read in one tick`);
  });
});

describe("a tidy world", () => {
  const record = () => JSON.parse(testing.dynamic.get("tamiro:companions"));
  const day = 24 * 60 * 60 * 1000;
  const realNow = Date.now;
  // Visitors come one after another to a place far from Steve, call their ball and leave.
  function visitors(names) {
    for (const name of names) {
      testing.addPlayer(name, { x: 1000.5, y: 64, z: 0.5 });
      const reply = call("spawn", {}, { player: name });
      assert.equal(reply.error, undefined, name);
      testing.removePlayer(name);
    }
  }
  const ballsThere = () => {
    steve.location = { x: 1000.5, y: 64, z: 3.5 };
    testing.advance(20);
    return balls().filter((b) => b.isValid && b.location.x > 900);
  };

  test("hundreds of visitors: the record keeps the latest 64, and the others' balls go", () => {
    visitors(Array.from({ length: 420 }, (_, i) => `Visitor-with-a-long-name-${i}`));
    const kept = Object.keys(record());
    assert.equal(kept.length, 64);
    assert.ok(kept.includes("Visitor-with-a-long-name-419") && !kept.includes("Visitor-with-a-long-name-355"));
    assert.equal(call("spawn").error, undefined);
    call("stay");
    assert.equal(ballsThere().length, 63);
  });

  test("players not seen for 30 days are dropped with their balls", (t) => {
    t.after(() => { Date.now = realNow; });
    const start = realNow();
    Date.now = () => start;
    visitors(["Old", "Older"]);
    Date.now = () => start + 20 * day;
    visitors(["Recent"]);
    Date.now = () => start + 31 * day;
    call("spawn");
    call("stay");
    assert.deepEqual(Object.keys(record()).sort(), ["Recent", "Steve"]);
    assert.deepEqual(ballsThere().length, 1);
  });

  test("a player who stays is written down again as seen, and not dropped", (t) => {
    t.after(() => { Date.now = realNow; });
    const start = realNow();
    Date.now = () => start;
    call("spawn");
    for (let d = 1; d <= 40; d++) {
      Date.now = () => start + d * day;
      testing.advance(5);
    }
    visitors(["Later"]);
    assert.deepEqual(Object.keys(record()).sort(), ["Later", "Steve"]);
  });

  test("long names: the record is written only while it stays well under the game's limit", () => {
    visitors(Array.from({ length: 64 }, (_, i) => `${"ж".repeat(300)}${i}`));
    const text = testing.dynamic.get("tamiro:companions");
    assert.ok(Buffer.byteLength(text) <= 16000, `${Buffer.byteLength(text)} bytes`);
    assert.ok(Object.keys(JSON.parse(text)).includes(`${"ж".repeat(300)}63`));
  });
});

describe("one player's trouble stays theirs", () => {
  test("a ball that cannot be placed on the Nether's roof stops neither another player's hunt nor a plan; it is logged once a minute", (t) => {
    const warnings = [];
    const warn = console.warn;
    console.warn = (...a) => warnings.push(a.join(" "));
    t.after(() => { console.warn = warn; });
    const alex = testing.addPlayer("Alex", { x: 300.5, y: 64, z: 0.5 });
    const sam = testing.addPlayer("Sam", { x: -300.5, y: 64, z: 0.5 });
    testing.scriptEvent("tamiro:horror", "on");
    call("spawn");
    call("demon", {}, { player: "Alex" });
    steve.teleport({ x: 0.5, y: 128, z: 0.5 }, { dimension: nether() });
    testing.advance(1100);
    assert.ok(alex.effects.some((e) => e.type === "darkness"));
    assert.equal(warnings.filter((w) => w.includes("Steve")).length, 1, warnings.join("\n"));
    // A plan made now comes with its day although Steve's ball still fails.
    call("normal", {}, { player: "Alex" });
    call("transform_next_day", {}, { player: "Sam" });
    testing.setAbsoluteTime(24000 * 2 + 100);
    testing.advance(300);
    assert.ok(sam.effects.some((e) => e.type === "darkness"));
    assert.equal(warnings.filter((w) => w.includes("Steve")).length, 2, warnings.join("\n"));
  });

  test("a player who leaves while their own find_ore or go_home runs: the reply is dropped quietly", async (t) => {
    const rejections = [];
    const onRejection = (e) => rejections.push(e);
    process.on("unhandledRejection", onRejection);
    t.after(() => process.off("unhandledRejection", onRejection));
    // A home far away, so that it must load first.
    steve.location = { x: 600.5, y: 64, z: 0.5 };
    testing.advance(5);
    call("set_home");
    steve.location = { x: 0.5, y: 64, z: 0.5 };
    testing.advance(5);
    for (const op of ["find_ore", "go_home"]) {
      const alex = testing.addPlayer("Alex", { x: 200.5, y: 64, z: 0.5 });
      testing.advance(1);
      const args = op === "find_ore" ? { block: "gold_ore", radius: 12 } : {};
      const before = testing.tells.length;
      testing.scriptEvent("tamiro:bridge", requestText(op, args, { player: "Alex" }).text, alex);
      testing.removePlayer("Alex");
      for (let i = 0; i < 300; i++) {
        testing.advance(1);
        await new Promise(setImmediate);
      }
      assert.deepEqual(testing.tells.slice(before).map((t) => [t.sender, t.text]), [], op);
      assert.deepEqual(rejections, [], op);
    }
    assert.deepEqual(testing.tickingAreas, []);
  });
});
