import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Effects } from "../chat-actions/engine";
import { damagedKey } from "../chat-actions/stored";
import { resetLive, useLive } from "../live/store";
import type { LiveState } from "../live/types";
import { resetObs, setObsState, type ObsStats } from "../obs/store";
import { MemStorage } from "../testing/memStorage";
import { AutopilotPage } from "./AutopilotPage";
import { HealthWatch, crossedStep, defaultSettings, healthFigures, parseCount, streamEdge, type HealthRule } from "./rules";
import { AUTOPILOT_KEY, DAMAGED_AUTOPILOT, feedAutopilot, loadAutopilot, resetAutopilotForTests, saveAutopilot, startAutopilot, useAutopilot } from "./store";

describe("milestone steps", () => {
  it.each([
    [null, 150, 100, null, "the first reading is only a start"],
    [99, 100, 100, 100, "reaching the step exactly"],
    [100, 150, 100, null, "inside the same step"],
    [180, 420, 100, 400, "jumping several steps celebrates the highest once"],
    [420, 380, 100, null, "going down"],
    [0, 0.5, 1, null, "under the first step"],
    [4, 5.5, 5, 5, "Super Chat amounts with cents"],
  ] as Array<[number | null, number, number, number | null, string]>)("%s → %s by %s gives %s (%s)", (before, after, step, want) => {
    expect(crossedStep(before, after, step)).toBe(want);
  });

  it.each([
    ["1,234 subscribers", 1234],
    ["1.2K subscribers", 1200],
    ["2.5M", 2_500_000],
    ["No subscribers", null],
    [null, null],
  ])("%j counts %s", (text, want) => {
    expect(parseCount(text)).toBe(want);
  });

  it.each([
    [undefined, "live", null],
    ["upcoming", "live", "start"],
    ["connecting", "live", null],
    ["live", "ended", "end"],
    ["live", "live", null],
    ["upcoming", "ended", null],
  ] as const)("a stream going from %s to %s is %s", (a, b, want) => {
    expect(streamEdge(a, b)).toBe(want);
  });
});

const stats = (o: Partial<ObsStats> = {}): ObsStats => ({
  cpuPercent: 10, memoryMb: 100, fps: 60, renderMs: 2, outputSkipped: 0, outputTotal: 0, renderSkipped: 0, renderTotal: 0, diskFreeMb: 1000, ...o,
});

describe("stream health over time", () => {
  const rules = (r: Partial<HealthRule> = {}) => ({
    dropped: { on: true, threshold: 5, seconds: 10, ...r }, render: { on: false, threshold: 25, seconds: 10 }, cpu: { on: false, threshold: 90, seconds: 10 },
  });
  const fig = (dropped: number) => ({ dropped, render: 0, cpu: 0 });

  it("warns only after the figure stayed over for the chosen time, once, and again after it recovered", () => {
    const w = new HealthWatch();
    const seen: Array<[number, number]> = [];
    const feed: Array<[number, number]> = [[0, 8], [5_000, 9], [9_999, 9], [10_000, 9], [12_000, 12], [14_000, 1], [16_000, 7], [26_000, 7]];
    for (const [t, v] of feed) for (const x of w.take(rules(), fig(v), t)) seen.push([t, x.value]);
    expect(seen).toEqual([[10_000, 9], [26_000, 7]]);
  });

  it("a dip under the threshold starts the time again", () => {
    const w = new HealthWatch();
    const out = [w.take(rules(), fig(9), 0), w.take(rules(), fig(3), 6_000), w.take(rules(), fig(9), 8_000), w.take(rules(), fig(9), 17_000), w.take(rules(), fig(9), 18_000)];
    expect(out.map((o) => o.length)).toEqual([0, 0, 0, 0, 1]);
  });

  it("a rule switched off never warns", () => {
    const w = new HealthWatch();
    expect([w.take(rules({ on: false }), fig(99), 0), w.take(rules({ on: false }), fig(99), 60_000)].flat()).toEqual([]);
  });

  it.each([
    [null, stats({ outputSkipped: 50, outputTotal: 100 }), 0, "no earlier sample: no share yet"],
    [stats({ outputSkipped: 10, outputTotal: 1000 }), stats({ outputSkipped: 40, outputTotal: 1300 }), 10, "30 of 300 new frames"],
    [stats({ outputSkipped: 10, outputTotal: 1000 }), stats({ outputSkipped: 10, outputTotal: 1000 }), 0, "nothing output"],
  ] as Array<[ObsStats | null, ObsStats, number, string]>)("dropped share %#: %s", (prev, now, want) => {
    expect(healthFigures(prev, now).dropped).toBeCloseTo(want);
  });
});

const obs = (s: ObsStats | null, scene = "Main") => ({
  status: "connected", host: "127.0.0.1", port: 4455, error: null, obsVersion: "30", websocketVersion: "5", scenes: ["Main", "BRB", "Ending"],
  currentScene: scene, streaming: true, streamReconnecting: false, streamTimecode: null, recording: false, recordPaused: false,
  recordTimecode: null, audio: [], stats: s, streamKbps: null, streamCongestion: null, autoConnect: true, hasPassword: false,
});

function rig() {
  const calls: string[] = [];
  const toasts: string[] = [];
  let now = 0;
  const fx = {
    now: () => now,
    playSound: async (f: string) => void calls.push(`sound ${f}`),
    overlayFx: async (e: Record<string, unknown>) => void calls.push(`fx ${e.kind}${e.title ? " " + e.title : ""}`),
    setScene: async (n: string) => void calls.push(`scene ${n}`),
    notifyPhones: async (t: string, x: string) => void calls.push(`phone ${t}: ${x.slice(0, 20)}`),
  } as unknown as Effects;
  const stop = startAutopilot({ fx, toast: (t) => toasts.push(t) });
  return { calls, toasts, stop, tick: (ms: number) => (now += ms) };
}

const stream = (phase: string, o: Partial<LiveState> = {}): LiveState => ({ phase, videoId: "v1", ...o });
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("Autopilot at work", () => {
  beforeEach(() => {
    localStorage.clear();
    resetAutopilotForTests();
    resetLive();
    resetObs();
  });
  afterEach(() => cleanup());

  it("switches scenes when the followed stream starts and ends, not when the app opens on a live stream", async () => {
    const s = defaultSettings();
    s.scenes = { start: { on: true, scene: "Main" }, end: { on: true, scene: "Ending" } };
    saveAutopilot(s);
    useLive.setState({ streams: [stream("live")] });
    const r = rig();
    useLive.setState({ streams: [stream("live", { viewers: 3 })] });
    useLive.setState({ streams: [stream("ended")] });
    useLive.setState({ streams: [stream("upcoming", { videoId: "v2" })] });
    useLive.setState({ streams: [stream("live", { videoId: "v2" })] });
    await settle();
    expect(r.calls).toEqual(["scene Ending", "scene Main"]);
    expect(useAutopilot.getState().events[0].text).toContain('Switched to "Main" as the stream started');
    r.stop();
  });

  it("celebrates each subscriber step once with its sound, confetti and banner; Super Chats count from zero per currency", async () => {
    const s = defaultSettings();
    s.milestones = [
      { metric: "subscribers", step: 100, on: true, sound: "yay.mp3", confetti: true },
      { metric: "superChats", step: 10, on: true, sound: "", confetti: false },
    ];
    saveAutopilot(s);
    const r = rig();
    for (const text of ["1,190 subscribers", "1,199 subscribers", "1,201 subscribers", "1,230 subscribers"])
      useLive.setState({ streams: [stream("live", { subscribersText: text })] });
    await settle();
    const sc = (value: number, currency: string) => ({ id: "s" + value + currency, streamId: "v1", ts: 0, kind: "superChat", author: { id: "a", name: "A" }, parts: [], amount: { value, currency } });
    feedAutopilot([sc(6, "USD"), sc(6, "EUR"), sc(5, "USD")]);
    await settle();
    expect(r.calls).toEqual(["sound yay.mp3", "fx confetti", "fx lower_third 1,200 subscribers!", "fx lower_third USD 10 in Super Chats!"]);
    r.stop();
  });

  it("warns of dropped frames that last, with a toast and the phone notice when chosen", async () => {
    const s = defaultSettings();
    s.health.phone = true;
    s.health.dropped = { on: true, threshold: 5, seconds: 4 };
    saveAutopilot(s);
    const r = rig();
    let total = 0;
    let skipped = 0;
    for (let i = 0; i < 4; i++) {
      total += 600;
      skipped += 60; // 10% of each second's frames
      setObsState(obs(stats({ outputSkipped: skipped, outputTotal: total })));
      r.tick(2_000);
    }
    await settle();
    expect(r.toasts).toHaveLength(1);
    expect(r.toasts[0]).toContain("dropping frames (10.0%)");
    expect(r.calls).toEqual(["phone Stream health: OBS is dropping fram"]);
    r.stop();
  });

  it("unreadable settings are kept aside and the page shows the defaults with a notice", () => {
    const st = new MemStorage({ [AUTOPILOT_KEY]: JSON.stringify({ state: { scenes: 3 }, version: 1 }) });
    loadAutopilot(st);
    expect(st.getItem(damagedKey(AUTOPILOT_KEY))).toContain('"scenes":3');
    expect(useAutopilot.getState()).toMatchObject({ notice: DAMAGED_AUTOPILOT, settings: defaultSettings() });
  });

  it("the page saves a chosen end scene under its key", () => {
    setObsState(obs(null));
    render(<AutopilotPage />);
    fireEvent.click(screen.getByRole("switch", { name: "When the stream ends" }));
    fireEvent.change(screen.getByLabelText("When the stream ends: scene"), { target: { value: "BRB" } });
    expect(JSON.parse(localStorage.getItem(AUTOPILOT_KEY)!).state.scenes.end).toEqual({ on: true, scene: "BRB" });
    expect(screen.getByText("Live captions aren't available in this version of Tessoray yet.")).toBeTruthy();
  });
});
