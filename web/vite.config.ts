/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Tests run with a fixed time zone and locale, also when Vitest is started
// directly; the test workers inherit them.
if (process.env.VITEST) {
  process.env.TZ = "Asia/Kolkata";
  process.env.LC_ALL = "en_US.UTF-8";
  process.env.LANG = "en_US.UTF-8";
}

// The page is embedded into the native program: everything it needs must be
// in index.html, one script and one stylesheet. No source maps, no public
// folder, no split chunks.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./test/setup.ts"],
    include: ["test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Limits against a hang only, with room for a machine busy with other
    // work (see also the find* limit in test/setup.ts).
    testTimeout: 60000,
  },
});
