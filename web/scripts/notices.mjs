#!/usr/bin/env node
// Writes third-party-notices.txt: every open-source package the program and
// its page are built from, with its version and license text.
//
//   node scripts/notices.mjs <output folder>
//
// The page's packages are the runtime dependencies in package.json and
// everything they depend on, read from node_modules. The native libraries
// are listed in native-libraries.txt beside this script; their versions come
// from dpkg and their license texts from /usr/share/doc/<package>/copyright.
// A library whose copyright file is missing is still listed (in the block of
// packages without a license file) and a warning is printed.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const PRODUCT_NAME = "Vellmoor Plugins";
export const NOTICES_FILE = "third-party-notices.txt";

const RULE = "=".repeat(78);

const HEADING = [
  `${PRODUCT_NAME} includes the open-source software listed below, each package`,
  "used under the license shown with it. The source code of every package, the",
  "ones under the Mozilla Public License 2.0 included, can be had from the public",
  "package registries of Debian and npm at the version listed.",
];

const NO_LICENSE_FILE = [
  "The following packages ship no license file. They are used under the license",
  "named, whose text appears above.",
];

/** Byte order of the UTF-8 forms, as the notices promise. */
export function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

function packageLine(pkg) {
  return `${pkg.name} ${pkg.version} (${pkg.license})`;
}

function normaliseText(text) {
  return text.replace(/\r\n?/g, "\n").replace(/\s+$/, "");
}

/**
 * Renders the notices from a list of {name, version, license, text}; text is
 * null for a package without a license file. Packages with the same license
 * text share one block; blocks are ordered by their first package line.
 */
export function renderNotices(packages) {
  const blocks = new Map();
  const withoutText = [];
  for (const pkg of packages) {
    if (pkg.text == null) {
      withoutText.push(packageLine(pkg));
      continue;
    }
    const text = normaliseText(pkg.text);
    if (!blocks.has(text)) blocks.set(text, []);
    blocks.get(text).push(packageLine(pkg));
  }

  const sortedBlocks = [...blocks.entries()]
    .map(([text, lines]) => ({ text, lines: [...new Set(lines)].sort(byteOrder) }))
    .sort((a, b) => byteOrder(a.lines[0], b.lines[0]));

  const out = [...HEADING, ""];
  for (const block of sortedBlocks) {
    out.push(RULE, ...block.lines, RULE, "", block.text, "");
  }
  if (withoutText.length > 0) {
    out.push(RULE, ...NO_LICENSE_FILE, RULE, "", ...[...new Set(withoutText)].sort(byteOrder));
  }
  return out.join("\n") + "\n";
}

function licenseExpression(manifest) {
  const { license, licenses } = manifest;
  if (typeof license === "string" && license.trim() !== "") return license.trim();
  if (license && typeof license.type === "string") return license.type;
  if (Array.isArray(licenses) && licenses.length > 0) {
    return licenses.map((l) => (typeof l === "string" ? l : l.type)).join(" OR ");
  }
  return "UNKNOWN";
}

const LICENSE_FILE = /^(licen[cs]e|copying)([.-].*)?$/i;

function licenseText(folder) {
  const names = readdirSync(folder)
    .filter((name) => LICENSE_FILE.test(name) && statSync(join(folder, name)).isFile())
    .sort(byteOrder);
  return names.length > 0 ? readFileSync(join(folder, names[0]), "utf8") : null;
}

function findPackageFolder(name, fromFolder, root) {
  // Node's lookup: node_modules of the requiring package, then of each parent.
  let folder = fromFolder;
  for (;;) {
    const candidate = join(folder, "node_modules", name);
    if (existsSync(join(candidate, "package.json"))) return candidate;
    if (resolve(folder) === resolve(root)) return null;
    const parent = dirname(folder);
    if (parent === folder) return null;
    folder = parent;
  }
}

/**
 * The page's bundled packages: the runtime dependencies of the project at
 * `root` and, transitively, theirs, as installed under node_modules.
 */
export function collectPagePackages(root) {
  const project = JSON.parse(readFileSync(join(root, "package.json"), "utf8"));
  const seen = new Map();
  const queue = Object.keys(project.dependencies ?? {}).map((name) => ({ name, from: root }));
  while (queue.length > 0) {
    const { name, from } = queue.shift();
    const folder = findPackageFolder(name, from, root);
    if (folder === null) {
      throw new Error(`${name} is not installed; run npm ci first`);
    }
    if (seen.has(folder)) continue;
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
    seen.set(folder, {
      name: manifest.name ?? name,
      version: manifest.version ?? "unknown",
      license: licenseExpression(manifest),
      text: licenseText(folder),
    });
    const optional = manifest.optionalDependencies ?? {};
    for (const dep of Object.keys(manifest.dependencies ?? {})) {
      queue.push({ name: dep, from: folder });
    }
    for (const dep of Object.keys(optional)) {
      if (findPackageFolder(dep, folder, root) !== null) queue.push({ name: dep, from: folder });
    }
  }
  return [...seen.values()];
}

/** Reads the native library list: [{packages: [...], license}]. */
export function parseNativeList(text) {
  const libraries = [];
  for (const [index, raw] of text.split("\n").entries()) {
    const line = raw.replace(/#.*/, "").trim();
    if (line === "") continue;
    const match = /^(\S+)\s+(.+)$/.exec(line);
    if (!match) {
      throw new Error(`native library list, line ${index + 1}: expected a package and a license`);
    }
    libraries.push({ packages: match[1].split("|").filter(Boolean), license: match[2].trim() });
  }
  return libraries;
}

/** The installed version of a Debian package, or null when it is not installed. */
export function dpkgVersion(pkg) {
  try {
    const out = execFileSync("dpkg-query", ["-W", "-f=${Status}\t${Version}", pkg], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    });
    const [status, version] = out.split("\t");
    return status.endsWith(" installed") && version ? version : null;
  } catch {
    return null;
  }
}

/**
 * Resolves the native libraries to packages. `options.docRoot` is the folder
 * holding one folder per Debian package; `options.version` maps a package
 * name to its installed version or null. Problems go to `options.warn`.
 */
export function collectNativePackages(libraries, options = {}) {
  const docRoot = options.docRoot ?? "/usr/share/doc";
  const version = options.version ?? dpkgVersion;
  const warn = options.warn ?? ((message) => console.warn(`notices: ${message}`));
  return libraries.map(({ packages, license }) => {
    let name = packages[0];
    let installed = null;
    for (const candidate of packages) {
      installed = version(candidate);
      if (installed !== null) {
        name = candidate;
        break;
      }
    }
    if (installed === null) {
      warn(`${packages.join(" or ")} is not installed; its version is unknown`);
    }
    const copyright = join(docRoot, name, "copyright");
    let text = null;
    try {
      text = readFileSync(copyright, "utf8");
    } catch {
      warn(`${copyright} is missing; ${name} is listed without its license text`);
    }
    return { name, version: installed ?? "unknown", license, text };
  });
}

export function generateNotices({ root, nativeList, docRoot, version, warn }) {
  const page = collectPagePackages(root);
  const native = collectNativePackages(parseNativeList(readFileSync(nativeList, "utf8")), {
    docRoot,
    version,
    warn,
  });
  return renderNotices([...native, ...page]);
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = resolve(here, "..");
  const outDir = resolve(process.argv[2] ?? join(root, "dist"));
  const text = generateNotices({ root, nativeList: join(here, "native-libraries.txt") });
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, NOTICES_FILE), text);
  console.log(`notices: wrote ${join(outDir, NOTICES_FILE)} (${Buffer.byteLength(text)} bytes)`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  main();
}
