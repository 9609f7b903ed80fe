// The two packs as the game reads their manifests: each one names the other as a dependency,
// so that activating either in a world brings both.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const manifest = (pack) => JSON.parse(readFileSync(join(root, pack, "manifest.json"), "utf8"));

test("the behaviour pack and the resource pack depend on each other, version for version", () => {
  const behaviour = manifest("behavior_pack");
  const resources = manifest("resource_pack");
  const dependsOn = (m, other) =>
    (m.dependencies ?? []).some((d) => d.uuid === other.header.uuid && JSON.stringify(d.version) === JSON.stringify(other.header.version));
  assert.ok(dependsOn(behaviour, resources), "behaviour → resources");
  assert.ok(dependsOn(resources, behaviour), "resources → behaviour");
});
