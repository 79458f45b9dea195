// The page is embedded into the program from its build output, which must
// hold exactly the entry document, one script, one stylesheet and the notices.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const web = join(__dirname, "..");
let out: string;

function files(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [relative(out, path)];
  });
}

beforeAll(() => {
  out = mkdtempSync(join(tmpdir(), "page-build-"));
  const env = { ...process.env, NODE_ENV: "production" };
  execFileSync(process.execPath, [join(web, "node_modules/vite/bin/vite.js"), "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"], { cwd: web, env, stdio: "pipe" });
  execFileSync(process.execPath, [join(web, "scripts/notices.mjs"), out], { cwd: web, env, stdio: "pipe" });
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("page build output", () => {
  it("holds exactly the entry document, one hashed script, one hashed stylesheet and the notices", () => {
    const list = files(out).sort();
    expect(list).toHaveLength(4);
    expect(list).toContain("index.html");
    expect(list).toContain("third-party-notices.txt");
    expect(list.filter((f) => /^assets\/index-[\w-]{8}\.js$/.test(f))).toHaveLength(1);
    expect(list.filter((f) => /^assets\/index-[\w-]{8}\.css$/.test(f))).toHaveLength(1);
  });

  it("writes an entry document that names the script and the stylesheet and nothing else", () => {
    const html = readFileSync(join(out, "index.html"), "utf8");
    const [script] = files(out).filter((f) => f.endsWith(".js"));
    const [style] = files(out).filter((f) => f.endsWith(".css"));
    const doc = new DOMParser().parseFromString(html, "text/html");

    expect(html.startsWith("<!doctype html>")).toBe(true);
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    const head = [...doc.head.children].map((el) => el.outerHTML);
    expect(head).toEqual([
      '<meta charset="UTF-8">',
      '<meta name="viewport" content="width=device-width, initial-scale=1.0">',
      "<title>Vellmoor Plugins</title>",
      `<script type="module" crossorigin="" src="/${script}"></script>`,
      `<link rel="stylesheet" crossorigin="" href="/${style}">`,
    ]);
    expect(doc.body.innerHTML.trim()).toBe('<div id="root"></div>');
  });

  it("bundles no source map and no dynamic import", () => {
    const [script] = files(out).filter((f) => f.endsWith(".js"));
    const code = readFileSync(join(out, script), "utf8");
    expect(code).not.toMatch(/sourceMappingURL/);
    expect(code).not.toMatch(/\bimport\(/);
  });

  it("lists the page's runtime packages in the notices", () => {
    const notices = readFileSync(join(out, "third-party-notices.txt"), "utf8");
    expect(notices.startsWith("Vellmoor Plugins includes the open-source software")).toBe(true);
    expect(notices.endsWith("\n")).toBe(true);
    for (const name of ["react", "react-dom", "scheduler"]) {
      expect(notices).toMatch(new RegExp(`^${name} \\d+\\.\\d+\\.\\d+ \\(MIT\\)$`, "m"));
    }
  });
});
