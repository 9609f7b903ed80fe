// Questions about places in the world: is it loaded, can a player stand there, what blocks
// may the companion build with.

import { BlockTypes, type Dimension } from "@minecraft/server";
import type { MinecraftBlockTypes } from "@minecraft/vanilla-data";
import type { Vec } from "./companion.js";
import { kSafeSearchHeight } from "./limits.js";

type BlockId = `${MinecraftBlockTypes}`;

// Blocks that burn, explode, flow or give powers beyond the player's own: never built, never
// stood on.
const kForbiddenBlocks: readonly BlockId[] = [
  "minecraft:tnt", "minecraft:lava", "minecraft:flowing_lava", "minecraft:water", "minecraft:flowing_water",
  "minecraft:fire", "minecraft:soul_fire", "minecraft:command_block", "minecraft:chain_command_block",
  "minecraft:repeating_command_block", "minecraft:structure_block", "minecraft:structure_void",
  "minecraft:jigsaw", "minecraft:barrier", "minecraft:bedrock", "minecraft:border_block", "minecraft:allow",
  "minecraft:deny", "minecraft:portal", "minecraft:end_portal",
  "minecraft:respawn_anchor", "minecraft:magma", "minecraft:cactus", "minecraft:sweet_berry_bush",
  "minecraft:powder_snow", "minecraft:wither_rose", "minecraft:campfire", "minecraft:soul_campfire",
];

export function isForbiddenBlock(id: string): boolean {
  return (kForbiddenBlocks as readonly string[]).includes(id);
}

export function isRealBlock(id: string): boolean {
  return BlockTypes.get(id) !== undefined;
}

export function floor(v: Vec): Vec {
  return { x: Math.floor(v.x), y: Math.floor(v.y), z: Math.floor(v.z) };
}

export function loaded(dim: Dimension, at: Vec): boolean {
  return at.y >= dim.heightRange.min && at.y < dim.heightRange.max && dim.isChunkLoaded(at) &&
    dim.getBlock(at) !== undefined;
}

function standable(dim: Dimension, feet: Vec): boolean {
  const below = { ...feet, y: feet.y - 1 };
  const head = { ...feet, y: feet.y + 1 };
  if (![below, feet, head].every((p) => loaded(dim, p))) return false;
  const b = dim.getBlock(below)!, f = dim.getBlock(feet)!, h = dim.getBlock(head)!;
  return f.isAir && h.isAir && !b.isAir && !b.isLiquid && !isForbiddenBlock(b.typeId);
}

// A place to stand at (x, z) near height y: the block itself, else the nearest one above or
// below within a few blocks. Undefined when the area is not loaded or nowhere is safe.
export function safeSpot(dim: Dimension, target: Vec): Vec | undefined {
  const at = floor(target);
  for (let d = 0; d <= kSafeSearchHeight; d++) {
    for (const y of d === 0 ? [at.y] : [at.y + d, at.y - d]) {
      const p = { x: at.x, y, z: at.z };
      if (standable(dim, p)) return { x: p.x + 0.5, y: p.y, z: p.z + 0.5 };
    }
  }
  return undefined;
}
