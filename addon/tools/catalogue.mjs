// Writes src/catalogue.ts from the action catalogue (../catalogue/actions.json), the one list of
// the companion's actions that the service's tool description is also made from: the action
// names in catalogue order, and one constant per argument that has a closed set of texts or a
// range, named as the service's header names them (set_time's value: kSetTimeValue). The file
// is written only when its text changes, so that an unchanged catalogue compiles nothing anew.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export function catalogueFile(root) {
  return join(root, "..", "catalogue", "actions.json");
}

// "set_time" and "value" make kSetTimeValue.
function constantName(action, argument) {
  return "k" + `${action}_${argument}`.split("_").map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join("");
}

export function writeCatalogue(root) {
  const { actions } = JSON.parse(readFileSync(catalogueFile(root), "utf8"));
  const names = actions.map((a) => a.name);
  const twice = names.find((n, i) => names.indexOf(n) !== i);
  if (twice !== undefined) throw new Error(`catalogue: the action ${twice} is there twice`);
  const lines = [
    "// Made by tools/catalogue.mjs from catalogue/actions.json: edit that file.",
    "",
    "// The companion's actions, in catalogue order.",
    `export const kActionNames = ${JSON.stringify(names)} as const;`,
    "export type ActionName = (typeof kActionNames)[number];",
    "",
    "// The closed sets of texts and the ranges that the tool's description names for an argument.",
  ];
  for (const a of actions)
    for (const arg of a.arguments ?? []) {
      const name = constantName(a.name, arg.name);
      if (arg.one_of) lines.push(`export const ${name} = ${JSON.stringify(arg.one_of)} as const;`);
      else if (arg.range) lines.push(`export const ${name} = { min: ${arg.range[0]}, max: ${arg.range[1]} } as const;`);
    }
  const text = lines.join("\n") + "\n";
  const out = join(root, "src", "catalogue.ts");
  if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
  return out;
}
