// What lasts and what moves: persistence across a reload of the world, the context, the
// companion ball following and coming back from its item, the player's settings and the horror
// scenario over game days.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { call, freshWorld, reloadWorld, testing } from "./world.mjs";

let player;
beforeEach(() => { player = freshWorld(); });

const ball = () => testing.entities.find((e) => e.typeId === "tamiro:companion");
const gap = (a, b) => Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z);

describe("persistence and context", () => {
  test("what the add-on keeps survives a reload of the world; another world has another id", () => {
    const id = call("context").result.world_id;
    call("set_karma", { value: 3 });
    call("remember", { key: "питомец", value: "кот Пушок" });
    call("set_home");
    call("expression", { value: "neutral" });
    testing.scriptEvent("tamiro:name", "Лучик");
    testing.scriptEvent("tamiro:character", "застенчивый");
    testing.scriptEvent("tamiro:horror", "on");
    call("transform_next_day");

    reloadWorld();
    const c = call("context").result;
    assert.equal(c.world_id, id);
    assert.equal(c.karma, 3);
    assert.deepEqual(c.memory, { "питомец": "кот Пушок" });
    assert.deepEqual(c.settings, { name: "Лучик", character: "застенчивый" });
    assert.equal(c.companion.expression, "neutral");
    assert.deepEqual([c.horror.enabled, c.horror.transform_day], [true, 1]);
    assert.deepEqual(call("home").result.home, { x: 0.5, y: 64, z: 0.5, dimension: "minecraft:overworld" });

    freshWorld();
    assert.notEqual(call("context").result.world_id, id);
  });

  test("the context holds the player's place, time, weather and a summary of the inventory", () => {
    call("give", { item: "bread", count: 5 });
    call("give", { item: "torch", count: 12 });
    player.location = { x: 3.25, y: 70, z: -8.64 };
    const c = call("context").result;
    assert.deepEqual(c.position, { x: 3.3, y: 70, z: -8.6 });
    assert.equal(c.dimension, "minecraft:overworld");
    assert.deepEqual(c.time, { day: 0, time_of_day: 1000, phase: "day", locked: false });
    assert.equal(c.weather, "clear");
    assert.deepEqual(c.inventory, { kinds: 2, top: [{ item: "minecraft:torch", count: 12 }, { item: "minecraft:bread", count: 5 }] });
  });

  test("a context too long for one line keeps its world id and shortens the memory", () => {
    for (let i = 0; i < 24; i++) call("remember", { key: `ключ-${i}`, value: "ы".repeat(150) });
    const reply = call("context");
    assert.match(reply.result.world_id, /^tamiro-/);
    assert.equal(reply.note, "список сокращён");
    assert.ok(Object.keys(reply.result.memory).length < 24);
  });

  test("settings that fill the line are shortened like the rest, so the context always fits", () => {
    testing.scriptEvent("tamiro:name", "@".repeat(32));
    testing.scriptEvent("tamiro:character", "@".repeat(300));
    for (let i = 0; i < 24; i++) call("remember", { key: `ключ-${i}`, value: "@".repeat(150) });
    const reply = call("context");
    assert.equal(reply.error, undefined);
    assert.match(reply.result.world_id, /^tamiro-/);
    assert.equal(reply.note, "список сокращён");
    assert.ok(reply.result.settings.character.length < 300);
    assert.match(reply.result.settings.character, /^@+$/);
  });

  test("damaged saved values read as defaults instead of failing", () => {
    testing.dynamic.set("tamiro:memory", "{not json");
    testing.dynamic.set("tamiro:karma", "many");
    testing.dynamic.set("tamiro:companion", JSON.stringify({ state: "flying", expression: 5 }));
    const c = call("context").result;
    assert.deepEqual([c.memory, c.karma, c.companion], [{}, 10, { state: "absent", expression: "happy" }]);
  });
});

describe("the companion", () => {
  test("it follows the player, stays when told, and keeps its expression on the ball", () => {
    call("spawn");
    call("expression", { value: "evil" });
    assert.equal(ball().getProperty("tamiro:expression"), "evil");
    player.location = { x: 20.5, y: 64, z: 10.5 };
    testing.advance(5);
    assert.ok(gap(ball().location, player.location) <= 3, JSON.stringify(ball().location));
    call("stay");
    const where = { ...ball().location };
    player.location = { x: -20.5, y: 64, z: 10.5 };
    testing.advance(40);
    assert.deepEqual(ball().location, where);
  });

  test("put away, it becomes one orb; using the orb brings it back and uses the orb up", () => {
    call("spawn");
    call("return_to_inventory");
    assert.equal(ball(), undefined);
    assert.equal(call("context").result.companion.state, "item");
    testing.useItem(player, "tamiro:companion_orb");
    assert.ok(ball() !== undefined);
    assert.equal(player.container.slots.filter(Boolean).length, 0);
    assert.equal(call("context").result.companion.state, "follow");
  });

  test("the player's name for it shows above the ball", () => {
    call("spawn");
    testing.scriptEvent("tamiro:name", "  Лучик  ");
    assert.equal(ball().nameTag, "Лучик");
  });
});

describe("the horror scenario", () => {
  test("only the player switches it; a planned demon comes with the next day, hunts, and ends", () => {
    testing.scriptEvent("tamiro:bridge", JSON.stringify({ args: {}, id: "h-1", op: "tamiro:horror", player: "Steve", world_id: "" }));
    assert.equal(call("horror_status").result.enabled, false);
    testing.scriptEvent("tamiro:horror", "on");
    call("spawn");
    call("transform_next_day");
    testing.advance(20);
    assert.equal(call("horror_status").result.demon, false);

    testing.setAbsoluteTime(24000 + 100);
    testing.advance(5);
    assert.equal(call("horror_status").result.demon, true);
    assert.deepEqual([ball().getProperty("tamiro:form"), ball().getProperty("tamiro:expression")], ["demon", "evil"]);
    testing.advance(200);
    assert.ok(player.effects.some((e) => e.type === "darkness"));
    assert.ok(testing.sounds.some((s) => s.id === "ambient.cave"));

    call("normal");
    assert.equal(ball().getProperty("tamiro:form"), "normal");
    const effects = player.effects.length;
    testing.advance(400);
    assert.equal(player.effects.length, effects);
  });

  test("switching it off ends a hunt and a plan", () => {
    testing.scriptEvent("tamiro:horror", "on");
    call("demon");
    testing.scriptEvent("tamiro:horror", "off");
    assert.deepEqual(call("horror_status").result, { enabled: false, demon: false, transform_day: null, day: 0 });
  });

  test("forgiving before the day takes the demon back", () => {
    testing.scriptEvent("tamiro:horror", "on");
    call("transform_next_day");
    call("forgive");
    testing.setAbsoluteTime(48000);
    testing.advance(10);
    assert.equal(call("horror_status").result.demon, false);
  });
});
