// A small stand-in for the game's `@minecraft/server` module, enough to run the add-on's
// compiled scripts in Node: one world with players, dimensions made of a block grid (stone
// below y 63, grass at 63, air above, loaded within `loadedRadius` of the origin), dynamic
// properties, game rules, time, weather, inventories, entities, commands, and the script-event
// and chat hooks. Ids of blocks and items are the real ones, from @minecraft/vanilla-data.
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
    this.dimension.blocks.set(key(this.location), id);
  }
}

class Entity {
  constructor(state, typeId, dimension, location) {
    this.state = state;
    this.id = String(state.nextId++);
    this.typeId = typeId;
    this.dimension = dimension;
    this.location = { ...location };
    this.isValid = true;
    this.nameTag = "";
    this.properties = new Map();
    this.effects = [];
    state.entities.set(this.id, this);
  }
  teleport(location, options = {}) {
    if (!this.isValid) throw new Error("entity is gone");
    if (options.dimension) this.dimension = options.dimension;
    if (!this.dimension.isChunkLoaded(location)) throw new Error("location not loaded");
    this.location = { ...location };
  }
  remove() { this.isValid = false; this.state.entities.delete(this.id); }
  setProperty(id, value) { this.properties.set(id, value); }
  getProperty(id) { return this.properties.get(id); }
  addEffect(type, duration, options) { this.effects.push({ type, duration, options }); return undefined; }
  getComponent() { return undefined; }
}

class Player extends Entity {
  constructor(state, name, dimension, location) {
    super(state, "minecraft:player", dimension, location);
    this.name = name;
    this.gameMode = GameMode.Survival;
    this.container = new Container(36);
    this.view = { x: 0, y: 0, z: 1 };
    this.sounds = [];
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
    return Math.abs(v.x) <= r && Math.abs(v.z) <= r;
  }
  getBlock(v) {
    if (!this.isChunkLoaded(v)) return undefined;
    if (v.y < this.heightRange.min || v.y >= this.heightRange.max) return undefined;
    return new Block(this, v);
  }
  getEntities(options = {}) {
    return [...this.state.entities.values()].filter((e) =>
      e.dimension === this && (options.type === undefined || e.typeId === options.type) &&
      (options.location === undefined || options.maxDistance === undefined ||
        Math.hypot(e.location.x - options.location.x, e.location.y - options.location.y, e.location.z - options.location.z) <= options.maxDistance));
  }
  getPlayers() { return this.getEntities({ type: "minecraft:player" }); }
  spawnEntity(type, location) {
    if (!kCustomEntities.includes(type) && !type.startsWith("minecraft:")) throw new Error(`Invalid entity '${type}'`);
    if (!this.isChunkLoaded(location)) throw new Error("location not loaded");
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
    world: { afterEvents: { itemUse: new Signal(), weatherChange: new Signal(), worldLoad: new Signal() } },
  };
  state.dimensions = new Map(["minecraft:overworld", "minecraft:nether", "minecraft:the_end"].map((id) => [id, new Dimension(state, id)]));
  return state;
}

let state = newState();

function checkProperty(id, value) {
  if (typeof id !== "string" || id.length === 0) throw new Error("bad dynamic property id");
  if (typeof value === "string" && value.length > 32767) throw new Error("dynamic property too long");
  if (value !== undefined && !["string", "number", "boolean", "object"].includes(typeof value)) throw new Error("bad dynamic property value");
}

export const world = {
  get afterEvents() { return state.world.afterEvents; },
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
  getEntity: (id) => state.entities.get(id),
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
  addPlayer: (name) => new Player(state, name, state.dimensions.get("minecraft:overworld"), { x: 3.5, y: 64, z: 0.5 }),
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
      if (!state.frozenTime && state.gameRules.doDayLightCycle) state.absoluteTime++;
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
  get entities() { return [...state.entities.values()]; },
  get runs() { return state.runs.length; },
};
