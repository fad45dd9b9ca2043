// Reduces a truecolour PNG to 256 colours, for the large painted backgrounds: their paint and grain survive a
// well-chosen palette, and the picture becomes a third of the bytes to carry and to decode. The palette comes from
// a median cut of the picture's colours, refined by a few rounds of k-means; every pixel takes its nearest entry.
import { deflateSync, inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** One chunk of a PNG file: its length, type, data and CRC. */
export function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** The pixels of an 8-bit RGB or RGBA, non-interlaced PNG (what chromium's screenshots are), as RGBA. */
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG");
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const [depth, colour, , , interlace] = data.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour] ?? 0;
      if (depth !== 8 || !channels || interlace) throw new Error("unsupported PNG layout");
    } else if (type === "IDAT") idat.push(data);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rgba = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 4; k++) rgba[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255;
    }
    prev = line;
  }
  return { width, height, rgba };
}

/** A palette of at most `size` colours for opaque RGBA pixels. */
function choosePalette(rgba, size) {
  // Colours counted at 5 bits a channel, each bin remembering the sum of its exact colours.
  const bins = new Map();
  for (let i = 0; i < rgba.length; i += 4) {
    const key = ((rgba[i] >> 3) << 10) | ((rgba[i + 1] >> 3) << 5) | (rgba[i + 2] >> 3);
    let bin = bins.get(key);
    if (!bin) bins.set(key, (bin = [0, 0, 0, 0]));
    bin[0] += rgba[i];
    bin[1] += rgba[i + 1];
    bin[2] += rgba[i + 2];
    bin[3] += 1;
  }
  const colours = [...bins.values()].map(([r, g, b, n]) => ({ c: [r / n, g / n, b / n], n }));

  // Median cut: split the box with the largest weighted spread along its widest channel at the weighted median.
  const spread = (box) => {
    let best = { channel: 0, score: -1 };
    for (let ch = 0; ch < 3; ch++) {
      let lo = Infinity;
      let hi = -Infinity;
      for (const { c } of box) {
        lo = Math.min(lo, c[ch]);
        hi = Math.max(hi, c[ch]);
      }
      const weight = box.reduce((s, e) => s + e.n, 0);
      const score = (hi - lo) * Math.sqrt(weight);
      if (score > best.score) best = { channel: ch, score };
    }
    return best;
  };
  let boxes = [colours];
  while (boxes.length < size) {
    let pick = -1;
    let pickSpread = { channel: 0, score: 0 };
    boxes.forEach((box, i) => {
      if (box.length < 2) return;
      const s = spread(box);
      if (s.score > pickSpread.score) {
        pick = i;
        pickSpread = s;
      }
    });
    if (pick < 0) break;
    const box = boxes[pick].sort((a, b) => a.c[pickSpread.channel] - b.c[pickSpread.channel]);
    const half = box.reduce((s, e) => s + e.n, 0) / 2;
    let acc = 0;
    let cut = 1;
    for (; cut < box.length - 1; cut++) {
      acc += box[cut - 1].n;
      if (acc >= half) break;
    }
    boxes = [...boxes.slice(0, pick), box.slice(0, cut), box.slice(cut), ...boxes.slice(pick + 1)];
  }
  let palette = boxes.map((box) => {
    const sum = [0, 0, 0];
    let n = 0;
    for (const e of box) {
      for (let ch = 0; ch < 3; ch++) sum[ch] += e.c[ch] * e.n;
      n += e.n;
    }
    return sum.map((v) => v / n);
  });

  // k-means over the binned colours moves each entry to the mean of the colours nearest to it.
  for (let round = 0; round < 8; round++) {
    const sums = palette.map(() => [0, 0, 0, 0]);
    for (const { c, n } of colours) {
      const s = sums[nearest(palette, c[0], c[1], c[2])];
      for (let ch = 0; ch < 3; ch++) s[ch] += c[ch] * n;
      s[3] += n;
    }
    palette = palette.map((p, i) => (sums[i][3] ? sums[i].slice(0, 3).map((v) => v / sums[i][3]) : p));
  }
  return palette.map((p) => p.map((v) => Math.min(255, Math.max(0, Math.round(v)))));
}

function nearest(palette, r, g, b) {
  let best = 0;
  let bestDistance = Infinity;
  for (let i = 0; i < palette.length; i++) {
    const p = palette[i];
    const d = (p[0] - r) ** 2 + (p[1] - g) ** 2 + (p[2] - b) ** 2;
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

/** The picture as a 256-colour PNG (colour type 3) and its peak signal-to-noise ratio against the original. */
export function toPalettePng(png, size = 256) {
  const { width, height, rgba } = decodePng(png);
  const palette = choosePalette(rgba, size);
  const cache = new Map();
  const raw = Buffer.alloc(height * (width + 1));
  let squared = 0;
  for (let y = 0; y < height; y++) {
    raw[y * (width + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const key = (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2];
      let index = cache.get(key);
      if (index === undefined) cache.set(key, (index = nearest(palette, rgba[i], rgba[i + 1], rgba[i + 2])));
      raw[y * (width + 1) + 1 + x] = index;
      for (let ch = 0; ch < 3; ch++) squared += (palette[index][ch] - rgba[i + ch]) ** 2;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 3, 0, 0, 0], 8);
  const out = Buffer.concat([
    SIGNATURE,
    pngChunk("IHDR", ihdr),
    pngChunk("PLTE", Buffer.from(palette.flat())),
    pngChunk("IDAT", deflateSync(raw, { level: 9, memLevel: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
  const psnr = 10 * Math.log10((255 * 255) / (squared / (width * height * 3)));
  return { png: out, psnr };
}
