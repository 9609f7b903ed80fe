// Questions about places in the world: is it loaded, can a player stand there.

import { BlockTypes, type Dimension } from "@minecraft/server";
import type { Vec } from "./companion.js";
import { blockRefusal } from "./forbidden.js";
import { kSafeSearchHeight } from "./limits.js";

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
  // Nothing the companion may not build is good to stand on either.
  return f.isAir && h.isAir && !b.isAir && !b.isLiquid && blockRefusal(b.typeId, dim.id) === undefined;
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
