import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLive, EMPTY_LIVE } from "../live/store";
import { resetOverlayFrameForTests, startOverlayFrame, takePluginOverlay } from "./frame";
import { LIVE_DELAY_MS } from "./liveFeed";
import { RUNTIME_KEY, resetRuntimeForTests } from "./runtime";
import { APP_CALL_KINDS } from "../frame/appCallKinds";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const TOKEN = "P".repeat(32);
const call = (id: number, kind = "overlay.fx") => ({ plugin: "painter", name: "Painter", id, kind, args: {} });

describe("plugins on the overlays", () => {
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    resetOverlayFrameForTests();
    useLive.setState({ ...EMPTY_LIVE });
  });
  afterEach(() => {
    installBridge(undefined);
    vi.useRealTimers();
  });

  it("puts each plugin's overlay values into the live data and takes a stopped plugin's away", async () => {
    vi.useFakeTimers();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:c": { name: "C", token: TOKEN, running: true } } }));
    const b = new FakeBridge();
    installBridge(b);
    const stop = startOverlayFrame([]);
    takePluginOverlay({ plugin: "score-keeper", values: { score: 3, live: true, bad: { x: 1 }, name: "Ann" } });
    takePluginOverlay({ plugin: 7, values: { n: 1 } });
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    const plugins = () => (b.called("overlay_live").at(-1)!.payload as { plugins: unknown }).plugins;
    expect(plugins()).toEqual({ "score-keeper": { score: 3, live: true, name: "Ann" } });
    takePluginOverlay({ plugin: "score-keeper", values: {} });
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    expect(plugins()).toEqual({});
    stop();
  });

  it("sends the drawn effects to every running overlay, with the calling plugin on drawings", async () => {
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: {
      "widget:a": { name: "A", token: TOKEN, running: true },
      "widget:b": { name: "B", token: "Q".repeat(32), running: false },
    } }));
    const b = new FakeBridge().on("overlay_fx", (a) => (a.tokens as string[]).length);
    installBridge(b);
    const fx = APP_CALL_KINDS["overlay.fx"];
    expect(await fx({ kind: "confetti", count: 150 }, call(3))).toBe(1);
    expect(await fx({ kind: "canvas", plugin: "someone-else", id: "game", ops: [] }, call(0))).toBe(1);
    expect(b.called("overlay_fx")).toEqual([
      { tokens: [TOKEN], payload: { kind: "confetti", count: 150 } },
      { tokens: [TOKEN], payload: { kind: "canvas", plugin: "painter", id: "game", ops: [] } },
    ]);
    await expect(Promise.resolve().then(() => fx({ kind: "fireworks" }, call(4)))).rejects.toThrow('Unknown effect "fireworks".');
    resetRuntimeForTests();
    localStorage.clear();
    await expect(Promise.resolve().then(() => fx({ kind: "rain" }, call(5)))).rejects.toThrow(
      "No overlay is running: press Use on one first (Overlays or Widgets).");
    // A drawing without an answer reaches nothing, quietly.
    expect(await fx({ kind: "draw", id: "x", tree: {} }, call(0))).toBe(0);
  });
});
