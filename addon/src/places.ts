// Questions about places in the world: is it loaded, can a player land there, can a body get
// out of where it is.

import { type Block, BlockTypes, type Dimension, type Entity } from "@minecraft/server";
import { free, harmful, holds } from "./blocks.js";
import type { Vec } from "./companion.js";
import { kSafeSearchHeight, kSafeSearchRadius } from "./limits.js";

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

export const cellKey = (v: Vec) => `${v.x},${v.y},${v.z}`;
const offset = (v: Vec, dx: number, dy: number, dz: number): Vec => ({ x: v.x + dx, y: v.y + dy, z: v.z + dz });
const kSides: readonly [number, number][] = [[1, 0], [-1, 0], [0, 1], [0, -1]];

function blockAt(dim: Dimension, at: Vec): Block | undefined {
  return loaded(dim, at) ? dim.getBlock(at) : undefined;
}

// A place to land: a whole solid floor that does not hurt, the feet and head cells free, and
// nothing that hurts beside them or just above. What cannot be seen (not loaded) is not trusted.
function standable(dim: Dimension, feet: Vec): boolean {
  const below = blockAt(dim, offset(feet, 0, -1, 0));
  if (below === undefined || !holds(below) || harmful(below.typeId)) return false;
  for (const at of [feet, offset(feet, 0, 1, 0)]) {
    const b = blockAt(dim, at);
    if (b === undefined || b.isLiquid || !free(b)) return false;
  }
  const near = [offset(feet, 0, 2, 0), ...[0, 1].flatMap((dy) => kSides.map(([dx, dz]) => offset(feet, dx, dy, dz)))];
  return near.every((at) => {
    const b = blockAt(dim, at);
    return b !== undefined && !harmful(b.typeId);
  });
}

// The cells around a target in the order they are tried: nearest first; at equal distance the
// same column before a neighbouring one, and above before below.
const kSearchOrder: readonly Vec[] = (() => {
  const out: Vec[] = [];
  for (let dx = -kSafeSearchRadius; dx <= kSafeSearchRadius; dx++)
    for (let dz = -kSafeSearchRadius; dz <= kSafeSearchRadius; dz++)
      for (let dy = -kSafeSearchHeight; dy <= kSafeSearchHeight; dy++) out.push({ x: dx, y: dy, z: dz });
  const rank = (v: Vec) => [v.x * v.x + v.y * v.y + v.z * v.z, Math.abs(v.x) + Math.abs(v.z), -v.y];
  return out.sort((a, b) => {
    const [ra, rb] = [rank(a), rank(b)];
    return ra[0] - rb[0] || ra[1] - rb[1] || ra[2] - rb[2];
  });
})();

// A place to land near a target: the target itself, else the nearest such place within a few
// blocks. Undefined when nowhere near is safe or loaded.
export function safeSpot(dim: Dimension, target: Vec): Vec | undefined {
  const at = floor(target);
  for (const d of kSearchOrder) {
    const p = offset(at, d.x, d.y, d.z);
    if (standable(dim, p)) return { x: p.x + 0.5, y: p.y, z: p.z + 0.5 };
  }
  return undefined;
}

// A body as the cells it stands in: the column from its feet, `height` cells tall.
export interface Body {
  feet: Vec;
  height: number;
}

export function bodyOf(e: Entity): Body {
  const { center: c, extent: r } = e.getAABB();
  return { feet: floor({ x: c.x, y: c.y - r.y, z: c.z }), height: Math.max(1, Math.ceil(r.y * 2)) };
}

// The cells that decide whether a body can get out: each neighbouring column of its height, and
// the cell above its head.
function exits(b: Body): Vec[][] {
  const column = (dx: number, dz: number) => Array.from({ length: b.height }, (_, dy) => offset(b.feet, dx, dy, dz));
  return [...kSides.map(([dx, dz]) => column(dx, dz)), [offset(b.feet, 0, b.height, 0)]];
}

export function exitCells(b: Body): Vec[] {
  return exits(b).flat();
}

// Whether a body has a way out, with `isFree` telling which cells it can move into.
export function hasWayOut(b: Body, isFree: (at: Vec) => boolean): boolean {
  return exits(b).some((cells) => cells.every(isFree));
}

// A cell of the world as it is that a body can move into.
export function freeCell(dim: Dimension, at: Vec): boolean {
  const b = blockAt(dim, at);
  return b !== undefined && free(b);
}
