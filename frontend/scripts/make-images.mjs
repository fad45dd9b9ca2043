#!/usr/bin/env node
// Paints the launcher's images: every picture is an SVG made here (procedural shapes, seeded noise and SVG filters)
// and rendered to PNG at its exact size by Debian's chromium. Run `npm run images` after changing a drawing; the
// PNGs in public/ are committed so that a normal build needs neither this script nor a browser.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { launchChromium } from "../test/browser/chromium.mjs";
import { toPalettePng } from "./palette.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "public");
mkdirSync(out, { recursive: true });

const cinzel = readFileSync(
  join(here, "..", "node_modules", "@fontsource", "cinzel", "files", "cinzel-latin-700-normal.woff2"),
).toString("base64");
const FONT_FACE = `@font-face{font-family:Cinzel;font-weight:700;src:url(data:font/woff2;base64,${cinzel}) format("woff2")}`;

// ---------- helpers ----------

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A ridge line across the width: a sum of a few sines and random steps, as a closed path down to the bottom. */
function ridge(seed, w, h, base, amp, roughness = 1, step = 6) {
  const r = rng(seed);
  const waves = Array.from({ length: 5 }, (_, i) => ({
    f: (0.6 + r() * 1.4) * (i + 1) * ((2 * Math.PI) / w),
    p: r() * 10,
    a: amp / (i + 1.2),
  }));
  let jag = 0;
  const pts = [];
  for (let x = -step; x <= w + step; x += step) {
    jag = jag * 0.82 + (r() - 0.5) * amp * 0.09 * roughness;
    let y = base + jag;
    for (const wv of waves) y -= wv.a * Math.sin(x * wv.f + wv.p);
    pts.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  }
  return `M${-step},${h + 5} L${pts.join(" L")} L${w + step},${h + 5} Z`;
}

function grain(id, opacity, freq = 0.9, seed = 3) {
  return `<filter id="${id}" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="${freq}" numOctaves="2" seed="${seed}" result="n"/>
    <feColorMatrix in="n" type="matrix" values="0 0 0 0 0.5  0 0 0 0 0.45  0 0 0 0 0.4  0 0 0 ${opacity} 0"/>
  </filter>`;
}

/** Brush-like mottling: low-frequency noise tinted with the given colour, to make flat areas look painted. */
function mottle(id, color, opacity, freq = 0.006, seed = 7) {
  const [r, g, b] = color;
  return `<filter id="${id}" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="${freq}" numOctaves="4" seed="${seed}" result="n"/>
    <feColorMatrix in="n" type="matrix" values="0 0 0 0 ${r}  0 0 0 0 ${g}  0 0 0 0 ${b}  ${opacity} 0 0 0 ${-opacity * 0.35}"/>
  </filter>`;
}

function svg(w, h, body, defs = "") {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
  <defs><style>${FONT_FACE}</style>${defs}</defs>${body}</svg>`;
}

// ---------- scenes ----------

function castle(x, baseY, s, r) {
  // A keep with towers, spires and a few lit windows, drawn as one silhouette.
  const parts = [];
  const towers = [
    [-70, 120, 26],
    [-30, 190, 34],
    [20, 240, 30],
    [62, 150, 24],
    [96, 95, 20],
  ];
  parts.push(`<rect x="${x - 90 * s}" y="${baseY - 70 * s}" width="${200 * s}" height="${80 * s}"/>`);
  for (const [dx, hgt, wid] of towers) {
    const tx = x + dx * s;
    const top = baseY - hgt * s;
    parts.push(`<rect x="${tx - (wid / 2) * s}" y="${top}" width="${wid * s}" height="${hgt * s + 10}"/>`);
    parts.push(
      `<path d="M${tx - (wid / 2 + 4) * s},${top} L${tx},${top - wid * 1.6 * s} L${tx + (wid / 2 + 4) * s},${top} Z"/>`,
    );
  }
  const windows = [];
  for (const [dx, hgt, wid] of towers) {
    const n = 1 + Math.floor(r() * 3);
    for (let i = 0; i < n; i++) {
      const wx = x + dx * s + (r() - 0.5) * wid * 0.4 * s;
      const wy = baseY - hgt * s * (0.35 + r() * 0.5);
      windows.push(
        `<rect x="${wx - 2.2 * s}" y="${wy}" width="${4.4 * s}" height="${7 * s}" rx="${2 * s}" fill="#ffcf7a" filter="url(#glow)"/>`,
      );
    }
  }
  return { silhouette: parts.join(""), windows: windows.join("") };
}

/** The rocky hill the castle stands on, reaching down behind the nearer ridges. */
function crag(x, baseY, k, h) {
  const s = 1.4 * k;
  return `<path d="M${x - 190 * s},${h} L${x - 150 * s},${baseY + 60 * s} L${x - 118 * s},${baseY + 22 * s} L${x - 96 * s},${baseY - 2}
    L${x + 118 * s},${baseY - 2} L${x + 140 * s},${baseY + 30 * s} L${x + 176 * s},${baseY + 48 * s} L${x + 230 * s},${h} Z"/>`;
}

function trees(seed, w, baseY, count, hMin, hMax, color) {
  const r = rng(seed);
  let d = "";
  for (let i = 0; i < count; i++) {
    const x = r() * w;
    const h = hMin + r() * (hMax - hMin);
    const wd = h * (0.22 + r() * 0.1);
    const y = baseY + r() * 18;
    d += `M${x},${y - h} L${x - wd},${y} L${x + wd},${y} Z `;
    d += `M${x},${y - h * 0.75} L${x - wd * 1.2},${y - h * 0.15} L${x + wd * 1.2},${y - h * 0.15} Z `;
  }
  return `<path d="${d}" fill="${color}"/>`;
}

function stars(seed, w, h, n) {
  const r = rng(seed);
  let out = "";
  for (let i = 0; i < n; i++) {
    const o = (0.25 + r() * 0.75).toFixed(2);
    out += `<circle cx="${(r() * w).toFixed(1)}" cy="${(r() * h).toFixed(1)}" r="${(0.4 + r() * 1.1).toFixed(2)}" fill="#fff4da" opacity="${o}"/>`;
  }
  return out;
}

function scene(w, h, variant) {
  const r = rng(variant === "game" ? 11 : 23);
  const k = w / 1500;
  const horizon = h * (variant === "game" ? 0.62 : 0.58);
  const moonX = w * (variant === "game" ? 0.72 : 0.56);
  const moonY = h * (variant === "game" ? 0.2 : 0.14);
  const { silhouette, windows } = castle(
    w * (variant === "game" ? 0.3 : 0.74),
    horizon - 40 * k,
    1.25 * k * (variant === "game" ? 1.3 : 1.1),
    r,
  );
  const defs = `
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#07080f"/>
      <stop offset="0.35" stop-color="#1a1526"/>
      <stop offset="0.62" stop-color="#4a2a2a"/>
      <stop offset="0.78" stop-color="#a2552a"/>
      <stop offset="1" stop-color="#2a140c"/>
    </linearGradient>
    <radialGradient id="moonGlow" cx="${moonX}" cy="${moonY}" r="${260 * k}" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#ffe6b0" stop-opacity="0.55"/>
      <stop offset="0.25" stop-color="#e6a25a" stop-opacity="0.18"/>
      <stop offset="1" stop-color="#e6a25a" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="vignette" cx="0.5" cy="0.45" r="0.75">
      <stop offset="0.55" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.8"/>
    </radialGradient>
    <linearGradient id="fog" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#c98a55" stop-opacity="0"/>
      <stop offset="0.5" stop-color="#b77a4c" stop-opacity="0.35"/>
      <stop offset="1" stop-color="#3a2016" stop-opacity="0"/>
    </linearGradient>
    <linearGradient id="ground" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#140c0a"/>
      <stop offset="1" stop-color="#050404"/>
    </linearGradient>
    <filter id="glow" x="-200%" y="-200%" width="500%" height="500%">
      <feGaussianBlur stdDeviation="${3 * k + 1}" result="b"/>
      <feMerge><feMergeNode in="b"/><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
    <filter id="soft" x="-10%" y="-50%" width="120%" height="200%"><feGaussianBlur stdDeviation="${18 * k}"/></filter>
    <filter id="haze" x="-10%" y="-10%" width="120%" height="120%"><feGaussianBlur stdDeviation="${2.2 * k}"/></filter>
    ${mottle("paint", [0.9, 0.62, 0.38], 0.5, 0.004 / k, variant === "game" ? 5 : 9)}
    ${mottle("paintDark", [0.05, 0.04, 0.06], 0.7, 0.01 / k, 4)}
    ${grain("grain", 0.07, 0.85)}
  `;
  const body = `
    <rect width="${w}" height="${h}" fill="url(#sky)"/>
    <rect width="${w}" height="${h}" filter="url(#paint)" opacity="0.55"/>
    ${stars(variant === "game" ? 5 : 6, w, h * 0.45, Math.round(240 * k * k + 60))}
    <rect width="${w}" height="${h}" fill="url(#moonGlow)"/>
    <circle cx="${moonX}" cy="${moonY}" r="${44 * k}" fill="#fff0cf" filter="url(#glow)"/>
    <circle cx="${moonX + 14 * k}" cy="${moonY - 8 * k}" r="${40 * k}" fill="#2b1f2c" opacity="0.55"/>
    <g filter="url(#haze)">
      <path d="${ridge(variant === "game" ? 101 : 201, w, h, horizon - 150 * k, 120 * k, 1.2)}" fill="#3b2630" opacity="0.85"/>
      <path d="${ridge(variant === "game" ? 102 : 202, w, h, horizon - 70 * k, 90 * k, 1.5)}" fill="#281a20"/>
    </g>
    <rect x="0" y="${horizon - 150 * k}" width="${w}" height="${160 * k}" fill="url(#fog)" filter="url(#soft)"/>
    <g fill="#120b0d">${silhouette}${crag(w * (variant === "game" ? 0.3 : 0.74), horizon - 40 * k, k, h)}</g>
    ${windows}
    <path d="${ridge(variant === "game" ? 103 : 203, w, h, horizon + 10 * k, 60 * k, 2)}" fill="#160d0d"/>
    ${trees(variant === "game" ? 7 : 8, w, horizon + 40 * k, Math.round(70 * k + 20), 40 * k, 120 * k, "#0d0808")}
    <rect x="0" y="${horizon + 20 * k}" width="${w}" height="${140 * k}" fill="url(#fog)" opacity="0.55" filter="url(#soft)"/>
    <path d="${ridge(variant === "game" ? 104 : 204, w, h, horizon + 120 * k, 50 * k, 2.5)}" fill="url(#ground)"/>
    ${trees(variant === "game" ? 9 : 10, w, h * 0.98, Math.round(24 * k + 8), 160 * k, 320 * k, "#050303")}
    <rect width="${w}" height="${h}" filter="url(#paintDark)" opacity="0.45"/>
    <rect width="${w}" height="${h}" fill="url(#vignette)"/>
    <rect width="${w}" height="${h}" filter="url(#grain)"/>
  `;
  return svg(w, h, body, defs);
}

function launcherBackground() {
  const w = 970;
  const h = 700;
  const base = scene(w, h, "launcher").replace(/<\/svg>\s*$/, "");
  // A darker band at the foot keeps the controls of the bottom row legible; the logo sits at the upper left.
  const extra = `
    <defs>
      <linearGradient id="foot" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#000" stop-opacity="0"/>
        <stop offset="0.6" stop-color="#0a0605" stop-opacity="0.75"/>
        <stop offset="1" stop-color="#050303" stop-opacity="0.95"/>
      </linearGradient>
      <linearGradient id="gold" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#fff2cf"/><stop offset="0.45" stop-color="#f2c77a"/>
        <stop offset="0.55" stop-color="#d6a65a"/><stop offset="1" stop-color="#7d5424"/>
      </linearGradient>
      <filter id="logoShadow" x="-20%" y="-40%" width="140%" height="180%">
        <feDropShadow dx="0" dy="3" stdDeviation="4" flood-color="#000" flood-opacity="0.85"/>
        <feDropShadow dx="0" dy="0" stdDeviation="10" flood-color="#d6a65a" flood-opacity="0.25"/>
      </filter>
    </defs>
    <rect x="0" y="${h - 220}" width="${w}" height="220" fill="url(#foot)"/>
    <g filter="url(#logoShadow)" text-anchor="middle" font-family="Cinzel" font-weight="700">
      <text x="300" y="196" font-size="62" fill="url(#gold)" letter-spacing="4">DUSKHOLLOW</text>
      <path d="M120,216 L272,216 M328,216 L480,216" stroke="#d6a65a" stroke-width="2" opacity="0.8"/>
      <path d="M300,206 L310,216 L300,226 L290,216 Z" fill="#d6a65a"/>
      <text x="300" y="246" font-size="15" fill="#f2e1b6" letter-spacing="8">THE HOLLOW AWAITS</text>
    </g>
    <rect x="0.5" y="0.5" width="${w - 1}" height="${h - 1}" fill="none" stroke="#d6a65a" stroke-opacity="0.35"/>
  </svg>`;
  return base + extra;
}

// ---------- stone slabs ----------

function stone(w, h, { pressed = false, inset = 0 } = {}) {
  const x = 6 + inset;
  const y = 6 + inset;
  const sw = w - 2 * x;
  const sh = h - 2 * y;
  const defs = `
    <filter id="rock" x="0" y="0" width="100%" height="100%">
      <feTurbulence type="fractalNoise" baseFrequency="0.035 0.09" numOctaves="5" seed="${pressed ? 4 : 2}" result="n"/>
      <feDiffuseLighting in="n" surfaceScale="${pressed ? 2.2 : 3}" lighting-color="#fff4e4" result="lit">
        <feDistantLight azimuth="235" elevation="${pressed ? 38 : 52}"/>
      </feDiffuseLighting>
      <feBlend in="lit" in2="SourceGraphic" mode="multiply" result="tex"/>
      <feComposite in="tex" in2="SourceAlpha" operator="in"/>
    </filter>
    <linearGradient id="face" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${pressed ? "#4c433c" : "#8a7f72"}"/>
      <stop offset="0.5" stop-color="${pressed ? "#3c342e" : "#6a6058"}"/>
      <stop offset="1" stop-color="${pressed ? "#2a2320" : "#48403a"}"/>
    </linearGradient>
    <linearGradient id="rim" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#e8d8b8" stop-opacity="${pressed ? 0.15 : 0.55}"/>
      <stop offset="0.5" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.6"/>
    </linearGradient>
    <radialGradient id="ember" cx="0.5" cy="0.55" r="0.6">
      <stop offset="0" stop-color="#ffb45a" stop-opacity="${pressed ? 0.28 : 0}"/>
      <stop offset="1" stop-color="#ffb45a" stop-opacity="0"/>
    </radialGradient>
    <filter id="drop" x="-10%" y="-20%" width="120%" height="150%">
      <feDropShadow dx="0" dy="${pressed ? 1 : 3}" stdDeviation="${pressed ? 1.5 : 3}" flood-color="#000" flood-opacity="0.8"/>
    </filter>`;
  // Chipped corners: an octagon-ish outline with a little randomness so the slab looks hewn.
  const r = rng(pressed ? 91 : 37);
  const c = Math.min(14, sh / 4);
  const j = () => (r() - 0.5) * 3;
  const outline = `M${x + c + j()},${y + j()} L${x + sw * 0.4},${y + j()} L${x + sw * 0.55},${y + 1.5} L${x + sw - c + j()},${y + j()}
    L${x + sw + j()},${y + c} L${x + sw - 1},${y + sh * 0.5} L${x + sw + j()},${y + sh - c} L${x + sw - c + j()},${y + sh + j()}
    L${x + sw * 0.6},${y + sh - 1} L${x + c + j()},${y + sh + j()} L${x + j()},${y + sh - c} L${x + 1},${y + sh * 0.45} L${x + j()},${y + c} Z`;
  const body = `
    <g filter="url(#drop)"><path d="${outline}" fill="url(#face)" filter="url(#rock)"/></g>
    <path d="${outline}" fill="url(#ember)"/>
    <path d="${outline}" fill="none" stroke="url(#rim)" stroke-width="3"/>
    <path d="${outline}" fill="none" stroke="#140d09" stroke-width="1.2" stroke-opacity="0.9"/>
    <path d="M${x + sw * 0.18},${y + sh * 0.3} l9,6 l-4,9 M${x + sw * 0.83},${y + sh * 0.62} l-7,-4 l-6,6"
      stroke="#1e1712" stroke-width="1.2" fill="none" opacity="0.6"/>`;
  return svg(w, h, body, defs);
}

// ---------- parchment (grey paper, tinted warm by the style sheet's filter) ----------

// The nine cells of the paper frame are cut from one sheet of 40 + 176 + 40 pixels a side whose texture repeats
// every 176 pixels both ways (each noise is made on the centre cell, stitched at its borders, and tiled over the
// sheet). So a cell continues its neighbours on the sheet, a tile continues the next copy of itself, and an edge
// or corner continues the centre wherever the frame lays a whole number of tiles.
const PAPER_EDGE = 40;
const PAPER_TILE = 176;
const PAPER_SHEET = 2 * PAPER_EDGE + PAPER_TILE;

/** Noise repeating every PAPER_TILE pixels from the sheet's centre cell: feTurbulence stitched there, then tiled. */
function tiledNoise(result, freq, octaves, seed) {
  const cell = `x="${PAPER_EDGE}" y="${PAPER_EDGE}" width="${PAPER_TILE}" height="${PAPER_TILE}"`;
  return `<feTurbulence ${cell} type="fractalNoise" baseFrequency="${freq}" numOctaves="${octaves}" seed="${seed}" stitchTiles="stitch" result="${result}Cell"/>
      <feTile in="${result}Cell" result="${result}"/>`;
}

function paperSheet(seed) {
  const size = PAPER_SHEET;
  const region = `filterUnits="userSpaceOnUse" primitiveUnits="userSpaceOnUse" x="0" y="0" width="${size}" height="${size}"`;
  const inset = 7;
  const lo = inset;
  const hi = size - inset;
  const depth = 22;
  const defs = `
    <filter id="paper" ${region}>
      ${tiledNoise("n", 0.035, 4, seed)}
      <feColorMatrix in="n" type="matrix" values="0 0 0 0 0.56  0 0 0 0 0.54  0 0 0 0 0.5  1.5 0 0 0 -0.68" result="spots"/>
      ${tiledNoise("f", "0.7 0.25", 2, seed + 1)}
      <feColorMatrix in="f" type="matrix" values="0 0 0 0 0.4  0 0 0 0 0.38  0 0 0 0 0.35  0 0 0 0.22 0" result="fibres"/>
      <feFlood flood-color="#dedad2" result="base"/>
      <feMerge><feMergeNode in="base"/><feMergeNode in="spots"/><feMergeNode in="fibres"/></feMerge>
    </filter>
    <filter id="torn" ${region}>
      ${tiledNoise("t", 0.12, 3, seed + 2)}
      <feDisplacementMap in="SourceGraphic" in2="t" scale="10" xChannelSelector="R" yChannelSelector="G"/>
    </filter>
    <linearGradient id="edgeDark" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3d3934" stop-opacity="0.95"/>
      <stop offset="0.35" stop-color="#5d5850" stop-opacity="0.45"/>
      <stop offset="1" stop-color="#5d5850" stop-opacity="0"/>
    </linearGradient>`;
  // Darkened, singed bands along the four sides where the sheet ends; rotated copies of one band.
  const band = (angle) =>
    `<rect x="-10" y="${lo - 4}" width="${size + 20}" height="${depth}" fill="url(#edgeDark)" transform="rotate(${angle} ${size / 2} ${size / 2})"/>`;
  const body = `
    <mask id="sheet" maskUnits="userSpaceOnUse" x="0" y="0" width="${size}" height="${size}">
      <g filter="url(#torn)"><rect x="${lo}" y="${lo}" width="${hi - lo}" height="${hi - lo}" rx="10" fill="#fff"/></g>
    </mask>
    <g mask="url(#sheet)">
      <rect width="${size}" height="${size}" filter="url(#paper)"/>
      ${[0, 90, 180, 270].map(band).join("")}
    </g>`;
  return svg(size, size, body, defs);
}

/** The cell of the paper frame in `column` and `row` (0, 1, 2: edge, centre, edge) of the sheet. */
function paperCell(column, row) {
  const start = [0, PAPER_EDGE, PAPER_EDGE + PAPER_TILE];
  const span = [PAPER_EDGE, PAPER_TILE, PAPER_EDGE];
  return { x: start[column], y: start[row], w: span[column], h: span[row] };
}

// ---------- small pieces ----------

const GOLD_DEFS = `
  <linearGradient id="goldV" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#fff2cf"/><stop offset="0.4" stop-color="#e9bd6c"/>
    <stop offset="0.6" stop-color="#b8843e"/><stop offset="1" stop-color="#6e4a1f"/>
  </linearGradient>
  <linearGradient id="darkV" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#2e221b"/><stop offset="1" stop-color="#120c09"/>
  </linearGradient>`;

function dropdownBg() {
  return svg(
    260,
    35,
    `<rect x="1" y="1" width="258" height="33" rx="4" fill="url(#darkV)" stroke="url(#goldV)" stroke-width="1.5"/>
     <rect x="4" y="4" width="252" height="27" rx="3" fill="none" stroke="#d6a65a" stroke-opacity="0.25"/>
     <rect x="1" y="1" width="258" height="33" rx="4" filter="url(#g)"/>
     <path d="M30,6 L30,29" stroke="#d6a65a" stroke-opacity="0.45"/>`,
    GOLD_DEFS + grain("g", 0.12, 0.7),
  );
}

function dropUp() {
  return svg(
    265,
    91,
    `<path d="M3,6 Q3,2 8,2 L257,2 Q262,2 262,6 L262,88 L3,88 Z" fill="url(#darkV)" stroke="url(#goldV)" stroke-width="2"/>
     <path d="M8,7 L257,7" stroke="#d6a65a" stroke-opacity="0.35"/>
     <rect x="3" y="2" width="259" height="86" filter="url(#g)"/>`,
    GOLD_DEFS + grain("g", 0.12, 0.7),
  );
}

function arrow() {
  return svg(
    18,
    18,
    `<path d="M9,3 L16,14 L2,14 Z" fill="url(#goldV)" stroke="#3a260f" stroke-width="1"/>`,
    GOLD_DEFS,
  );
}

function scrollThumb() {
  return svg(
    18,
    18,
    `<circle cx="9" cy="9" r="7" fill="url(#goldV)" stroke="#3a260f"/><circle cx="7" cy="6.5" r="2" fill="#fff8e0" opacity="0.7"/>`,
    GOLD_DEFS,
  );
}

function input9(gradient) {
  return svg(
    32,
    32,
    `<rect x="1" y="1" width="30" height="30" rx="3" fill="${gradient ? "url(#inFill)" : "#1a1410"}" stroke="#2b2115" stroke-width="2"/>
     <rect x="3" y="3" width="26" height="26" rx="2" fill="none" stroke="#b08a52" stroke-opacity="0.55"/>`,
    `<linearGradient id="inFill" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#2a2015" stop-opacity="0.85"/>
     <stop offset="1" stop-color="#4a3b28" stop-opacity="0.7"/></linearGradient>`,
  );
}

function drawerTab(glowing) {
  const w = 84;
  const h = 476;
  return svg(
    w,
    h,
    `${glowing ? `<path d="M78,40 L40,60 Q30,66 30,80 L30,396 Q30,410 40,416 L78,436 Z" fill="#ffc46a" opacity="0.55" filter="url(#bl)"/>` : ""}
     <path d="M80,44 L44,62 Q36,67 36,80 L36,396 Q36,409 44,414 L80,432 Z" fill="url(#darkV)" stroke="url(#goldV)" stroke-width="2"/>
     <path d="M80,56 L49,71 Q44,74 44,82 L44,394 Q44,402 49,405 L80,420" fill="none" stroke="#d6a65a" stroke-opacity="0.35"/>
     <path d="M66,226 L56,238 L66,250" stroke="url(#goldV)" stroke-width="3" fill="none" stroke-linecap="round"/>
     <text x="0" y="0" transform="translate(62,330) rotate(-90)" font-family="Cinzel" font-weight="700" font-size="13"
       fill="#f2e1b6" letter-spacing="3">NEWS</text>
     <text x="0" y="0" transform="translate(62,190) rotate(-90)" font-family="Cinzel" font-weight="700" font-size="13"
       fill="#f2e1b6" letter-spacing="3">NOTES</text>`,
    GOLD_DEFS + `<filter id="bl" x="-50%" y="-10%" width="200%" height="120%"><feGaussianBlur stdDeviation="7"/></filter>`,
  );
}

// The drawer's skin: its tab buttons sit at x 10-93 and 93-176 of the tab strip (y 11-39) and the close button at
// 181-201, so each tab shape fills exactly its button's box and the close button has a socket of its own beside them.
const DRAWER_TABS = { top: 11, base: 39, boxes: [[10, 93], [93, 176]], close: [181, 201] };

function drawerSkin(front) {
  const w = 209;
  const h = 476;
  const { top, base, boxes, close } = DRAWER_TABS;
  const bodyTop = base - 1;
  const slant = 5;
  // The outline is drawn 2 px wide on a path inset by 1 px, so the painted shape spans the box exactly. The front
  // tab runs down into the body with no line at its foot, so it reads as part of the panel.
  const tab = ([x0, x1], active) => {
    const l = x0 + 1;
    const r = x1 - 1;
    const t = top + 1;
    const foot = active ? bodyTop + 2 : base;
    const shape = `M${l},${foot} L${l},${base} L${l + slant},${t} L${r - slant},${t} L${r},${base} L${r},${foot}`;
    return `<path d="${shape} Z" fill="${active ? "#2e221b" : "#1c1410"}"/>
      <path d="${shape}" fill="none" stroke="url(#goldV)" stroke-width="2" stroke-opacity="${active ? 1 : 0.7}"/>`;
  };
  const [news, notes] = boxes;
  const back = front === "A" ? notes : news;
  const ahead = front === "A" ? news : notes;
  const [c0, c1] = close;
  return svg(
    w,
    h,
    `${tab(back, false)}
     <rect x="3" y="${bodyTop}" width="203" height="${h - 4 - bodyTop}" rx="4" fill="url(#darkV)" stroke="url(#goldV)" stroke-width="2"/>
     <rect x="8" y="${bodyTop + 5}" width="193" height="${h - 14 - bodyTop}" rx="3" fill="none" stroke="#d6a65a" stroke-opacity="0.3"/>
     <rect x="3" y="${bodyTop}" width="203" height="${h - 4 - bodyTop}" filter="url(#g)"/>
     ${tab(ahead, true)}
     <rect x="${c0 - 1.5}" y="${top - 2.5}" width="${c1 - c0 + 3}" height="23" rx="4" fill="#120c09" stroke="url(#goldV)" stroke-opacity="0.7"/>`,
    GOLD_DEFS + grain("g", 0.1, 0.7),
  );
}

function notesPanel() {
  return svg(
    346,
    526,
    `<rect x="3" y="3" width="340" height="520" rx="6" fill="url(#darkV)" stroke="url(#goldV)" stroke-width="2"/>
     <rect x="3" y="3" width="340" height="520" filter="url(#g)"/>`,
    GOLD_DEFS + grain("g", 0.1, 0.7),
  );
}

// ---------- progress bar ----------

function barFrame() {
  return svg(
    610,
    60,
    `<path fill-rule="evenodd" d="M6,0 L604,0 Q610,0 610,6 L610,54 Q610,60 604,60 L6,60 Q0,60 0,54 L0,6 Q0,0 6,0 Z
        M5,5 L605,5 L605,55 L5,55 Z" fill="url(#frameG)"/>
     <rect x="5" y="5" width="600" height="50" fill="none" stroke="#120c08" stroke-width="2"/>
     <rect x="1.5" y="1.5" width="607" height="57" rx="5" fill="none" stroke="#fff2cf" stroke-opacity="0.35"/>
     <path d="M0,30 L-0,30" />
     <g fill="url(#goldV)" stroke="#3a260f" stroke-width="0.8">
       <path d="M0,22 L8,30 L0,38 Z"/><path d="M610,22 L602,30 L610,38 Z"/>
       <circle cx="150" cy="2.5" r="2"/><circle cx="305" cy="2.5" r="2"/><circle cx="460" cy="2.5" r="2"/>
       <circle cx="150" cy="57.5" r="2"/><circle cx="305" cy="57.5" r="2"/><circle cx="460" cy="57.5" r="2"/>
     </g>
     <rect x="5" y="5" width="600" height="50" fill="#000" opacity="0" />`,
    GOLD_DEFS +
      `<linearGradient id="frameG" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#d6a65a"/>
       <stop offset="0.15" stop-color="#6e4a1f"/><stop offset="0.85" stop-color="#3b2814"/><stop offset="1" stop-color="#8a6430"/></linearGradient>`,
  );
}

function barTrackInside() {
  // The empty groove is painted by the frame's owner in CSS; the fill itself:
  return svg(
    575,
    50,
    `<rect width="575" height="50" fill="url(#fill)"/>
     <rect width="575" height="50" fill="url(#band)"/>
     <rect width="575" height="50" filter="url(#g)"/>`,
    `<linearGradient id="fill" x1="0" y1="0" x2="0" y2="1">
       <stop offset="0" stop-color="#ffd88a"/><stop offset="0.35" stop-color="#e09a3a"/>
       <stop offset="0.7" stop-color="#a85a1c"/><stop offset="1" stop-color="#5e2c0c"/></linearGradient>
     <linearGradient id="band" x1="0" y1="0" x2="1" y2="0">
       <stop offset="0" stop-color="#7a2e0a" stop-opacity="0.35"/><stop offset="0.5" stop-color="#fff" stop-opacity="0"/>
       <stop offset="1" stop-color="#7a2e0a" stop-opacity="0.2"/></linearGradient>` + grain("g", 0.12, 0.8),
  );
}

function barProgressAnimate() {
  return svg(
    231,
    50,
    `<rect width="231" height="50" fill="url(#hl)"/>`,
    `<linearGradient id="hl" x1="0" y1="0" x2="1" y2="0">
       <stop offset="0" stop-color="#fff6d8" stop-opacity="0"/><stop offset="0.5" stop-color="#fff6d8" stop-opacity="0.55"/>
       <stop offset="1" stop-color="#fff6d8" stop-opacity="0"/></linearGradient>`,
  );
}

function barTextureAnimate() {
  let stripes = "";
  for (let x = -120; x < 700; x += 24) stripes += `<path d="M${x},101 L${x + 50},0 L${x + 62},0 L${x + 12},101 Z"/>`;
  return svg(655, 101, `<g fill="#fff3d0" opacity="0.13">${stripes}</g>`);
}

function shine() {
  return svg(
    600,
    50,
    `<rect x="0" y="2" width="600" height="20" rx="10" fill="url(#sh)"/>`,
    `<linearGradient id="sh" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff" stop-opacity="0.38"/>
       <stop offset="1" stop-color="#fff" stop-opacity="0"/></linearGradient>`,
  );
}

function barEndGlow() {
  return svg(
    37,
    58,
    `<ellipse cx="18.5" cy="29" rx="16" ry="27" fill="url(#eg)"/><rect x="17" y="6" width="3" height="46" rx="1.5" fill="#fff8e0" opacity="0.85"/>`,
    `<radialGradient id="eg"><stop offset="0" stop-color="#fff2c0" stop-opacity="0.9"/>
       <stop offset="0.5" stop-color="#ffb050" stop-opacity="0.45"/><stop offset="1" stop-color="#ff8a20" stop-opacity="0"/></radialGradient>`,
  );
}

// ---------- logos and icons ----------

function logo(w, h) {
  const fs = h * 0.62;
  return svg(
    w,
    h,
    `<text x="${w / 2}" y="${h * 0.7}" text-anchor="middle" font-family="Cinzel" font-weight="700" font-size="${fs}"
        textLength="${w * 0.94}" lengthAdjust="spacingAndGlyphs" fill="url(#goldV)" stroke="#3a260f" stroke-width="${h / 140}"
        filter="url(#ls)">DUSKHOLLOW</text>`,
    GOLD_DEFS +
      `<filter id="ls" x="-5%" y="-20%" width="110%" height="150%"><feDropShadow dx="0" dy="${h / 60}" stdDeviation="${h / 50}" flood-color="#000" flood-opacity="0.8"/></filter>`,
  );
}

const ICON_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff2cf"/><stop offset="1" stop-color="#b8843e"/></linearGradient></defs>
  <rect width="32" height="32" rx="7" fill="#1a120d"/>
  <path d="M20.5 6.5a10 10 0 1 0 5 16.5a8 8 0 1 1-5-16.5z" fill="url(#g)"/>
  <path d="M7 25 L12 17 L15 21 L19 14 L25 25 Z" fill="#d6a65a" opacity="0.85"/>
</svg>
`;

// ---------- the list ----------

// Stored with a palette of 256 colours: the sign-in screen's background, the largest picture the first screen
// waits for. Its paint and grain lose nothing visible (about 45 dB), and it is a third of the truecolour bytes.
const PALETTED = new Set(["GameBackground.png"]);

const IMAGES = [
  ["GameBackground.png", 1500, 1085, () => scene(1500, 1085, "game")],
  ["LauncherBackground.png", 970, 700, launcherBackground],
  ["Download.png", 272, 71, () => stone(272, 71)],
  ["DownloadPressed2.png", 291, 91, () => stone(291, 91, { pressed: true, inset: 5 })],
  ["DownloadPressed1.png", 288, 88, () => stone(288, 88, { pressed: true, inset: 4 })],
  // The paper frame's cells: [name, the cell of the paper sheet].
  ["PaperTopLeft.png", paperCell(0, 0)],
  ["PaperTop.png", paperCell(1, 0)],
  ["PaperTopRight.png", paperCell(2, 0)],
  ["PaperLeft.png", paperCell(0, 1)],
  ["PaperCenter.png", paperCell(1, 1)],
  ["PaperRight.png", paperCell(2, 1)],
  ["PaperBottomLeft.png", paperCell(0, 2)],
  ["PaperBottom.png", paperCell(1, 2)],
  ["PaperBottomRight.png", paperCell(2, 2)],
  ["Input9sliceGradient.png", 32, 32, () => input9(true)],
  ["Input9slice.png", 32, 32, () => input9(false)],
  ["DropdownBG.png", 260, 35, dropdownBg],
  ["DropUp.png", 265, 91, dropUp],
  ["Arrow.png", 18, 18, arrow],
  ["More.png", 84, 476, () => drawerTab(false)],
  ["MoreGlowing.png", 84, 476, () => drawerTab(true)],
  ["NotesTabA.png", 209, 476, () => drawerSkin("A")],
  ["NotesTabB.png", 209, 476, () => drawerSkin("B")],
  ["Notes.png", 346, 526, notesPanel],
  ["ScrollBar.png", 18, 18, scrollThumb],
  ["BarFrame.png", 610, 60, barFrame],
  ["Bar.png", 575, 50, barTrackInside],
  ["BarTextureAnimate.png", 655, 101, barTextureAnimate],
  ["BarProgressAnimate.png", 231, 50, barProgressAnimate],
  ["Shine.png", 600, 50, shine],
  ["BarEndGlow.png", 37, 58, barEndGlow],
  ["DHO_Web_Logo.png", 2500, 553, () => logo(2500, 553)],
  ["DHO_Web_Logo_140px.png", 632, 140, () => logo(632, 140)],
];

const PAPER_SEED = 17;

/** An entry of the list as what to draw, the page size to draw it at, and the part of the page that is the image. */
function job([name, a, b, draw]) {
  if (typeof a === "object") {
    return { name, page: [PAPER_SHEET, PAPER_SHEET], clip: { ...a }, draw: () => paperSheet(PAPER_SEED) };
  }
  return { name, page: [a, b], clip: { x: 0, y: 0, w: a, h: b }, draw };
}

async function main() {
  const only = process.argv.slice(2);
  const browser = await launchChromium(chromium, { deviceScaleFactor: 1 });
  try {
    const page = await browser.newPage();
    for (const { name, page: [pw, ph], clip, draw } of IMAGES.map(job)) {
      if (only.length && !only.includes(name)) continue;
      const { w, h } = clip;
      await page.setViewportSize({ width: pw, height: ph });
      await page.setContent(
        `<!doctype html><html><head><style>html,body{margin:0;background:transparent}svg{display:block}</style></head><body>${draw()}</body></html>`,
      );
      await page.evaluate(() => document.fonts.ready);
      let png = await page.screenshot({ omitBackground: true, clip: { x: clip.x, y: clip.y, width: w, height: h } });
      let note = "";
      if (PALETTED.has(name)) {
        const reduced = toPalettePng(png);
        note = ` (256 colours, ${reduced.psnr.toFixed(1)} dB)`;
        png = reduced.png;
      }
      writeFileSync(join(out, name), png);
      console.log(`${name} ${w}x${h} ${png.length} bytes${note}`);
    }
    if (!only.length || only.includes("icon.svg")) writeFileSync(join(out, "icon.svg"), ICON_SVG);
  } finally {
    await browser.close();
  }
}

await main();
