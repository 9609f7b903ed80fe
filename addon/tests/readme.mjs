// The add-on's README as the tests read it: its tables of what may be built, what holds and what
// hurts, with their id patterns turned into regular expressions. The tests hold the add-on to what
// the README tells players, over every vanilla id.
import { readFileSync } from "node:fs";

const text = readFileSync(new URL("../README.md", import.meta.url), "utf8");

// The rows of the first table after `heading`, each a list of cell texts.
export function table(heading, after = 0) {
  const lines = text.slice(text.indexOf(heading)).split("\n");
  const tables = [];
  let rows;
  for (const line of lines.slice(1)) {
    if (line.startsWith("#")) break;
    if (line.startsWith("|")) {
      if (rows === undefined) tables.push((rows = []));
      rows.push(line.slice(1, -1).split(" | ").map((c) => c.trim()));
    } else rows = undefined;
  }
  // Without the header row and the rule under it.
  return tables[after].slice(2);
}

// The `code` spans of a cell.
export const spans = (cell) => [...cell.matchAll(/`([^`]+)`/g)].map((m) => m[1]);

const sets = new Map(table("### What may be built").map(([name, texts]) => [spans(name)[0], spans(texts)[0]]));

// README notation to a regular expression over ids without "minecraft:": `*` any text, `{a,b}`
// one of the texts, `{name}` one of a named set.
export function pattern(globs) {
  const expand = (g) => g.replace(/\{[a-z]+\}/g, (set) => (sets.has(set) ? expand(sets.get(set)) : set));
  const source = globs.map((g) => {
    let out = "";
    for (const ch of expand(g)) out += ch === "*" ? ".*" : ch === "{" ? "(?:" : ch === "}" ? ")" : ch === "," ? "|" : ch;
    return out;
  });
  return new RegExp(`^(?:${source.join("|")})$`);
}

export const bare = (id) => id.replace(/^minecraft:/, "");
