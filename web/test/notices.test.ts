import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  collectNativePackages,
  collectPagePackages,
  parseNativeList,
  renderNotices,
} from "../scripts/notices.mjs";

const RULE = "=".repeat(78);
let dir: string;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "notices-"));
});

afterEach(() => {
  rmSync(dir, { recursive: true, force: true });
});

function write(path: string, text: string) {
  mkdirSync(join(dir, path, ".."), { recursive: true });
  writeFileSync(join(dir, path), text);
}

describe("renderNotices", () => {
  it("groups packages by identical license text, sorts each block and lists those without a file last", () => {
    const mit = "MIT License\n\nCopyright (c) Someone\n";
    const text = renderNotices([
      { name: "zeta", version: "1.0.0", license: "MIT", text: mit },
      { name: "alpha", version: "2.0.0", license: "MIT", text: mit.replace(/\n/g, "\r\n") },
      { name: "Beta", version: "0.1.0", license: "ISC", text: "ISC text" },
      { name: "nofile", version: "3.0.0", license: "MIT", text: null },
      { name: "another", version: "1.0.0", license: "BSD-3-Clause", text: null },
    ]);
    const lines = text.split("\n");
    expect(lines.slice(0, 5)).toEqual([
      "Vellmoor Plugins includes the open-source software listed below, each package",
      "used under the license shown with it. The source code of every package, the",
      "ones under the Mozilla Public License 2.0 included, can be had from the public",
      "package registries of Debian and npm at the version listed.",
      "",
    ]);
    expect(lines.slice(5)).toEqual([
      RULE,
      "Beta 0.1.0 (ISC)",
      RULE,
      "",
      "ISC text",
      "",
      RULE,
      "alpha 2.0.0 (MIT)",
      "zeta 1.0.0 (MIT)",
      RULE,
      "",
      "MIT License",
      "",
      "Copyright (c) Someone",
      "",
      RULE,
      "The following packages ship no license file. They are used under the license",
      "named, whose text appears above.",
      RULE,
      "",
      "another 1.0.0 (BSD-3-Clause)",
      "nofile 3.0.0 (MIT)",
      "",
    ]);
    expect(text.endsWith("\n")).toBe(true);
    expect(text).not.toContain("\r");
  });

  it("sorts by bytes, not by locale", () => {
    const text = renderNotices([
      { name: "éclair", version: "1", license: "MIT", text: "T" },
      { name: "Zed", version: "1", license: "MIT", text: "T" },
      { name: "apple", version: "1", license: "MIT", text: "T" },
    ]);
    expect(text.split("\n").slice(6, 9)).toEqual(["Zed 1 (MIT)", "apple 1 (MIT)", "éclair 1 (MIT)"]);
  });

  it("leaves out the last block when every package ships a license", () => {
    const text = renderNotices([{ name: "a", version: "1", license: "MIT", text: "T" }]);
    expect(text).not.toContain("ship no license file");
  });
});

describe("page packages", () => {
  it("follows the runtime dependencies through node_modules, nested copies included", () => {
    write("package.json", JSON.stringify({ dependencies: { app: "^1" }, devDependencies: { tool: "^1" } }));
    write("node_modules/app/package.json", JSON.stringify({ name: "app", version: "1.2.3", license: "MIT", dependencies: { lib: "^2", shared: "^1" } }));
    write("node_modules/app/LICENSE", "app license");
    write("node_modules/app/node_modules/lib/package.json", JSON.stringify({ name: "lib", version: "2.0.0", license: { type: "ISC" } }));
    write("node_modules/app/node_modules/lib/LICENCE.md", "lib licence");
    write("node_modules/lib/package.json", JSON.stringify({ name: "lib", version: "9.9.9", license: "ISC" }));
    write("node_modules/shared/package.json", JSON.stringify({ name: "shared", version: "1.0.0", license: "MIT", dependencies: { app: "^1" } }));
    write("node_modules/tool/package.json", JSON.stringify({ name: "tool", version: "1.0.0", license: "MIT" }));

    const found = collectPagePackages(dir).sort((a, b) => a.name.localeCompare(b.name));
    expect(found).toEqual([
      { name: "app", version: "1.2.3", license: "MIT", text: "app license" },
      { name: "lib", version: "2.0.0", license: "ISC", text: "lib licence" },
      { name: "shared", version: "1.0.0", license: "MIT", text: null },
    ]);
  });

  it("fails clearly when a dependency is not installed", () => {
    write("package.json", JSON.stringify({ dependencies: { missing: "^1" } }));
    expect(() => collectPagePackages(dir)).toThrow(/missing is not installed/);
  });
});

describe("native libraries", () => {
  it("reads the list: alternatives, license expressions and comments", () => {
    expect(
      parseNativeList("# heading\n\nlibgtk-3-0|libgtk-3-0t64   LGPL-2.1-or-later   # GTK 3\nlibssl3 Apache-2.0\n"),
    ).toEqual([
      { packages: ["libgtk-3-0", "libgtk-3-0t64"], license: "LGPL-2.1-or-later" },
      { packages: ["libssl3"], license: "Apache-2.0" },
    ]);
    expect(() => parseNativeList("lonely\n")).toThrow(/line 1/);
  });

  it("takes the first installed alternative with its Debian version and copyright file", () => {
    write("doc/libfoo2/copyright", "Foo copyright\n");
    const warnings: string[] = [];
    const installed: Record<string, string> = { libfoo2: "2.1-3+deb12u1" };
    const found = collectNativePackages(
      [
        { packages: ["libfoo1", "libfoo2"], license: "MIT" },
        { packages: ["libbar1"], license: "BSD-2-Clause" },
        { packages: ["libgone"], license: "Zlib" },
      ],
      {
        docRoot: join(dir, "doc"),
        version: (name: string) => installed[name] ?? (name === "libbar1" ? "1.0-1" : null),
        warn: (message: string) => warnings.push(message),
      },
    );
    expect(found).toEqual([
      { name: "libfoo2", version: "2.1-3+deb12u1", license: "MIT", text: "Foo copyright\n" },
      { name: "libbar1", version: "1.0-1", license: "BSD-2-Clause", text: null },
      { name: "libgone", version: "unknown", license: "Zlib", text: null },
    ]);
    expect(warnings).toHaveLength(3);
    expect(warnings.join("\n")).toMatch(/libbar1\/copyright is missing/);
    expect(warnings.join("\n")).toMatch(/libgone is not installed/);
  });
});
