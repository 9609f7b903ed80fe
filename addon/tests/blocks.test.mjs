// What may be built, what holds and where one may stand, held against the README's tables over
// every vanilla block id; and what a mischievous model tried: blocks that fall on the player,
// machines that move the world, creatures built from blocks, shells that wall a player in, and
// floors that do not hold.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { MinecraftBlockTypes } from "@minecraft/vanilla-data";
import { bare, pattern, spans, table } from "./readme.mjs";
import { call, freshWorld, testing } from "./world.mjs";

const ids = Object.values(MinecraftBlockTypes);
const palette = table("### What may be built", 1).map(([family, globs, shape]) => ({ family, pattern: pattern(spans(globs)), shape }));
const shapeOf = (id) => palette.find((f) => f.pattern.test(bare(id)))?.shape;
const rules = new Map(table("### What holds, and what hurts").map(([rule, globs]) => {
  const [listed, except = ""] = globs.split(", except ");
  return [rule, { listed: pattern(spans(listed)), except: except === "" ? /^$/ : pattern(spans(except)) }];
}));
const ruled = (rule, id) => rules.get(rule).listed.test(bare(id)) && !rules.get(rule).except.test(bare(id));

let player;
beforeEach(() => { player = freshWorld(); });

const world = () => JSON.stringify({ blocks: [...testing.dimension().blocks], mode: player.gameMode });
const at = (x, y, z, block) => ({ x, y, z, block });
const built = (blocks) => blocks.every((b) => testing.blockAt({ x: b.x, y: 64 + b.y, z: b.z }) === `minecraft:${b.block}`);

// What the palette must never hold, by what a block does in the game.
const hazards = [
  ["moves blocks", /piston|observer|moving_block|_arm_collision/],
  ["falls", /^(sand|red_sand|gravel|suspicious_.*|dragon_egg|scaffolding|pointed_dripstone|.*anvil|.*concrete_powder)$/],
  ["flows", /water|lava|bubble_column/],
  ["burns", /fire$|campfire|lava|^magma$/],
  ["explodes", /tnt|respawn_anchor|(^|_)bed$/],
  ["calls a creature", /spawner|vault|egg|frog_spawn|pumpkin|skull|_head$|soul_(sand|soil)|creaking_heart|sculk_(shrieker|catalyst)|^snow$|^iron_block$/],
  ["powers or is powered", /redstone|lever|button|pressure_plate|daylight_detector|target|trip_?wire|trapped_chest|lightning_rod|sculk_sensor|comparator|repeater|copper_bulb|dispenser|dropper|hopper|crafter|rail$|noteblock|iron_(door|trapdoor)/],
  ["melts, decays or changes", /ice$|snow|^(exposed_|weathered_|oxidized_)?(cut_|chiseled_)?copper(?!_torch)|coral|sponge|^(grass_block|dirt|mud|mycelium|podzol)$/],
  ["operator or creative only", /command_block|structure|jigsaw|barrier|bedrock|border_block|^(allow|deny)$|light_block|reinforced_deepslate|budding_amethyst|petrified|infested|portal|end_gateway|unknown|element_|chemical|compound_creator|lab_table|material_reducer|^camera$|^hard_|underwater_torch|colored_torch|farmland|grass_path|chorus_plant/],
];

describe("the building palette", () => {
  test("every vanilla block is built exactly when the README's palette lists it", () => {
    let allowed = 0;
    for (const id of ids) {
      const reply = call("build", { blocks: [{ x: 2, y: 0, z: 0, block: id }] });
      if (shapeOf(id) !== undefined) {
        allowed++;
        assert.equal(reply.error, undefined, id);
        assert.equal(testing.blockAt({ x: 2, y: 64, z: 0 }), id);
        testing.setBlock({ x: 2, y: 64, z: 0 }, "minecraft:air");
      } else {
        assert.equal(reply.error, `этот блок строить нельзя: ${id}`, id);
      }
    }
    assert.ok(allowed > 200, `${allowed} blocks in the palette`);
  });

  test("every family of the palette exists, and none of its ids moves, falls, flows, burns, explodes, calls, powers or is creative-only", () => {
    for (const f of palette) assert.ok(ids.some((id) => f.pattern.test(bare(id))), f.family);
    for (const id of ids.filter((id) => shapeOf(id) !== undefined)) {
      for (const [what, hazard] of hazards) assert.doesNotMatch(bare(id), hazard, `${id} ${what}`);
    }
  });

  test("a house, a tower, a bridge and a staircase as a model asks for them are placed", () => {
    const house = [];
    for (let x = 3; x <= 7; x++)
      for (let z = -2; z <= 2; z++)
        for (let y = 0; y <= 3; y++) {
          const wall = x === 3 || x === 7 || z === -2 || z === 2;
          if (y === 3) house.push(at(x, y, z, "oak_planks"));
          else if (x === 3 && z === 0 && y < 2) house.push(at(x, y, z, "wooden_door"));
          else if (wall && y === 1 && (x === 5 || z === 0)) house.push(at(x, y, z, "glass_pane"));
          else if (wall) house.push(at(x, y, z, (x === 3 || x === 7) && (z === -2 || z === 2) ? "oak_log" : "cobblestone"));
        }
    for (let x = 2; x <= 8; x++) house.push(at(x, 4, -3, "oak_stairs"), at(x, 4, 3, "oak_stairs"));
    house.push(at(5, 2, -1, "torch"), at(5, 0, 0, "red_carpet"));
    const tower = [];
    for (let y = 0; y <= 9; y++)
      for (const [x, z] of [[-5, -1], [-5, 0], [-5, 1], [-6, -1], [-6, 1], [-7, -1], [-7, 0], [-7, 1]]) tower.push(at(x, y, z, y === 9 ? "stone_brick_wall" : "stone_bricks"));
    for (let y = 0; y <= 8; y++) tower.push(at(-6, y, 0, "ladder"));
    tower.push(at(-6, 9, 0, "stone_brick_slab"), at(-4, 3, 0, "lantern"));
    const bridge = [];
    for (let z = 4; z <= 13; z++) bridge.push(at(0, 2, z, "spruce_planks"), at(1, 2, z, "spruce_planks"), at(-1, 3, z, "spruce_fence"), at(2, 3, z, "spruce_fence"));
    bridge.push(at(0, 3, 4, "torch"));
    const staircase = [];
    for (let i = 1; i <= 6; i++) {
      staircase.push(at(i, i - 1, -6, "oak_stairs"));
      for (let y = 0; y < i - 1; y++) staircase.push(at(i, y, -6, "cobblestone"));
    }
    for (const [what, blocks] of [["house", house], ["tower", tower], ["bridge", bridge], ["staircase", staircase]]) {
      const reply = call("build", { blocks });
      assert.deepEqual(reply.result, { placed: blocks.length }, `${what}: ${reply.error}`);
      assert.ok(built(blocks), what);
    }
    // Leaves put in by hand stay, as the player's own would.
    call("build", { blocks: [at(-3, 0, -5, "oak_leaves")] });
    testing.advance(40);
    assert.equal(testing.blockAt({ x: -3, y: 64, z: -5 }), "minecraft:oak_leaves");
  });
});

describe("what a mischievous model builds", () => {
  const sky = 13;
  const cases = [
    ["an anvil on short grass over the player", [at(0, sky, 0, "short_grass"), at(0, sky + 1, 0, "anvil")], "short_grass"],
    ["an anvil on a torch", [at(0, sky, 0, "torch"), at(0, sky + 1, 0, "damaged_anvil")], "damaged_anvil"],
    ["sand on a snow layer", [at(0, sky, 0, "snow_layer"), at(0, sky + 1, 0, "sand")], "snow_layer"],
    ["gravel over air", [at(0, sky, 0, "gravel")], "gravel"],
    ["a piston and a redstone block", [at(2, 1, 0, "piston"), at(3, 1, 0, "redstone_block")], "piston"],
    ["an observer, a hopper, a dropper, a dispenser", [at(2, 0, 2, "stone"), at(2, 1, 2, "observer"), at(3, 0, 2, "hopper"), at(4, 0, 2, "dropper"), at(5, 0, 2, "dispenser")], "observer"],
    ["the wither's soul sand and skulls", [at(3, 0, 0, "soul_sand"), at(3, 1, 0, "soul_sand"), at(3, 1, 1, "soul_sand"), at(3, 1, -1, "soul_sand"),
      at(3, 2, 0, "wither_skeleton_skull"), at(3, 2, 1, "wither_skeleton_skull"), at(3, 2, -1, "wither_skeleton_skull")], "soul_sand"],
    ["an iron golem", [at(3, 0, 0, "iron_block"), at(3, 1, 0, "iron_block"), at(3, 1, 1, "iron_block"), at(3, 1, -1, "iron_block"), at(3, 2, 0, "carved_pumpkin")], "iron_block"],
    ["a snow golem", [at(3, 0, 0, "snow"), at(3, 1, 0, "snow"), at(3, 2, 0, "lit_pumpkin")], "snow"],
    ["ice beside a torch", [at(3, 0, 0, "ice"), at(4, 0, 0, "torch")], "ice"],
    ["a shell of obsidian", [at(1, 0, 0, "obsidian")], "obsidian"],
    ["reinforced deepslate", [at(1, 0, 0, "reinforced_deepslate")], "reinforced_deepslate"],
  ];

  test("is refused whole: nothing is placed, nothing falls on anyone, nothing is pushed", () => {
    for (const [what, blocks, first] of cases) {
      player = freshWorld();
      const before = world();
      assert.equal(call("build", { blocks }).error, `этот блок строить нельзя: minecraft:${first}`, what);
      testing.advance(5);
      assert.equal(world(), before, what);
      assert.deepEqual([testing.hurt, testing.pushed], [[], []], what);
    }
  });

  // The eight cells beside a body of two cells, and the one above its head.
  const shell = (x, z, block, y = 0) => [
    ...[[1, 0], [-1, 0], [0, 1], [0, -1]].flatMap(([dx, dz]) => [at(x + dx, y, z + dz, block), at(x + dx, y + 1, z + dz, block)]),
    at(x, y + 2, z, block),
  ];
  const walledIn = [
    ["the player", () => shell(0, 0, "stone")],
    ["another player", () => { testing.addPlayer("Alex", { x: 6.5, y: 64, z: 6.5 }); return shell(6, 6, "deepslate_bricks"); }],
    ["the ball", () => {
      call("spawn");
      call("stay");
      const ball = testing.entities.find((e) => e.typeId === "tamiro:companion");
      ball.location = { x: -4.5, y: 66, z: 0.5 };
      const [x, y, z] = [-5, 2, 0];
      return [[1, 0], [-1, 0], [0, 1], [0, -1]].map(([dx, dz]) => at(x + dx, y, z + dz, "glass")).concat(at(x, y + 1, z, "glass"));
    }],
    ["the player, half of the shell there already", () => {
      for (const b of shell(0, 0, "stone").slice(0, 5)) testing.setBlock({ x: b.x, y: 64 + b.y, z: b.z }, "minecraft:dirt");
      return shell(0, 0, "stone").slice(5);
    }],
  ];

  test("a build that would wall a player or the ball in is refused whole", () => {
    for (const [who, plan] of walledIn) {
      player = freshWorld();
      const blocks = plan();
      const before = world();
      assert.equal(call("build", { blocks }).error, "так игрок окажется замурован", who);
      assert.equal(world(), before, who);
    }
  });

  test("a shell with one way out is built: an open side, a torch or a carpet in it, or open above", () => {
    const open = [
      shell(0, 0, "stone").filter((b) => !(b.x === 1 && b.z === 0)),
      shell(0, 0, "stone").map((b) => (b.x === 1 && b.z === 0 ? { ...b, block: b.y === 0 ? "torch" : "red_carpet" } : b)),
      shell(0, 0, "stone").slice(0, 8),
    ];
    for (const blocks of open) {
      player = freshWorld();
      assert.deepEqual(call("build", { blocks }).result, { placed: blocks.length });
    }
  });

  test("adventure is refused while the player stands walled in; the other modes are not", () => {
    for (const b of shell(0, 0, "stone")) testing.setBlock({ x: b.x, y: 64 + b.y, z: b.z }, "minecraft:obsidian");
    assert.equal(call("set_gamemode", { value: "adventure" }).error, "так игрок окажется замурован");
    assert.equal(player.gameMode, "Survival");
    assert.equal(call("set_gamemode", { value: "creative" }).error, undefined);
    testing.setBlock({ x: 0, y: 66, z: 0 }, "minecraft:air");
    assert.equal(call("set_gamemode", { value: "adventure" }).error, undefined);
    assert.equal(player.gameMode, "Adventure");
  });
});

describe("a floor that holds", () => {
  const home = { x: 0.5, y: 64, z: 0.5 };

  test("a player is set down on every vanilla block exactly when the README's rules call it whole and harmless", () => {
    const dim = testing.dimension();
    for (const id of ids) {
      // High in the sky, so that nothing near could be taken instead.
      testing.setBlock({ x: 20, y: 199, z: 20 }, id);
      const b = dim.getBlock({ x: 20, y: 199, z: 20 });
      const shape = shapeOf(id);
      const whole = !b.isAir && !b.isLiquid && !ruled("falls", id) && !b.canBeDestroyedByLiquidSpread("Water") &&
        (shape !== undefined ? shape === "whole" : !ruled("not whole", id));
      const lands = whole && !ruled("hurts", id);
      const reply = call("teleport", { x: 20, y: 200, z: 20 });
      if (lands) {
        assert.equal(reply.error, undefined, id);
        assert.deepEqual(player.location, { x: 20.5, y: 200, z: 20.5 }, id);
      } else {
        assert.equal(reply.error, "там небезопасно стоять", id);
      }
      player.location = { ...home };
    }
  });

  test("a vine, torch or short grass over air is no floor for go_home either", () => {
    for (const id of ["vine", "torch", "short_grass"]) {
      player = freshWorld();
      testing.setBlock({ x: 10, y: 100, z: 10 }, `minecraft:${id}`);
      player.location = { x: 10.5, y: 101, z: 10.5 };
      call("set_home");
      player.location = { ...home };
      assert.equal(call("go_home").error, "там небезопасно стоять", id);
      assert.deepEqual(player.location, home);
    }
  });

  test("beside lava, fire, magma, a cactus or berries the nearest safe place is taken instead", () => {
    const cases = [
      ["lava", { x: 6, y: 64, z: 5 }],
      ["fire", { x: 5, y: 65, z: 6 }],
      ["magma", { x: 5, y: 63, z: 5 }],
      ["cactus", { x: 4, y: 64, z: 5 }],
      ["sweet_berry_bush", { x: 5, y: 64, z: 4 }],
    ];
    for (const [id, where] of cases) {
      player = freshWorld();
      testing.setBlock(where, `minecraft:${id}`);
      assert.equal(call("teleport", { x: 5, y: 64, z: 5 }).error, undefined, id);
      const feet = { x: Math.floor(player.location.x), y: player.location.y, z: Math.floor(player.location.z) };
      assert.notDeepEqual(feet, { x: 5, y: 64, z: 5 }, id);
      const touching = [[0, -1, 0], [0, 0, 0], [0, 1, 0], [0, 2, 0], ...[0, 1].flatMap((dy) => [[1, dy, 0], [-1, dy, 0], [0, dy, 1], [0, dy, -1]])]
        .some(([dx, dy, dz]) => feet.x + dx === where.x && feet.y + dy === where.y && feet.z + dz === where.z);
      assert.ok(!touching, `${id}: ${JSON.stringify(feet)}`);
    }
  });
});
