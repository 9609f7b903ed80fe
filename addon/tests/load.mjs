// Loads the add-on's compiled scripts (behavior_pack/scripts) in Node with the stand-in world
// as "@minecraft/server". The scripts are copied, unchanged, into a temporary folder beside a
// node_modules that names the stand-in, so that Node resolves their imports to it; the copy goes
// when the process ends.
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const scriptsDir = join(here, "..", "behavior_pack", "scripts");

export async function loadAddon() {
  if (!existsSync(join(scriptsDir, "addon.js"))) {
    throw new Error(`no compiled scripts in ${scriptsDir}: run "npm run build" in addon/ first`);
  }
  const dir = mkdtempSync(join(tmpdir(), "tamiro-addon-"));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  cpSync(scriptsDir, join(dir, "scripts"), { recursive: true });
  const pkg = join(dir, "node_modules", "@minecraft", "server");
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, "package.json"), JSON.stringify({ name: "@minecraft/server", type: "module", main: "index.js" }));
  const standIn = pathToFileURL(join(here, "minecraft-server.mjs")).href;
  writeFileSync(join(pkg, "index.js"), `export * from ${JSON.stringify(standIn)};\n`);
  const addon = await import(pathToFileURL(join(dir, "scripts", "addon.js")).href);
  const server = await import(standIn);
  return { start: addon.start, testing: server.testing, server };
}
