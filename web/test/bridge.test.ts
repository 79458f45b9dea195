import { describe, expect, it } from "vitest";
import { normalizeError } from "../src/bridge";

describe("normalizeError", () => {
  it("passes an error record through", () => {
    const text = JSON.stringify({ code: "catalog_failed", summary: "S", details: "D" });
    expect(normalizeError(text)).toEqual({ code: "catalog_failed", summary: "S", details: "D" });
  });
});
