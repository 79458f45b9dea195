import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LEGAL_PAGES, SUPPORT_EMAIL } from "../src/bridge";
import SettingsPage, { type SettingsPageProps } from "../src/components/SettingsPage";
import { deferred, installShell, reject, type FakeShell } from "./fakeShell";
import { preferences } from "./fixtures";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
});

type Props = Partial<SettingsPageProps>;

function renderPage(props: Props = {}) {
  const callbacks = {
    onSave: vi.fn(async () => {}),
    onChannel: vi.fn(async () => {}),
    onTheme: vi.fn(),
    onDeveloperMode: vi.fn(),
  };
  const ui = (p: Props) => (
    <SettingsPage
      source={null}
      channel={null}
      preferences={null}
      catalogFailed={false}
      disabled={false}
      {...callbacks}
      {...p}
    />
  );
  const view = render(ui(props));
  let current = props;
  return {
    ...view,
    ...callbacks,
    update: (p: Props) => {
      current = { ...current, ...p };
      view.rerender(ui(current));
    },
  };
}

const developer = preferences({ developerMode: true });
const advanced = () => document.querySelector<HTMLDetailsElement>("details.advanced");
const field = () => screen.getByLabelText("Catalog") as HTMLInputElement;
const isDisabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;

describe("sections", () => {
  it("without preferences: no Appearance, developer mode off, only the channel block", () => {
    renderPage({ channel: "stable" });
    expect(screen.queryByText("Appearance")).toBeNull();
    expect(screen.getByRole("heading", { name: "Support" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "About" })).toBeTruthy();
    expect(advanced()).not.toBeNull();
    expect(screen.getByLabelText("Release channel")).toBeTruthy();
    expect(screen.queryByLabelText("Catalog")).toBeNull();
    expect(screen.queryByText("Developer mode")).toBeNull();
  });

  it("without a channel and with developer mode off: no Advanced section", () => {
    renderPage({ preferences: preferences() });
    expect(advanced()).toBeNull();
    expect(screen.getByRole("combobox", { name: "Appearance" })).toBeTruthy();
  });

  it("in developer mode: catalog form and developer mode block, unlocked or locked", () => {
    const { update } = renderPage({ preferences: developer, source: "https://c.test/index.json" });
    expect(screen.queryByLabelText("Release channel")).toBeNull();
    expect(field().value).toBe("https://c.test/index.json");
    expect(field().placeholder).toBe("https://… or a path to index.json");
    expect(field().getAttribute("spellcheck")).toBe("false");
    expect(
      screen.getByText("On. The catalog above is in use. Turning it off goes back to the default catalog and keeps the saved one for later."),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Turn off" })).toBeTruthy();

    update({ preferences: preferences({ developerMode: true, developerModeLocked: true }) });
    expect(screen.getByText("Always on in a development build.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Turn off" })).toBeNull();
  });

  it("passes theme choices and Turn off on without waiting", async () => {
    const user = userEvent.setup();
    const { onTheme, onDeveloperMode } = renderPage({ preferences: developer, channel: "stable" });
    await user.selectOptions(screen.getByRole("combobox", { name: "Appearance" }), "light");
    await user.click(screen.getByText("Advanced"));
    await user.click(screen.getByRole("button", { name: "Turn off" }));
    expect(onTheme.mock.calls).toEqual([["light"]]);
    expect(onDeveloperMode.mock.calls).toEqual([[false]]);
    expect(screen.getByRole("button", { name: "Save" })).toBeTruthy();
  });
});

describe("Advanced section", () => {
  it("opens and focuses the field when preferences arrive after the catalog failed", () => {
    // The section must already be open when the field takes the focus:
    // a closed disclosure cannot hold the focused field.
    const openAtFocus: boolean[] = [];
    const record = (event: FocusEvent) =>
      openAtFocus.push((event.target as HTMLElement).closest("details")?.open === true);
    document.addEventListener("focusin", record);
    try {
      const { update } = renderPage({ catalogFailed: true, channel: "stable", source: "https://bad.test/i.json" });
      expect(advanced()!.open).toBe(false);
      update({ preferences: developer });
      expect(advanced()!.open).toBe(true);
      expect(document.activeElement).toBe(field());
      expect(openAtFocus).toEqual([true]);
    } finally {
      document.removeEventListener("focusin", record);
    }
  });

  it("stays closed after the user closed it until both conditions hold again", async () => {
    const user = userEvent.setup();
    const { update } = renderPage({ catalogFailed: true, preferences: developer, channel: "stable" });
    expect(advanced()!.open).toBe(true);
    await user.click(screen.getByText("Advanced"));
    expect(advanced()!.open).toBe(false);
    update({ source: "https://other.test/i.json" });
    expect(advanced()!.open).toBe(false);
    update({ catalogFailed: false });
    expect(advanced()!.open).toBe(false);
    update({ catalogFailed: true });
    expect(advanced()!.open).toBe(true);
  });

  // The engine gives a screen reader a broken option list for a select made
  // while its disclosure was closed: the select shown is made while it is open.
  it("shows a release channel select made anew each time it opens", async () => {
    const user = userEvent.setup();
    renderPage({ channel: "beta" });
    const madeClosed = screen.getByLabelText("Release channel");
    await user.click(screen.getByText("Advanced"));
    const shown = screen.getByLabelText("Release channel") as HTMLSelectElement;
    expect(advanced()!.open).toBe(true);
    expect(madeClosed.isConnected).toBe(false);
    expect(shown.value).toBe("beta");
    await user.click(screen.getByText("Advanced"));
    await user.click(screen.getByText("Advanced"));
    expect(shown.isConnected).toBe(false);
    expect(screen.getByLabelText("Release channel")).toBeTruthy();
  });

  it("is not focused or opened for a catalog that works", () => {
    renderPage({ preferences: developer, channel: "stable" });
    expect(advanced()!.open).toBe(false);
    expect(document.activeElement).not.toBe(field());
  });
});

describe("catalog address", () => {
  it.each([
    ["  https://c.test/index.json  ", "https://c.test/index.json"],
    ["   ", null],
    ["", null],
  ])("saving %j sends %j and keeps the field as typed", async (typed, sent) => {
    const user = userEvent.setup();
    const { onSave } = renderPage({ preferences: developer, source: "x" });
    await user.click(screen.getByText("Advanced"));
    await user.clear(field());
    if (typed !== "") await user.type(field(), typed);
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(onSave.mock.calls).toEqual([[sent]]);
    expect(field().value).toBe(typed);
  });

  it("saves with Enter and goes back to the default with \"Use default\"", async () => {
    const user = userEvent.setup();
    const { onSave } = renderPage({ preferences: developer, source: "" });
    await user.click(screen.getByText("Advanced"));
    await user.type(field(), "/srv/catalog/index.json{Enter}");
    await act(async () => {});
    await user.click(screen.getByRole("button", { name: "Use default" }));
    expect(onSave.mock.calls).toEqual([["/srv/catalog/index.json"], [null]]);
  });

  it("follows the address in use, replacing unsaved typing", async () => {
    const user = userEvent.setup();
    const { update } = renderPage({ preferences: developer, source: "https://a.test/i.json" });
    await user.click(screen.getByText("Advanced"));
    await user.type(field(), "-typed");
    update({ source: null });
    expect(field().value).toBe("");
    update({ source: "https://b.test/i.json" });
    expect(field().value).toBe("https://b.test/i.json");
  });
});

describe("busy controls", () => {
  const controls = () => ({
    field: field().disabled,
    save: isDisabled(screen.queryByRole("button", { name: "Saving…" }) ? "Saving…" : "Save"),
    useDefault: isDisabled("Use default"),
    channel: (screen.getByLabelText("Release channel") as HTMLSelectElement).disabled,
    turnOff: isDisabled("Turn off"),
    theme: (screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement).disabled,
    support: isDisabled(SUPPORT_EMAIL),
    license: isDisabled("Software License Agreement"),
  });
  const busy = { field: true, save: true, useDefault: true, channel: true, turnOff: true, theme: false, support: false, license: false };

  it("a pending save reads \"Saving…\" and disables the catalog and channel controls until it settles", async () => {
    const user = userEvent.setup();
    const save = deferred<void>();
    const { onSave } = renderPage({ preferences: developer, channel: "stable", source: "s" });
    onSave.mockImplementation(() => save.promise);
    await user.click(screen.getByText("Advanced"));
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("button", { name: "Saving…" })).toBeTruthy();
    expect(controls()).toEqual(busy);
    await act(async () => save.resolve());
    expect(screen.getByRole("button", { name: "Save" })).toBeTruthy();
    expect(controls().field).toBe(false);
  });

  it("a channel change shares the busy state; the select shows the chosen channel while it is saved", async () => {
    const user = userEvent.setup();
    const change = deferred<void>();
    const { onChannel, update } = renderPage({ preferences: developer, channel: "stable" });
    onChannel.mockImplementation(() => change.promise);
    await user.click(screen.getByText("Advanced"));
    await user.selectOptions(screen.getByLabelText("Release channel"), "beta");
    const shown = () => (screen.getByLabelText("Release channel") as HTMLSelectElement).value;
    expect(onChannel.mock.calls).toEqual([["beta"]]);
    expect(shown()).toBe("beta");
    expect(screen.getByRole("button", { name: "Saving…" })).toBeTruthy();
    // Throughout, also when the page draws it again meanwhile.
    update({ disabled: true });
    expect(shown()).toBe("beta");
    update({ disabled: false });
    // The change failed: the channel in use again.
    await act(async () => change.reject(new Error("ignored")));
    expect(screen.getByRole("button", { name: "Save" })).toBeTruthy();
    expect(shown()).toBe("stable");
    update({ channel: "beta" });
    expect(shown()).toBe("beta");
  });

  it("a running plugin action disables the same controls, and Save keeps its label", async () => {
    const user = userEvent.setup();
    renderPage({ preferences: developer, channel: "stable", disabled: true });
    await user.click(screen.getByText("Advanced"));
    expect(screen.getByRole("button", { name: "Save" })).toBeTruthy();
    expect(controls()).toEqual(busy);
  });
});

describe("the channel select from the keyboard", () => {
  const select = () => screen.getByLabelText("Release channel") as HTMLSelectElement;
  // What the engine does with an arrow key (or a letter, Home, End) on a
  // closed select: it changes the value while the key is handled.
  const arrowTo = (value: string) => {
    fireEvent.keyDown(select(), { key: "ArrowDown" });
    fireEvent.change(select(), { target: { value } });
  };

  it("shows the channel looked at without changing anything, and changes it as the select is left", async () => {
    const { onChannel } = renderPage({ channel: "stable" });
    select().focus();
    arrowTo("beta");
    expect(onChannel).not.toHaveBeenCalled();
    expect(select().value).toBe("beta");
    expect(select().disabled).toBe(false);

    fireEvent.blur(select());
    expect(onChannel.mock.calls).toEqual([["beta"]]);
    // As after a choice with the pointer: the chosen channel, while it is
    // saved.
    expect(select().value).toBe("beta");
    expect(select().disabled).toBe(true);
  });

  it("changes it on Enter, and leaves it as it was when the keys came back to it", async () => {
    const { onChannel } = renderPage({ channel: "stable" });
    arrowTo("beta");
    fireEvent.keyDown(select(), { key: "Enter" });
    expect(onChannel.mock.calls).toEqual([["beta"]]);
    await act(async () => {});

    onChannel.mockClear();
    arrowTo("beta");
    arrowTo("stable");
    fireEvent.blur(select());
    fireEvent.keyDown(select(), { key: "Enter" });
    expect(onChannel).not.toHaveBeenCalled();
    expect(select().value).toBe("stable");
  });

  it("takes a choice from the option list at once, also one made after a key opened it", async () => {
    const { onChannel } = renderPage({ channel: "stable" });
    fireEvent.keyDown(select(), { key: " " });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    fireEvent.change(select(), { target: { value: "beta" } });
    expect(onChannel.mock.calls).toEqual([["beta"]]);
  });

  it("forgets the channel looked at when the page passes another one", () => {
    const { onChannel, update } = renderPage({ channel: "stable" });
    arrowTo("beta");
    update({ channel: "beta" });
    expect(select().value).toBe("beta");
    arrowTo("stable");
    update({ channel: null });
    update({ channel: "beta" });
    expect(select().value).toBe("beta");
    fireEvent.blur(select());
    expect(onChannel).not.toHaveBeenCalled();
  });
});

describe("support and legal links", () => {
  it("reports a failed mail attempt until the next click, which hides it at once", async () => {
    const user = userEvent.setup();
    const attempts = shell.hold("plugin:opener|open_url");
    renderPage();
    const failure = `Could not open your email app. Write to ${SUPPORT_EMAIL} from wherever you read email.`;

    await user.click(screen.getByRole("button", { name: SUPPORT_EMAIL }));
    expect(shell.callsOf("plugin:opener|open_url")).toStrictEqual([{ url: `mailto:${SUPPORT_EMAIL}` }]);
    await act(async () => attempts[0].reject("no handler"));
    expect(screen.getByText(failure)).toBeTruthy();

    await user.click(screen.getByRole("button", { name: SUPPORT_EMAIL }));
    expect(screen.queryByText(failure)).toBeNull();
    await act(async () => attempts[1].resolve(null));
    expect(screen.queryByText(failure)).toBeNull();
  });

  it("opens the legal pages and shows nothing when that fails", async () => {
    const user = userEvent.setup();
    shell.on("plugin:opener|open_url", reject("Not allowed to open url"));
    const { container } = renderPage();
    const before = container.textContent;
    await user.click(screen.getByRole("button", { name: "Software License Agreement" }));
    await user.click(screen.getByRole("button", { name: "Privacy Policy" }));
    await act(async () => {});
    expect(shell.callsOf("plugin:opener|open_url")).toStrictEqual([
      { url: LEGAL_PAGES.license },
      { url: LEGAL_PAGES.privacy },
    ]);
    expect(container.textContent).toBe(before);
    const paragraph = screen.getByRole("button", { name: "Privacy Policy" }).parentElement!;
    expect(paragraph.textContent!.startsWith("This app and the plugins it installs are covered by the Software License Agreement")).toBe(true);
    expect(paragraph.textContent!.endsWith("Privacy Policy.")).toBe(true);
  });
});

describe("open-source licences", () => {
  function serve(body: string, status = 200) {
    const fetch = vi.fn(async () => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  async function toggle(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByText("Open-source licenses"));
    await act(async () => {});
  }

  it("loads the notices at the first opening only", async () => {
    const user = userEvent.setup();
    const fetch = serve("react 19.2.0 (MIT)\n");
    renderPage();
    const block = within(screen.getByRole("heading", { name: "About" }).closest("section")!);
    expect(fetch).not.toHaveBeenCalled();
    expect(block.getByText("Loading…")).toBeTruthy();
    await toggle(user);
    expect(document.querySelector(".notices-text")!.textContent).toBe("react 19.2.0 (MIT)\n");
    await toggle(user);
    await toggle(user);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the entry document", "<!doctype html>", 200],
    ["a failed status", "", 404],
  ])("says the build has no list for %s, and does not try again", async (_, body, status) => {
    const user = userEvent.setup();
    const fetch = serve(body, status);
    renderPage();
    await toggle(user);
    expect(
      screen.getByText("The license list is generated when the app is built, and this build does not have one."),
    ).toBeTruthy();
    await toggle(user);
    await toggle(user);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("shows an empty notices file as an empty block", async () => {
    const user = userEvent.setup();
    serve("");
    renderPage();
    await toggle(user);
    expect(document.querySelector(".notices-text")!.textContent).toBe("");
  });
});
