import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import DetailsText from "../src/components/DetailsText";

describe("DetailsText", () => {
  // Whatever keeps a hyphen with the next character, the text (which a user
  // may copy, a path for instance) stays as it was.
  it.each([
    ["a path", "Could not write /opt/film-grain-pro/Film-Grain.ofx.bundle: denied"],
    ["runs of hyphens and hyphens at ends", "--flag a--b trailing- -leading -\n- list"],
    ["a hyphen before a character beyond 16 bits", "icon-\u{1F3AC}-\u{1F3AC}"],
    ["lines and indentation", "The plugin could not be installed:\n  checksum-mismatch\n    expected abc"],
    ["no hyphen", "plain"],
    ["nothing", ""],
  ])("keeps %s as it is", (_, text) => {
    const { container } = render(<DetailsText text={text} />);
    expect(container.querySelector("pre")!.textContent).toBe(text);
  });
});
