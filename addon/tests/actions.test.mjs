// Every action of the catalogue with arguments it should take and arguments it must refuse;
// a refusal leaves the world as it was.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { readFileSync } from "node:fs";
import { answer, call, freshWorld, testing } from "./world.mjs";

// The action names in catalogue order, from the one file that the service's tool is made from.
const catalogue = JSON.parse(readFileSync(new URL("../../catalogue/actions.json", import.meta.url), "utf8")).actions.map((a) => a.name);

let player;
beforeEach(() => { player = freshWorld(); });

const inventory = () => {
  const out = {};
  for (const s of player.container.slots) if (s) out[s.typeId] = (out[s.typeId] ?? 0) + s.amount;
  return out;
};

// What a refused action must not have touched.
function snapshot() {
  return JSON.stringify({
    dynamic: [...testing.dynamic],
    blocks: [...testing.dimension().blocks],
    inventory: inventory(),
    position: player.location,
    mode: player.gameMode,
    rules: testing.dimension().state.gameRules,
    weather: testing.weather,
    difficulty: testing.difficulty,
    entities: testing.entities.map((e) => [e.id, e.typeId, e.location]),
  });
}

// Lava around (x, z), from below the ground to above any place the add-on would look for a floor.
function lavaLake(x, z) {
  for (let dx = -4; dx <= 4; dx++)
    for (let dz = -4; dz <= 4; dz++)
      for (let y = 54; y <= 75; y++) testing.setBlock({ x: x + dx, y, z: z + dz }, "minecraft:lava");
}

// Good arguments: the reply's result, checked by `check` (which also sees the world).
const good = [
  ["context", {}, (r) => assert.equal(r.result.player, "Steve")],
  ["spawn", {}, (r) => { assert.equal(r.result.state, "follow"); assert.equal(testing.entities.filter((e) => e.typeId === "tamiro:companion").length, 1); }],
  ["set_time", { value: "night", always: true }, () => { assert.equal(testing.dimension().state.gameRules.doDayLightCycle, false); assert.equal(call("context").result.time.phase, "night"); }],
  ["set_time", { value: "day", always: "false" }, (r) => assert.deepEqual(r.result, { time: "day", locked: false })],
  ["set_time", { value: "normal" }, () => assert.equal(testing.dimension().state.gameRules.doDayLightCycle, true)],
  ["set_weather", { value: "thunder" }, () => { assert.equal(testing.weather, "Thunder"); assert.equal(call("context").result.weather, "thunder"); }],
  ["set_karma", { value: 20 }, () => assert.equal(call("context").result.karma, 20)],
  ["set_karma", { value: "0" }, () => assert.equal(call("context").result.karma, 0)],
  ["expression", { value: "Evil" }, () => assert.equal(call("context").result.companion.expression, "evil")],
  ["inventory", {}, (r) => assert.deepEqual(r.result.items, [])],
  ["nearby", {}, (r) => assert.deepEqual(r.result.entities, [])],
  ["look", {}, (r) => assert.deepEqual(r.result, { block: null })],
  ["find_ore", { block: "diamond_ore", radius: 5 }, (r) => assert.deepEqual(r.result.position, { x: 2, y: 60, z: 0 }), () => testing.setBlock({ x: 2, y: 60, z: 0 }, "minecraft:diamond_ore")],
  ["find_ore", {}, (r) => assert.deepEqual([r.result.found, r.result.radius], [false, 8])],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "oak_planks" }, { x: 1, y: 1, z: 0, block: "minecraft:glass" }] },
    () => assert.deepEqual([testing.blockAt({ x: 1, y: 64, z: 0 }), testing.blockAt({ x: 1, y: 65, z: 0 })], ["minecraft:oak_planks", "minecraft:glass"])],
  ["give", { item: "bread", count: 64 }, () => assert.deepEqual(inventory(), { "minecraft:bread": 64 })],
  ["give", { item: "minecraft:diamond_sword", count: 3 }, () => assert.deepEqual(inventory(), { "minecraft:diamond_sword": 3 })],
  ["teleport", { x: 10, y: 64, z: -20 }, () => assert.deepEqual(player.location, { x: 10.5, y: 64, z: -19.5 })],
  ["teleport", { x: 10, y: 70, z: -20 }, () => assert.deepEqual(player.location, { x: 10.5, y: 64, z: -19.5 })],
  ["teleport", { x: "10.4", y: " 64 ", z: "-2e1" }, () => assert.deepEqual(player.location, { x: 10.5, y: 64, z: -19.5 })],
  ["adjust_karma", { delta: "+3" }, (r) => assert.equal(r.result.karma, 13)],
  ["set_home", {}, () => assert.deepEqual(call("home").result.home, { x: 0.5, y: 64, z: 0.5, dimension: "minecraft:overworld" })],
  ["go_home", {}, () => assert.deepEqual(player.location, { x: 0.5, y: 64, z: 0.5 }), () => { call("set_home"); player.location = { x: 20, y: 64, z: 20 }; }],
  ["set_gamemode", { value: "creative" }, () => assert.equal(player.gameMode, "Creative")],
  ["set_difficulty", { value: "peaceful" }, () => assert.equal(testing.difficulty, "Peaceful")],
  ["set_gamerule", { rule: "KeepInventory", value: "true" }, () => assert.equal(testing.dimension().state.gameRules.keepInventory, true)],
  ["set_gamerule", { rule: "pvp", value: false }, () => assert.equal(testing.dimension().state.gameRules.pvp, false)],
  ["remember", { key: "цвет", value: "синий" }, () => assert.deepEqual(call("memory").result.memory, { "цвет": "синий" })],
  ["remember", { key: "число", value: 7 }, () => assert.deepEqual(call("context").result.memory, { "число": "7" })],
  ["forget", { key: "цвет" }, (r) => assert.deepEqual(r.result, { forgotten: true, memory: {} }), () => call("remember", { key: "цвет", value: "синий" })],
  ["forget", { key: "нет" }, (r) => assert.equal(r.result.forgotten, false)],
  ["memory", {}, (r) => assert.deepEqual(r.result.memory, {})],
  ["demon", {}, () => assert.equal(call("horror_status").result.demon, true), () => testing.scriptEvent("tamiro:horror", "on")],
  ["normal", {}, () => assert.equal(call("horror_status").result.demon, false), () => { testing.scriptEvent("tamiro:horror", "on"); call("demon"); }],
  ["play_sound", { sound: "tamiro.purr" }, () => assert.equal(testing.sounds.at(-1).id, "mob.cat.purr")],
  ["play_sound", { sound: "hello" }, () => assert.equal(testing.sounds.at(-1).id, "random.orb")],
  ["items", { prefix: "diamond_" }, (r) => { assert.ok(r.result.items.includes("minecraft:diamond_sword")); assert.ok(r.result.items.every((i) => i.startsWith("minecraft:diamond_"))); }],
  ["items", {}, (r) => assert.equal(r.result.items.length, 40)],
  ["drop_item", { item: "bread", count: 5 }, () => {
    assert.deepEqual(inventory(), { "minecraft:bread": 1 });
    assert.equal(testing.entities.filter((e) => e.typeId === "minecraft:item").reduce((n, e) => n + e.item.amount, 0), 5);
  }, () => call("give", { item: "bread", count: 6 })],
  ["favorite_song", {}, (r) => assert.equal(testing.sounds.at(-1).id, r.result.playing)],
  ["stop_song", {}, (r) => assert.equal(r.result.stopped, true), () => call("favorite_song")],
  ["return_to_inventory", {}, () => {
    assert.deepEqual(inventory(), { "tamiro:companion_orb": 1 });
    assert.equal(testing.entities.filter((e) => e.typeId === "tamiro:companion").length, 0);
  }, () => call("spawn")],
  ["follow", {}, (r) => assert.equal(r.result.state, "follow"), () => call("spawn")],
  ["stay", {}, () => assert.equal(call("context").result.companion.state, "stay"), () => call("spawn")],
  ["home", {}, (r) => assert.equal(r.result.home, null)],
  ["adjust_karma", { delta: -3 }, (r) => assert.equal(r.result.karma, 7)],
  ["adjust_karma", { delta: 20 }, (r) => assert.equal(r.result.karma, 20)],
  ["sounds", {}, (r) => assert.ok(r.result.sounds.includes("tamiro.hello"))],
  ["horror_status", {}, (r) => assert.deepEqual(r.result, { enabled: false, demon: false, transform_day: null, day: 0 })],
  ["transform_next_day", {}, (r) => assert.equal(r.result.transform_day, 1), () => testing.scriptEvent("tamiro:horror", "on")],
  ["forgive", {}, (r) => assert.equal(r.result.transform_day, null), () => { testing.scriptEvent("tamiro:horror", "on"); call("transform_next_day"); }],
  ["apologize", {}, (r) => assert.deepEqual(r.result, { karma: 11, accepted: true })],
];

// Bad arguments, or a world that says no: the exact Russian text, and nothing changed.
const bad = [
  ["follow", {}, "Тамиро сейчас не в мире"],
  ["stay", {}, "Тамиро убран в предмет; сначала позови его (spawn)", () => { call("spawn"); call("return_to_inventory"); }],
  ["set_time", { value: "noon" }, "неверный аргумент value: допустимо: day, night, normal"],
  ["set_time", { value: "day", always: "yes" }, "неверный аргумент always: нужно true или false"],
  ["set_weather", {}, "нет аргумента value"],
  ["set_weather", { value: "snow" }, "неверный аргумент value: допустимо: clear, rain, thunder"],
  ["set_karma", { value: 21 }, "неверный аргумент value: целое число от 0 до 20"],
  ["set_karma", { value: 2.5 }, "неверный аргумент value: целое число от 0 до 20"],
  ["set_karma", { value: "много" }, "неверный аргумент value: нужно число"],
  ["expression", { value: "sad" }, "неверный аргумент value: допустимо: happy, neutral, evil"],
  ["find_ore", { block: "minecraft:unobtainium" }, "нет такого блока: minecraft:unobtainium"],
  ["find_ore", { radius: 13 }, "неверный аргумент radius: целое число от 1 до 12"],
  ["find_ore", { radius: 0 }, "неверный аргумент radius: целое число от 1 до 12"],
  ["build", {}, "неверный аргумент blocks: нужен непустой список"],
  ["build", { blocks: [] }, "неверный аргумент blocks: нужен непустой список"],
  ["build", { blocks: Array.from({ length: 257 }, (_, i) => ({ x: i % 8, y: 1 + Math.floor(i / 64), z: Math.floor(i / 8) % 8, block: "stone" })) }, "слишком много блоков (не больше 256)"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 17, y: 0, z: 0, block: "stone" }] }, "блок вне радиуса 16 от игрока"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 0, y: -1, z: 0, block: "glass" }] }, "место занято: строю только в воздухе"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 1, y: 0, z: 0, block: "glass" }] }, "место занято: строю только в воздухе"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 2, y: 0, z: 0, block: "tnt" }] }, "этот блок строить нельзя: minecraft:tnt"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 2, y: 0, z: 0, block: "lava" }] }, "этот блок строить нельзя: minecraft:lava"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, { x: 2, y: 0, block: "stone" }] }, "нет аргумента z"],
  ["build", { blocks: [{ x: 1, y: 0, z: 0, block: "stone" }, "stone"] }, "аргументы должны быть объектом"],
  ["build", { blocks: [{ x: 10, y: 0, z: 0, block: "stone" }] }, "эта часть мира не загружена", () => { testing.dimension().state.loadedRadius = 5; }],
  ["give", { item: "minecraft:unobtainium" }, "нет такого предмета: minecraft:unobtainium"],
  ["give", { item: "command_block" }, "этот предмет выдавать нельзя (только для оператора): minecraft:command_block"],
  ["give", { item: "bread", count: 65 }, "неверный аргумент count: целое число от 1 до 64"],
  ["give", { item: "bread", count: 0 }, "неверный аргумент count: целое число от 1 до 64"],
  ["give", { count: 1 }, "нет аргумента item"],
  ["teleport", { x: 10, y: 64 }, "нет аргумента z"],
  ["teleport", { x: "Infinity", y: 64, z: 0 }, "неверный аргумент x: нужно число"],
  ["teleport", { x: 500, y: 64, z: 0 }, "эта часть мира не загружена"],
  ["teleport", { x: 5, y: 10, z: 5 }, "там небезопасно стоять"],
  ["teleport", { x: 5, y: 64, z: 5 }, "там небезопасно стоять", () => lavaLake(5, 5)],
  ["teleport", { x: "0x10", y: 64, z: 0 }, "неверный аргумент x: нужно число"],
  ["teleport", { x: "1e1", y: "64", z: " 0b1" }, "неверный аргумент z: нужно число"],
  ["set_karma", { value: "0x5" }, "неверный аргумент value: нужно число"],
  ["go_home", {}, "дом ещё не задан"],
  ["set_gamemode", { value: "god" }, "неверный аргумент value: допустимо: survival, creative, adventure, spectator"],
  ["set_difficulty", { value: 3 }, "неверный аргумент value: допустимо: peaceful, easy, normal, hard"],
  ["set_gamerule", { rule: "commandblocksenabled", value: true }, "неверный аргумент rule: допустимо: keepinventory, mobgriefing, dodaylightcycle, doweathercycle, dofiretick, pvp"],
  ["set_gamerule", { rule: "pvp" }, "нет аргумента value"],
  ["remember", { key: "", value: "x" }, "неверный аргумент key: нужен непустой текст"],
  ["remember", { key: "k".repeat(41), value: "x" }, "неверный аргумент key: не длиннее 40 символов"],
  ["remember", { key: "k", value: "v".repeat(161) }, "неверный аргумент value: не длиннее 160 символов"],
  ["remember", { key: "k", value: { nested: true } }, "неверный аргумент value: нужен непустой текст"],
  ["remember", { key: "новое", value: "x" }, "память заполнена; забудь что-нибудь (forget)", () => { for (let i = 0; i < 24; i++) call("remember", { key: `k${i}`, value: "v" }); }],
  ["forget", {}, "нет аргумента key"],
  ["demon", {}, "хоррор выключен в настройках мира"],
  ["demon", {}, "демон уже здесь", () => { testing.scriptEvent("tamiro:horror", "on"); call("demon"); }],
  ["normal", {}, "Тамиро и так не демон"],
  ["play_sound", { sound: "mob.wither.death" }, "неизвестный звук: mob.wither.death"],
  ["play_sound", {}, "нет аргумента sound"],
  ["items", { prefix: 5 }, "неверный аргумент prefix: нужен непустой текст"],
  ["drop_item", { item: "bread", count: 7 }, "в инвентаре только 6 × minecraft:bread", () => call("give", { item: "bread", count: 6 })],
  ["drop_item", { item: "diamond" }, "в инвентаре только 0 × minecraft:diamond"],
  ["return_to_inventory", {}, "Тамиро уже в предмете", () => { call("spawn"); call("return_to_inventory"); }],
  ["return_to_inventory", {}, "в инвентаре нет места", () => { call("spawn"); for (let i = 0; i < 36; i++) call("give", { item: "diamond_sword" }); }],
  ["adjust_karma", { delta: "+" }, "неверный аргумент delta: нужно число"],
  ["adjust_karma", { delta: 21 }, "неверный аргумент delta: целое число от -20 до 20"],
  ["transform_next_day", {}, "хоррор выключен в настройках мира"],
  ["forgive", {}, "нечего прощать: превращение не назначено"],
  ["apologize", {}, "Тамиро уже извинился только что", () => call("apologize")],
];

describe("actions", () => {
  test("each action does what it says with good arguments", async () => {
    for (const [op, args, check, setUp] of good) {
      player = freshWorld();
      setUp?.();
      const reply = await answer(op, args);
      assert.equal(reply.error, undefined, `${op} ${JSON.stringify(args)}: ${reply.error}`);
      if (op !== "context") assert.deepEqual([reply.ok, reply.op], [true, op]);
      check(reply);
    }
  });

  test("bad arguments are refused with a clear text and change nothing", () => {
    for (const [op, args, error, setUp] of bad) {
      player = freshWorld();
      setUp?.();
      const before = snapshot();
      const reply = call(op, args);
      assert.equal(reply.error, error, `${op} ${JSON.stringify(args)}`);
      assert.equal(snapshot(), before, `${op} ${JSON.stringify(args)} changed the world`);
    }
  });

  test("every action of the catalogue is covered by both tables or needs no arguments", async () => {
    assert.equal(catalogue.length, 38);
    const tried = new Set(good.map(([op]) => op));
    assert.deepEqual(catalogue.filter((op) => !tried.has(op)), []);
    for (const op of catalogue) assert.notEqual((await answer(op, {})).error, `неизвестное действие: ${op}`);
  });
});
