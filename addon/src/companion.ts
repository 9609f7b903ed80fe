// The companion in the world: a floating ball, the entity "tamiro:companion". It follows the
// player (the add-on moves it beside the player every few ticks), stays where it is told, or is
// put away as the item "tamiro:companion_orb", which brings it back when used. Its expression
// and form are entity properties that the resource pack shows as textures.

import { type Entity, ItemStack, type Player, world } from "@minecraft/server";
import { fail } from "./args.js";
import type { JsonObject } from "./bridge.js";
import { kFollowDistance } from "./limits.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

export const kCompanionType = "tamiro:companion";
export const kOrbItem = "tamiro:companion_orb";
const kExpressionProperty = "tamiro:expression";
const kFormProperty = "tamiro:form";
// Where the ball floats: beside the player's shoulder.
const kSideOffset = 1.5;
const kHeightOffset = 1.6;

export interface Vec {
  x: number;
  y: number;
  z: number;
}

export function distance(a: Vec, b: Vec): number {
  return Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

export function rounded(v: Vec): Vec {
  const r = (n: number) => Math.round(n * 10) / 10;
  return { x: r(v.x), y: r(v.y), z: r(v.z) };
}

// The companion's entity when it is in a loaded part of the world.
export function entity(): Entity | undefined {
  const c = store.companion();
  if (c.entityId !== "") {
    const e = world.getEntity(c.entityId);
    if (e !== undefined && e.isValid) return e;
  }
  for (const p of world.getAllPlayers()) {
    const found = p.dimension.getEntities({ type: kCompanionType });
    if (found.length > 0) return found[0];
  }
  return undefined;
}

function besidePlayer(player: Player): Vec {
  const d = player.getViewDirection();
  const flat = Math.hypot(d.x, d.z) || 1;
  // To the player's right: the view direction turned a quarter.
  return {
    x: player.location.x - (d.z / flat) * kSideOffset,
    y: player.location.y + kHeightOffset,
    z: player.location.z + (d.x / flat) * kSideOffset,
  };
}

function show(e: Entity, c: store.Companion): void {
  e.setProperty(kExpressionProperty, c.expression);
  e.setProperty(kFormProperty, store.horror().demon ? "demon" : "normal");
  const name = store.settings().name;
  e.nameTag = name !== "" ? name : "Тамиро";
}

// Brings the companion to the player: out of the item, from wherever it was, or anew.
export function spawn(player: Player): JsonObject {
  const c = store.companion();
  if (c.state === "item") takeOrb(player);
  const at = besidePlayer(player);
  let e = entity();
  if (e !== undefined && e.dimension.id === player.dimension.id) e.teleport(at);
  else {
    e?.remove();
    e = player.dimension.spawnEntity(kCompanionType, at);
  }
  const next: store.Companion = { ...c, state: "follow", entityId: e.id };
  show(e, next);
  store.setCompanion(next);
  return { state: next.state, position: { ...rounded(at) } };
}

function present(): Entity {
  const c = store.companion();
  if (c.state === "item") fail(Texts.companionInItem);
  const e = entity();
  if (e === undefined) fail(Texts.noCompanion);
  return e;
}

export function setState(state: "follow" | "stay"): { state: string } {
  const e = present();
  store.setCompanion({ ...store.companion(), state, entityId: e.id });
  return { state };
}

export function setExpression(expression: store.Expression): { expression: string } {
  const c = { ...store.companion(), expression };
  store.setCompanion(c);
  const e = entity();
  if (e !== undefined) show(e, c);
  return { expression };
}

// Shows a change of form (the horror scenario) on the ball, if it is out.
export function refresh(): void {
  const e = entity();
  if (e !== undefined) show(e, store.companion());
}

export function putAway(player: Player): { state: string } {
  const c = store.companion();
  if (c.state === "item") fail(Texts.alreadyInItem);
  const inventory = player.getComponent("minecraft:inventory");
  const container = inventory?.container;
  if (container === undefined || container.emptySlotsCount === 0) fail(Texts.inventoryFull);
  // The item first: if the game refuses it, the ball is still there.
  const left = container.addItem(new ItemStack(kOrbItem, 1));
  if (left !== undefined) fail(Texts.inventoryFull);
  entity()?.remove();
  store.setCompanion({ ...c, state: "item", entityId: "" });
  return { state: "item" };
}

// Removes one orb from the player's inventory, if there is one.
function takeOrb(player: Player): void {
  const container = player.getComponent("minecraft:inventory")?.container;
  if (container === undefined) return;
  for (let slot = 0; slot < container.size; slot++) {
    const item = container.getItem(slot);
    if (item?.typeId !== kOrbItem) continue;
    if (item.amount > 1) {
      item.amount -= 1;
      container.setItem(slot, item);
    } else container.setItem(slot);
    return;
  }
}

// Every few ticks: the following ball keeps up with the player.
export function tick(): void {
  const c = store.companion();
  if (c.state !== "follow") return;
  const players = world.getAllPlayers();
  if (players.length === 0) return;
  const player = players[0];
  const e = entity();
  if (e === undefined) return;
  if (e.dimension.id !== player.dimension.id) {
    e.teleport(besidePlayer(player), { dimension: player.dimension });
    return;
  }
  const gap = distance(e.location, player.location);
  if (gap > kFollowDistance) e.teleport(besidePlayer(player));
}

// The player used an orb: the companion comes out.
export function onItemUse(player: Player, itemId: string): void {
  if (itemId === kOrbItem && store.companion().state === "item") spawn(player);
}
