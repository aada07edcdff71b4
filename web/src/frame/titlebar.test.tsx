// The main window has no system title bar: every one of its screens brings the page's own,
// whose buttons work the window.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetAppForTests } from "../app/appState";
import { pageEffects } from "../app/page";
import { setPageMirror } from "../storage/page";
import { DEVICE_KEY } from "../storage/keys";
import { BootGate, resetReadyForTests } from "./BootGate";
import { loadPage, routeOf } from "./routes";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const INFO = { version: "0.1.6", channel: "stable", siteOrigin: "https://tessoray.test", platform: "linux", debug: false, native: true };

function bridgeWith(auth: unknown, restore: "answer" | "hang" = "answer") {
  return new FakeBridge()
    .on("app_info", () => INFO)
    .on("settings_get", () => ({ autoUpdate: true, channel: "stable", gpu: true, captureHidden: false }))
    .on("auth_restore", () => (restore === "hang" ? new Promise(() => {}) : auth))
    .on("data_read_all", () => ({}))
    .on("api_request", () => ({ status: 200, body: { name: "Ada" } }));
}

beforeEach(() => {
  resetAppForTests();
  resetReadyForTests();
  setPageMirror(null);
  localStorage.clear();
  localStorage.setItem(DEVICE_KEY, JSON.stringify({ since: 1, restored: 0 }));
  vi.spyOn(pageEffects, "afterPaint").mockImplementation(() => {});
  vi.spyOn(pageEffects, "reload").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  installBridge(undefined);
});

describe("the main window's title bar", () => {
  it.each([
    ["loading", { status: "signed_out" }, "hang", "Loading Tessoray…"],
    ["signed out", { status: "signed_out" }, "answer", "Sign in with Tessoray"],
    ["signed out after a failure", { status: "signed_out", error: "Your sign-in ended. Please sign in again." }, "answer", "Your sign-in ended. Please sign in again."],
    ["waiting for the browser", { status: "signing_in", url: "https://tessoray.test/desktop/authorize", startedAt: 1 }, "answer", "Waiting for your browser…"],
    ["signed in", { status: "signed_in", user: { name: "Ada" } }, "answer", "nav.sidebar"],
  ] as const)("is on the %s screen and its buttons work the window", async (_name, auth, restore, shows) => {
    const b = bridgeWith(auth, restore);
    installBridge(b);
    // The page's code first: on a loaded machine its module can take longer to arrive than a
    // find waits, and what is waited for here is what the page does.
    await loadPage(routeOf("/")!);
    const { container, getByText } = render(<BootGate path="/" />);
    await act(async () => {
      await settle(30);
    });
    // The screen itself: a text on it, or (the frame) its sidebar.
    await waitFor(() => expect(shows.startsWith("nav") ? container.querySelector(shows) : getByText(shows)).toBeTruthy());
    const bars = container.querySelectorAll("header.titlebar");
    expect(bars).toHaveLength(1);
    const bar = bars[0] as HTMLElement;
    expect(bar.hasAttribute("data-drag-region")).toBe(true);
    fireEvent.click(bar.querySelector('button[aria-label="Minimize"]')!);
    fireEvent.click(bar.querySelector('button[aria-label="Maximize"]')!);
    fireEvent.click(bar.querySelector('button[aria-label="Close"]')!);
    await act(async () => {
      await settle();
    });
    const windowCalls = b.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window|") && c !== "plugin:window|is_maximized");
    expect(windowCalls).toEqual(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
  });
});
