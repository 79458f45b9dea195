#!/usr/bin/env node
// Builds the sample plugin catalog: an index, one manifest per plugin version,
// release notes, icons (PNG and SVG) and small but real OFX bundles packed as
// zip, gzip-compressed tar or a bundle folder, with their SHA-256 digests
// filled in. Every package installs into INSTALL_ROOT.
//
//   node examples/catalog/build.mjs OUTPUT_DIR INSTALL_ROOT [--unmanaged]
//
// OUTPUT_DIR is replaced whole. The catalog works both from a local path
// (OUTPUT_DIR/index.json) and served over HTTP (see server.mjs): manifests use
// addresses relative to themselves, except the bundle-folder package, which
// names its folder by absolute path. Its packages and digests decide what is
// placed as root, so no other account may change it: its folders, and those
// made above it, are 755 and its files 644 (the plug-in binaries of a
// bundle-folder package 755) whatever the umask. INSTALL_ROOT is created when
// missing, with mode 755 whatever the umask: the program creates no install
// folder in a folder that others may write to, such as /tmp, and takes none
// that another account could change. --unmanaged also places the Vignette
// bundle into INSTALL_ROOT (when it is not there yet), as if it had been
// installed by hand, so that the list shows a plugin to adopt.
//
// The output is the same on every run for the same two folders.
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

export const SAMPLE_PLUGINS = [
  {
    id: "com.vellmoor.sample.filmgrain",
    name: "Film Grain",
    bundle: "FilmGrain",
    summary: "Photographic grain with per-channel size, softness and response curves.",
    icon: { file: "film-grain.png", kind: "png", colour: [222, 140, 58], on: "manifest" },
    packageType: "zip",
    payloadKiB: 512,
    releaseNotesPage: true,
    versions: [
      {
        version: "1.2.0",
        date: "2025-03-18",
        notes: ["Grain follows the luminance of the shot.", "Faster rendering on 4K timelines."],
      },
      { version: "1.1.0", date: "2024-11-02", notes: ["New 16 mm and 35 mm presets."] },
      { version: "1.0.0", date: "2024-06-20", notes: ["First release."] },
    ],
  },
  {
    id: "com.vellmoor.sample.halation",
    name: "Halation",
    bundle: "Halation",
    summary: "The red glow that film gives bright edges.",
    icon: { file: "halation.svg", kind: "svg", colour: [196, 52, 44], on: "entry" },
    packageType: "tar.gz",
    payloadKiB: 48,
    versions: [
      { version: "2.0.1", date: "2025-02-04", notes: ["Fixes a crash with odd frame widths."] },
      { version: "2.0.0", date: "2025-01-10", notes: ["Rewritten spread with a radius in pixels."] },
    ],
    beta: {
      version: "2.1.0-beta.1",
      date: "2025-03-25",
      notes: ["Pre-release: halation tinted by the shot's highlights.", "Feedback welcome."],
    },
  },
  {
    id: "com.vellmoor.sample.lenswarp",
    name: "Lens Warp",
    bundle: "LensWarp",
    summary: "Barrel, pincushion and anamorphic distortion with matching vignetting.",
    icon: { file: "lens-warp.svg", kind: "svg", colour: [52, 108, 196], on: "manifest" },
    packageType: "bundleDir",
    payloadKiB: 24,
    versions: [{ version: "1.0.0", date: "2024-09-12", notes: ["First release."] }],
  },
  {
    id: "com.vellmoor.sample.softglow",
    name: "Soft Glow",
    bundle: "SoftGlow",
    summary: "Diffusion filter glow. Resolve must be closed to install or remove it.",
    icon: { file: "soft-glow.png", kind: "png", colour: [124, 84, 196], on: "manifest" },
    packageType: "zip",
    payloadKiB: 32,
    hostProcesses: ["Resolve"],
    versions: [
      { version: "3.1.0", date: "2025-01-28", notes: ["Glow threshold keyed on highlights."] },
      { version: "3.0.0", date: "2024-10-15", notes: ["New diffusion model."] },
    ],
  },
  {
    id: "com.vellmoor.sample.vignette",
    name: "Vignette",
    bundle: "Vignette",
    summary: "An optical vignette with a natural falloff.",
    icon: null,
    packageType: "tar.gz",
    payloadKiB: 16,
    versions: [
      { version: "1.4.0", date: "2024-12-01", notes: ["Roundness control."] },
      { version: "1.3.2", date: "2024-08-07", notes: [] },
    ],
  },
];

const GENERATED_AT = "2025-03-25T09:00:00Z";
// 2024-01-01 00:00:00, the time stamp of every archive entry.
const ENTRY_TIME = Date.UTC(2024, 0, 1) / 1000;

// ---------------------------------------------------------------------------
// Small writers: CRC-32, PNG, zip, tar.

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(...buffers) {
  let crc = 0xffffffff;
  for (const buffer of buffers) {
    for (const byte of buffer) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A 64 × 64 icon: a rounded square in `colour` with a lighter disc.
function pngIcon([r, g, b]) {
  const size = 64;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const dx = x - 31.5;
      const dy = y - 31.5;
      const inDisc = dx * dx + dy * dy < 18 * 18;
      const shade = inDisc ? 0.55 : 0;
      const o = 1 + x * 4;
      row[o] = Math.round(r + (255 - r) * shade);
      row[o + 1] = Math.round(g + (255 - g) * shade);
      row[o + 2] = Math.round(b + (255 - b) * shade);
      row[o + 3] = 255;
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(head.subarray(4), data), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function svgIcon([r, g, b]) {
  const fill = `rgb(${r},${g},${b})`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">\n` +
    `  <rect width="64" height="64" rx="12" fill="${fill}"/>\n` +
    `  <circle cx="32" cy="32" r="18" fill="none" stroke="#fff" stroke-width="5"/>\n` +
    `  <circle cx="32" cy="32" r="6" fill="#fff"/>\n` +
    `</svg>\n`
  );
}

function dosDateTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const time = (d.getUTCHours() << 11) | (d.getUTCMinutes() << 5) | (d.getUTCSeconds() >> 1);
  const date = ((d.getUTCFullYear() - 1980) << 9) | ((d.getUTCMonth() + 1) << 5) | d.getUTCDate();
  return { time, date };
}

// A zip archive of `entries` ({name, data?, mode}); a name ending in "/" is a folder.
function zipArchive(entries) {
  const { time, date } = dosDateTime(ENTRY_TIME);
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const isDir = entry.name.endsWith("/");
    const data = isDir ? Buffer.alloc(0) : entry.data;
    const packed = isDir ? data : zlib.deflateRawSync(data, { level: 9 });
    const method = isDir ? 0 : 8;
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names are UTF-8
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(date, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    locals.push(local, name, packed);

    const mode = (isDir ? 0o040000 : 0o100000) | entry.mode;
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt16LE(time, 12);
    central.writeUInt16LE(date, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(((mode << 16) | (isDir ? 0x10 : 0)) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += local.length + name.length + packed.length;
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

// A gzip-compressed ustar archive of `entries` ({name, data?, mode}).
function tarGzArchive(entries) {
  const blocks = [];
  const octal = (value, width) => value.toString(8).padStart(width - 1, "0") + "\0";
  for (const entry of entries) {
    const isDir = entry.name.endsWith("/");
    const data = isDir ? Buffer.alloc(0) : entry.data;
    const header = Buffer.alloc(512);
    if (Buffer.byteLength(entry.name) > 100) throw new Error(`name too long for tar: ${entry.name}`);
    header.write(entry.name, 0, "utf8");
    header.write(octal(entry.mode, 8), 100, "ascii");
    header.write(octal(0, 8), 108, "ascii");
    header.write(octal(0, 8), 116, "ascii");
    header.write(octal(data.length, 12), 124, "ascii");
    header.write(octal(ENTRY_TIME, 12), 136, "ascii");
    header.write("        ", 148, "ascii");
    header.write(isDir ? "5" : "0", 156, "ascii");
    header.write("ustar\0", 257, "ascii");
    header.write("00", 263, "ascii");
    header.write("root", 265, "ascii");
    header.write("root", 297, "ascii");
    let sum = 0;
    for (const byte of header) sum += byte;
    header.write(sum.toString(8).padStart(6, "0") + "\0 ", 148, "ascii");
    blocks.push(header, data);
    const pad = (512 - (data.length % 512)) % 512;
    if (pad) blocks.push(Buffer.alloc(pad));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks), { level: 9 });
}

// Bytes that do not compress, the same on every run.
function filler(kib, seed) {
  const out = Buffer.alloc(kib * 1024);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < out.length; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

function xmlEscape(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// ---------------------------------------------------------------------------
// Bundles and packages.

function bundleIdentifier(plugin) {
  return `com.vellmoor.ofx.${plugin.bundle}`;
}

export function bundleName(plugin) {
  return `${plugin.bundle}.ofx.bundle`;
}

// The files of one bundle version, as archive entries under its folder.
function bundleEntries(plugin, version) {
  const root = `${bundleName(plugin)}/`;
  const plist =
    `<?xml version="1.0" encoding="UTF-8"?>\n` +
    `<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n` +
    `<plist version="1.0">\n<dict>\n` +
    `  <key>CFBundleIdentifier</key>\n  <string>${bundleIdentifier(plugin)}</string>\n` +
    `  <key>CFBundleName</key>\n  <string>${xmlEscape(plugin.name)}</string>\n` +
    `  <key>CFBundleShortVersionString</key>\n  <string>${version}</string>\n` +
    `  <key>CFBundleVersion</key>\n  <string>${version}</string>\n` +
    `  <key>CFBundlePackageType</key>\n  <string>BNDL</string>\n` +
    `</dict>\n</plist>\n`;
  const seed = [...`${plugin.id}@${version}`].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7);
  const binary = Buffer.concat([
    Buffer.from(`Sample plug-in binary of ${plugin.name} ${version}; it does not load in a host.\n`),
    filler(plugin.payloadKiB, seed),
  ]);
  const readme = `${plugin.name} ${version}\nA sample bundle of the Vellmoor Plugins example catalog.\n`;
  return [
    { name: root, mode: 0o755 },
    { name: `${root}Contents/`, mode: 0o755 },
    { name: `${root}Contents/Info.plist`, mode: 0o644, data: Buffer.from(plist) },
    { name: `${root}Contents/Linux-x86-64/`, mode: 0o755 },
    { name: `${root}Contents/Linux-x86-64/${plugin.bundle}.ofx`, mode: 0o755, data: binary },
    { name: `${root}Contents/Resources/`, mode: 0o755 },
    { name: `${root}Contents/Resources/README.txt`, mode: 0o644, data: Buffer.from(readme) },
  ];
}

// Creates `dir` and the missing folders above it, each with `mode` whatever
// the umask (which can only take bits away from `mode` meanwhile); folders
// that exist keep their own.
function makeFolder(dir, mode) {
  const first = fs.mkdirSync(dir, { recursive: true, mode });
  if (first === undefined) return;
  for (let folder = dir; ; folder = path.dirname(folder)) {
    fs.chmodSync(folder, mode);
    if (folder === first) break;
  }
}

// Writes the new file `file` with `mode` whatever the umask.
function writeFile(file, data, mode = 0o644) {
  fs.writeFileSync(file, data, { mode });
  fs.chmodSync(file, mode);
}

function writeEntries(dir, entries) {
  for (const entry of entries) {
    const target = path.join(dir, entry.name);
    if (entry.name.endsWith("/")) {
      makeFolder(target, entry.mode);
    } else {
      makeFolder(path.dirname(target), 0o755);
      writeFile(target, entry.data, entry.mode);
    }
  }
}

function sha256(data) {
  return createHash("sha256").update(data).digest("hex");
}

// Writes the package of one version and returns its platform entry.
function writePackage(outDir, plugin, version, installRoot) {
  const slug = plugin.id.split(".").pop();
  const entries = bundleEntries(plugin, version);
  const base = {
    platform: "linux",
    arch: "x86_64",
    downloadUrl: null,
    sha256: "",
    packageType: plugin.packageType,
    bundleName: bundleName(plugin),
    bundleIdentifier: bundleIdentifier(plugin),
    installPath: installRoot,
    minManagerVersion: "0.5.0",
    hostProcesses: plugin.hostProcesses ?? [],
  };
  if (plugin.packageType === "bundleDir") {
    const folder = path.join(outDir, "bundles", `${slug}-${version}`);
    writeEntries(folder, entries);
    return { ...base, downloadUrl: path.join(folder, bundleName(plugin)) };
  }
  const file = `${slug}-${version}-linux-x86_64.${plugin.packageType === "zip" ? "zip" : "tar.gz"}`;
  const data = plugin.packageType === "zip" ? zipArchive(entries) : tarGzArchive(entries);
  writeFile(path.join(outDir, slug, file), data);
  return { ...base, downloadUrl: file, sha256: sha256(data) };
}

function manifestFileName(version) {
  return `manifest-${version}.json`;
}

function writeJson(file, value) {
  writeFile(file, `${JSON.stringify(value, null, 2)}\n`);
}

function notesPage(plugin, version) {
  const items = version.notes.map((note) => `    <li>${xmlEscape(note)}</li>`).join("\n");
  return (
    `<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8">` +
    `<title>${xmlEscape(plugin.name)} ${version.version}</title></head>\n<body>\n` +
    `  <h1>${xmlEscape(plugin.name)} ${version.version}</h1>\n  <p>Released ${version.date}.</p>\n` +
    `  <ul>\n${items}\n  </ul>\n</body>\n</html>\n`
  );
}

export function buildCatalog(outDir, installRoot, { unmanaged = false } = {}) {
  outDir = path.resolve(outDir);
  installRoot = path.resolve(installRoot);
  fs.rmSync(outDir, { recursive: true, force: true });
  makeFolder(outDir, 0o755);
  makeFolder(installRoot, 0o755);

  const index = { generatedAt: GENERATED_AT, plugins: [] };
  for (const plugin of SAMPLE_PLUGINS) {
    const slug = plugin.id.split(".").pop();
    const dir = path.join(outDir, slug);
    makeFolder(dir, 0o755);

    let iconRef = null;
    if (plugin.icon) {
      const data = plugin.icon.kind === "png" ? pngIcon(plugin.icon.colour) : svgIcon(plugin.icon.colour);
      writeFile(path.join(dir, plugin.icon.file), data);
      iconRef = plugin.icon.file;
    }

    const all = plugin.beta ? [...plugin.versions, plugin.beta] : plugin.versions;
    const stable = plugin.versions;
    // Every version has a manifest of its own; the current one (the first
    // stable version) also lists the others.
    const manifestOf = (version, others) => ({
      pluginId: plugin.id,
      displayName: plugin.name,
      version: version.version,
      releaseDate: version.date,
      releaseNotesUrl: plugin.releaseNotesPage ? `notes/${version.version}.html` : null,
      releaseNotes: version.notes,
      summary: plugin.summary,
      iconUrl: plugin.icon?.on === "manifest" ? iconRef : null,
      platforms: [writePackage(outDir, plugin, version.version, installRoot)],
      availableVersions: others.map((other) => ({
        version: other.version,
        releaseDate: other.date,
        manifestUrl: manifestFileName(other.version),
        releaseNotes: other.notes,
      })),
    });
    if (plugin.releaseNotesPage) makeFolder(path.join(dir, "notes"), 0o755);
    for (const version of all) {
      const others = all.filter((other) => other !== version && other !== plugin.beta);
      const listed = version === stable[0] || version === plugin.beta ? others : [];
      writeJson(path.join(dir, manifestFileName(version.version)), manifestOf(version, listed));
      if (plugin.releaseNotesPage) {
        writeFile(path.join(dir, "notes", `${version.version}.html`), notesPage(plugin, version));
      }
    }
    const current = fs.readFileSync(path.join(dir, manifestFileName(stable[0].version)));
    writeFile(path.join(dir, "manifest.json"), current);

    index.plugins.push({
      pluginId: plugin.id,
      displayName: plugin.name,
      manifestUrl: `${slug}/manifest.json`,
      betaManifestUrl: plugin.beta ? `${slug}/${manifestFileName(plugin.beta.version)}` : null,
      iconUrl: plugin.icon?.on === "entry" ? `${slug}/${iconRef}` : null,
      summary: plugin.summary,
    });
  }
  writeJson(path.join(outDir, "index.json"), index);

  if (unmanaged) placeUnmanaged(installRoot, SAMPLE_PLUGINS.find((p) => p.bundle === "Vignette"));
  return { index: path.join(outDir, "index.json"), installRoot };
}

// Puts the current version of `plugin` into the install folder by hand.
export function placeUnmanaged(installRoot, plugin) {
  if (fs.existsSync(path.join(installRoot, bundleName(plugin)))) return;
  writeEntries(installRoot, bundleEntries(plugin, plugin.versions[0].version));
}

function main(argv) {
  const args = argv.filter((a) => !a.startsWith("--"));
  const flags = new Set(argv.filter((a) => a.startsWith("--")));
  const unknown = [...flags].filter((f) => f !== "--unmanaged");
  if (args.length !== 2 || unknown.length) {
    console.error("usage: node examples/catalog/build.mjs OUTPUT_DIR INSTALL_ROOT [--unmanaged]");
    process.exit(2);
  }
  const { index, installRoot } = buildCatalog(args[0], args[1], { unmanaged: flags.has("--unmanaged") });
  console.log(`Sample catalog: ${index}`);
  console.log(`Plugins install into: ${installRoot}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2));
}
