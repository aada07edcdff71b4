import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Effects } from "../chat-actions/engine";
import { damagedKey } from "../chat-actions/stored";
import { resetLive, useLive } from "../live/store";
import type { LiveState } from "../live/types";
import { resetObs, setObsState, type ObsStats } from "../obs/store";
import { MemStorage } from "../testing/memStorage";
import { AutopilotPage } from "./AutopilotPage";
import {
  HealthWatch, QuietWatch, checkSettings, crossedStep, defaultSettings, healthFigures, loudestLevel, parseCount, streamEdge,
  type HealthRule, type InputLevels, type QuietRule,
} from "./rules";
import {
  AUTOPILOT_KEY, DAMAGED_AUTOPILOT, LEVELS_EVERY_MS, feedAutopilot, loadAutopilot, resetAutopilotForTests, saveAutopilot, startAutopilot, useAutopilot,
} from "./store";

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

describe("going quiet", () => {
  const rule = (o: Partial<QuietRule> = {}): QuietRule => ({ on: true, scene: "BRB", input: "", level: -50, seconds: 10, ...o });
  // Readings as [ms, level (null: none), scene OBS is on]; what the watch asks for at each.
  type Reading = [number, number | null, string];
  const run = (readings: Reading[], r = rule()) => {
    const w = new QuietWatch();
    const out: string[] = [];
    for (const [t, level, scene] of readings) {
      const step = w.take(r, level, scene, t);
      if (step) out.push(`${t}: ${step.kind} ${step.scene}`);
    }
    return out;
  };

  it.each([
    ["quiet for the whole time switches once, at the time", [[0, -60, "Main"], [5_000, -70, "Main"], [9_999, -60, "Main"], [10_000, -50, "Main"], [12_000, -60, "Main"]], ["10000: quiet BRB"]],
    ["one reading above the level starts the time again", [[0, -60, "Main"], [8_000, -20, "Main"], [10_000, -60, "Main"], [19_999, -60, "Main"], [20_000, -60, "Main"]], ["20000: quiet BRB"]],
    ["the sound heard twice within two seconds switches back to the scene it left", [[0, -60, "Main"], [10_000, -60, "Main"], [10_500, -60, "BRB"], [20_000, -10, "BRB"], [21_000, -10, "BRB"]], ["10000: quiet BRB", "21000: back Main"]],
    ["a lone cough on the quiet scene does not", [[0, -60, "Live"], [10_000, -60, "Live"], [11_000, -60, "BRB"], [20_000, -10, "BRB"], [22_500, -10, "BRB"], [30_000, -60, "BRB"]], ["10000: quiet BRB"]],
    ["back and still quiet takes the whole time again: no flapping", [[0, -60, "Main"], [10_000, -60, "Main"], [10_500, -60, "BRB"], [11_000, -5, "BRB"], [11_500, -5, "BRB"], [12_000, -60, "Main"], [21_999, -60, "Main"], [22_000, -60, "Main"]], ["10000: quiet BRB", "11500: back Main", "22000: quiet BRB"]],
    ["a scene the streamer chose while away is kept", [[0, -60, "Main"], [10_000, -60, "Main"], [10_500, -60, "BRB"], [11_000, -60, "Game"], [15_000, -5, "Game"], [15_500, -5, "Game"]], ["10000: quiet BRB"]],
    ["until OBS reports the switch, the old scene still counts as away", [[0, -60, "Main"], [10_000, -60, "Main"], [10_500, -5, "Main"], [11_000, -5, "Main"]], ["10000: quiet BRB", "11000: back Main"]],
    ["already on the quiet scene: nothing, and the time starts once the streamer leaves it", [[0, -60, "BRB"], [20_000, -60, "BRB"], [21_000, -60, "Main"], [30_999, -60, "Main"], [31_000, -60, "Main"]], ["31000: quiet BRB"]],
    ["no reading (OBS gone, meters starting) starts the time again", [[0, -60, "Main"], [6_000, null, "Main"], [9_000, -60, "Main"], [18_999, -60, "Main"], [19_000, -60, "Main"]], ["19000: quiet BRB"]],
  ] as Array<[string, Reading[], string[]]>)("%s", (_name, readings, want) => {
    expect(run(readings)).toEqual(want);
  });

  it.each([
    ["switched off", rule({ on: false })],
    ["without a scene", rule({ scene: "" })],
  ])("a rule %s never switches", (_name, r) => {
    expect(run([[0, -100, "Main"], [60_000, -100, "Main"]], r)).toEqual([]);
  });

  const levels: InputLevels = { "Mic/Aux": { db: -12 }, "Desktop Audio": { db: -30 }, Music: { db: null } };
  const audio = [{ name: "Mic/Aux", label: "Microphone", kind: "mic", muted: false }, { name: "Desktop Audio", label: "Desktop Audio", kind: "other", muted: false }];
  it.each([
    ["any input: the loudest", levels, audio, "", -12],
    ["one input: only its level", levels, audio, "Desktop Audio", -30],
    ["a muted input is silent", levels, [{ ...audio[0], muted: true }, audio[1]], "", -30],
    ["a level OBS gave as null is silent", levels, audio, "Music", -100],
    ["an input without a reading gives none", levels, audio, "Camera", null],
    ["no meters yet gives none", {}, audio, "", null],
  ] as Array<[string, InputLevels, typeof audio, string, number | null]>)("%s", (_name, l, a, input, want) => {
    expect(loudestLevel(l, a, input)).toBe(want);
  });

  it("settings saved before the quiet rule load whole; a malformed quiet rule is not taken", () => {
    const old = defaultSettings() as unknown as { scenes: Record<string, unknown> };
    delete old.scenes.quiet;
    expect(checkSettings(old)?.scenes.quiet).toEqual(defaultSettings().scenes.quiet);
    for (const bad of [{ ...rule(), level: 6 }, { ...rule(), seconds: 0 }, { ...rule(), input: 3 }])
      expect(checkSettings({ ...defaultSettings(), scenes: { ...defaultSettings().scenes, quiet: bad } })).toBeNull();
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
    s.scenes = { ...s.scenes, start: { on: true, scene: "Main" }, end: { on: true, scene: "Ending" } };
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

  it.each([
    ["viewers going back and forth over a step", "viewers", [
      [stream("live", { viewers: 48 })], [stream("live", { viewers: 51 })], [stream("live", { viewers: 49 })], [stream("live", { viewers: 52 })],
    ], ["fx lower_third 50 viewers!"]],
    ["two streams of one channel read at different times", "subscribers", [
      [stream("live", { channelId: "UCme", subscribersText: "48.2K subscribers" })],
      [stream("live", { channelId: "UCme", subscribersText: "48.2K subscribers" }), stream("live", { videoId: "v2", channelId: "UCme", subscribersText: "48.3K subscribers" })],
      [stream("live", { channelId: "UCme", subscribersText: "48.2K subscribers", viewers: 3 }), stream("live", { videoId: "v2", channelId: "UCme", subscribersText: "48.3K subscribers" })],
    ], ["fx lower_third 48,300 subscribers!"]],
    ["a stream of another channel beside the user's", "subscribers", [
      [stream("live", { channelId: "UCme", subscribersText: "1,250 subscribers" })],
      [stream("live", { channelId: "UCme", subscribersText: "1,250 subscribers" }), stream("live", { videoId: "v2", channelId: "UCother", subscribersText: "980 subscribers" })],
      [stream("live", { channelId: "UCme", subscribersText: "1,250 subscribers", viewers: 3 }), stream("live", { videoId: "v2", channelId: "UCother", subscribersText: "980 subscribers" })],
    ], []],
  ] as Array<[string, "viewers" | "subscribers", LiveState[][], string[]]>)("each step is celebrated once: %s", async (_name, metric, readings, want) => {
    const s = defaultSettings();
    s.milestones = [{ metric, step: metric === "viewers" ? 50 : 100, on: true, sound: "", confetti: false }];
    saveAutopilot(s);
    const r = rig();
    for (const streams of readings) useLive.setState({ streams });
    await settle();
    expect(r.calls).toEqual(want);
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

  it("reads OBS's levels only while the quiet rule is on and OBS connected, and switches to the quiet scene and back", async () => {
    vi.useFakeTimers();
    try {
      const s = defaultSettings();
      s.scenes.quiet = { on: true, scene: "BRB", input: "Mic/Aux", level: -50, seconds: 3 };
      saveAutopilot(s);
      let mic = -60;
      let reads = 0;
      const calls: string[] = [];
      const fx = {
        now: () => Date.now(),
        setScene: async (n: string) => {
          calls.push(`scene ${n}`);
          setObsState(obs(null, n));
        },
      } as unknown as Effects;
      const stop = startAutopilot({ fx, toast: () => {}, levels: async () => (reads++, { "Mic/Aux": { db: mic }, "Desktop Audio": { db: -3 } }) });
      await vi.advanceTimersByTimeAsync(5 * LEVELS_EVERY_MS);
      expect(reads).toBe(0); // no OBS yet
      setObsState({ ...obs(null, "Main"), audio: [{ name: "Mic/Aux", label: "Microphone", kind: "mic", muted: false }] });
      await vi.advanceTimersByTimeAsync(2_000);
      expect(calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1_500);
      expect(calls).toEqual(["scene BRB"]);
      mic = -20;
      await vi.advanceTimersByTimeAsync(2 * LEVELS_EVERY_MS);
      expect(calls).toEqual(["scene BRB", "scene Main"]);
      expect(useAutopilot.getState().events.map((e) => e.text).slice(0, 2)).toEqual([
        'Switched back to "Main" as the sound returned', 'Switched to "BRB" after 3 s of quiet',
      ]);
      // Switched off: no more reads.
      saveAutopilot({ ...s, scenes: { ...s.scenes, quiet: { ...s.scenes.quiet, on: false } } });
      const before = reads;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(reads).toBe(before);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("going quiet never takes the stream's end scene down; the quiet time starts once it's left", async () => {
    vi.useFakeTimers();
    try {
      const s = defaultSettings();
      s.scenes.end = { on: true, scene: "Ending" };
      s.scenes.quiet = { on: true, scene: "BRB", input: "", level: -50, seconds: 2 };
      saveAutopilot(s);
      setObsState(obs(null, "Ending"));
      const calls: string[] = [];
      const fx = { now: () => Date.now(), setScene: async (n: string) => void calls.push(`scene ${n}`) } as unknown as Effects;
      const stop = startAutopilot({ fx, toast: () => {}, levels: async () => ({ Mic: { db: -90 } }) });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(calls).toEqual([]);
      setObsState(obs(null, "Main"));
      await vi.advanceTimersByTimeAsync(2_499);
      expect(calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toEqual(["scene BRB"]);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a quiet scene OBS refuses is logged with its sentence and tried again only after another quiet stretch", async () => {
    vi.useFakeTimers();
    try {
      const s = defaultSettings();
      s.scenes.quiet = { on: true, scene: "BRB", input: "", level: -50, seconds: 2 };
      saveAutopilot(s);
      setObsState(obs(null, "Main"));
      let tries = 0;
      const fx = { now: () => Date.now(), setScene: async () => Promise.reject((tries++, "OBS has no scene named \"BRB\".")) } as unknown as Effects;
      const stop = startAutopilot({ fx, toast: () => {}, levels: async () => ({ Mic: { db: -90 } }) });
      // Readings every half second from 500 ms: quiet since 500, so the switch is tried at 2,500.
      await vi.advanceTimersByTimeAsync(2_499);
      expect(tries).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(tries).toBe(1);
      expect(useAutopilot.getState().events[0]).toMatchObject({ ok: false, text: 'Switched to "BRB" after 2 s of quiet: OBS has no scene named "BRB".' });
      // The failure forgets the stretch: the next one runs from 3,000 to 5,000.
      await vi.advanceTimersByTimeAsync(2_499);
      expect(tries).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(tries).toBe(2);
      stop();
    } finally {
      vi.useRealTimers();
    }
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
    expect(screen.getByRole("switch", { name: "Live captions" })).toBeTruthy();
  });

  it("the page saves the quiet rule with the input it listens to", () => {
    setObsState({ ...obs(null), audio: [{ name: "Mic/Aux", label: "Microphone", kind: "mic", muted: false }] });
    render(<AutopilotPage />);
    fireEvent.click(screen.getByRole("switch", { name: "When it goes quiet" }));
    fireEvent.change(screen.getByLabelText("When it goes quiet: scene"), { target: { value: "BRB" } });
    fireEvent.change(screen.getByLabelText("When it goes quiet: listen to"), { target: { value: "Mic/Aux" } });
    fireEvent.change(screen.getByLabelText("When it goes quiet: level"), { target: { value: "-45" } });
    fireEvent.change(screen.getByLabelText("When it goes quiet: seconds"), { target: { value: "0" } });
    expect(JSON.parse(localStorage.getItem(AUTOPILOT_KEY)!).state.scenes.quiet).toEqual({ on: true, scene: "BRB", input: "Mic/Aux", level: -45, seconds: 1 });
  });
});
