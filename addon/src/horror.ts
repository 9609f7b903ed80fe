// The horror scenario, which only the player can switch on (`/scriptevent tamiro:horror on`).
// With it on, the companion can turn into a demon: its ball goes dark red, its look evil, and
// it hunts the player (cave sounds and a few seconds of darkness now and then) until it is told
// to be normal again. The model may call the demon now, plan it for the next game day, and
// take the plan back before it happens; it may never switch the scenario itself. Nothing here
// harms the world or the player's things.

import { type Player, world } from "@minecraft/server";
import { fail } from "./args.js";
import type { JsonObject } from "./bridge.js";
import * as companion from "./companion.js";
import { kApologyCooldownTicks, kDarknessSeconds, kHuntEveryTicks } from "./limits.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

export const kHuntSound = "ambient.cave";
const kDemonSound = "mob.wither.ambient";
const kApologySound = "mob.allay.idle";

export function status(): JsonObject {
  const h = store.horror();
  return { enabled: h.enabled, demon: h.demon, transform_day: h.transformDay >= 0 ? h.transformDay : null, day: world.getDay() };
}

// The player the demon belongs to, when they are in the world.
function victim(h: store.Horror): Player | undefined {
  return h.player === "" ? undefined : world.getPlayers({ name: h.player })[0];
}

// The demon comes or goes for the player named in the record.
function become(demon: boolean, owner: string): void {
  const h = store.horror();
  store.setHorror({ ...h, demon, transformDay: -1, player: owner });
  if (owner !== "") companion.setExpression(owner, demon ? "evil" : "neutral");
  companion.refresh();
  if (demon) victim(store.horror())?.playSound(kDemonSound, { volume: 0.6 });
}

export function demon(player: Player): JsonObject {
  const h = store.horror();
  if (!h.enabled) fail(Texts.horrorOff);
  if (h.demon) fail(Texts.alreadyDemon);
  become(true, player.name);
  return status();
}

export function normal(): JsonObject {
  const h = store.horror();
  if (!h.demon) fail(Texts.notDemon);
  become(false, h.player);
  return status();
}

export function transformNextDay(player: Player): JsonObject {
  const h = store.horror();
  if (!h.enabled) fail(Texts.horrorOff);
  if (h.demon) fail(Texts.alreadyDemon);
  store.setHorror({ ...h, transformDay: world.getDay() + 1, player: player.name });
  return status();
}

export function forgive(): JsonObject {
  const h = store.horror();
  if (h.transformDay < 0) fail(Texts.nothingToForgive);
  store.setHorror({ ...h, transformDay: -1 });
  return status();
}

// An apology raises karma by one; a second one right after is refused, so that one message of
// the player cannot be worth several.
export class Apologies {
  private lastTick = -Infinity;
  constructor(private readonly now: () => number) {}

  apologize(player: Player): JsonObject {
    const now = this.now();
    if (now - this.lastTick < kApologyCooldownTicks) fail(Texts.alreadyApologized);
    this.lastTick = now;
    const karma = store.setKarma(store.karma() + 1);
    player.playSound(kApologySound);
    return { karma, accepted: true };
  }
}

// The player's switch. Turning the scenario off also ends a hunt and a planned transformation.
export function setEnabled(enabled: boolean): void {
  const h = store.horror();
  store.setHorror(enabled ? { ...h, enabled } : { enabled, demon: false, transformDay: -1, player: "" });
  if (!enabled && h.demon && h.player !== "") companion.setExpression(h.player, "neutral");
  companion.refresh();
}

// Runs every few ticks: the planned transformation comes with its day, the demon hunts the
// player it belongs to (no one while that player is away). The timer's ticks need not fall on
// multiples of anything, so the hunt counts from its last scare.
export class Hunt {
  private lastScare = -Infinity;
  constructor(private readonly now: () => number) {}

  tick(): void {
    const h = store.horror();
    if (!h.enabled) return;
    if (h.transformDay >= 0 && world.getDay() >= h.transformDay) become(true, h.player);
    const player = victim(store.horror());
    if (!store.horror().demon || player === undefined || this.now() - this.lastScare < kHuntEveryTicks) return;
    this.lastScare = this.now();
    player.playSound(kHuntSound);
    player.addEffect("darkness", kDarknessSeconds * 20, { showParticles: false });
  }
}
