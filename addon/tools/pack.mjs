// Packs both packs into dist/Tamiro-Bedrock.mcaddon, a ZIP file with the folders
// behavior_pack/ and resource_pack/ at its top, which the game imports when it is opened.
// Entries are sorted and dated 1980-01-01, so the same packs always give the same file.
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { deflateRawSync } from "node:zlib";
import { crc32 } from "./crc32.mjs";

export const kAddonFile = "Tamiro-Bedrock.mcaddon";
const kPacks = ["behavior_pack", "resource_pack"];
const kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

function files(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

export function zip(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const packed = deflateRawSync(data);
    const crc = crc32(data);
    // The local header and the central directory's record share one run of fields.
    const common = (buf, at) => {
      buf.writeUInt16LE(20, at);          // version needed
      buf.writeUInt16LE(0x0800, at + 2);  // names in UTF-8
      buf.writeUInt16LE(8, at + 4);       // deflate
      buf.writeUInt16LE(0, at + 6);
      buf.writeUInt16LE(kDosDate, at + 8);
      buf.writeUInt32LE(crc, at + 10);
      buf.writeUInt32LE(packed.length, at + 14);
      buf.writeUInt32LE(data.length, at + 18);
      buf.writeUInt16LE(nameBytes.length, at + 22);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    common(local, 4);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);  // made by
    common(central, 6);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

export function packAddon(root) {
  const entries = kPacks.flatMap((pack) =>
    files(join(root, pack)).map((path) => ({ name: relative(root, path).split("\\").join("/"), data: readFileSync(path) })));
  const out = join(root, "dist", kAddonFile);
  mkdirSync(join(root, "dist"), { recursive: true });
  writeFileSync(out, zip(entries));
  return out;
}
