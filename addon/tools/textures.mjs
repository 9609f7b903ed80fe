// Draws the add-on's textures: the ball in its four looks (happy, neutral, evil, demon), the
// orb item's icon and both packs' icons. Pixel art made here, so that nothing is fetched.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { deflateSync } from "node:zlib";
import { crc32 } from "./crc32.mjs";

// An RGBA image as a PNG file.
export function png(width, height, pixels) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits per channel, RGBA, no interlace
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width * 4; x++) rows[y * (width * 4 + 1) + 1 + x] = pixels[y * width * 4 + x];
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

class Canvas {
  constructor(w, h) { this.w = w; this.h = h; this.px = new Uint8Array(w * h * 4); }
  set(x, y, [r, g, b, a = 255]) {
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return;
    this.px.set([r, g, b, a], (y * this.w + x) * 4);
  }
  png() { return png(this.w, this.h, this.px); }
}

const looks = {
  happy: { base: [255, 196, 64], face: [60, 30, 10], rows: ["......", ".#..#.", "......", "#....#", ".####.", "......"] },
  neutral: { base: [120, 190, 255], face: [20, 40, 80], rows: ["......", ".#..#.", "......", "......", ".####.", "......"] },
  evil: { base: [140, 70, 200], face: [30, 0, 40], rows: ["#....#", ".#..#.", "......", ".####.", "#....#", "......"] },
  demon: { base: [90, 10, 20], face: [255, 80, 30], rows: ["......", "##..##", "......", "#.##.#", ".#..#.", "......"] },
};

const shade = ([r, g, b], f) => [Math.min(255, Math.round(r * f)), Math.min(255, Math.round(g * f)), Math.min(255, Math.round(b * f))];

// The ball's texture follows the model's three cubes (box UV, 64 × 32); the face sits on the
// front of the deepest cube, at (36, 8), 6 × 6 pixels.
function ballTexture(look) {
  const c = new Canvas(64, 32);
  for (let y = 0; y < 32; y++)
    for (let x = 0; x < 64; x++) c.set(x, y, shade(look.base, 0.85 + 0.3 * ((x * 7 + y * 13) % 5) / 5));
  look.rows.forEach((row, y) => [...row].forEach((ch, x) => { if (ch === "#") c.set(36 + x, 8 + y, look.face); }));
  return c.png();
}

// A round ball with a highlight and, when large enough, the happy face.
function roundIcon(size) {
  const c = new Canvas(size, size);
  const r = size / 2 - 1, mid = (size - 1) / 2;
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      const d = Math.hypot(x - mid, y - mid);
      if (d > r) continue;
      const light = Math.hypot(x - mid * 0.6, y - mid * 0.6) / (2 * r);
      c.set(x, y, shade(looks.happy.base, 1.25 - light * 0.8));
    }
  if (size >= 32) {
    const cell = Math.floor(size / 12);
    looks.happy.rows.forEach((row, y) => [...row].forEach((ch, x) => {
      if (ch !== "#") return;
      for (let dy = 0; dy < cell; dy++)
        for (let dx = 0; dx < cell; dx++) c.set(Math.round(mid - 3 * cell + x * cell + dx), Math.round(mid - 2 * cell + y * cell + dy), looks.happy.face);
    }));
  }
  return c.png();
}

export function drawTextures(root) {
  const write = (path, data) => {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), data);
  };
  for (const [name, look] of Object.entries(looks)) write(`resource_pack/textures/entity/tamiro/${name}.png`, ballTexture(look));
  write("resource_pack/textures/items/companion_orb.png", roundIcon(16));
  write("resource_pack/pack_icon.png", roundIcon(64));
  write("behavior_pack/pack_icon.png", roundIcon(64));
}
