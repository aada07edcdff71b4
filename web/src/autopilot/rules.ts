// Autopilot's decisions as plain functions over what the frame sees: stream phases, totals and
// OBS's performance figures. The frame owns the timing; these only compare.
import type { ObsAudioInput, ObsStats } from "../obs/store";

export type Metric = "subscribers" | "viewers" | "likes" | "superChats";
export const METRIC_LABELS: Record<Metric, string> = {
  subscribers: "Subscribers",
  viewers: "Viewers",
  likes: "Likes",
  superChats: "Super Chat total",
};

export interface Milestone {
  metric: Metric;
  /** Every multiple of this is celebrated once. */
  step: number;
  on: boolean;
  sound: string;
  confetti: boolean;
}

export type HealthKind = "dropped" | "render" | "cpu";
export interface HealthRule {
  on: boolean;
  /** Dropped frames in percent, render time in milliseconds, processor use in percent. */
  threshold: number;
  /** Seconds the figure must stay over the threshold before the warning. */
  seconds: number;
}

export interface SceneRule {
  on: boolean;
  scene: string;
}

/** Going quiet: no audio above `level` for `seconds` switches to `scene`, and the sound coming back returns. */
export interface QuietRule extends SceneRule {
  /** One OBS input's name, or "" for any input. */
  input: string;
  /** In dB, as OBS's meters show it (0 is the loudest). */
  level: number;
  seconds: number;
}

export interface AutopilotSettings {
  scenes: { start: SceneRule; end: SceneRule; quiet: QuietRule };
  milestones: Milestone[];
  health: Record<HealthKind, HealthRule> & { phone: boolean };
}

export const defaultSettings = (): AutopilotSettings => ({
  scenes: { start: { on: false, scene: "" }, end: { on: false, scene: "" }, quiet: defaultQuiet() },
  milestones: [
    { metric: "subscribers", step: 100, on: false, sound: "", confetti: true },
    { metric: "viewers", step: 50, on: false, sound: "", confetti: true },
    { metric: "likes", step: 100, on: false, sound: "", confetti: true },
    { metric: "superChats", step: 100, on: false, sound: "", confetti: true },
  ],
  health: {
    dropped: { on: true, threshold: 5, seconds: 10 },
    render: { on: true, threshold: 25, seconds: 10 },
    cpu: { on: true, threshold: 90, seconds: 20 },
    phone: false,
  },
});

const defaultQuiet = (): QuietRule => ({ on: false, scene: "", input: "", level: -50, seconds: 30 });

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isScene = (v: unknown) => isObj(v) && typeof v.on === "boolean" && typeof v.scene === "string";
const isHealth = (v: unknown) => isObj(v) && typeof v.on === "boolean" && isNum(v.threshold) && v.threshold >= 0 && isNum(v.seconds) && v.seconds >= 0;
const isQuiet = (v: unknown) =>
  isScene(v) && isObj(v) && typeof v.input === "string" && isNum(v.level) && v.level <= 0 && isNum(v.seconds) && v.seconds >= 1;
const isMilestone = (v: unknown) =>
  isObj(v) && typeof v.metric === "string" && v.metric in METRIC_LABELS && isNum(v.step) && v.step >= 1 &&
  typeof v.on === "boolean" && typeof v.sound === "string" && typeof v.confetti === "boolean";

export function checkSettings(s: unknown): AutopilotSettings | null {
  if (!isObj(s) || !isObj(s.scenes) || !isObj(s.health) || !Array.isArray(s.milestones)) return null;
  const h = s.health;
  if (!isScene(s.scenes.start) || !isScene(s.scenes.end)) return null;
  if (!isHealth(h.dropped) || !isHealth(h.render) || !isHealth(h.cpu) || typeof h.phone !== "boolean") return null;
  if (!s.milestones.every(isMilestone)) return null;
  // Settings saved before the quiet rule existed are whole without it.
  if (s.scenes.quiet === undefined) return { ...s, scenes: { ...s.scenes, quiet: defaultQuiet() } } as unknown as AutopilotSettings;
  if (!isQuiet(s.scenes.quiet)) return null;
  return s as unknown as AutopilotSettings;
}

/** "1.2K subscribers", "3,456" or "2.5M" as a number; null when it holds none. */
export function parseCount(text: string | null | undefined): number | null {
  if (!text) return null;
  const m = /([0-9][0-9,. ]*)\s*([KMB])?/i.exec(text);
  if (!m) return null;
  const suffix = (m[2] ?? "").toUpperCase();
  let digits = m[1].replace(/[ ,]/g, "");
  if (!suffix) digits = digits.replace(/\./g, "");
  const n = Number(digits);
  if (!Number.isFinite(n)) return null;
  return Math.round(n * (suffix === "K" ? 1e3 : suffix === "M" ? 1e6 : suffix === "B" ? 1e9 : 1));
}

/**
 * The step a total crossed between two readings (the highest, when several were jumped at once),
 * or null. The first reading is only a start: the app opening mid-stream celebrates nothing.
 */
export function crossedStep(before: number | null, after: number, step: number): number | null {
  if (before === null || step < 1 || after <= before) return null;
  const reached = Math.floor(after / step) * step;
  return reached > before && reached > 0 ? reached : null;
}

/** A phase change of a followed stream that starts or ends it, as Autopilot understands it. */
export function streamEdge(before: string | undefined, after: string): "start" | "end" | null {
  if (before === undefined || before === after) return null;
  if (after === "live" && before === "upcoming") return "start";
  if (after === "ended" && before === "live") return "end";
  return null;
}

export interface HealthFigures {
  dropped: number;
  render: number;
  cpu: number;
}

/** The figures of one sample: dropped frames as a share of the frames output since the last one. */
export function healthFigures(prev: ObsStats | null, now: ObsStats): HealthFigures {
  const dTotal = prev ? now.outputTotal - prev.outputTotal : 0;
  const dSkipped = prev ? now.outputSkipped - prev.outputSkipped : 0;
  return {
    dropped: dTotal > 0 && dSkipped > 0 ? (dSkipped / dTotal) * 100 : 0,
    render: now.renderMs,
    cpu: now.cpuPercent,
  };
}

export const HEALTH_TEXT: Record<HealthKind, (v: number) => string> = {
  dropped: (v) => `OBS is dropping frames (${v.toFixed(1)}%). Your connection may not keep up: try a lower bitrate.`,
  render: (v) => `OBS takes ${v.toFixed(1)} ms to draw each frame. Close heavy sources or lower the output size.`,
  cpu: (v) => `Your processor is at ${Math.round(v)}%. The stream may stutter: try a faster encoder preset.`,
};

/**
 * A figure that stays over its threshold for the chosen time warns once; it warns again only after
 * it went back under.
 */
export class HealthWatch {
  private overSince: Partial<Record<HealthKind, number>> = {};
  private warned: Partial<Record<HealthKind, boolean>> = {};

  take(rules: Record<HealthKind, HealthRule>, f: HealthFigures, now: number): Array<{ kind: HealthKind; value: number }> {
    const out: Array<{ kind: HealthKind; value: number }> = [];
    for (const kind of ["dropped", "render", "cpu"] as const) {
      const r = rules[kind];
      if (!r.on || f[kind] <= r.threshold) {
        delete this.overSince[kind];
        delete this.warned[kind];
        continue;
      }
      const since = (this.overSince[kind] ??= now);
      if (!this.warned[kind] && now - since >= r.seconds * 1000) {
        this.warned[kind] = true;
        out.push({ kind, value: f[kind] });
      }
    }
    return out;
  }
}

/** What `obs_levels` answers: each metered input's last level. */
export type InputLevels = Record<string, { db: number | null; talking?: boolean }>;

/**
 * The loudest level among the inputs the rule listens to, a muted input counting as silent; null
 * when there is no reading for them (the meters just started, or the chosen input isn't metered).
 */
export function loudestLevel(levels: InputLevels, audio: ObsAudioInput[], input: string): number | null {
  const muted = new Set(audio.filter((a) => a.muted).map((a) => a.name));
  let loudest: number | null = null;
  for (const [name, l] of Object.entries(levels)) {
    if (input && name !== input) continue;
    const db = muted.has(name) || typeof l?.db !== "number" ? -100 : l.db;
    loudest = loudest === null ? db : Math.max(loudest, db);
  }
  return loudest;
}

/** The sound counts as back once it is heard this many times within the window, so a cough or a click doesn't. */
export const RETURN_HITS = 2;
export const RETURN_WINDOW_MS = 2_000;

export type QuietStep = { kind: "quiet"; scene: string; back: string | null } | { kind: "back"; scene: string };

/**
 * Going quiet and coming back, from meter readings over time. Quiet means every reading at or
 * under the level for the whole time; one reading over starts the time again. Away on the quiet
 * scene, the sound must be heard `RETURN_HITS` times within `RETURN_WINDOW_MS` to switch back, and
 * going quiet again takes the whole time again, so the scenes never flap.
 */
export class QuietWatch {
  private quietSince: number | null = null;
  private hits: number[] = [];
  private away: { scene: string; back: string | null; seen: boolean } | null = null;

  /** Forgets everything, for a rule switched off or a switch that failed. */
  reset(): void {
    this.quietSince = null;
    this.hits = [];
    this.away = null;
  }

  /** One reading: the level (null for none) and the scene OBS is on now. */
  take(rule: QuietRule, level: number | null, current: string | null, now: number): QuietStep | null {
    if (!rule.on || !rule.scene) {
      this.reset();
      return null;
    }
    if (level === null) {
      this.quietSince = null;
      this.hits = [];
      return null;
    }
    const away = this.away;
    if (away) {
      // Until OBS reports the switch, the old scene is still what it shows; after that, any other
      // scene means someone chose one, and it is theirs to keep.
      if (current === away.scene) away.seen = true;
      else if (away.seen || current !== away.back) this.away = null;
    }
    const quiet = level <= rule.level;
    if (this.away) {
      if (quiet) return null;
      this.hits = [...this.hits.filter((t) => now - t < RETURN_WINDOW_MS), now];
      if (this.hits.length < RETURN_HITS) return null;
      const back = this.away.back;
      this.away = null;
      this.hits = [];
      return back ? { kind: "back", scene: back } : null;
    }
    // Already on the quiet scene by someone's choice: the time starts once they leave it.
    if (!quiet || current === rule.scene) {
      this.quietSince = null;
      return null;
    }
    const since = (this.quietSince ??= now);
    if (now - since < rule.seconds * 1000) return null;
    this.quietSince = null;
    this.away = { scene: rule.scene, back: current, seen: false };
    return { kind: "quiet", scene: rule.scene, back: current };
  }
}
