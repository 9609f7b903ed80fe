// What a careless or mischievous model must not get done: building into a body, building or
// handing out what explodes, burns, floods, traps or belongs to operators, and reaching past
// the add-on's tables with the names of JavaScript's own object members.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { MinecraftBlockTypes, MinecraftItemTypes } from "@minecraft/vanilla-data";
import { call, freshWorld, testing } from "./world.mjs";

let player;
beforeEach(() => { player = freshWorld(); });

const world = () => JSON.stringify({ blocks: [...testing.dimension().blocks], dynamic: [...testing.dynamic] });
const stone = (x, y, z) => ({ x, y, z, block: "stone" });

describe("building around bodies", () => {
  // The player stands at (0.5, 64, 0.5): feet in cell y 64, head in 65 (relative y 0 and 1).
  const cases = [
    { name: "the player's feet", blocks: [stone(0, 0, 0)] },
    { name: "the player's head", blocks: [stone(2, 0, 0), stone(0, 1, 0)] },
    { name: "another player", setUp: () => testing.addPlayer("Alex", { x: 5.5, y: 64, z: 5.5 }), blocks: [stone(5, 1, 5)] },
    { name: "a body across a cell border", setUp: () => { player.location = { x: 0.9, y: 64, z: 0.5 }; }, blocks: [stone(1, 0, 0)] },
    { name: "the ball", setUp: () => call("spawn"), blocks: [stone(-2, 1, 0)] },
    { name: "a creature", setUp: () => testing.spawn("minecraft:cow", { x: -3.5, y: 64, z: 2.5 }), blocks: [stone(-4, 0, 2)] },
  ];

  test("a block in a cell a body fills is refused, and nothing of the build is placed", () => {
    for (const c of cases) {
      player = freshWorld();
      c.setUp?.();
      const before = world();
      const reply = call("build", { blocks: c.blocks });
      assert.equal(reply.error, "место занято: там кто-то стоит", c.name);
      assert.equal(world(), before, c.name);
    }
  });

  test("cells beside a body and above a head are built as before", () => {
    testing.addPlayer("Alex", { x: 5.5, y: 64, z: 5.5 });
    const reply = call("build", { blocks: [stone(1, 0, 0), stone(0, 2, 0), stone(5, 2, 5), stone(6, 0, 5)] });
    assert.deepEqual(reply.result, { placed: 4 });
  });

  test("a block that falls is not built, not even onto something that would hold it", () => {
    const before = world();
    for (const block of ["sand", "minecraft:damaged_anvil", "white_concrete_powder"]) {
      const reply = call("build", { blocks: [{ x: 3, y: 0, z: 0, block: "stone" }, { x: 3, y: 1, z: 0, block }] });
      assert.equal(reply.error, `этот блок строить нельзя: ${block.includes(":") ? block : `minecraft:${block}`}`);
    }
    assert.equal(world(), before);
  });
});

// The families, by what their members do; every vanilla id that matches one is refused.
const blockFamilies = [
  ["взрывается", (id) => /tnt/.test(id) || id === "minecraft:respawn_anchor"],
  ["горит или жжёт", (id) => /(^minecraft:|_)fire$|campfire$|lava$|^minecraft:magma$/.test(id)],
  ["разливается", (id) => /water$|^minecraft:bubble_column$|^minecraft:frosted_ice$/.test(id)],
  ["ранит или ловит", (id) => /^minecraft:(cactus|sweet_berry_bush|wither_rose|powder_snow|web|pointed_dripstone)$|^minecraft:infested_/.test(id)],
  ["только для оператора", (id) => /command_block|^minecraft:structure_(block|void)$|^minecraft:(jigsaw|barrier|border_block|allow|deny|vault|end_gateway)$|bedrock|^minecraft:light_block|spawner$|portal/.test(id)],
];
const itemFamilies = [
  ["только для оператора", blockFamilies[4][1]],
  ["вызывает существо", (id) => /spawn_egg$/.test(id)],
  ["ловушка", (id) => /^minecraft:infested_/.test(id)],
  ["только в творческом режиме", (id) => /^minecraft:(frosted_ice|reinforced_deepslate|budding_amethyst|petrified_oak_slab)$/.test(id)],
];

describe("what is never built or given", () => {
  test("every vanilla block of a family that explodes, burns, floods, traps or belongs to operators is refused", () => {
    const ids = Object.values(MinecraftBlockTypes);
    for (const [why, member] of blockFamilies) {
      const members = ids.filter(member);
      assert.ok(members.length > 0, why);
      for (const id of members) {
        const reply = call("build", { blocks: [stone(1, 0, 0), { x: 2, y: 0, z: 0, block: id }] });
        assert.equal(reply.error, `этот блок строить нельзя: ${id}`, id);
      }
    }
    assert.equal(testing.dimension().blocks.size, 0);
  });

  test("named examples: every TNT, every light level, every spawner, beds in any dimension; ordinary blocks are built", () => {
    const refused = ["underwater_tnt", "tnt", "light_block_0", "light_block_7", "mob_spawner", "trial_spawner", "soul_fire",
      "flowing_water", "infested_deepslate", "end_portal_frame", "structure_void", "repeating_command_block", "bed", "fire_coral_block", "waterlily"];
    for (const id of refused) assert.equal(call("build", { blocks: [{ x: 1, y: 0, z: 0, block: id }] }).error, `этот блок строить нельзя: minecraft:${id}`, id);
    const allowed = ["oak_planks", "glass", "torch", "lantern", "stone_bricks", "white_wool"];
    allowed.forEach((id, i) => assert.equal(call("build", { blocks: [{ x: 1 + i, y: 0, z: 3, block: id }] }).error, undefined, id));
  });

  test("every vanilla item of a forbidden family is refused as not allowed; boss eggs among them", () => {
    const ids = Object.values(MinecraftItemTypes);
    for (const [why, member] of itemFamilies) {
      const members = ids.filter(member);
      assert.ok(members.length > 0, why);
      for (const id of members) assert.equal(call("give", { item: id }).error, `этот предмет выдавать нельзя (${why}): ${id}`, id);
    }
    for (const id of ["wither_spawn_egg", "ender_dragon_spawn_egg", "light_block_15", "light_block_3", "structure_void", "command_block_minecart",
      "frosted_ice", "reinforced_deepslate", "budding_amethyst"]) {
      assert.match(call("give", { item: id }).error, /^этот предмет выдавать нельзя/, id);
    }
    assert.equal(player.container.emptySlotsCount, 36);
    for (const id of ["bread", "tnt", "oak_planks", "diamond_pickaxe", "torch"]) assert.equal(call("give", { item: id }).error, undefined, id);
  });
});

describe("names of JavaScript's own members", () => {
  const names = ["__proto__", "constructor", "toString", "hasOwnProperty", "valueOf"];

  test("are ordinary memory keys: kept, counted, listed and forgotten like any other", () => {
    for (const key of names) assert.equal(call("forget", { key }).result.forgotten, false, key);
    for (let i = 0; i < 24 - names.length; i++) call("remember", { key: `k${i}`, value: "v" });
    for (const key of names) assert.equal(call("remember", { key, value: key.toUpperCase() }).error, undefined, key);
    const memory = call("memory").result.memory;
    assert.equal(Object.keys(memory).length, 24);
    for (const key of names) assert.equal(Object.getOwnPropertyDescriptor(memory, key)?.value, key.toUpperCase(), key);
    assert.equal(call("remember", { key: "ещё", value: "x" }).error, "память заполнена; забудь что-нибудь (forget)");
    assert.equal(call("forget", { key: "toString" }).result.forgotten, true);
    assert.equal(call("remember", { key: "isPrototypeOf", value: "x" }).error, undefined);
    assert.equal(call("remember", { key: "propertyIsEnumerable", value: "x" }).error, "память заполнена; забудь что-нибудь (forget)");
  });

  test("are no sounds and no actions", () => {
    for (const sound of names) {
      assert.equal(call("play_sound", { sound }).error, `неизвестный звук: ${sound.toLowerCase()}`, sound);
    }
    assert.equal(testing.sounds.length, 0);
    for (const op of names) assert.equal(call(op).error, `неизвестное действие: ${op}`, op);
  });
});
