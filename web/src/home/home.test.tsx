import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useObs } from "../obs/store";
import { SCREENSHOT_EVERY_MS } from "../obs/screenshot";
import { FakeBridge, installBridge } from "../testing/fakeBridge";
import { HomePreview, HomeTips, openTips } from "./HomeCards";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const connected = () => useObs.setState({ state: { status: "connected", currentScene: "Main" } as never });

beforeEach(() => {
  localStorage.clear();
  useObs.setState({ state: null });
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

describe("Home's OBS preview", () => {
  it("asks OBS for a 480-wide picture every 2 s while connected, and not at all with the preview off", async () => {
    vi.useFakeTimers();
    const b = new FakeBridge().on("obs_screenshot", () => PNG);
    installBridge(b);
    connected();
    render(<HomePreview />);
    await act(() => vi.advanceTimersByTimeAsync(SCREENSHOT_EVERY_MS * 2));
    expect(b.called("obs_screenshot")).toEqual([{ width: 480 }, { width: 480 }, { width: 480 }]);
    expect(screen.getByRole("img").getAttribute("src")).toBe(PNG);
    cleanup();
    localStorage.setItem("tyx.preview", "false");
    render(<HomePreview />);
    await act(() => vi.advanceTimersByTimeAsync(SCREENSHOT_EVERY_MS * 2));
    expect(b.called("obs_screenshot")).toHaveLength(3);
    expect(screen.getByText("The preview is off.")).toBeTruthy();
  });

  it("says OBS isn't connected, asking nothing", () => {
    const b = new FakeBridge();
    installBridge(b);
    render(<HomePreview />);
    expect(screen.getByText("OBS isn't connected, so there's no picture of your scene yet.")).toBeTruthy();
    expect(b.called("obs_screenshot")).toHaveLength(0);
  });
});

describe("Home's tips", () => {
  it.each([
    [{ obsConnected: false, following: false, overlayRunning: false, testAlert: false }, ["obs", "follow", "overlay", "alert"]],
    [{ obsConnected: true, following: false, overlayRunning: true, testAlert: false }, ["follow", "alert"]],
    [{ obsConnected: true, following: true, overlayRunning: true, testAlert: true }, []],
  ])("%j leaves %j", (s, ids) => {
    expect(openTips(s).map((t) => t.id)).toEqual(ids);
  });

  it("reads what is done from the app: OBS, a running overlay and the test alert sent", () => {
    connected();
    localStorage.setItem("tyx.runtime.v1", JSON.stringify({ overlays: { "widget:goal": { name: "Goal", token: "G".repeat(32), running: true } } }));
    localStorage.setItem("tyx.onboarding", JSON.stringify({ state: { testAlertSent: true }, version: 1 }));
    render(<HomeTips />);
    expect([...document.querySelectorAll("[data-tip]")].map((e) => e.getAttribute("data-tip"))).toEqual(["follow"]);
  });
});
