// Autopilot at work in the frame: scene switches when a followed stream starts or ends, milestone
// celebrations, and stream-health warnings from OBS's figures. Its settings live under one key.
import { create } from "zustand";
import { toast } from "../app/toasts";
import { failureText, invoke } from "../bridge";
import { realEffects } from "../chat-actions/store";
import type { Effects } from "../chat-actions/engine";
import { readStored, writeStored } from "../chat-actions/stored";
import { useLive } from "../live/store";
import type { ChatMessage, LiveState } from "../live/types";
import { useObs, type ObsStats } from "../obs/store";
import { pageStorage } from "../storage/keys";
import {
  HEALTH_TEXT, HealthWatch, QuietWatch, checkSettings, crossedStep, defaultSettings, healthFigures, loudestLevel, parseCount,
  streamEdge, type AutopilotSettings, type InputLevels, type Metric,
} from "./rules";

export const AUTOPILOT_KEY = "tyx.autopilot.v1";
export const DAMAGED_AUTOPILOT = "Your Autopilot settings couldn't be read, so they were set back to the defaults. The old copy was kept aside.";

export interface AutopilotEvent {
  ts: number;
  text: string;
  ok: boolean;
}

interface AutopilotState {
  settings: AutopilotSettings;
  notice: string | null;
  loaded: boolean;
  /** What Autopilot did lately, newest first. */
  events: AutopilotEvent[];
}

export const useAutopilot = create<AutopilotState>(() => ({ settings: defaultSettings(), notice: null, loaded: false, events: [] }));

export function loadAutopilot(storage: Storage | null = pageStorage()): void {
  if (useAutopilot.getState().loaded) return;
  const r = readStored(storage, AUTOPILOT_KEY, checkSettings, defaultSettings);
  useAutopilot.setState({ settings: r.value, notice: r.damaged ? DAMAGED_AUTOPILOT : null, loaded: true });
}

export function saveAutopilot(settings: AutopilotSettings, storage: Storage | null = pageStorage()): void {
  useAutopilot.setState({ settings });
  writeStored(storage, AUTOPILOT_KEY, settings);
}

const note = (text: string, ok = true) =>
  useAutopilot.setState((s) => ({ events: [{ ts: Date.now(), text, ok }, ...s.events].slice(0, 50) }));

export interface AutopilotDeps {
  fx: Effects;
  toast: (text: string) => void;
  /** OBS's audio levels now; the core keeps the meters on while they are asked for. */
  levels?: () => Promise<InputLevels>;
}

/** How often the quiet rule reads OBS's levels while it is on. */
export const LEVELS_EVERY_MS = 500;

/** The frame's Autopilot: follows the live and OBS stores until the returned stop is called. */
export function startAutopilot(deps: AutopilotDeps = { fx: realEffects(), toast: (t) => toast(t, "warning", 10_000) }): () => void {
  loadAutopilot();
  const { fx } = deps;
  const phases = new Map<string, string>();
  const totals = new Map<string, number>();
  const watch = new HealthWatch();
  let lastStats: ObsStats | null = null;

  const act = async (what: string, run: () => Promise<void>) => {
    try {
      await run();
      note(what);
    } catch (e) {
      note(`${what}: ${failureText(e)}`, false);
    }
  };

  // A total first seen is only a start, unless it is counted from zero here (Super Chats).
  // Each step of a total is celebrated once: viewers going back and forth over a step, or two
  // streams of one channel read at different times, cross it again and again.
  const celebrated = new Set<string>();
  const reach = (key: string, metric: Metric, value: number, from: number | null = null, currency = "") => {
    const before = totals.has(key) ? totals.get(key)! : from;
    totals.set(key, value);
    for (const m of useAutopilot.getState().settings.milestones) {
      if (!m.on || m.metric !== metric) continue;
      const step = crossedStep(before, value, m.step);
      if (step === null || celebrated.has(`${key}@${step}`)) continue;
      celebrated.add(`${key}@${step}`);
      const title = metric === "superChats" ? `${currency} ${step.toLocaleString()} in Super Chats!` : `${step.toLocaleString()} ${metric}!`;
      void act(`Celebrated ${title}`, async () => {
        if (m.sound) await fx.playSound(m.sound);
        if (m.confetti) await fx.overlayFx({ kind: "confetti", seconds: 5 });
        await fx.overlayFx({ kind: "lower_third", title, subtitle: "Thank you!", seconds: 8 });
      });
    }
  };

  const onStreams = (streams: LiveState[]) => {
    const scenes = useAutopilot.getState().settings.scenes;
    for (const s of streams) {
      if (!s.videoId) continue;
      const edge = streamEdge(phases.get(s.videoId), s.phase);
      phases.set(s.videoId, s.phase);
      const rule = edge ? scenes[edge] : null;
      if (rule?.on && rule.scene) void act(`Switched to "${rule.scene}" as the stream ${edge === "start" ? "started" : "ended"}`, () => fx.setScene(rule.scene));
      if (typeof s.viewers === "number") reach("viewers:" + s.videoId, "viewers", s.viewers);
      if (typeof s.likes === "number") reach("likes:" + s.videoId, "likes", s.likes);
      const subs = parseCount(s.subscribersText);
      // Per channel: a followed stream of another channel is not a step of this one.
      if (subs !== null) reach("subscribers:" + (s.channelId ?? ""), "subscribers", subs);
    }
  };

  const stopLive = useLive.subscribe((st, prev) => {
    if (st.streams !== prev.streams) onStreams(st.streams);
  });
  onStreams(useLive.getState().streams);

  const stopObs = useObs.subscribe((st) => {
    const stats = st.state?.status === "connected" ? st.state.stats : null;
    if (!stats || stats === lastStats) return;
    const figures = healthFigures(lastStats, stats);
    lastStats = stats;
    const h = useAutopilot.getState().settings.health;
    for (const w of watch.take(h, figures, fx.now())) {
      const text = HEALTH_TEXT[w.kind](w.value);
      deps.toast(text);
      note(text, false);
      if (h.phone) void fx.notifyPhones("Stream health", text).catch(() => {});
    }
  });

  // Going quiet: OBS's levels are read only while the rule is on and OBS is connected, one read at a time.
  const quiet = new QuietWatch();
  const readLevels = deps.levels ?? (() => invoke<InputLevels>("obs_levels"));
  let reading = false;
  const readQuiet = async () => {
    const rule = useAutopilot.getState().settings.scenes.quiet;
    const obs = useObs.getState().state;
    if (!rule.on || !rule.scene || obs?.status !== "connected") {
      quiet.take(rule, null, null, fx.now());
      return;
    }
    if (reading) return;
    reading = true;
    let level: number | null = null;
    try {
      level = loudestLevel(await readLevels(), useObs.getState().state?.audio ?? [], rule.input);
    } catch {
      // No reading this time; the quiet time starts again with the next one.
    } finally {
      reading = false;
    }
    const scenes = useAutopilot.getState().settings.scenes;
    const current = useObs.getState().state?.currentScene ?? null;
    // The end scene stays up after a stream however quiet it gets: the quiet time starts once it's left.
    const ending = scenes.end.on && !!scenes.end.scene && current === scenes.end.scene;
    const step = quiet.take(scenes.quiet, ending ? null : level, current, fx.now());
    if (!step) return;
    const text = step.kind === "quiet" ? `Switched to "${step.scene}" after ${rule.seconds} s of quiet` : `Switched back to "${step.scene}" as the sound returned`;
    void act(text, async () => {
      try {
        await fx.setScene(step.scene);
      } catch (e) {
        quiet.reset();
        throw e;
      }
    });
  };
  const levelsTimer = setInterval(() => void readQuiet(), LEVELS_EVERY_MS);

  chatFeed = (messages: ChatMessage[]) => {
    for (const m of messages) {
      if (m.kind !== "superChat" && m.kind !== "superSticker") continue;
      const v = m.amount?.value;
      if (typeof v !== "number" || !m.amount) continue;
      const key = "superChats:" + m.amount.currency;
      reach(key, "superChats", (totals.get(key) ?? 0) + v, 0, m.amount.currency);
    }
  };
  return () => {
    clearInterval(levelsTimer);
    stopLive();
    stopObs();
    chatFeed = null;
  };
}

let chatFeed: ((m: ChatMessage[]) => void) | null = null;

/** The frame's feed of new chat lines: Super Chat totals count toward their milestones. */
export function feedAutopilot(messages: ChatMessage[]): void {
  chatFeed?.(messages);
}

export function resetAutopilotForTests(): void {
  chatFeed = null;
  useAutopilot.setState({ settings: defaultSettings(), notice: null, loaded: false, events: [] }, false);
}
