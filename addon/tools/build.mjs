// Builds the add-on: writes src/catalogue.ts from the action catalogue (tools/catalogue.mjs),
// compiles the TypeScript into behavior_pack/scripts (tsc --strict, see tsconfig.json), draws
// the textures, and packs both packs into dist/Tamiro-Bedrock.mcaddon.
//   node tools/build.mjs                 everything
//   node tools/build.mjs --compile-only  the scripts alone (what the tests need)
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { writeCatalogue } from "./catalogue.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const tsc = join(root, "node_modules", "typescript", "bin", "tsc");

writeCatalogue(root);
execFileSync(process.execPath, [tsc, "-p", join(root, "tsconfig.json")], { stdio: "inherit" });
if (!process.argv.includes("--compile-only")) {
  const { drawTextures } = await import("./textures.mjs");
  const { packAddon } = await import("./pack.mjs");
  drawTextures(root);
  const out = packAddon(root);
  console.log(`built ${out}`);
}
