// A small stand-in for the game's `@minecraft/server` module, enough to run the add-on's
// compiled scripts in Node: one world with players, dimensions made of a block grid (stone
// below y 63, grass at 63, air above), dynamic properties, game rules, time, weather,
// inventories, entities with bodies, commands, jobs, ticking areas, and the script-event and
// chat hooks. Ids of blocks and items are the real ones, from @minecraft/vanilla-data.
//
// It is as unkind as the game where the add-on has been caught out before:
// - Only the area within `loadedRadius` of a player is loaded, in that player's dimension, and
//   the area follows a player who moves or changes dimension only `loadTicks` ticks later.
//   Reading a block there throws; an entity there is out of reach (its object turns invalid, and
//   when its area loads again it comes back as a new object with the same id, with an
//   entityLoad event).
// - Several players, none of them special: getAllPlayers() lists them in the order they came.
// - Entities have bodies (getAABB) that fill the cells they touch.
// - A job (runJob) gets only `jobStepsPerTick` steps a tick, and `testing.peakReads` tells the
//   most blocks read within one tick, where the game's watchdog would complain.
//
// Tests and the tamiro-sim host drive it through `testing`: reset the world, fire script
// events, advance ticks, read what the players were told and heard.
import { MinecraftBlockTypes, MinecraftItemTypes } from "@minecraft/vanilla-data";

export const GameMode = { Adventure: "Adventure", Creative: "Creative", Spectator: "Spectator", Survival: "Survival" };
export const Difficulty = { Easy: "Easy", Hard: "Hard", Normal: "Normal", Peaceful: "Peaceful" };
export const WeatherType = { Clear: "Clear", Rain: "Rain", Thunder: "Thunder" };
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

class Block {
  constructor(dimension, location) { this.dimension = dimension; this.location = { x: Math.floor(location.x), y: Math.floor(location.y), z: Math.floor(location.z) }; }
  get typeId() { return this.dimension.typeAt(this.location); }
  get isAir() { return this.typeId === "minecraft:air"; }
  get isLiquid() { return /water|lava/.test(this.typeId); }
  get isValid() { return true; }
  setType(type) {
    const id = typeof type === "string" ? type : type.id;
    if (!blockIds.has(id)) throw new Error(`Invalid block type '${id}'`);
    if (!this.dimension.isChunkLoaded(this.location)) throw new Error("LocationInUnloadedChunkError");
    this.dimension.blocks.set(key(this.location), id);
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
  getGameMode() { return this.gameMode; }
  setGameMode(mode) { this.gameMode = mode; }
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
  playSound(id, options) { this.sounds.push(id); this.state.sounds.push({ player: this.name, id, options }); }
  sendMessage(message) { this.state.messages.push({ player: this.name, message }); }
  runCommand(command) {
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
    this.heightRange = { min: -64, max: 320 };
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

function checkProperty(id, value) {
  if (typeof id !== "string" || id.length === 0) throw new Error("bad dynamic property id");
  if (typeof value === "string" && value.length > 32767) throw new Error("dynamic property too long");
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
