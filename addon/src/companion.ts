// The companion in the world: a floating ball, the entity "tamiro:companion", one for each
// player who calls it. It follows its player (the add-on moves it beside them every few ticks),
// stays where it is told, or is put away as the item "tamiro:companion_orb", which brings it
// back when used. Its expression and form are entity properties that the resource pack shows as
// textures.
//
// A ball is known by its entity id, which the game keeps across loads. A ball in an area that
// is not loaded cannot be reached, so calling it there makes a new one; the old one, or any ball
// no player's record names, is removed as soon as it is seen again.

import { type Entity, ItemStack, type Player, world } from "@minecraft/server";
import { fail } from "./args.js";
import type { JsonObject } from "./bridge.js";
import { kFollowDistance, kSeenRefreshMillis } from "./limits.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

export const kCompanionType = "tamiro:companion";
export const kOrbItem = "tamiro:companion_orb";
const kExpressionProperty = "tamiro:expression";
const kFormProperty = "tamiro:form";
// Where the ball floats: beside the player's shoulder.
const kSideOffset = 1.5;
const kHeightOffset = 1.6;
// How far around each player strays are looked for.
const kStraySearch = 64;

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

function ball(c: store.Companion): Entity | undefined {
  if (c.entityId === "") return undefined;
  const e = world.getEntity(c.entityId);
  return e !== undefined && e.isValid ? e : undefined;
}

// Writes a player's companion. The balls of players whose records had to go are removed now
// when they are within reach, else as soon as their area loads (they are strays then).
function save(owner: string, c: store.Companion): void {
  for (const gone of store.setCompanion(owner, c)) ball(gone)?.remove();
}

// The player's ball when it is in a loaded part of the world.
export function entity(player: Player): Entity | undefined {
  return ball(store.companion(player.name));
}

// A ball that no record names: left behind in an area that was not loaded, or from an
// interrupted call. It goes.
export function removeIfStray(e: Entity): void {
  if (e.typeId === kCompanionType && e.isValid && !store.ballIds().has(e.id)) e.remove();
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

function show(e: Entity, c: store.Companion, owner: string): void {
  const h = store.horror();
  e.setProperty(kExpressionProperty, c.expression);
  e.setProperty(kFormProperty, h.demon && h.player === owner ? "demon" : "normal");
  const name = store.settings().name;
  e.nameTag = name !== "" ? name : "Тамиро";
}

// Brings the companion to the player: out of the item, from wherever it was, or anew.
export function spawn(player: Player): JsonObject {
  const c = store.companion(player.name);
  if (c.state === "item") takeOrb(player);
  const at = besidePlayer(player);
  let e = entity(player);
  if (e !== undefined && e.dimension.id === player.dimension.id) e.teleport(at);
  else {
    e?.remove();
    e = player.dimension.spawnEntity(kCompanionType, at);
  }
  const next: store.Companion = { ...c, state: "follow", entityId: e.id };
  show(e, next, player.name);
  save(player.name, next);
  return { state: next.state, position: { ...rounded(at) } };
}

function present(player: Player): Entity {
  const c = store.companion(player.name);
  if (c.state === "item") fail(Texts.companionInItem);
  const e = entity(player);
  if (e === undefined) fail(Texts.noCompanion);
  return e;
}

export function setState(player: Player, state: "follow" | "stay"): { state: string } {
  const e = present(player);
  save(player.name, { ...store.companion(player.name), state, entityId: e.id });
  return { state };
}

export function setExpression(owner: string, expression: store.Expression): { expression: string } {
  const c = { ...store.companion(owner), expression };
  save(owner, c);
  const e = ball(c);
  if (e !== undefined) show(e, c, owner);
  return { expression };
}

// Shows a change of name or form on every ball that is out and loaded.
export function refresh(): void {
  for (const [owner, c] of store.companions()) {
    const e = ball(c);
    if (e !== undefined) show(e, c, owner);
  }
}

export function putAway(player: Player): { state: string } {
  const c = store.companion(player.name);
  if (c.state === "item") fail(Texts.alreadyInItem);
  const inventory = player.getComponent("minecraft:inventory");
  const container = inventory?.container;
  if (container === undefined || container.emptySlotsCount === 0) fail(Texts.inventoryFull);
  // The item first: if the game refuses it, the ball is still there.
  const left = container.addItem(new ItemStack(kOrbItem, 1));
  if (left !== undefined) fail(Texts.inventoryFull);
  entity(player)?.remove();
  save(player.name, { ...c, state: "item", entityId: "" });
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

// Every few ticks, for each player: their following ball keeps up with them, strays near them
// go, and a visit that is getting old is written down anew.
export function tick(player: Player): void {
  const c = store.companion(player.name);
  if (store.hasCompanion(player.name) && Date.now() - c.seen > kSeenRefreshMillis) save(player.name, c);
  follow(player);
  for (const e of player.dimension.getEntities({ type: kCompanionType, location: player.location, maxDistance: kStraySearch })) {
    removeIfStray(e);
  }
}

function follow(player: Player): void {
  const c = store.companion(player.name);
  if (c.state !== "follow") return;
  const e = entity(player);
  if (e === undefined) {
    // Left behind where the world is no longer loaded (the player went far, or through a
    // portal): a new ball comes, and the old one goes when it is seen again.
    const fresh = player.dimension.spawnEntity(kCompanionType, besidePlayer(player));
    show(fresh, c, player.name);
    save(player.name, { ...c, entityId: fresh.id });
    return;
  }
  if (e.dimension.id !== player.dimension.id) {
    e.teleport(besidePlayer(player), { dimension: player.dimension });
    return;
  }
  const gap = distance(e.location, player.location);
  if (gap > kFollowDistance) e.teleport(besidePlayer(player));
}

// The player used an orb: their companion comes out.
export function onItemUse(player: Player, itemId: string): void {
  if (itemId === kOrbItem && store.companion(player.name).state === "item") spawn(player);
}
