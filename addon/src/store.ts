// What the add-on keeps in the world's dynamic properties, so that it outlives a restart of the
// game: the world's id, karma, the companion's memory, the player's home, the companion's state,
// the player's settings and the horror scenario. Values that are records are stored as JSON
// text; anything unreadable (an older or damaged save) reads as the default.

import { world } from "@minecraft/server";
import { isObject, type Json } from "./bridge.js";
import { kDefaultKarma, kMaxKarma, kMinKarma } from "./limits.js";

const kWorldId = "tamiro:world_id";
const kKarma = "tamiro:karma";
const kMemory = "tamiro:memory";
const kHome = "tamiro:home";
const kCompanion = "tamiro:companion";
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
export type Expression = "happy" | "neutral" | "evil";
export const kExpressions: readonly Expression[] = ["happy", "neutral", "evil"];

export interface Companion {
  state: CompanionState;
  expression: Expression;
  entityId: string;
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

function writeJson(key: string, v: Json | object): void {
  world.setDynamicProperty(key, JSON.stringify(v));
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

export function memory(): { [key: string]: string } {
  const o = readJson(kMemory);
  const out: { [key: string]: string } = {};
  if (isObject(o)) for (const [k, v] of Object.entries(o)) if (typeof v === "string") out[k] = v;
  return out;
}

export function setMemory(m: { [key: string]: string }): void {
  writeJson(kMemory, m);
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

export function companion(): Companion {
  const o = readJson(kCompanion);
  const state = str(o, "state", "absent");
  const expression = str(o, "expression", "happy");
  return {
    state: (["follow", "stay", "item", "absent"] as const).find((s) => s === state) ?? "absent",
    expression: kExpressions.find((e) => e === expression) ?? "happy",
    entityId: str(o, "entityId", ""),
  };
}

export function setCompanion(c: Companion): void {
  writeJson(kCompanion, c);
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
  return { enabled: bool(o, "enabled", false), demon: bool(o, "demon", false), transformDay: num(o, "transformDay", -1) };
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
