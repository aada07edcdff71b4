import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkState } from "../overlay-host/payload";
import { RUNTIME_KEY, resetRuntimeForTests } from "../overlays/runtime";
import { resetOverlayFrameForTests, startOverlayFrame } from "../overlays/frame";
import { APP_CALL_KINDS } from "../frame/appCallKinds";
import { FakeBridge, installBridge } from "../testing/fakeBridge";
import { resetWidgetPressesForTests, widgetOverlays } from "./publish";

// The widgets as shipped have no button settings; here the counter and the timer get one, to see
// what a press does to the pieces that have it.
vi.mock("./widgets", async (load) => {
  const real = await load<typeof import("./widgets")>();
  return {
    ...real,
    widgetDoc: (kind: Parameters<typeof real.widgetDoc>[0], s: Parameters<typeof real.widgetDoc>[1]) => {
      const doc = real.widgetDoc(kind, s);
      return kind === "counter" || kind === "timer" ? { ...doc, settings: [{ key: "boom", type: "button" }] } : doc;
    },
  };
});

const BASE = "http://127.0.0.1:4567";
const COUNTER = "C".repeat(32), TIMER = "T".repeat(32), CHAT = "H".repeat(32);
const call = { plugin: "painter", name: "Painter", id: 4, kind: "overlay.fx", args: {} };

describe("a plugin pressing a widget's button", () => {
  let b: FakeBridge;
  let stop: () => void;
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    resetOverlayFrameForTests();
    resetWidgetPressesForTests();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: {
      "widget:counter": { name: "Counter", token: COUNTER, running: true, since: 5 },
      "widget:timer": { name: "Timer", token: TIMER, running: false },
      "widget:chat": { name: "Chat box", token: CHAT, running: true, since: 5 },
    } }));
    b = new FakeBridge().on("overlay_server", () => ({ port: 4567, base: BASE }));
    installBridge(b);
    stop = startOverlayFrame([widgetOverlays]);
    vi.useFakeTimers({ now: 1_000_000 });
  });
  afterEach(() => {
    stop();
    installBridge(undefined);
    vi.useRealTimers();
  });

  it("stamps the press time into the running pieces that have the button and republishes only those", async () => {
    expect(await APP_CALL_KINDS["overlay.fx"]({ kind: "press", button: "boom" }, call)).toBe(1);
    vi.setSystemTime(1_000_500);
    expect(await APP_CALL_KINDS["overlay.fx"]({ kind: "press", button: "boom" }, call)).toBe(1);
    const sent = b.called("overlay_publish");
    expect(sent.map((c) => c.token)).toEqual([COUNTER, COUNTER]);
    expect(sent.map((c) => checkState(c.payload, BASE)!.values.boom)).toEqual([1_000_000, 1_000_500]);
    // The press stays in what a later change publishes, and in what a spawn of it shows.
    await widgetOverlays.perform!("saver");
    const later = b.called("overlay_publish").slice(2);
    expect(later.map((c) => [c.token, checkState(c.payload, BASE)!.values.boom])).toEqual([[COUNTER, 1_000_500], [CHAT, undefined]]);
    expect(widgetOverlays.firstPiece!("widget:counter")!.values).toEqual({ boom: 1_000_500 });
    await expect(Promise.resolve().then(() => APP_CALL_KINDS["overlay.fx"]({ kind: "press", button: "Boom" }, call))).rejects.toThrow(
      'No running overlay has a button setting called "Boom".');
  });
});
