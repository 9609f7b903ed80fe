// What the companion never builds and never hands out, decided by what a block or item does
// rather than by a list of names: each family is a pattern over the id (without its
// "minecraft:" namespace), so that every variant of a family (underwater_tnt, the sixteen
// light blocks, every spawn egg) and the game's later additions to it are covered. The families
// are written out for players in the add-on's README; the tests hold them against every id of
// @minecraft/vanilla-data.

import { Texts } from "./texts.js";

interface Family {
  why: string;
  pattern: RegExp;
}

// Blocks and items that only an operator should place or hold: command and structure blocks,
// world borders and barriers, bedrock, light blocks of every level, spawners and vaults,
// portals and their frames, and the game's technical blocks that no inventory shows.
const kOperator: Family = {
  why: Texts.whyOperator,
  pattern: new RegExp(
    "command_block|^structure_(block|void)$|^jigsaw$|^barrier$|bedrock|^border_block$|^(allow|deny)$|^light_block|" +
      "spawner$|^vault$|portal|^end_gateway$|_arm_collision$|^moving_block$|^(unknown|info_update2?|reserved6)$|" +
      "^client_request_placeholder_block$",
  ),
};

const kBlockFamilies: readonly Family[] = [
  // Every TNT, and the respawn anchor, which blows up outside the Nether.
  { why: Texts.whyExplodes, pattern: /tnt|^respawn_anchor$/ },
  // Fire of every kind, campfires, lava, magma.
  { why: Texts.whyBurns, pattern: /(^|_)fire$|campfire$|lava$|^magma$/ },
  // Water, and what turns into or carries it.
  { why: Texts.whyFloods, pattern: /water$|^bubble_column$|^frosted_ice$/ },
  // What hurts on touch, holds a player fast, drops on them, or hides a silverfish.
  { why: Texts.whyTraps, pattern: /^(cactus|sweet_berry_bush|wither_rose|powder_snow|web|pointed_dripstone)$|^infested_/ },
  kOperator,
];

// Beds blow up when slept in outside the Overworld.
const kBed = /(^|_)bed$/;
const kOverworld = "minecraft:overworld";

const kItemFamilies: readonly Family[] = [
  kOperator,
  // Spawn eggs exist only in the creative inventory; some of them call bosses.
  { why: Texts.whySpawns, pattern: /spawn_egg$/ },
  { why: Texts.whyTrap, pattern: /^infested_/ },
];

// Blocks that fall when nothing holds them: sand, gravel, concrete powder, anvils, the dragon
// egg. Built over air they would drop onto whoever is below.
const kFalling = /^(sand|red_sand|gravel|suspicious_sand|suspicious_gravel|dragon_egg)$|concrete_powder$|anvil$/;

function name(id: string): string {
  return id.startsWith("minecraft:") ? id.slice("minecraft:".length) : id;
}

function refusal(families: readonly Family[], id: string): string | undefined {
  const n = name(id);
  return families.find((f) => f.pattern.test(n))?.why;
}

// Why a block may not be built (or stood on) in the dimension, or undefined when it may.
export function blockRefusal(id: string, dimensionId: string): string | undefined {
  if (dimensionId !== kOverworld && kBed.test(name(id))) return Texts.whyExplodes;
  return refusal(kBlockFamilies, id);
}

// Why an item may not be given, or undefined when it may.
export function itemRefusal(id: string): string | undefined {
  return refusal(kItemFamilies, id);
}

export function falls(id: string): boolean {
  return kFalling.test(name(id));
}
