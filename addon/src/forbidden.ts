// What the companion never hands out, decided by what an item does rather than by a list of
// names: each family is a pattern over the id (without its "minecraft:" namespace), so that
// every variant of a family (the sixteen light blocks, every spawn egg) and the game's later
// additions to it are covered. What may be built is the other way round, a palette of what is
// allowed (blocks.ts). The families are written out for players in the add-on's README; the
// tests hold them against every id of @minecraft/vanilla-data.

import { name } from "./blocks.js";
import { Texts } from "./texts.js";

interface Family {
  why: string;
  pattern: RegExp;
}

const kItemFamilies: readonly Family[] = [
  // What only an operator should hold: command and structure blocks, world borders and
  // barriers, bedrock, light blocks of every level, spawners and vaults, portals and their
  // frames, and the game's technical blocks that no inventory shows.
  {
    why: Texts.whyOperator,
    pattern: new RegExp(
      "command_block|^structure_(block|void)$|^jigsaw$|^barrier$|bedrock|^border_block$|^(allow|deny)$|^light_block|" +
        "spawner$|^vault$|portal|^end_gateway$|_arm_collision$|^moving_block$|^(unknown|info_update2?|reserved6)$|" +
        "^client_request_placeholder_block$",
    ),
  },
  // Spawn eggs exist only in the creative inventory; some of them call bosses.
  { why: Texts.whySpawns, pattern: /spawn_egg$/ },
  { why: Texts.whyTrap, pattern: /^infested_/ },
  // Blocks no survival player can hold: they melt, grow, or stand unbreakable.
  { why: Texts.whyCreative, pattern: /^(frosted_ice|reinforced_deepslate|budding_amethyst|petrified_oak_slab|farmland|grass_path|chorus_plant|frog_spawn)$/ },
];

// Why an item may not be given, or undefined when it may.
export function itemRefusal(id: string): string | undefined {
  const n = name(id);
  return kItemFamilies.find((f) => f.pattern.test(n))?.why;
}
