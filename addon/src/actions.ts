// The companion's 38 actions. Each takes the model's arguments, checks all of them before it
// changes anything, and returns the reply's "result"; a refusal is an ActionError with a
// Russian text. Whatever the arguments, nothing is destroyed: building goes only into air near
// the player, teleports only to loaded places where one can stand, rules only from a short list.

import {
  Difficulty,
  GameMode,
  ItemStack,
  ItemTypes,
  type Player,
  TimeOfDay,
  WeatherType,
  world,
} from "@minecraft/server";
import type { MinecraftItemTypes } from "@minecraft/vanilla-data";
import { Args, fail, namespaced } from "./args.js";
import { type Json, type JsonObject, shortenable } from "./bridge.js";
import * as companion from "./companion.js";
import { distance, rounded, type Vec } from "./companion.js";
import { context, inventoryCounts } from "./context.js";
import * as horror from "./horror.js";
import {
  kBuildRadius, kDefaultOreRadius, kLookDistance, kMaxBuildBlocks, kMaxDrop, kMaxGive, kMaxKarma,
  kMaxListedItems, kMaxMemoryEntries, kMaxMemoryKeyChars, kMaxMemoryValueChars, kMaxNearby,
  kMaxOreRadius, kMaxTeleportDistance, kMinKarma, kNearbyRadius,
} from "./limits.js";
import { floor, isForbiddenBlock, isRealBlock, loaded, safeSpot } from "./places.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

type ItemId = `${MinecraftItemTypes}`;

export interface ActionContext {
  player: Player;
  args: Args;
  apologies: horror.Apologies;
}

export type Action = (c: ActionContext) => JsonObject;

const kTimes = ["day", "night", "normal"] as const;
const kWeathers = ["clear", "rain", "thunder"] as const;
const kGameModes = ["survival", "creative", "adventure", "spectator"] as const;
const kDifficulties = ["peaceful", "easy", "normal", "hard"] as const;
const kGameRules = ["keepinventory", "mobgriefing", "dodaylightcycle", "doweathercycle", "dofiretick", "pvp"] as const;
type GameRuleName = "keepInventory" | "mobGriefing" | "doDayLightCycle" | "doWeatherCycle" | "doFireTick" | "pvp";
const kRuleNames: { [K in (typeof kGameRules)[number]]: GameRuleName } = {
  keepinventory: "keepInventory",
  mobgriefing: "mobGriefing",
  dodaylightcycle: "doDayLightCycle",
  doweathercycle: "doWeatherCycle",
  dofiretick: "doFireTick",
  pvp: "pvp",
};

// The add-on's own sounds are names for vanilla ones.
export const kSounds: { readonly [name: string]: string } = {
  "tamiro.hello": "random.orb",
  "tamiro.happy": "random.levelup",
  "tamiro.pop": "random.pop",
  "tamiro.bell": "note.bell",
  "tamiro.chime": "note.chime",
  "tamiro.purr": "mob.cat.purr",
  "tamiro.sing": "mob.allay.idle",
  "tamiro.spooky": horror.kHuntSound,
};
// C418's "cat", as a ball would choose.
export const kFavoriteSong = "record.cat";

// Items only an operator should hand out.
const kForbiddenItems: readonly ItemId[] = [
  "minecraft:command_block", "minecraft:chain_command_block", "minecraft:repeating_command_block",
  "minecraft:command_block_minecart", "minecraft:structure_block", "minecraft:structure_void",
  "minecraft:jigsaw", "minecraft:barrier", "minecraft:bedrock", "minecraft:border_block", "minecraft:allow",
  "minecraft:deny", "minecraft:light_block_15",
];

function realItem(id: string): string {
  const item = namespaced(id);
  if (ItemTypes.get(item) === undefined || (kForbiddenItems as readonly string[]).includes(item)) {
    fail(Texts.unknownItem(item));
  }
  return item;
}

function place(player: Player): store.Place {
  return { ...rounded(player.location), dimension: player.dimension.id };
}

function teleportSafely(player: Player, target: Vec, dimensionId: string): JsonObject {
  const dim = world.getDimension(dimensionId);
  if (dimensionId === player.dimension.id && distance(player.location, target) > kMaxTeleportDistance) fail(Texts.tooFar);
  if (!loaded(dim, floor(target))) fail(Texts.notLoaded);
  const spot = safeSpot(dim, target);
  if (spot === undefined) fail(Texts.unsafePlace);
  player.teleport(spot, { dimension: dim });
  return { position: { ...rounded(spot) }, dimension: dimensionId };
}

function memoryResult(): JsonObject {
  return { memory: shortenable({ ...store.memory() }) };
}

function memoryValue(raw: Json | undefined): string {
  if (typeof raw === "number" || typeof raw === "boolean") return String(raw);
  if (typeof raw !== "string" || raw.trim() === "") fail(Texts.badArgument("value", Texts.notText));
  if (raw.length > kMaxMemoryValueChars) fail(Texts.badArgument("value", Texts.tooLongText(kMaxMemoryValueChars)));
  return raw.trim();
}

function build({ player, args }: ActionContext): JsonObject {
  const list = args.raw("blocks");
  if (!Array.isArray(list) || list.length === 0) fail(Texts.badArgument("blocks", "нужен непустой список"));
  if (list.length > kMaxBuildBlocks) fail(Texts.tooManyBlocks);
  const dim = player.dimension;
  const origin = floor(player.location);
  const planned: { at: Vec; block: string }[] = [];
  const seen = new Set<string>();
  // Every block is checked before the first is placed: all or nothing.
  for (const entry of list) {
    const b = Args.of(entry as Json);
    const dx = Math.round(b.number("x")), dy = Math.round(b.number("y")), dz = Math.round(b.number("z"));
    if (Math.hypot(dx, dy, dz) > kBuildRadius) fail(Texts.outsideRadius);
    const block = namespaced(b.text("block", 64));
    if (!isRealBlock(block) || isForbiddenBlock(block)) fail(Texts.unknownBlock(block));
    const at = { x: origin.x + dx, y: origin.y + dy, z: origin.z + dz };
    const key = `${at.x},${at.y},${at.z}`;
    if (seen.has(key)) fail(Texts.notAir);
    seen.add(key);
    if (!loaded(dim, at)) fail(Texts.notLoaded);
    if (!dim.getBlock(at)!.isAir) fail(Texts.notAir);
    planned.push({ at, block });
  }
  for (const p of planned) dim.getBlock(p.at)!.setType(p.block);
  return { placed: planned.length };
}

function findOre({ player, args }: ActionContext): JsonObject {
  const block = namespaced(args.has("block") ? args.text("block", 64) : "minecraft:iron_ore");
  if (!isRealBlock(block)) fail(Texts.unknownBlock(block));
  const radius = args.integer("radius", 1, kMaxOreRadius, kDefaultOreRadius);
  const dim = player.dimension;
  const o = floor(player.location);
  let best: Vec | undefined;
  let bestDistance = Infinity;
  for (let dx = -radius; dx <= radius; dx++)
    for (let dy = -radius; dy <= radius; dy++)
      for (let dz = -radius; dz <= radius; dz++) {
        const at = { x: o.x + dx, y: o.y + dy, z: o.z + dz };
        const d = Math.hypot(dx, dy, dz);
        if (d >= bestDistance || d > radius || !loaded(dim, at)) continue;
        if (dim.getBlock(at)!.typeId === block) { best = at; bestDistance = d; }
      }
  if (best === undefined) return { block, found: false, radius };
  return { block, found: true, position: { ...best }, distance: Math.round(bestDistance * 10) / 10 };
}

function give({ player, args }: ActionContext): JsonObject {
  const item = realItem(args.text("item", 64));
  const count = args.integer("count", 1, kMaxGive, 1);
  const container = player.getComponent("minecraft:inventory")?.container;
  if (container === undefined) fail(Texts.inventoryFull);
  let left = count;
  while (left > 0) {
    const stack = new ItemStack(item, 1);
    stack.amount = Math.min(left, stack.maxAmount);
    left -= stack.amount;
    const rest = container.addItem(stack);
    // What does not fit lands at the player's feet rather than being lost.
    if (rest !== undefined) player.dimension.spawnItem(rest, player.location);
  }
  return { item, count };
}

function dropItem({ player, args }: ActionContext): JsonObject {
  const item = namespaced(args.text("item", 64));
  const count = args.integer("count", 1, kMaxDrop, 1);
  const container = player.getComponent("minecraft:inventory")?.container;
  const have = inventoryCounts(player).find((i) => i.item === item)?.count ?? 0;
  if (container === undefined || have < count) fail(Texts.notEnoughItems(item, have));
  let left = count;
  for (let slot = 0; slot < container.size && left > 0; slot++) {
    const stack = container.getItem(slot);
    if (stack?.typeId !== item) continue;
    const take = Math.min(left, stack.amount);
    const dropped = stack.clone();
    dropped.amount = take;
    if (take === stack.amount) container.setItem(slot);
    else {
      stack.amount -= take;
      container.setItem(slot, stack);
    }
    const d = player.getViewDirection();
    player.dimension.spawnItem(dropped, { x: player.location.x + d.x * 1.5, y: player.location.y + 1, z: player.location.z + d.z * 1.5 });
    left -= take;
  }
  return { item, count };
}

function nearby({ player }: ActionContext): JsonObject {
  const found = player.dimension
    .getEntities({ location: player.location, maxDistance: kNearbyRadius })
    .filter((e) => e.id !== player.id && e.typeId !== companion.kCompanionType)
    .map((e) => ({ type: e.typeId, name: e.nameTag, distance: Math.round(distance(e.location, player.location) * 10) / 10 }))
    .sort((a, b) => a.distance - b.distance);
  return { entities: found.slice(0, kMaxNearby).map((e) => (e.name ? e : { type: e.type, distance: e.distance })), radius: kNearbyRadius };
}

function look({ player }: ActionContext): JsonObject {
  const hit = player.getBlockFromViewDirection({ maxDistance: kLookDistance });
  if (hit === undefined) return { block: null };
  return { block: hit.block.typeId, position: { ...hit.block.location }, distance: Math.round(distance(hit.block.location, player.location) * 10) / 10 };
}

function items({ args }: ActionContext): JsonObject {
  const prefix = args.has("prefix") ? args.text("prefix", 64).toLowerCase() : "";
  const all = ItemTypes.getAll()
    .map((t) => t.id)
    .filter((id) => id.startsWith(prefix) || id.slice(id.indexOf(":") + 1).startsWith(prefix))
    .sort();
  return { items: all.slice(0, kMaxListedItems), total: all.length };
}

export const actions: { readonly [op: string]: Action } = {
  context: ({ player }) => context(player),
  spawn: ({ player }) => companion.spawn(player),
  follow: () => companion.setState("follow"),
  stay: () => companion.setState("stay"),
  set_time: ({ args }) => {
    const value = args.choice("value", kTimes);
    const always = args.boolean("always", false);
    if (value === "normal") {
      world.gameRules.doDayLightCycle = true;
      return { time: value, locked: false };
    }
    world.setTimeOfDay(value === "day" ? TimeOfDay.Day : TimeOfDay.Night);
    world.gameRules.doDayLightCycle = !always;
    return { time: value, locked: always };
  },
  set_weather: ({ args }) => {
    const value = args.choice("value", kWeathers);
    const type = { clear: WeatherType.Clear, rain: WeatherType.Rain, thunder: WeatherType.Thunder }[value];
    world.getDimension("minecraft:overworld").setWeather(type);
    store.setWeather(value);
    return { weather: value };
  },
  set_karma: ({ args }) => ({ karma: store.setKarma(args.integer("value", kMinKarma, kMaxKarma)) }),
  expression: ({ args }) => companion.setExpression(args.choice("value", store.kExpressions)),
  inventory: ({ player }) => ({ items: inventoryCounts(player) }),
  nearby,
  look,
  find_ore: findOre,
  build,
  give,
  teleport: ({ player, args }) => {
    const target = { x: args.number("x"), y: args.number("y"), z: args.number("z") };
    return teleportSafely(player, target, player.dimension.id);
  },
  set_home: ({ player }) => {
    const home = place(player);
    store.setHome(home);
    return { home: { ...home } };
  },
  go_home: ({ player }) => {
    const home = store.home();
    if (home === undefined) fail(Texts.noHome);
    return teleportSafely(player, home, home.dimension);
  },
  set_gamemode: ({ player, args }) => {
    const value = args.choice("value", kGameModes);
    const mode = { survival: GameMode.Survival, creative: GameMode.Creative, adventure: GameMode.Adventure, spectator: GameMode.Spectator }[value];
    player.setGameMode(mode);
    return { gamemode: value };
  },
  set_difficulty: ({ args }) => {
    const value = args.choice("value", kDifficulties);
    const d = { peaceful: Difficulty.Peaceful, easy: Difficulty.Easy, normal: Difficulty.Normal, hard: Difficulty.Hard }[value];
    world.setDifficulty(d);
    return { difficulty: value };
  },
  set_gamerule: ({ args }) => {
    const rule = args.choice("rule", kGameRules);
    const value = args.boolean("value");
    world.gameRules[kRuleNames[rule]] = value;
    return { rule, value };
  },
  remember: ({ args }) => {
    const key = args.text("key", kMaxMemoryKeyChars);
    const value = memoryValue(args.raw("value"));
    const m = store.memory();
    if (m[key] === undefined && Object.keys(m).length >= kMaxMemoryEntries) fail(Texts.memoryFull);
    m[key] = value;
    store.setMemory(m);
    return memoryResult();
  },
  forget: ({ args }) => {
    const key = args.text("key", kMaxMemoryKeyChars);
    const m = store.memory();
    const forgotten = m[key] !== undefined;
    delete m[key];
    store.setMemory(m);
    return { forgotten, ...memoryResult() };
  },
  memory: () => memoryResult(),
  demon: ({ player }) => horror.demon(player),
  normal: () => horror.normal(),
  play_sound: ({ player, args }) => {
    const name = args.text("sound", 64).toLowerCase();
    const id = kSounds[name] ?? kSounds[`tamiro.${name}`] ?? Object.values(kSounds).find((s) => s === name);
    if (id === undefined) fail(Texts.unknownSound(name));
    player.playSound(id);
    return { sound: name };
  },
  items,
  drop_item: dropItem,
  favorite_song: ({ player }) => {
    player.playSound(kFavoriteSong);
    store.setSong(kFavoriteSong);
    return { playing: kFavoriteSong };
  },
  stop_song: ({ player }) => {
    const song = store.song();
    if (song !== "") player.runCommand(`stopsound @s ${song}`);
    store.setSong("");
    return { stopped: song !== "" };
  },
  return_to_inventory: ({ player }) => companion.putAway(player),
  home: () => {
    const home = store.home();
    return { home: home === undefined ? null : { ...home } };
  },
  adjust_karma: ({ args }) => {
    const delta = args.integer("delta", -kMaxKarma, kMaxKarma);
    return { karma: store.setKarma(store.karma() + delta), delta };
  },
  sounds: () => ({ sounds: Object.keys(kSounds) }),
  horror_status: () => horror.status(),
  transform_next_day: () => horror.transformNextDay(),
  forgive: () => horror.forgive(),
  apologize: ({ player, apologies }) => apologies.apologize(player),
};
