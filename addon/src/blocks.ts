// What blocks are to the companion: which of them it may build (the palette), which hold a body
// or a falling block, which a body passes through, and which hurt. The palette is a list of what
// is allowed, never of what is forbidden: a block the game adds later is not built until it is
// written in here. Each family is a pattern over the id without its "minecraft:" namespace; the
// add-on's README shows the same tables, and the tests hold both against every vanilla id.
//
// The game answers some of these questions itself: a block that water washes away (torches,
// flowers, short grass, vines, snow layers) holds nothing. The tables cover what it cannot be
// asked through the stable API: the shape of a block.

import { type Block, BlockPermutation, LiquidType } from "@minecraft/server";

// "full": a whole solid cube, which holds a body and a falling block. "partial": solid but not a
// whole cube (slabs, stairs, fences, doors, panes, lanterns): it is in a body's way but is no
// floor. "passable": a body walks through it, and it holds nothing (torches, carpets, ladders).
export type Shape = "full" | "partial" | "passable";

interface Family {
  shape: Shape;
  pattern: RegExp;
}

// The tables are written in the README's notation: `*` stands for any text, `{a,b}` for one of
// the texts between the braces (an empty one too), and a name in braces for one of the named
// sets below.
const kSets: { readonly [name: string]: string } = {
  colour: "{white,orange,magenta,light_blue,yellow,lime,pink,gray,light_gray,cyan,purple,blue,brown,green,red,black}",
  wood: "{oak,spruce,birch,jungle,acacia,dark_oak,mangrove,cherry,pale_oak,bamboo,crimson,warped}",
  tree: "{oak,spruce,birch,jungle,acacia,dark_oak,mangrove,cherry,pale_oak}",
  // Copper that has been waxed keeps its look and never turns into anything else.
  waxed: "waxed_{,exposed_,weathered_,oxidized_}",
  // The materials whose slabs, stairs and walls are built, by the game's own irregular stems.
  stem: "{normal_stone,stone,cobblestone,mossy_cobblestone,smooth_stone,{,mossy_}stone_brick,{,polished_}{andesite,diorite,granite,tuff}," +
    "tuff_brick,{,polished_}blackstone,polished_blackstone_brick,cobbled_deepslate,polished_deepslate,deepslate_{brick,tile}," +
    "end_stone_brick,end_brick,mud_brick,resin_brick,{,red_}nether_brick,brick,purpur,{,cut_,smooth_}{,red_}sandstone,{,smooth_}quartz," +
    "prismarine,prismarine_brick{,s},dark_prismarine,{wood},bamboo_mosaic,{waxed}{,double_}cut_copper}",
};

export function globPattern(globs: readonly string[]): RegExp {
  const expand = (g: string): string => g.replace(/\{([a-z]+)\}/g, (whole, set: string) => (kSets[set] !== undefined ? expand(kSets[set]) : whole));
  const source = globs.map((g) => expand(g).replace(/\*/g, ".*").replace(/\{/g, "(?:").replace(/,/g, "|").replace(/\}/g, ")"));
  return new RegExp(`^(?:${source.join("|")})$`);
}

const family = (shape: Shape, ...globs: string[]): Family => ({ shape, pattern: globPattern(globs) });

// The building palette, by family: the README's table "What may be built".
export const kPalette: readonly Family[] = [
  family("full", "stone", "cobblestone", "mossy_cobblestone", "smooth_stone", "{,mossy_,cracked_,chiseled_}stone_bricks",
    "{,polished_}{andesite,diorite,granite,tuff,basalt}", "{,chiseled_}tuff_bricks", "chiseled_tuff", "smooth_basalt", "calcite",
    "dripstone_block", "{,polished_,chiseled_polished_}blackstone", "{,cracked_}polished_blackstone_bricks", "end_stone", "end_bricks",
    "purpur_{block,pillar}", "mud_bricks", "packed_mud", "{,chiseled_}resin_bricks", "{,red_,chiseled_,cracked_}nether_brick{,s}", "brick_block"),
  family("full", "{,cobbled_,polished_,chiseled_}deepslate", "{,cracked_}deepslate_{bricks,tiles}"),
  family("full", "{,chiseled_,cut_,smooth_}{,red_}sandstone"),
  family("full", "quartz_{block,bricks,pillar}", "chiseled_quartz_block", "smooth_quartz", "prismarine", "prismarine_bricks", "dark_prismarine"),
  family("full", "{wood}_planks", "bamboo_mosaic", "{,stripped_}{tree}_{log,wood}", "{,stripped_}{crimson,warped}_{stem,hyphae}", "{,stripped_}bamboo_block"),
  family("full", "{colour}_wool", "{colour}_concrete", "hardened_clay", "{colour}_terracotta", "{{colour},silver}_glazed_terracotta"),
  family("full", "glass", "tinted_glass", "{colour}_stained_glass"),
  family("full", "{waxed}{copper,cut_copper,chiseled_copper,copper_grate}"),
  family("full", "{{tree},azalea}_leaves", "azalea_leaves_flowered"),
  family("full", "glowstone", "sea_lantern", "shroomlight", "{ochre,verdant,pearlescent}_froglight"),
  family("full", "{stem}_double_slab", "{waxed}double_cut_copper_slab"),
  family("partial", "{stem}_{slab,stairs,wall}"),
  family("partial", "{wood}_fence", "nether_brick_fence", "{wood}_fence_gate", "fence_gate"),
  family("partial", "{wood}_door", "wooden_door", "{waxed}copper_door", "{wood}_trapdoor", "trapdoor", "{waxed}copper_trapdoor"),
  family("partial", "glass_pane", "{colour}_stained_glass_pane", "iron_bars", "iron_chain", "{waxed}copper_{bars,chain}"),
  family("partial", "lantern", "soul_lantern", "{waxed}copper_lantern", "flower_pot"),
  family("passable", "torch", "soul_torch", "copper_torch", "ladder", "{colour}_carpet", "moss_carpet"),
];

export function name(id: string): string {
  return id.startsWith("minecraft:") ? id.slice("minecraft:".length) : id;
}

// The palette's shape of a block, or undefined when it is not in the palette.
export function paletteShape(id: string): Shape | undefined {
  const n = name(id);
  return kPalette.find((f) => f.pattern.test(n))?.shape;
}

// Blocks that fall when nothing holds them. None is in the palette; the build still asks, so that
// a palette that grows cannot drop one onto a player.
const kFalling = globPattern(["sand", "red_sand", "gravel", "suspicious_{sand,gravel}", "dragon_egg", "scaffolding", "pointed_dripstone",
  "{,chipped_,damaged_}anvil", "{colour}_concrete_powder"]);

export function falls(id: string): boolean {
  return kFalling.test(name(id));
}

// Shapes that are no whole cube and that the game cannot be asked about: they hold no falling
// block and are no floor, whatever else they are.
const kNotWhole = globPattern([
  "{,*_}{slab,stairs,wall,fence,fence_gate,door,trapdoor,pane,bars,chain,carpet,torch,lantern,ladder,button,pressure_plate,rail,sign,banner," +
    "candle,cake,head,skull,bed,pot,sapling,coral,fan,petals,vine,vines,roots,lichen,vein,bud,cluster,dripleaf,propagule,bush,grass,fern," +
    "flower,pickle,egg,spawn,frame,rod,hook,wire,repeater,comparator,kelp,seagrass,waterlily,snow_layer,scaffolding,web,powder_snow,portal," +
    "end_gateway,dripstone,litter,bamboo,chorus_plant,bubble_column}",
  "light_block_*", "structure_void",
]);
const kWholeAfterAll = globPattern(["*_double_slab", "*double_cut_copper_slab"]);

// What hurts a body in it or beside it.
const kHarmful = globPattern(["fire", "soul_fire", "lava", "flowing_lava", "magma", "cactus", "sweet_berry_bush", "wither_rose",
  "campfire", "soul_campfire", "powder_snow", "web", "pointed_dripstone"]);

export function harmful(id: string): boolean {
  return kHarmful.test(name(id));
}

// A whole cube by its id alone (the palette's "full" family, or a block no table calls partial).
export function wholeById(id: string): boolean {
  const n = name(id);
  const shape = paletteShape(id);
  if (shape !== undefined) return shape === "full";
  return kWholeAfterAll.test(n) || !kNotWhole.test(n);
}

// A whole solid block in the world: holds a body and a falling block.
export function holds(block: Block): boolean {
  if (block.isAir || block.isLiquid || falls(block.typeId)) return false;
  if (block.canBeDestroyedByLiquidSpread(LiquidType.Water)) return false;
  return wholeById(block.typeId);
}

// A cell a body can move into: air, water, or something it walks through that does not hurt.
export function free(block: Block): boolean {
  if (block.isAir) return true;
  if (harmful(block.typeId)) return false;
  // A body swims out through water.
  if (block.isLiquid) return true;
  return paletteShape(block.typeId) === "passable" || block.canBeDestroyedByLiquidSpread(LiquidType.Water);
}

// Leaves placed by hand stay: without the flag the game lets leaves far from a log decay.
const kLeaves = /_leaves(?:_flowered)?$/;

export function permutation(id: string): BlockPermutation {
  return kLeaves.test(id) ? BlockPermutation.resolve(id, { persistent_bit: true }) : BlockPermutation.resolve(id);
}
