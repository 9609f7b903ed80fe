// A small stand-in for the game's `@minecraft/server` module, enough to run the add-on's
// compiled scripts in Node: one world with players, dimensions made of a block grid (stone
// below y 63, grass at 63, air above), dynamic properties, game rules, time, weather,
// inventories, entities with bodies, commands, jobs, ticking areas, and the script-event and
// chat hooks. Ids of blocks and items are the real ones, from @minecraft/vanilla-data.
//
// It is as unkind as the game where the add-on has been caught out before (and see Block below
// for what it does with blocks):
// - Only the area within `loadedRadius` of a player is loaded, in that player's dimension, and
//   the area follows a player who moves or changes dimension only `loadTicks` ticks later.
//   Reading a block there throws; an entity there is out of reach (its object turns invalid, and
//   when its area loads again it comes back as a new object with the same id, with an
//   entityLoad event).
// - Several players, none of them special: getAllPlayers() lists them in the order they came.
// - Entities have bodies (getAABB) that fill the cells they touch.
// - A job (runJob) gets only `jobStepsPerTick` steps a tick, and `testing.peakReads` tells the
//   most blocks read within one tick, where the game's watchdog would complain.
// - The Nether is 128 blocks high: a player may stand on its roof, but nothing is spawned there.
// - A dynamic property holds at most 32767 UTF-8 bytes.
// - A player who leaves is gone: every method of their object throws, as it would in a job that
//   outlives them.
//
// Tests and the tamiro-sim host drive it through `testing`: reset the world, fire script
// events, advance ticks, read what the players were told and heard.
import { MinecraftBlockTypes, MinecraftItemTypes } from "@minecraft/vanilla-data";

export const GameMode = { Adventure: "Adventure", Creative: "Creative", Spectator: "Spectator", Survival: "Survival" };
export const Difficulty = { Easy: "Easy", Hard: "Hard", Normal: "Normal", Peaceful: "Peaceful" };
export const WeatherType = { Clear: "Clear", Rain: "Rain", Thunder: "Thunder" };
export const LiquidType = { Water: "Water" };
export const TimeOfDay = { Day: 1000, Noon: 6000, Sunset: 12000, Night: 13000, Midnight: 18000, Sunrise: 23000 };

const kCustomItems = ["tamiro:companion_orb"];
const kCustomEntities = ["tamiro:companion"];
const blockIds = new Set(Object.values(MinecraftBlockTypes));
const itemIds = new Set([...Object.values(MinecraftItemTypes), ...kCustomItems]);
const kMaxMessage = 2048;
const kTicksPerDay = 24000;

const key = (v) => `${Math.floor(v.x)},${Math.floor(v.y)},${Math.floor(v.z)}`;
const kChunk = 16;
const chunkOf = (n) => Math.floor(n / kChunk);
// Bodies, width and height in blocks; anything else has a mob's body.
const kBodies = new Map([
  ["minecraft:player", [0.6, 1.8]],
  ["tamiro:companion", [0.5, 0.5]],
  ["minecraft:item", [0.25, 0.25]],
  ["minecraft:xp_orb", [0.25, 0.25]],
  ["minecraft:ender_dragon", [13, 4]],
]);
const kMobBody = [0.6, 1.9];

class Signal {
  constructor() { this.listeners = []; }
  subscribe(fn) { this.listeners.push(fn); return fn; }
  unsubscribe(fn) { this.listeners = this.listeners.filter((l) => l !== fn); }
  fire(event) { for (const l of [...this.listeners]) l(event); }
}

export class ItemStack {
  constructor(type, amount = 1) {
    const id = typeof type === "string" ? type : type.id;
    if (!itemIds.has(id)) throw new Error(`Invalid item identifier '${id}'`);
    this.typeId = id;
    this.maxAmount = /_(sword|pickaxe|axe|shovel|hoe|helmet|chestplate|leggings|boots)$/.test(id) || kCustomItems.includes(id) ? 1 : 64;
    this.amount = amount;
  }
  get amount() { return this._amount; }
  set amount(n) {
    if (!Number.isInteger(n) || n < 1 || n > this.maxAmount) throw new Error(`amount out of range: ${n}`);
    this._amount = n;
  }
  clone() { return new ItemStack(this.typeId, this.amount); }
}

export class ItemTypes {
  static get(id) { return itemIds.has(id) ? { id } : undefined; }
  static getAll() { return [...itemIds].map((id) => ({ id })); }
}

export class BlockTypes {
  static get(id) { return blockIds.has(id) ? { id } : undefined; }
  static getAll() { return [...blockIds].map((id) => ({ id })); }
}

class Container {
  constructor(size) { this.size = size; this.slots = new Array(size).fill(undefined); }
  get emptySlotsCount() { return this.slots.filter((s) => s === undefined).length; }
  getItem(slot) { return this.slots[slot]?.clone(); }
  setItem(slot, item) { this.slots[slot] = item?.clone(); }
  addItem(item) {
    let left = item.amount;
    for (const s of this.slots) {
      if (left === 0) break;
      if (s === undefined || s.typeId !== item.typeId) continue;
      const take = Math.min(left, s.maxAmount - s.amount);
      if (take > 0) { s.amount += take; left -= take; }
    }
    for (let i = 0; i < this.size && left > 0; i++) {
      if (this.slots[i] !== undefined) continue;
      const s = new ItemStack(item.typeId, 1);
      s.amount = Math.min(left, s.maxAmount);
      left -= s.amount;
      this.slots[i] = s;
    }
    if (left === 0) return undefined;
    return new ItemStack(item.typeId, left);
  }
}

// What the game does with blocks, as far as the add-on has been caught out by it:
// - Water washes away what has no body of its own (plants, torches, rails, redstone dust, snow
//   layers, vines); such blocks are no floor and hold nothing up.
// - Blocks that fall drop through whatever holds nothing until they rest, and hurt a body they
//   land in.
// - Redstone power beside a piston pushes the block in front of it away: the world changes where
//   nobody built.
// - Leaves that are not marked as placed by hand decay when the world ticks.
const kWashedAway = new RegExp(
  "^minecraft:(?:.*torch|.*_sapling|bamboo_sapling|.*_tulip|.*_mushroom|.*_fungus|.*_roots|.*vines.*|vine|short_grass|tall_grass|" +
    "short_dry_grass|tall_dry_grass|fern|large_fern|deadbush|bush|firefly_bush|dandelion|golden_dandelion|poppy|blue_orchid|allium|" +
    "azure_bluet|oxeye_daisy|cornflower|lily_of_the_valley|wither_rose|torchflower|torchflower_crop|sunflower|lilac|rose_bush|peony|" +
    "pitcher_plant|pitcher_crop|open_eyeblossom|closed_eyeblossom|cactus_flower|wildflowers|pink_petals|leaf_litter|wheat|carrots|" +
    "potatoes|beetroot|melon_stem|pumpkin_stem|nether_wart|sweet_berry_bush|nether_sprouts|redstone_wire|.*rail|unpowered_repeater|" +
    "powered_repeater|unpowered_comparator|powered_comparator|snow_layer|trip_wire|tripwire_hook|cocoa|fire|soul_fire|" +
    "hanging_roots|spore_blossom|pale_hanging_moss|resin_clump|frog_spawn)$",
);
const kFallingBlocks = /^minecraft:(?:sand|red_sand|gravel|suspicious_sand|suspicious_gravel|dragon_egg|scaffolding|pointed_dripstone|anvil|chipped_anvil|damaged_anvil|\w+_concrete_powder)$/;
const kPowerSources = /^minecraft:(?:redstone_block|redstone_torch|lever|daylight_detector)$/;
const kPistons = /^minecraft:(?:sticky_)?piston$/;

export class BlockPermutation {
  constructor(type, states) { this.type = { id: type }; this.states = { ...states }; }
  static resolve(type, states = {}) {
    if (!blockIds.has(type)) throw new Error(`Invalid block type '${type}'`);
    return new BlockPermutation(type, states);
  }
  getState(name) { return this.states[name]; }
  matches(type) { return this.type.id === type; }
}

class Block {
  constructor(dimension, location) { this.dimension = dimension; this.location = { x: Math.floor(location.x), y: Math.floor(location.y), z: Math.floor(location.z) }; }
  check() { if (!this.dimension.isChunkLoaded(this.location)) throw new Error("LocationInUnloadedChunkError"); }
  get typeId() { return this.dimension.typeAt(this.location); }
  get isAir() { return this.typeId === "minecraft:air"; }
  get isLiquid() { return /water|lava/.test(this.typeId); }
  get isValid() { return true; }
  get permutation() { return new BlockPermutation(this.typeId, this.dimension.states.get(key(this.location)) ?? {}); }
  canBeDestroyedByLiquidSpread(liquid) {
    this.check();
    if (liquid !== LiquidType.Water) throw new Error(`bad liquid type ${liquid}`);
    return kWashedAway.test(this.typeId);
  }
  setType(type) { this.setPermutation(BlockPermutation.resolve(typeof type === "string" ? type : type.id)); }
  setPermutation(permutation) {
    this.check();
    this.dimension.place(this.location, permutation.type.id, permutation.states);
  }
}

class Entity {
  constructor(state, typeId, dimension, location, id = String(state.nextId++)) {
    this.state = state;
    this.id = id;
    this.typeId = typeId;
    this.dimension = dimension;
    this.location = { ...location };
    // Gone for good (removed), or out of reach while its area is not loaded.
    this.removed = false;
    this.unloaded = false;
    this.nameTag = "";
    this.properties = new Map();
    this.effects = [];
    state.entities.set(this.id, this);
  }
  get isValid() { return !this.removed && !this.unloaded; }
  check() { if (!this.isValid) throw new Error(`InvalidEntityError: entity ${this.id} is not valid`); }
  teleport(location, options = {}) {
    this.check();
    const dimension = options.dimension ?? this.dimension;
    if (!dimension.isChunkLoaded(location)) throw new Error("LocationInUnloadedChunkError");
    this.dimension = dimension;
    this.location = { ...location };
  }
  remove() { this.check(); this.removed = true; this.state.entities.delete(this.id); }
  setProperty(id, value) { this.check(); this.properties.set(id, value); }
  getProperty(id) { this.check(); return this.properties.get(id); }
  addEffect(type, duration, options) { this.check(); this.effects.push({ type, duration, options }); return undefined; }
  getComponent() { return undefined; }
  getAABB() {
    this.check();
    const [w, h] = kBodies.get(this.typeId) ?? kMobBody;
    return { center: { x: this.location.x, y: this.location.y + h / 2, z: this.location.z }, extent: { x: w / 2, y: h / 2, z: w / 2 } };
  }
  // The same entity as a new object, as the game gives it when its area loads again.
  reloaded() {
    const copy = Object.create(Object.getPrototypeOf(this));
    Object.assign(copy, this, { unloaded: false, location: { ...this.location }, properties: new Map(this.properties) });
    this.state.entities.set(this.id, copy);
    return copy;
  }
}

class Player extends Entity {
  constructor(state, name, dimension, location) {
    super(state, "minecraft:player", dimension, location);
    this.name = name;
    this.gameMode = GameMode.Survival;
    this.container = new Container(36);
    this.view = { x: 0, y: 0, z: 1 };
    this.sounds = [];
    // Where the world around this player is loaded: it follows the player a little late.
    this.loadedAt = { dimension, x: location.x, z: location.z };
    this.movedAt = undefined;
  }
  // A player never leaves the loaded world: teleporting anywhere is allowed, the area around
  // the new place loads a few ticks later.
  teleport(location, options = {}) {
    this.check();
    if (options.dimension) this.dimension = options.dimension;
    this.location = { ...location };
  }
  getComponent(id) {
    return id === "minecraft:inventory" || id === "inventory" ? { container: this.container } : undefined;
  }
  getGameMode() { this.check(); return this.gameMode; }
  setGameMode(mode) { this.check(); this.gameMode = mode; }
  getViewDirection() { return { ...this.view }; }
  getHeadLocation() { return { x: this.location.x, y: this.location.y + 1.62, z: this.location.z }; }
  getBlockFromViewDirection(options = {}) {
    const eye = this.getHeadLocation();
    const max = options.maxDistance ?? 16;
    for (let d = 0; d <= max; d += 0.25) {
      const at = { x: eye.x + this.view.x * d, y: eye.y + this.view.y * d, z: eye.z + this.view.z * d };
      if (!this.dimension.isChunkLoaded(at)) return undefined;
      const block = this.dimension.getBlock(at);
      if (block && !block.isAir) return { block, face: "Up", faceLocation: { x: 0.5, y: 0.5, z: 0.5 } };
    }
    return undefined;
  }
  playSound(id, options) { this.check(); this.sounds.push(id); this.state.sounds.push({ player: this.name, id, options }); }
  sendMessage(message) { this.check(); this.state.messages.push({ player: this.name, message }); }
  runCommand(command) {
    this.check();
    this.state.commands.push({ player: this.name, command });
    const tell = /^tell @s (.*)$/s.exec(command);
    if (tell) {
      if (tell[1].length > kMaxMessage) throw new Error("Message too long");
      // The game fills in selectors in a message, as it would for "@a".
      const text = tell[1].replace(/@[aeprs]/g, this.name);
      const message = JSON.stringify({ rawtext: [{ translate: "commands.message.display.outgoing", with: { rawtext: [{ text: this.name }, { text }] } }] });
      const event = { sender: this.name, type: "tell", message, text };
      this.state.tells.push(event);
      this.state.chat.fire(event);
      return { successCount: 1 };
    }
    if (/^stopsound @s \S+$/.test(command)) return { successCount: 1 };
    throw new Error(`Unknown command: ${command}`);
  }
}

class Dimension {
  constructor(state, id) {
    this.state = state;
    this.id = id;
    this.blocks = new Map();
    this.states = new Map();
    // The Nether is 128 blocks high; a player can stand on its roof, but nothing is made there.
    this.heightRange = id === "minecraft:nether" ? { min: 0, max: 128 } : { min: -64, max: 320 };
  }
  // A block set by a script; the game then does with it what it does (falls, pushes).
  place(v, id, states = {}) {
    this.blocks.set(key(v), id);
    if (Object.keys(states).length > 0) this.states.set(key(v), states);
    else this.states.delete(key(v));
    if (/_leaves(?:_flowered)?$/.test(id) && states.persistent_bit !== true) this.state.decaying.push({ dimension: this, at: { ...v }, id });
    this.settleBlocks(v);
  }
  settleBlocks(v) {
    for (const at of [v, ...[[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]].map(([dx, dy, dz]) => ({ x: v.x + dx, y: v.y + dy, z: v.z + dz }))]) {
      const id = this.typeAt(at);
      if (kFallingBlocks.test(id)) this.fall(at, id);
      if (kPistons.test(id) && this.powered(at)) this.push(at);
    }
  }
  holdsUp(v) {
    const id = this.typeAt(v);
    return id !== "minecraft:air" && !/water|lava/.test(id) && !kWashedAway.test(id);
  }
  // Drops through air, liquid and what water washes away; a body in the way is hurt.
  fall(from, id) {
    let at = { ...from };
    while (at.y > this.heightRange.min && !this.holdsUp({ ...at, y: at.y - 1 })) at = { ...at, y: at.y - 1 };
    if (at.y === from.y) return;
    this.blocks.set(key(from), "minecraft:air");
    this.blocks.set(key(at), id);
    for (const e of this.state.entities.values()) {
      if (!e.isValid || e.dimension !== this) continue;
      const { center: c, extent: r } = e.getAABB();
      const inside = Math.abs(c.x - (at.x + 0.5)) < r.x + 0.5 && Math.abs(c.z - (at.z + 0.5)) < r.z + 0.5 && c.y - r.y < at.y + 1 && c.y + r.y > at.y;
      if (inside) this.state.hurt.push({ entity: e.id, by: id });
    }
  }
  powered(v) {
    return [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]].some(([dx, dy, dz]) => kPowerSources.test(this.typeAt({ x: v.x + dx, y: v.y + dy, z: v.z + dz })));
  }
  // A piston faces down unless its state says otherwise (facing_direction 0..5: down, up, north,
  // south, west, east) and moves the block in front one further.
  push(v) {
    const facing = this.states.get(key(v))?.facing_direction ?? 0;
    const [dx, dy, dz] = [[0, -1, 0], [0, 1, 0], [0, 0, -1], [0, 0, 1], [-1, 0, 0], [1, 0, 0]][facing];
    const front = { x: v.x + dx, y: v.y + dy, z: v.z + dz };
    const beyond = { x: front.x + dx, y: front.y + dy, z: front.z + dz };
    const moved = this.typeAt(front);
    if (moved === "minecraft:air" || this.typeAt(beyond) !== "minecraft:air") return;
    this.blocks.set(key(beyond), moved);
    this.blocks.set(key(front), "minecraft:air");
    this.state.pushed.push({ from: front, to: beyond, id: moved });
  }
  typeAt(v) {
    const set = this.blocks.get(key(v));
    if (set !== undefined) return set;
    if (v.y < 63) return "minecraft:stone";
    return v.y < 64 ? "minecraft:grass_block" : "minecraft:air";
  }
  isChunkLoaded(v) {
    const r = this.state.loadedRadius;
    for (const p of this.state.entities.values()) {
      if (p instanceof Player && p.loadedAt.dimension === this && Math.abs(v.x - p.loadedAt.x) <= r && Math.abs(v.z - p.loadedAt.z) <= r) return true;
    }
    for (const a of this.state.tickingAreas.values()) {
      if (a.dimension === this && a.loaded && chunkOf(v.x) >= chunkOf(a.from.x) && chunkOf(v.x) <= chunkOf(a.to.x) &&
          chunkOf(v.z) >= chunkOf(a.from.z) && chunkOf(v.z) <= chunkOf(a.to.z)) return true;
    }
    return false;
  }
  getBlock(v) {
    if (v.y < this.heightRange.min || v.y >= this.heightRange.max) throw new Error("LocationOutOfWorldBoundariesError");
    if (!this.isChunkLoaded(v)) throw new Error("LocationInUnloadedChunkError");
    this.state.reads++;
    this.state.peakReads = Math.max(this.state.peakReads, this.state.reads);
    return new Block(this, v);
  }
  getEntities(options = {}) {
    settle(this.state);
    return [...this.state.entities.values()].filter((e) =>
      e.isValid && e.dimension === this && (options.type === undefined || e.typeId === options.type) &&
      (options.location === undefined || options.maxDistance === undefined ||
        Math.hypot(e.location.x - options.location.x, e.location.y - options.location.y, e.location.z - options.location.z) <= options.maxDistance));
  }
  getEntitiesAtBlockLocation(v) {
    return this.getEntities().filter((e) => key(e.location) === key(v));
  }
  getPlayers() { return this.getEntities({ type: "minecraft:player" }); }
  spawnEntity(type, location) {
    if (!kCustomEntities.includes(type) && !type.startsWith("minecraft:")) throw new Error(`Invalid entity '${type}'`);
    if (location.y < this.heightRange.min || location.y >= this.heightRange.max) throw new Error("LocationOutOfWorldBoundariesError");
    if (!this.isChunkLoaded(location)) throw new Error("LocationInUnloadedChunkError");
    return new Entity(this.state, type, this, location);
  }
  spawnItem(stack, location) {
    const e = new Entity(this.state, "minecraft:item", this, location);
    e.item = stack.clone();
    return e;
  }
  setWeather(type) {
    const previous = this.state.weather;
    this.state.weather = type;
    this.state.world.afterEvents.weatherChange.fire({ dimension: this.id, newWeather: type, previousWeather: previous });
  }
}

function newState() {
  const state = {
    // The game has run a few ticks before scripts start, so timers do not fall on round ticks.
    tick: 7,
    nextId: 1,
    loadedRadius: 64,
    dynamic: new Map(),
    entities: new Map(),
    absoluteTime: 1000,
    frozenTime: false,
    difficulty: Difficulty.Normal,
    weather: WeatherType.Clear,
    gameRules: { keepInventory: false, mobGriefing: true, doDayLightCycle: true, doWeatherCycle: true, doFireTick: true, pvp: true },
    tells: [],
    sounds: [],
    messages: [],
    commands: [],
    chat: new Signal(),
    runs: [],
    nextRun: 1,
    scriptEvents: new Signal(),
    world: { afterEvents: { itemUse: new Signal(), weatherChange: new Signal(), worldLoad: new Signal(), entityLoad: new Signal(), playerLeave: new Signal() } },
    loadTicks: 2,
    jobStepsPerTick: 4,
    jobs: new Map(),
    nextJob: 1,
    tickingAreas: new Map(),
    maxTickingChunks: 10,
    loadsDue: [],
    reads: 0,
    peakReads: 0,
    hurt: [],
    pushed: [],
    decaying: [],
  };
  state.dimensions = new Map(["minecraft:overworld", "minecraft:nether", "minecraft:the_end"].map((id) => [id, new Dimension(state, id)]));
  return state;
}

// Brings the entities up to date with what is loaded: those whose area has gone are out of
// reach, those whose area has come back return as new objects (their entityLoad event fires on
// the next tick, as the game's does).
function settle(st) {
  for (const e of [...st.entities.values()]) {
    if (e instanceof Player || e.removed) continue;
    const loaded = e.dimension.isChunkLoaded(e.location);
    if (!loaded && !e.unloaded) e.unloaded = true;
    else if (loaded && e.unloaded) st.loadsDue.push(e.reloaded());
  }
}

// The areas players load follow them once they have been somewhere for `loadTicks` ticks.
function followPlayers(st) {
  for (const p of st.entities.values()) {
    if (!(p instanceof Player)) continue;
    const at = p.loadedAt;
    const moved = at.dimension !== p.dimension || chunkOf(at.x) !== chunkOf(p.location.x) || chunkOf(at.z) !== chunkOf(p.location.z);
    if (!moved) { p.movedAt = undefined; continue; }
    p.movedAt ??= st.tick;
    if (st.tick - p.movedAt >= st.loadTicks) {
      p.loadedAt = { dimension: p.dimension, x: p.location.x, z: p.location.z };
      p.movedAt = undefined;
    }
  }
}

export class TickingAreaError extends Error {}

function chunksOf(options) {
  const w = chunkOf(Math.max(options.from.x, options.to.x)) - chunkOf(Math.min(options.from.x, options.to.x)) + 1;
  const d = chunkOf(Math.max(options.from.z, options.to.z)) - chunkOf(Math.min(options.from.z, options.to.z)) + 1;
  return w * d;
}

const tickingAreaManager = {
  get chunkCount() { return [...state.tickingAreas.values()].reduce((n, a) => n + a.chunkCount, 0); },
  get maxChunkCount() { return state.maxTickingChunks; },
  hasCapacity(options) { return tickingAreaManager.chunkCount + chunksOf(options) <= state.maxTickingChunks; },
  hasTickingArea(id) { return state.tickingAreas.has(id); },
  getTickingArea(id) { return state.tickingAreas.get(typeof id === "string" ? id : id.identifier); },
  getAllTickingAreas() { return [...state.tickingAreas.values()]; },
  // Resolves once the area has loaded, a few ticks later.
  createTickingArea(identifier, options) {
    if (state.tickingAreas.has(identifier)) return Promise.reject(new TickingAreaError(`ticking area ${identifier} exists`));
    if (!tickingAreaManager.hasCapacity(options)) return Promise.reject(new TickingAreaError("too many ticking chunks"));
    const area = {
      identifier, dimension: options.dimension, chunkCount: chunksOf(options), loaded: false, isFullyLoaded: false,
      from: { x: Math.min(options.from.x, options.to.x), z: Math.min(options.from.z, options.to.z) },
      to: { x: Math.max(options.from.x, options.to.x), z: Math.max(options.from.z, options.to.z) },
      boundingBox: { min: options.from, max: options.to },
    };
    state.tickingAreas.set(identifier, area);
    return new Promise((resolve) => {
      area.due = state.tick + state.loadTicks;
      area.resolve = resolve;
    });
  },
  removeTickingArea(id) {
    const name = typeof id === "string" ? id : id.identifier;
    if (!state.tickingAreas.delete(name)) throw new TickingAreaError(`no ticking area ${name}`);
  },
  removeAllTickingAreas() { state.tickingAreas.clear(); },
};

let state = newState();

// The game keeps a string property of at most 32767 bytes.
const kMaxPropertyBytes = 32767;

function checkProperty(id, value) {
  if (typeof id !== "string" || id.length === 0) throw new Error("bad dynamic property id");
  if (typeof value === "string" && Buffer.byteLength(value, "utf8") > kMaxPropertyBytes) throw new Error("dynamic property too long");
  if (value !== undefined && !["string", "number", "boolean", "object"].includes(typeof value)) throw new Error("bad dynamic property value");
}

export const world = {
  get afterEvents() { return state.world.afterEvents; },
  get tickingAreaManager() { return tickingAreaManager; },
  get gameRules() { return state.gameRules; },
  getDynamicProperty: (id) => state.dynamic.get(id),
  setDynamicProperty: (id, value) => {
    checkProperty(id, value);
    if (value === undefined) state.dynamic.delete(id);
    else state.dynamic.set(id, value);
  },
  getDynamicPropertyIds: () => [...state.dynamic.keys()],
  getAllPlayers: () => [...state.entities.values()].filter((e) => e instanceof Player),
  getPlayers: (options = {}) => world.getAllPlayers().filter((p) => options.name === undefined || p.name === options.name),
  getDimension: (id) => {
    const d = state.dimensions.get(id.includes(":") ? id : `minecraft:${id}`);
    if (!d) throw new Error(`Invalid dimension '${id}'`);
    return d;
  },
  getEntity: (id) => {
    settle(state);
    const e = state.entities.get(id);
    return e?.isValid ? e : undefined;
  },
  getTimeOfDay: () => state.absoluteTime % kTicksPerDay,
  setTimeOfDay: (t) => { state.absoluteTime = Math.floor(state.absoluteTime / kTicksPerDay) * kTicksPerDay + t; },
  getAbsoluteTime: () => state.absoluteTime,
  getDay: () => Math.floor(state.absoluteTime / kTicksPerDay),
  getDifficulty: () => state.difficulty,
  setDifficulty: (d) => { state.difficulty = d; },
  sendMessage: (message) => state.messages.push({ player: "*", message }),
};

export const system = {
  get currentTick() { return state.tick; },
  afterEvents: { get scriptEventReceive() { return state.scriptEvents; } },
  run: (fn) => system.runTimeout(fn, 0),
  runTimeout: (fn, delay = 1) => {
    const id = state.nextRun++;
    state.runs.push({ id, fn, next: state.tick + Math.max(1, delay), every: 0 });
    return id;
  },
  runInterval: (fn, every = 1) => {
    const id = state.nextRun++;
    state.runs.push({ id, fn, next: state.tick + Math.max(1, every), every: Math.max(1, every) });
    return id;
  },
  clearRun: (id) => { state.runs = state.runs.filter((r) => r.id !== id); },
  runJob: (generator) => {
    const id = state.nextJob++;
    state.jobs.set(id, generator);
    return id;
  },
  clearJob: (id) => { state.jobs.delete(id); },
};

export const testing = {
  // A fresh world with one player, "Steve", standing on the grass at the origin; what was
  // subscribed before is forgotten.
  reset(options = {}) {
    state = newState();
    if (options.loadedRadius !== undefined) state.loadedRadius = options.loadedRadius;
    const p = new Player(state, options.player ?? "Steve", state.dimensions.get("minecraft:overworld"), { x: 0.5, y: 64, z: 0.5 });
    return p;
  },
  // Keeps the dynamic properties (what the world saves) and forgets everything else, as a
  // reload of the world would.
  reload() {
    const saved = state.dynamic;
    const name = testing.player().name;
    testing.reset({ player: name });
    state.dynamic = saved;
  },
  player: (name) => world.getAllPlayers().find((p) => name === undefined || p.name === name),
  addPlayer: (name, location = { x: 3.5, y: 64, z: 0.5 }, dim = "minecraft:overworld") => new Player(state, name, state.dimensions.get(dim), location),
  // A player leaves the world.
  removePlayer(name) {
    const p = testing.player(name);
    p.remove();
    state.world.afterEvents.playerLeave.fire({ playerId: p.id, playerName: p.name });
  },
  spawn: (type, location, dim = "minecraft:overworld") => state.dimensions.get(dim).spawnEntity(type, location),
  dimension: (id = "minecraft:overworld") => state.dimensions.get(id),
  setBlock: (v, id, dim = "minecraft:overworld") => state.dimensions.get(dim).blocks.set(key(v), id),
  // Bodies hurt by a falling block, and blocks a piston moved.
  get hurt() { return state.hurt; },
  get pushed() { return state.pushed; },
  blockAt: (v, dim = "minecraft:overworld") => state.dimensions.get(dim).typeAt(v),
  // Fires one script event, as `/scriptevent ID MESSAGE` run by `source` (a player) would.
  scriptEvent(id, message, source = testing.player()) {
    state.scriptEvents.fire({ id, message, sourceEntity: source, sourceType: source ? "Entity" : "Server" });
  },
  // Runs the game forward by `n` ticks, with the timers due on the way.
  advance(n = 1) {
    for (let i = 0; i < n; i++) {
      state.tick++;
      state.reads = 0;
      if (!state.frozenTime && state.gameRules.doDayLightCycle) state.absoluteTime++;
      followPlayers(state);
      for (const a of state.tickingAreas.values()) {
        if (!a.loaded && state.tick >= a.due) { a.loaded = a.isFullyLoaded = true; a.resolve(); }
      }
      settle(state);
      for (const d of state.decaying.splice(0)) if (d.dimension.typeAt(d.at) === d.id) d.dimension.blocks.set(key(d.at), "minecraft:air");
      for (const e of state.loadsDue.splice(0)) if (e.isValid) state.world.afterEvents.entityLoad.fire({ entity: e });
      for (const [id, job] of [...state.jobs]) {
        for (let step = 0; step < state.jobStepsPerTick && state.jobs.has(id); step++) {
          if (job.next().done) state.jobs.delete(id);
        }
      }
      for (const r of [...state.runs]) {
        if (r.next > state.tick || !state.runs.includes(r)) continue;
        if (r.every > 0) r.next += r.every;
        else state.runs = state.runs.filter((x) => x !== r);
        r.fn();
      }
    }
  },
  useItem(player, itemId) { state.world.afterEvents.itemUse.fire({ source: player, itemStack: new ItemStack(itemId, 1) }); },
  setAbsoluteTime(t) { state.absoluteTime = t; },
  onChat: (fn) => state.chat.subscribe(fn),
  get tells() { return state.tells; },
  get sounds() { return state.sounds; },
  get weather() { return state.weather; },
  get difficulty() { return state.difficulty; },
  get dynamic() { return state.dynamic; },
  // Every entity of the world, loaded or not.
  get entities() { return [...state.entities.values()]; },
  get peakReads() { return state.peakReads; },
  resetPeakReads() { state.peakReads = 0; },
  get tickingAreas() { return [...state.tickingAreas.keys()]; },
  get state() { return state; },
  get runs() { return state.runs.length; },
};
