// The world context that opens every question: who and where the player is, the world's time
// and weather, and what the add-on keeps (karma, memory, settings, the companion, the horror
// scenario), with a short summary of the inventory.

import { type Player, world } from "@minecraft/server";
import { cuttableTexts, type JsonObject, shortenable } from "./bridge.js";
import { rounded } from "./companion.js";
import * as horror from "./horror.js";
import { kInventorySummaryItems } from "./limits.js";
import * as store from "./store.js";

const kTicksPerDay = 24000;

export function phase(timeOfDay: number): string {
  const t = ((timeOfDay % kTicksPerDay) + kTicksPerDay) % kTicksPerDay;
  if (t < 12000) return "day";
  if (t < 13000) return "sunset";
  if (t < 23000) return "night";
  return "sunrise";
}

// Items by kind, most first.
export function inventoryCounts(player: Player): { item: string; count: number }[] {
  const container = player.getComponent("minecraft:inventory")?.container;
  const counts = new Map<string, number>();
  if (container !== undefined) {
    for (let slot = 0; slot < container.size; slot++) {
      const item = container.getItem(slot);
      if (item !== undefined) counts.set(item.typeId, (counts.get(item.typeId) ?? 0) + item.amount);
    }
  }
  return [...counts].map(([item, count]) => ({ item, count })).sort((a, b) => b.count - a.count || (a.item < b.item ? -1 : 1));
}

export function context(player: Player): JsonObject {
  const c = store.companion(player.name);
  const items = inventoryCounts(player);
  const time = world.getTimeOfDay();
  return {
    world_id: store.worldId(),
    player: player.name,
    dimension: player.dimension.id,
    position: { ...rounded(player.location) },
    time: { day: world.getDay(), time_of_day: time, phase: phase(time), locked: !world.gameRules.doDayLightCycle },
    weather: store.weather(),
    karma: store.karma(),
    memory: shortenable(store.memoryRecord(store.memory())),
    settings: cuttableTexts({ ...store.settings() }),
    companion: { state: c.state, expression: c.expression },
    horror: horror.status(),
    inventory: { kinds: items.length, top: items.slice(0, kInventorySummaryItems) },
  };
}
