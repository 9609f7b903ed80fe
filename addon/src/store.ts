// What the add-on keeps in the world's dynamic properties, so that it outlives a restart of the
// game: the world's id, karma, the companion's memory, the player's home, each player's
// companion, the player's settings and the horror scenario. Values that are records are stored
// as JSON text; anything unreadable (an older or damaged save) reads as the default. Tables
// keyed by text from outside (memory keys, player names) are Maps, so that a key such as
// "__proto__" or "toString" is a key like any other.

import { world } from "@minecraft/server";
import { isObject, type Json } from "./bridge.js";
import { kExpressionValue } from "./catalogue.js";
import { kCompanionDays, kDefaultKarma, kMaxCompanions, kMaxKarma, kMaxPropertyBytes, kMinKarma } from "./limits.js";

const kWorldId = "tamiro:world_id";
const kKarma = "tamiro:karma";
const kMemory = "tamiro:memory";
const kHome = "tamiro:home";
// One companion record for the whole world, as saves before several players kept it; the first
// player who asks takes it over.
const kLegacyCompanion = "tamiro:companion";
const kCompanions = "tamiro:companions";
const kSettings = "tamiro:settings";
const kHorror = "tamiro:horror";
const kWeather = "tamiro:weather";
const kSong = "tamiro:song";

export interface Place {
  x: number;
  y: number;
  z: number;
  dimension: string;
}

export type CompanionState = "follow" | "stay" | "item" | "absent";
export type Expression = (typeof kExpressionValue)[number];
export const kExpressions: readonly Expression[] = kExpressionValue;

export interface Companion {
  state: CompanionState;
  expression: Expression;
  entityId: string;
  // When the player was last seen, in milliseconds since 1970.
  seen: number;
}

export interface Settings {
  name: string;
  character: string;
}

export interface Horror {
  enabled: boolean;
  demon: boolean;
  // The game day on whose arrival the companion turns into the demon; -1: none planned.
  transformDay: number;
  // The player who called the demon or planned it: the one it hunts.
  player: string;
}

function readJson(key: string): Json | undefined {
  const v = world.getDynamicProperty(key);
  if (typeof v !== "string") return undefined;
  try {
    return JSON.parse(v) as Json;
  } catch {
    return undefined;
  }
}

// UTF-8 bytes of a text, as the game counts a property's length.
function utf8Bytes(text: string): number {
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return n;
}

function fits(text: string): boolean {
  return utf8Bytes(text) <= kMaxPropertyBytes;
}

// Every record is checked before it is written: the game would refuse it at its limit, and
// then nothing of it would be kept.
function writeJson(key: string, v: Json | object): void {
  const text = JSON.stringify(v);
  if (!fits(text)) throw new Error(`${key}: record too long`);
  world.setDynamicProperty(key, text);
}

function str(o: Json | undefined, key: string, fallback: string): string {
  if (!isObject(o)) return fallback;
  const v = o[key];
  return typeof v === "string" ? v : fallback;
}

function num(o: Json | undefined, key: string, fallback: number): number {
  if (!isObject(o)) return fallback;
  const v = o[key];
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function bool(o: Json | undefined, key: string, fallback: boolean): boolean {
  if (!isObject(o)) return fallback;
  const v = o[key];
  return typeof v === "boolean" ? v : fallback;
}

// An id made once per world and kept. The scripting engine has no secure random source; the id
// only tells worlds apart, it guards nothing.
export function worldId(): string {
  const v = world.getDynamicProperty(kWorldId);
  if (typeof v === "string" && v !== "") return v;
  let hex = "";
  for (let i = 0; i < 16; i++) hex += Math.floor(Math.random() * 16).toString(16);
  const id = `tamiro-${hex}`;
  world.setDynamicProperty(kWorldId, id);
  return id;
}

export function karma(): number {
  const v = world.getDynamicProperty(kKarma);
  return typeof v === "number" && Number.isInteger(v) ? clampKarma(v) : kDefaultKarma;
}

export function clampKarma(v: number): number {
  return Math.min(kMaxKarma, Math.max(kMinKarma, Math.round(v)));
}

export function setKarma(v: number): number {
  const k = clampKarma(v);
  world.setDynamicProperty(kKarma, k);
  return k;
}

// A JSON object's members as a Map: JSON.parse makes "__proto__" an own member, which
// Object.entries gives back like any other.
function entries(o: Json | undefined): [string, Json][] {
  return isObject(o) ? Object.entries(o) : [];
}

// A Map as a JSON object; Object.fromEntries defines every key as an own member.
function record<V>(m: ReadonlyMap<string, V>): { [key: string]: V } {
  return Object.fromEntries(m);
}

export function memory(): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of entries(readJson(kMemory))) if (typeof v === "string") out.set(k, v);
  return out;
}

export function setMemory(m: ReadonlyMap<string, string>): void {
  writeJson(kMemory, record(m));
}

// The memory as the reply object the model reads.
export function memoryRecord(m: ReadonlyMap<string, string>): { [key: string]: string } {
  return record(m);
}

export function home(): Place | undefined {
  const o = readJson(kHome);
  if (!isObject(o)) return undefined;
  const x = num(o, "x", NaN), y = num(o, "y", NaN), z = num(o, "z", NaN);
  if (![x, y, z].every(Number.isFinite)) return undefined;
  return { x, y, z, dimension: str(o, "dimension", "minecraft:overworld") };
}

export function setHome(p: Place): void {
  writeJson(kHome, p);
}

// A record from before visits were written down counts as seen now: it ages from its next write.
function readCompanion(o: Json | undefined): Companion {
  const state = str(o, "state", "absent");
  const expression = str(o, "expression", "happy");
  return {
    state: (["follow", "stay", "item", "absent"] as const).find((s) => s === state) ?? "absent",
    expression: kExpressions.find((e) => e === expression) ?? "happy",
    entityId: str(o, "entityId", ""),
    seen: num(o, "seen", Date.now()),
  };
}

// Every player's companion, by the player's name.
export function companions(): Map<string, Companion> {
  const out = new Map<string, Companion>();
  for (const [name, o] of entries(readJson(kCompanions))) out.set(name, readCompanion(o));
  return out;
}

// The player's companion; a player who has none yet takes over a save's single record.
export function companion(player: string): Companion {
  return companions().get(player) ?? readCompanion(readJson(kLegacyCompanion));
}

const kDayMillis = 24 * 60 * 60 * 1000;

// Writes the player's companion, seen now, and returns the records that had to go to keep the
// whole within its limits: players not seen for a month, then the oldest visits beyond the
// most kept, then more of the oldest while the record is too long to write.
export function setCompanion(player: string, c: Companion): Companion[] {
  const now = Date.now();
  const all = companions();
  all.delete(player);
  const dropped: Companion[] = [];
  const drop = (name: string) => {
    dropped.push(all.get(name)!);
    all.delete(name);
  };
  for (const [name, other] of all) if (now - other.seen > kCompanionDays * kDayMillis) drop(name);
  const oldestFirst = [...all].sort((a, b) => a[1].seen - b[1].seen).map(([name]) => name);
  while (all.size >= kMaxCompanions) drop(oldestFirst.shift()!);
  all.set(player, { ...c, seen: now });
  while (!fits(JSON.stringify(record(all))) && oldestFirst.length > 0) drop(oldestFirst.shift()!);
  writeJson(kCompanions, record(all));
  world.setDynamicProperty(kLegacyCompanion, undefined);
  return dropped;
}

// Whether the player has a companion record of their own.
export function hasCompanion(player: string): boolean {
  return companions().has(player);
}

// The entity ids of the balls that are out (following or staying), of every player and of a
// save's single record not yet taken over.
export function ballIds(): Set<string> {
  const out = new Set<string>();
  const legacy = readJson(kLegacyCompanion);
  for (const c of [...companions().values(), ...(legacy === undefined ? [] : [readCompanion(legacy)])]) {
    if ((c.state === "follow" || c.state === "stay") && c.entityId !== "") out.add(c.entityId);
  }
  return out;
}

export function settings(): Settings {
  const o = readJson(kSettings);
  return { name: str(o, "name", ""), character: str(o, "character", "") };
}

export function setSettings(s: Settings): void {
  writeJson(kSettings, s);
}

export function horror(): Horror {
  const o = readJson(kHorror);
  return {
    enabled: bool(o, "enabled", false),
    demon: bool(o, "demon", false),
    transformDay: num(o, "transformDay", -1),
    player: str(o, "player", ""),
  };
}

export function setHorror(h: Horror): void {
  writeJson(kHorror, h);
}

// The game tells scripts when the weather changes but cannot be asked what it is.
export function weather(): string {
  const v = world.getDynamicProperty(kWeather);
  return typeof v === "string" ? v : "clear";
}

export function setWeather(w: string): void {
  world.setDynamicProperty(kWeather, w);
}

export function song(): string {
  const v = world.getDynamicProperty(kSong);
  return typeof v === "string" ? v : "";
}

export function setSong(s: string): void {
  world.setDynamicProperty(kSong, s);
}
