import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import ActivityList, { actionLabel, formatDateTime } from "../src/components/ActivityList";
import type { ActivityEntry } from "../src/types";

function entry(overrides: Partial<ActivityEntry> = {}): ActivityEntry {
  return {
    at: "2026-03-01T10:00:00.123Z",
    pluginId: "com.vellmoor.glow",
    action: "install",
    outcome: "succeeded",
    version: "1.3.0",
    summary: "Installed Glow 1.3.0.",
    details: null,
    ...overrides,
  };
}

const headings = () => [...document.querySelectorAll(".activity-heading")].map((h) => h.textContent);

describe("activity list", () => {
  it.each([
    [null, null, "Loading…"],
    [[], null, "No actions yet."],
    [[], "", "No actions yet."],
    [null, "", "Loading…"],
    [[entry()], "Could not read the activity log.", "Could not read the activity log."],
  ])("entries %j with error %j show %s", (entries, error, text) => {
    const { container } = render(<ActivityList entries={entries} error={error} />);
    expect(container.textContent).toBe(text);
  });

  it("shows each entry's time, plugin, action and outcome in the order given", () => {
    render(
      <ActivityList
        entries={[
          entry({ action: "uninstall", summary: "Removed Glow." }),
          entry({ at: "last tuesday", action: "frobnicate", outcome: "failed", summary: "Nope." }),
          entry({ at: "2026-02-28T18:45:00Z", action: "constructor" }),
        ]}
        error={null}
      />,
    );
    expect(headings()).toEqual([
      "Mar 1, 2026, 3:30 PM · com.vellmoor.glow · Remove",
      "last tuesday · com.vellmoor.glow · frobnicate · Failed",
      "Mar 1, 2026, 12:15 AM · com.vellmoor.glow · constructor",
    ]);
    expect(document.querySelector(".activity-heading .mono")!.textContent).toBe("com.vellmoor.glow");
  });

  it("offers details only when they add to the summary, closed, keeping their layout", async () => {
    const details = "The plugin could not be installed:\n  checksum mismatch\n    expected abc";
    render(
      <ActivityList
        entries={[
          entry({ details: null }),
          entry({ outcome: "failed", summary: "Same.", details: "Same." }),
          entry({ outcome: "failed", summary: "Checksum mismatch.", details }),
          entry({ outcome: "failed", summary: "Empty.", details: "" }),
        ]}
        error={null}
      />,
    );
    const disclosures = document.querySelectorAll("details");
    expect(disclosures).toHaveLength(1);
    expect(disclosures[0].open).toBe(false);
    await userEvent.setup().click(screen.getByText("Details"));
    expect(disclosures[0].open).toBe(true);
    expect(disclosures[0].querySelector("pre")!.textContent).toBe(details);
  });

  it("keeps an open disclosure across a reload with the same entries, not for entries that moved", async () => {
    const failed = entry({ outcome: "failed", summary: "Failed.", details: "More." });
    const { rerender } = render(<ActivityList entries={[failed]} error={null} />);
    await userEvent.setup().click(screen.getByText("Details"));
    rerender(<ActivityList entries={[{ ...failed }]} error={null} />);
    expect(document.querySelector("details")!.open).toBe(true);
    rerender(<ActivityList entries={[entry({ at: "2026-03-02T00:00:00Z" }), { ...failed }]} error={null} />);
    expect(document.querySelector("details")!.open).toBe(false);
  });

  it("shows texts as plain text", () => {
    render(<ActivityList entries={[entry({ summary: "<img src=x onerror=alert(1)>" })]} error={null} />);
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
  });
});

describe("labels and dates", () => {
  it.each([
    ["install", "Install"],
    ["update", "Update"],
    ["reinstall", "Reinstall"],
    ["downgrade", "Downgrade"],
    ["adopt", "Adopt"],
    ["uninstall", "Remove"],
    ["toString", "toString"],
    ["__proto__", "__proto__"],
    ["", ""],
  ])("action %j reads %j", (action, label) => {
    expect(actionLabel(action)).toBe(label);
  });

  it.each([
    ["2026-03-01T10:00:00Z", "Mar 1, 2026, 3:30 PM"],
    ["2026-03-01T10:00:00.5+02:00", "Mar 1, 2026, 1:30 PM"],
    ["not a date", "not a date"],
    ["", ""],
  ])("%j reads %j", (text, shown) => {
    expect(formatDateTime(text)).toBe(shown);
  });
});
