// The companion's actions, one for each action of the catalogue (catalogue/actions.json, read
// through the generated catalogue.ts). Each takes the model's arguments, checks all of them
// before it changes anything, and returns the reply's "result"; a refusal is an ActionError with
// a Russian text. Whatever the arguments, nothing is destroyed: building goes only into air near
// the player and never into a body, teleports only to loaded places where one can stand, rules
// only from a short list. Every action acts for the player of the request.
//
// Most actions answer at once. Those that wait for the world (a large scan spread over ticks, a
// home whose area must load first) return a promise, and look at `wait.over` before they change
// anything late: once the add-on has given up waiting and answered, they leave the world alone.

import {
  type Dimension,
  Difficulty,
  GameMode,
  ItemStack,
  ItemTypes,
  type Player,
  system,
  TimeOfDay,
  WeatherType,
  world,
} from "@minecraft/server";
import { Args, fail, namespaced } from "./args.js";
import { type Json, type JsonObject, shortenable } from "./bridge.js";
import {
  type ActionName, kActionNames, kFindOreRadius, kGiveCount, kSetDifficultyValue, kSetGamemodeValue,
  kSetGameruleRule, kSetTimeValue, kSetWeatherValue,
} from "./catalogue.js";
import * as companion from "./companion.js";
import { distance, rounded, type Vec } from "./companion.js";
import { context, inventoryCounts } from "./context.js";
import { falls, holds, paletteShape, permutation, wholeById } from "./blocks.js";
import { itemRefusal } from "./forbidden.js";
import * as horror from "./horror.js";
import {
  kBodyReach, kBuildRadius, kDefaultOreRadius, kLookDistance, kMaxBuildBlocks, kMaxDrop, kMaxKarma,
  kMaxListedItems, kMaxMemoryEntries, kMaxMemoryKeyChars, kMaxMemoryValueChars, kMaxNearby,
  kMaxTeleportDistance, kMinKarma, kNearbyRadius, kSafeSearchHeight, kSafeSearchRadius, kScanCellsPerStep,
} from "./limits.js";
import { type Body, bodyOf, cellKey, exitCells, floor, freeCell, hasWayOut, isRealBlock, loaded, safeSpot } from "./places.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

// Set once the add-on has stopped waiting for an action and answered without it.
export interface Wait {
  over: boolean;
}

export interface ActionContext {
  player: Player;
  args: Args;
  apologies: horror.Apologies;
  wait: Wait;
}

export type Action = (c: ActionContext) => JsonObject | Promise<JsonObject>;

type GameRuleName = "keepInventory" | "mobGriefing" | "doDayLightCycle" | "doWeatherCycle" | "doFireTick" | "pvp";
const kRuleNames: { [K in (typeof kSetGameruleRule)[number]]: GameRuleName } = {
  keepinventory: "keepInventory",
  mobgriefing: "mobGriefing",
  dodaylightcycle: "doDayLightCycle",
  doweathercycle: "doWeatherCycle",
  dofiretick: "doFireTick",
  pvp: "pvp",
};

// The add-on's own sounds are names for vanilla ones.
export const kSounds: ReadonlyMap<string, string> = new Map([
  ["tamiro.hello", "random.orb"],
  ["tamiro.happy", "random.levelup"],
  ["tamiro.pop", "random.pop"],
  ["tamiro.bell", "note.bell"],
  ["tamiro.chime", "note.chime"],
  ["tamiro.purr", "mob.cat.purr"],
  ["tamiro.sing", "mob.allay.idle"],
  ["tamiro.spooky", horror.kHuntSound],
]);
// C418's "cat", as a ball would choose.
export const kFavoriteSong = "record.cat";

function realItem(id: string): string {
  const item = namespaced(id);
  if (ItemTypes.get(item) === undefined) fail(Texts.unknownItem(item));
  const why = itemRefusal(item);
  if (why !== undefined) fail(Texts.itemNotAllowed(item, why));
  return item;
}

function place(player: Player): store.Place {
  return { ...rounded(player.location), dimension: player.dimension.id };
}

function checkDistance(player: Player, target: Vec, dimensionId: string): void {
  if (dimensionId === player.dimension.id && distance(player.location, target) > kMaxTeleportDistance) fail(Texts.tooFar);
}

function teleportSafely(player: Player, target: Vec, dim: Dimension): JsonObject {
  const spot = safeSpot(dim, target);
  if (spot === undefined) fail(Texts.unsafePlace);
  player.teleport(spot, { dimension: dim });
  return { position: { ...rounded(spot) }, dimension: dim.id };
}

function teleport(player: Player, target: Vec): JsonObject {
  checkDistance(player, target, player.dimension.id);
  if (!loaded(player.dimension, floor(target))) fail(Texts.notLoaded);
  return teleportSafely(player, target, player.dimension);
}

// The home's area is loaded while the add-on looks for a place to stand there: one ticking
// area per trip, so that two players going home at once do not share one.
const kHomeAreaPrefix = "tamiro:home_";
let homeTrips = 0;

// Ticking areas left over from a session that ended during a trip home.
export function forgetHomeAreas(): void {
  const areas = world.tickingAreaManager;
  for (const a of areas.getAllTickingAreas()) if (a.identifier.startsWith(kHomeAreaPrefix)) areas.removeTickingArea(a);
}

// Home may be far away or in another dimension, where nothing is loaded. Then the add-on has
// the game load the home's column (a ticking area of its own), finds a safe place there, moves
// the player and lets the area go; the player never lands anywhere unchecked.
function goHome({ player, wait }: ActionContext): JsonObject | Promise<JsonObject> {
  const home = store.home();
  if (home === undefined) fail(Texts.noHome);
  const dim = world.getDimension(home.dimension);
  checkDistance(player, home, dim.id);
  if (loaded(dim, floor(home))) return teleportSafely(player, home, dim);
  const at = floor(home);
  const area = {
    dimension: dim,
    from: { x: at.x - kSafeSearchRadius - 1, y: Math.max(dim.heightRange.min, at.y - kSafeSearchHeight - 1), z: at.z - kSafeSearchRadius - 1 },
    to: { x: at.x + kSafeSearchRadius + 1, y: Math.min(dim.heightRange.max - 1, at.y + kSafeSearchHeight + 2), z: at.z + kSafeSearchRadius + 1 },
  };
  const areas = world.tickingAreaManager;
  if (!areas.hasCapacity(area)) fail(Texts.notLoaded);
  const id = `${kHomeAreaPrefix}${++homeTrips}`;
  const arrive = async (): Promise<JsonObject> => {
    try {
      await areas.createTickingArea(id, area);
      if (wait.over) return {};
      if (!player.isValid) fail(Texts.noPlayer);
      return teleportSafely(player, home, dim);
    } finally {
      if (areas.hasTickingArea(id)) areas.removeTickingArea(id);
    }
  };
  return arrive();
}

function memoryResult(m: ReadonlyMap<string, string> = store.memory()): JsonObject {
  return { memory: shortenable(store.memoryRecord(m)) };
}

function memoryValue(raw: Json | undefined): string {
  if (typeof raw === "number" || typeof raw === "boolean") return String(raw);
  if (typeof raw !== "string" || raw.trim() === "") fail(Texts.badArgument("value", Texts.notText));
  if (raw.length > kMaxMemoryValueChars) fail(Texts.badArgument("value", Texts.tooLongText(kMaxMemoryValueChars)));
  return raw.trim();
}

// Entities that are no bodies: the game pushes dropped items and experience out of blocks.
const kBodiless: ReadonlySet<string> = new Set(["minecraft:item", "minecraft:xp_orb"]);

// The cells that bodies near `around` fill: every cell their collision box reaches into (a box
// that only touches a cell's face does not fill it).
function bodyCells(dim: Dimension, around: Vec): Set<string> {
  const cells = new Set<string>();
  for (const e of dim.getEntities({ location: around, maxDistance: kBuildRadius + kBodyReach })) {
    if (kBodiless.has(e.typeId)) continue;
    const { center: c, extent: r } = e.getAABB();
    const lo = { x: Math.floor(c.x - r.x), y: Math.floor(c.y - r.y), z: Math.floor(c.z - r.z) };
    const hi = { x: Math.ceil(c.x + r.x) - 1, y: Math.ceil(c.y + r.y) - 1, z: Math.ceil(c.z + r.z) - 1 };
    for (let x = lo.x; x <= hi.x; x++)
      for (let y = lo.y; y <= hi.y; y++)
        for (let z = lo.z; z <= hi.z; z++) cells.add(cellKey({ x, y, z }));
  }
  return cells;
}

// The bodies that must keep a way out: players and the companions' balls.
function keepers(dim: Dimension, around: Vec): Body[] {
  return dim.getEntities({ location: around, maxDistance: kBuildRadius + kBodyReach })
    .filter((e) => e.typeId === "minecraft:player" || e.typeId === companion.kCompanionType)
    .map(bodyOf);
}

function build({ player, args }: ActionContext): JsonObject {
  const list = args.raw("blocks");
  if (!Array.isArray(list) || list.length === 0) fail(Texts.badArgument("blocks", "нужен непустой список"));
  if (list.length > kMaxBuildBlocks) fail(Texts.tooManyBlocks);
  const dim = player.dimension;
  const origin = floor(player.location);
  const planned = new Map<string, { at: Vec; block: string }>();
  const bodies = bodyCells(dim, player.location);
  // Every block is checked before the first is placed: all or nothing.
  for (const entry of list) {
    const b = Args.of(entry as Json);
    const dx = Math.round(b.number("x")), dy = Math.round(b.number("y")), dz = Math.round(b.number("z"));
    if (Math.hypot(dx, dy, dz) > kBuildRadius) fail(Texts.outsideRadius);
    const block = namespaced(b.text("block", 64));
    if (!isRealBlock(block)) fail(Texts.unknownBlock(block));
    if (paletteShape(block) === undefined) fail(Texts.blockNotAllowed(block));
    const at = { x: origin.x + dx, y: origin.y + dy, z: origin.z + dz };
    const key = cellKey(at);
    if (planned.has(key)) fail(Texts.notAir);
    if (!loaded(dim, at)) fail(Texts.notLoaded);
    if (!dim.getBlock(at)!.isAir) fail(Texts.notAir);
    if (bodies.has(key)) fail(Texts.bodyInTheWay);
    planned.set(key, { at, block });
  }
  // A block that falls must rest on a whole solid block: one already there, or one of this
  // build that rests in turn.
  const rests = (at: Vec): boolean => {
    const below = { ...at, y: at.y - 1 };
    const p = planned.get(cellKey(below));
    if (p !== undefined) return wholeById(p.block) && (!falls(p.block) || rests(below));
    return loaded(dim, below) && holds(dim.getBlock(below)!);
  };
  for (const p of planned.values()) if (falls(p.block) && !rests(p.at)) fail(Texts.wouldFall(p.block));
  // Nobody is walled in: every body whose way out the build touches still has one.
  const freeAfter = (at: Vec): boolean => {
    const p = planned.get(cellKey(at));
    return p !== undefined ? paletteShape(p.block) === "passable" : freeCell(dim, at);
  };
  for (const body of keepers(dim, player.location)) {
    if (exitCells(body).some((at) => planned.has(cellKey(at))) && !hasWayOut(body, freeAfter)) fail(Texts.walledIn);
  }
  for (const p of planned.values()) dim.getBlock(p.at)!.setPermutation(permutation(p.block));
  return { placed: planned.size };
}

// The cells of a ball of `radius` around the origin, a step of the scan at a time: each step
// reads at most kScanCellsPerStep blocks, so that a large scan does not hold up the game's tick.
function* scanCells(dim: Dimension, o: Vec, radius: number, visit: (at: Vec, d: number) => void): Generator<void, void, void> {
  let read = 0;
  for (let dx = -radius; dx <= radius; dx++)
    for (let dy = -radius; dy <= radius; dy++)
      for (let dz = -radius; dz <= radius; dz++) {
        const d = Math.hypot(dx, dy, dz);
        const at = { x: o.x + dx, y: o.y + dy, z: o.z + dz };
        if (d > radius || at.y < dim.heightRange.min || at.y >= dim.heightRange.max || !dim.isChunkLoaded(at)) continue;
        visit(at, d);
        if (++read % kScanCellsPerStep === 0) yield;
      }
}

function findOre({ player, args, wait }: ActionContext): Promise<JsonObject> {
  const block = namespaced(args.has("block") ? args.text("block", 64) : "minecraft:iron_ore");
  if (!isRealBlock(block)) fail(Texts.unknownBlock(block));
  const radius = args.integer("radius", kFindOreRadius.min, kFindOreRadius.max, kDefaultOreRadius);
  const dim = player.dimension;
  const o = floor(player.location);
  let best: Vec | undefined;
  let bestDistance = Infinity;
  const visit = (at: Vec, d: number) => {
    if (d < bestDistance && dim.getBlock(at)?.typeId === block) { best = at; bestDistance = d; }
  };
  return new Promise((resolve, reject) => {
    function* job(): Generator<void, void, void> {
      try {
        for (const _ of scanCells(dim, o, radius, visit)) {
          if (wait.over) return;
          yield;
        }
      } catch (e) {
        reject(e);
        return;
      }
      if (best === undefined) resolve({ block, found: false, radius });
      else resolve({ block, found: true, position: { ...best }, distance: Math.round(bestDistance * 10) / 10 });
    }
    system.runJob(job());
  });
}

function give({ player, args }: ActionContext): JsonObject {
  const item = realItem(args.text("item", 64));
  const count = args.integer("count", kGiveCount.min, kGiveCount.max, 1);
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

// One for every action of the catalogue, and no other: the compiler holds the two together.
const catalogue: { readonly [K in ActionName]: Action } = {
  context: ({ player }) => context(player),
  spawn: ({ player }) => companion.spawn(player),
  follow: ({ player }) => companion.setState(player, "follow"),
  stay: ({ player }) => companion.setState(player, "stay"),
  set_time: ({ args }) => {
    const value = args.choice("value", kSetTimeValue);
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
    const value = args.choice("value", kSetWeatherValue);
    const type = { clear: WeatherType.Clear, rain: WeatherType.Rain, thunder: WeatherType.Thunder }[value];
    world.getDimension("minecraft:overworld").setWeather(type);
    store.setWeather(value);
    return { weather: value };
  },
  set_karma: ({ args }) => ({ karma: store.setKarma(args.integer("value", kMinKarma, kMaxKarma)) }),
  expression: ({ player, args }) => companion.setExpression(player.name, args.choice("value", store.kExpressions)),
  inventory: ({ player }) => ({ items: inventoryCounts(player) }),
  nearby,
  look,
  find_ore: findOre,
  build,
  give,
  teleport: ({ player, args }) => teleport(player, { x: args.number("x"), y: args.number("y"), z: args.number("z") }),
  set_home: ({ player }) => {
    const home = place(player);
    store.setHome(home);
    return { home: { ...home } };
  },
  go_home: goHome,
  set_gamemode: ({ player, args }) => {
    const value = args.choice("value", kSetGamemodeValue);
    const mode = { survival: GameMode.Survival, creative: GameMode.Creative, adventure: GameMode.Adventure, spectator: GameMode.Spectator }[value];
    // In adventure a player cannot break the walls around them.
    if (mode === GameMode.Adventure && !hasWayOut(bodyOf(player), (at) => freeCell(player.dimension, at))) fail(Texts.walledIn);
    player.setGameMode(mode);
    return { gamemode: value };
  },
  set_difficulty: ({ args }) => {
    const value = args.choice("value", kSetDifficultyValue);
    const d = { peaceful: Difficulty.Peaceful, easy: Difficulty.Easy, normal: Difficulty.Normal, hard: Difficulty.Hard }[value];
    world.setDifficulty(d);
    return { difficulty: value };
  },
  set_gamerule: ({ args }) => {
    const rule = args.choice("rule", kSetGameruleRule);
    const value = args.boolean("value");
    world.gameRules[kRuleNames[rule]] = value;
    return { rule, value };
  },
  remember: ({ args }) => {
    const key = args.text("key", kMaxMemoryKeyChars);
    const value = memoryValue(args.raw("value"));
    const m = store.memory();
    if (!m.has(key) && m.size >= kMaxMemoryEntries) fail(Texts.memoryFull);
    m.set(key, value);
    store.setMemory(m);
    return memoryResult(m);
  },
  forget: ({ args }) => {
    const key = args.text("key", kMaxMemoryKeyChars);
    const m = store.memory();
    const forgotten = m.delete(key);
    store.setMemory(m);
    return { forgotten, ...memoryResult(m) };
  },
  memory: () => memoryResult(),
  demon: ({ player }) => horror.demon(player),
  normal: () => horror.normal(),
  play_sound: ({ player, args }) => {
    const name = args.text("sound", 64).toLowerCase();
    const id = kSounds.get(name) ?? kSounds.get(`tamiro.${name}`) ?? [...kSounds.values()].find((s) => s === name);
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
  sounds: () => ({ sounds: [...kSounds.keys()] }),
  horror_status: () => horror.status(),
  transform_next_day: ({ player }) => horror.transformNextDay(player),
  forgive: () => horror.forgive(),
  apologize: ({ player, apologies }) => apologies.apologize(player),
};

// The actions by name, in catalogue order. A Map: the model's text never reaches an object's own
// members.
export const actions: ReadonlyMap<string, Action> = new Map(kActionNames.map((op) => [op, catalogue[op]]));
