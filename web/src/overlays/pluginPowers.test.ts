import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLive, EMPTY_LIVE } from "../live/store";
import { listenToPluginOverlays, resetOverlayFrameForTests, seedPluginOverlays, startOverlayFrame, takePluginOverlay } from "./frame";
import { LIVE_DELAY_MS } from "./liveFeed";
import { RUNTIME_KEY, resetRuntimeForTests } from "./runtime";
import { APP_CALL_KINDS } from "../frame/appCallKinds";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { resetWidgetPressesForTests, widgetOverlays, SETTINGS_KEY } from "../widgets/publish";
import { DEFAULT_SETTINGS, widgetDoc } from "../widgets/widgets";
import { checkFx, checkState } from "../overlay-host/payload";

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

  it("takes the values plugins published before the page listened, unless a plugin was heard from since", async () => {
    vi.useFakeTimers();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:c": { name: "C", token: TOKEN, running: true } } }));
    const b = new FakeBridge().on("plugin_overlay_values", () => ({
      "stream-kit": { deaths: 4, deaths_running: false },
      "score-keeper": { score: 5 },
      clock: { time: "1:00", bad: [1] },
      broken: 3,
    }));
    installBridge(b);
    const stop = startOverlayFrame([]);
    const plugins = async () => {
      await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
      await settle();
      return (b.called("overlay_live").at(-1)!.payload as { plugins: unknown }).plugins;
    };
    takePluginOverlay({ plugin: "old-run", values: { n: 1 } });  // before listening: the snapshot may replace it
    listenToPluginOverlays();
    takePluginOverlay({ plugin: "score-keeper", values: { score: 6 } });  // newer than the snapshot
    takePluginOverlay({ plugin: "clock", values: {} });  // stopped since
    await seedPluginOverlays();
    expect(await plugins()).toEqual({ "old-run": { n: 1 }, "stream-kit": { deaths: 4, deaths_running: false }, "score-keeper": { score: 6 } });
    // A snapshot that can't be read changes nothing.
    b.on("plugin_overlay_values", () => { throw new Error("no"); });
    listenToPluginOverlays();
    await seedPluginOverlays();
    b.on("plugin_overlay_values", () => [1, 2]);
    await seedPluginOverlays();
    expect(await plugins()).toEqual({ "old-run": { n: 1 }, "stream-kit": { deaths: 4, deaths_running: false }, "score-keeper": { score: 6 } });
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

describe("plugins pressing, tuning and spawning overlays", () => {
  const BASE = "http://127.0.0.1:4567";
  const COUNTER = "C".repeat(32), CHAT = "H".repeat(32), GOAL = "G".repeat(32);
  const fx = (args: Record<string, unknown>, id = 7) => Promise.resolve().then(() => APP_CALL_KINDS["overlay.fx"](args, call(id)));
  let b: FakeBridge;
  let stop: () => void;

  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    resetOverlayFrameForTests();
    resetWidgetPressesForTests();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: {
      "widget:counter": { name: "Counter", token: COUNTER, running: true, since: 5 },
      "widget:chat": { name: "Chat box", token: CHAT, running: true, since: 5 },
      "widget:goal": { name: "Goal", token: GOAL, running: false },
      "market:abc": { name: "Neon Frame", token: "M".repeat(32), running: false },
    } }));
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ settings: { counter: { label: "Fans" } } }));
    b = new FakeBridge()
      .on("overlay_server", () => ({ port: 4567, base: BASE }))
      .on("overlay_fx", (a) => (a.tokens as string[]).length);
    installBridge(b);
    stop = startOverlayFrame([widgetOverlays]);
  });
  afterEach(() => {
    stop();
    installBridge(undefined);
    vi.useRealTimers();
  });

  const published = () => b.called("overlay_publish").map((c) => ({ token: c.token, state: checkState(c.payload, BASE) }));

  it("gives every running overlay the performance mode, which its page accepts, and \"auto\" hands it back to this computer's tier", async () => {
    localStorage.setItem("tyx.pcTier", JSON.stringify({ tier: "high", checkedAt: Date.now() }));
    expect(await fx({ kind: "performance", mode: "saver" })).toBe(2);
    const saver = published();
    expect(saver.map((p) => p.token).sort()).toEqual([COUNTER, CHAT]);
    for (const p of saver) expect(p.state?.perf).toEqual({ level: "saver", fps: 15, quality: { effects: "minimal", particles: 0.2, still: true } });
    // The counter's own settings still go out with the mode.
    expect(saver.find((p) => p.token === COUNTER)!.state!.doc.layers![0].label).toBe("Fans");
    expect(await fx({ kind: "performance", mode: "balanced" })).toBe(2);
    expect(published().slice(2).map((p) => p.state?.perf?.level)).toEqual(["balanced", "balanced"]);
    expect(await fx({ kind: "performance", mode: "auto" })).toBe(2);
    expect(published().slice(4).map((p) => p.state?.perf?.level)).toEqual(["quality", "quality"]);
    await expect(fx({ kind: "performance", mode: "Saver" })).rejects.toThrow('The mode is "auto", "quality", "balanced" or "saver".');
    await expect(fx({ kind: "performance" })).rejects.toThrow('The mode is "auto", "quality", "balanced" or "saver".');
    expect(b.called("overlay_publish")).toHaveLength(6);
  });

  it("keeps the mode for widgets started later", async () => {
    await fx({ kind: "performance", mode: "quality" });
    const { startWidget } = await import("../widgets/publish");
    expect(await startWidget("goal", DEFAULT_SETTINGS)).toBeNull();
    expect(published().find((p) => p.token === GOAL)!.state!.perf!.level).toBe("quality");
  });

  it.each([
    ["its name, trimmed and in any case", "  counter "],
    ["its id", "widget:counter"],
  ])("spawns an overlay in use found by %s, with the plugin's values over its own", async (_what, widget) => {
    expect(await fx({ kind: "spawn", widget, vars: { score: 3, who: "<b>Ann</b>" } })).toBe(1);
    const sent = b.called("overlay_fx")[0];
    // With widgets alone, the effect plays in the largest of them (the chat box).
    expect(sent.tokens).toEqual([CHAT]);
    const doc = widgetDoc("counter", { ...DEFAULT_SETTINGS, label: "Fans" });
    expect(sent.payload).toEqual({ kind: "spawn", doc, values: { score: 3, who: "<b>Ann</b>" }, seconds: 8, x: 0.5, y: 0.5, scale: 1 });
    // What the page makes of it.
    expect(checkFx(JSON.parse(JSON.stringify(sent.payload)))).toMatchObject({ kind: "spawn", seconds: 8, x: 0.5, y: 0.5, scale: 1 });
  });

  it("passes a spawn's own place, size, time and values, and the page clamps them", async () => {
    await fx({ kind: "spawn", widget: "Goal", vars: { current: 99 }, seconds: 900, x: 0.1, y: 2, scale: 0.05 });
    const payload = b.called("overlay_fx")[0].payload as Record<string, unknown>;
    expect(payload).toMatchObject({ seconds: 900, x: 0.1, y: 2, scale: 0.05 });
    expect(payload.values).toEqual({ title: "Stream goal", current: 99, target: 100 });
    expect(checkFx(JSON.parse(JSON.stringify(payload)))).toMatchObject({ seconds: 300, x: 0.1, y: 1, scale: 0.1 });
    // Nulls from a plugin that left them out take the defaults; a list is no set of values.
    await fx({ kind: "spawn", widget: "goal", vars: [1, 2], x: null, y: null, scale: null, seconds: null });
    expect(b.called("overlay_fx")[1].payload).toMatchObject({ values: { current: 0 }, seconds: 8, x: 0.5, y: 0.5, scale: 1 });
  });

  it.each([
    ["an unknown name", { widget: "Scoreboard" }, 'No widget called "Scoreboard" in your library (use it once, then plugins can show it).'],
    ["an empty name", { widget: "   " }, 'No widget called "   " in your library (use it once, then plugins can show it).'],
    ["no name", {}, 'No widget called "" in your library (use it once, then plugins can show it).'],
    ["an item no source can show", { widget: "neon frame" }, "That item has nothing to show."],
  ])("refuses a spawn of %s", async (_what, args, error) => {
    await expect(fx({ kind: "spawn", ...args })).rejects.toThrow(error);
    expect(b.called("overlay_fx")).toEqual([]);
  });

  it("refuses a spawn when nothing runs, quietly for a call nobody waits on", async () => {
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:goal": { name: "Goal", token: GOAL, running: false } } }));
    await expect(fx({ kind: "spawn", widget: "goal" })).rejects.toThrow("No overlay is running: press Use on one first (Overlays or Widgets).");
    expect(await fx({ kind: "spawn", widget: "goal" }, 0)).toBe(0);
  });

  it.each([
    ["widgets alone: the one with the largest canvas", { "widget:counter": COUNTER, "widget:chat": CHAT, "widget:picture": GOAL, "widget:alert": "A".repeat(32) }, [GOAL]],
    ["one widget", { "widget:counter": COUNTER }, [COUNTER]],
    ["overlays and widgets: every overlay piece", { "widget:chat": CHAT, "scene:a": "A".repeat(32), "scene:b": "B".repeat(32) }, ["A".repeat(32), "B".repeat(32)]],
  ])("sends an effect, with %s", async (_what, running, tokens) => {
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: Object.fromEntries(
      Object.entries(running).map(([id, token]) => [id, { name: id, token, running: true }])) }));
    expect(await fx({ kind: "confetti" })).toBe(tokens.length);
    expect(b.called("overlay_fx")[0].tokens).toEqual(tokens);
  });

  it("presses a button setting in every running piece that has it, and says so when none has", async () => {
    // Widgets have no button settings.
    await expect(fx({ kind: "press", button: "confetti" })).rejects.toThrow('No running overlay has a button setting called "confetti".');
    await expect(fx({ kind: "press", button: "b".repeat(60) })).rejects.toThrow(`called "${"b".repeat(40)}".`);
    stop();
    const pressed: Array<[string, number]> = [];
    const withButtons = { restart: async () => {}, goals: () => ({}), press: async (button: string, now: number) => (pressed.push([button, now]), 2) };
    stop = startOverlayFrame([widgetOverlays, withButtons, { restart: async () => {}, goals: () => ({}) }]);
    vi.useFakeTimers({ now: 123_456 });
    expect(await APP_CALL_KINDS["overlay.fx"]({ kind: "press", button: "confetti" }, call(8))).toBe(2);
    expect(pressed).toEqual([["confetti", 123_456]]);
    expect(b.called("overlay_publish")).toEqual([]);
  });

  it("answers an unknown kind, and a kind cut to its length, as unknown effects", async () => {
    await expect(fx({ kind: "Press", button: "x" })).rejects.toThrow('Unknown effect "Press".');
    await expect(fx({ kind: "performance".padEnd(30, "!"), mode: "saver" })).rejects.toThrow(`Unknown effect "${"performance".padEnd(20, "!")}".`);
    expect(b.called("overlay_publish")).toEqual([]);
  });
});
