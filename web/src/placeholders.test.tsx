// No screen of the main window stands in for a feature with a sentence saying it isn't there:
// every page and every Settings tab is rendered and read, and the screens' sources are searched
// for such sentences in states a first render doesn't reach (an editor's step, a failure).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetAppForTests, useApp } from "./app/appState";
import { useRouter } from "./app/router";
import { resetObs, setObsState } from "./obs/store";
import { ROUTES, loadPage } from "./frame/routes";
import { RoutePage } from "./frame/RouteContent";
import { TABS } from "./settings/SettingsPage";
import { SettingsPage } from "./settings/SettingsPage";
import { FakeBridge, installBridge, settle } from "./testing/fakeBridge";

/** Sentences that promise a feature instead of giving it. */
const PLACEHOLDERS: RegExp[] = [
  /isn't available in this version/i,
  /is not available in this version/i,
  /not available yet/i,
  /isn't (built|ready|here) yet/i,
  /coming soon/i,
  /in a (later|future|coming) (version|update|release)/i,
  /comes with a later/i,
  /under construction/i,
  /not implemented/i,
  /lorem ipsum/i,
  /\bTODO\b/,
];

const placeholderIn = (text: string) => PLACEHOLDERS.map((p) => text.match(p)?.[0]).find(Boolean) ?? null;

describe("the placeholder sentences", () => {
  it.each([
    ["This screen isn't available in this version of Tessoray yet.", true],
    ["This action isn't available in this version of Tessoray yet.", true],
    ["Phone notice (not available yet)", true],
    ["Scene packs are coming soon.", true],
    ["Themes arrive in a later version.", true],
    // The app's own sentences about things that really are missing or gone are not placeholders.
    ["No sounds yet.", false],
    ["The bot isn't in your server yet.", false],
    ["Not available on this computer.", false],
    ["Neon goal isn't available any more, so it was stopped.", false],
  ])("%s: %s", (text, found) => expect(placeholderIn(text) !== null).toBe(found));
});

describe("every screen of the main window", () => {
  beforeEach(() => {
    localStorage.clear();
    resetAppForTests();
    useApp.setState({ info: { version: "0.1.6", channel: "stable", siteOrigin: "", platform: "linux", debug: false, native: true } });
    // Every command answers nothing and every cloud request fails as the cloud does when it is
    // away: each screen has to show itself without the data it would read.
    installBridge(
      new FakeBridge()
        .on("api_request", () => ({ status: 503, body: { error: { code: "unavailable", message: "Down." } } }))
    );
    // The frame keeps OBS's state; here OBS is known and not running.
    resetObs();
    setObsState({ status: "disconnected", host: "127.0.0.1", port: 4455, error: null, scenes: [], audio: [] });
  });
  afterEach(() => {
    cleanup();
    resetObs();
    installBridge(undefined);
    window.location.hash = "";
  });

  const main = ROUTES.filter((r) => r.window === "main" && r.load && r.route !== "/alerts/");

  it("lists the screens it reads", () => {
    // "/alerts/" only replaces itself with the alert widget's, read under "/widgets/".
    expect(main.map((r) => r.route)).toEqual(expect.arrayContaining(["/", "/dashboard/", "/obs/", "/integrations/", "/settings/", "/plugin-page/"]));
    expect(main.length).toBe(ROUTES.filter((r) => r.window === "main" && r.label !== undefined).length + 1);
  });

  it.each(main.map((r) => [r.route]))("%s shows its screen and no placeholder", async (route) => {
    await loadPage(ROUTES.find((r) => r.route === route)!);
    act(() => useRouter.setState({ path: route, search: "" }, true));
    window.history.replaceState(null, "", route);
    const { container } = render(<RoutePage route={route} />);
    await act(async () => void (await settle(30)));
    const text = container.textContent ?? "";
    expect(placeholderIn(text), text).toBeNull();
    // Something to read and something to do: a heading and a control or a link.
    expect(container.querySelector("h1, h2"), route).not.toBeNull();
    expect(container.querySelectorAll("button, a[href], input, select, textarea, [role=switch]").length, container.innerHTML).toBeGreaterThan(0);
  });

  it.each(TABS.map((t) => [t.label, t.id]))("the Settings tab %s shows its panel and no placeholder", async (_label, id) => {
    window.location.hash = id;
    const { container } = render(<SettingsPage />);
    await act(async () => void (await settle(30)));
    const panel = container.querySelector("[role=tabpanel]");
    expect(panel, id).not.toBeNull();
    const text = panel!.textContent ?? "";
    expect(placeholderIn(text), text).toBeNull();
    // Its own heading, or the sign that it is reading what it shows.
    expect(panel!.querySelector("h2, h3, [aria-busy=true], .empty-state"), panel!.innerHTML).not.toBeNull();
  });
});

describe("the screens' sources", () => {
  const src = resolve(__dirname);
  // The shared components and the frame count too: every screen above draws them.
  const skip = new Set(["testing"]);
  function files(dir: string, out: string[] = []): string[] {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) {
        if (dir !== src || !skip.has(name)) files(full, out);
      } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(full);
    }
    return out;
  }

  it("hold no placeholder sentence in any string", () => {
    const found: string[] = [];
    for (const f of files(src)) {
      const text = readFileSync(f, "utf8");
      for (const m of text.matchAll(/"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`|>[^<>{}]+</g)) {
        const hit = placeholderIn(m[0]);
        if (hit) found.push(`${relative(src, f)}: ${m[0].trim()}`);
      }
    }
    expect(found).toEqual([]);
  });
});
