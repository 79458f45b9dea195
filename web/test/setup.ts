// Dates are shown in the local time zone with the user's locale; the suite
// runs with a fixed zone and locale (see the "test" script) so that what it
// expects does not depend on the machine.
import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { removeShell } from "./fakeShell";

const offset = new Date("2024-01-01T00:00:00Z").getTimezoneOffset();
const locale = Intl.DateTimeFormat().resolvedOptions().locale;
if (offset !== -330 || locale !== "en-US") {
  throw new Error(`tests need TZ=Asia/Kolkata and an en-US locale, got UTC offset ${-offset} min and ${locale}`);
}

// findBy* and waitFor wait for what they look for; their limit (1 s by
// default) only guards against a hang and must not be missed by a page that
// renders slowly on a busy machine.
configure({ asyncUtilTimeout: 30000 });

// After every test: the rendered page unmounted, the fake shell's script
// interface gone and stubbed globals back as they were.
afterEach(() => {
  cleanup();
  removeShell();
  vi.unstubAllGlobals();
});
