// Reading the model's arguments. Models write numbers and booleans also as text ("5", "true"),
// so both forms are taken; anything else is refused with a Russian text naming the argument.
// A refusal is thrown as ActionError and becomes the request's {"error": …} reply.

import { isObject, type Json, type JsonObject } from "./bridge.js";
import { Texts } from "./texts.js";

export class ActionError extends Error {}

// A number written as text: decimal digits only, as JSON writes numbers (a sign in front is
// taken too). Number() alone would also read "0x10", "0b1" and "Infinity".
const kDecimal = /^[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?$/;

export function fail(text: string): never {
  throw new ActionError(text);
}

export class Args {
  constructor(private readonly o: JsonObject) {}

  static of(v: Json): Args {
    if (v === null) return new Args({});
    if (!isObject(v)) fail(Texts.argsNotObject);
    return new Args(v);
  }

  has(key: string): boolean {
    return this.o[key] !== undefined && this.o[key] !== null;
  }

  raw(key: string): Json | undefined {
    return this.o[key] ?? undefined;
  }

  text(key: string, maxChars: number): string {
    const v = this.o[key];
    if (v === undefined || v === null) fail(Texts.missingArgument(key));
    if (typeof v !== "string" || v.trim() === "") fail(Texts.badArgument(key, Texts.notText));
    if (v.length > maxChars) fail(Texts.badArgument(key, Texts.tooLongText(maxChars)));
    return v.trim();
  }

  choice<T extends string>(key: string, allowed: readonly T[]): T {
    const v = this.o[key];
    if (v === undefined || v === null) fail(Texts.missingArgument(key));
    const s = typeof v === "string" ? v.trim().toLowerCase() : undefined;
    const found = allowed.find((a) => a === s);
    if (found === undefined) fail(Texts.badArgument(key, Texts.oneOf(allowed)));
    return found;
  }

  number(key: string): number {
    const v = this.o[key];
    if (v === undefined || v === null) fail(Texts.missingArgument(key));
    const n = typeof v === "number" ? v : typeof v === "string" && kDecimal.test(v.trim()) ? Number(v) : NaN;
    if (!Number.isFinite(n)) fail(Texts.badArgument(key, Texts.notNumber));
    return n;
  }

  integer(key: string, lo: number, hi: number, fallback?: number): number {
    if (!this.has(key) && fallback !== undefined) return fallback;
    const n = this.number(key);
    if (!Number.isInteger(n) || n < lo || n > hi) fail(Texts.badArgument(key, Texts.range(lo, hi)));
    return n;
  }

  boolean(key: string, fallback?: boolean): boolean {
    const v = this.o[key];
    if ((v === undefined || v === null) && fallback !== undefined) return fallback;
    if (v === true || v === "true") return true;
    if (v === false || v === "false") return false;
    if (v === undefined || v === null) fail(Texts.missingArgument(key));
    return fail(Texts.badArgument(key, Texts.notBoolean));
  }
}

// "iron_ore" and "minecraft:iron_ore" name the same thing.
export function namespaced(id: string): string {
  const s = id.trim().toLowerCase();
  return s.includes(":") ? s : `minecraft:${s}`;
}
