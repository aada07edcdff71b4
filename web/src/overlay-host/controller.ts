// The host page's model: the published state, the live data, the alert queue, the effects and
// the sounds due, advanced by one timer. React only draws what this holds.
import { AlertQueue, alertSettings } from "./alerts";
import { EffectTable } from "./effects";
import { isObj, mergeState, type HostMessage, type Live, type OverlayState, type SoundEntry } from "./payload";

export const START_SOUND_MAX_AGE_MS = 15_000;
export const PRESS_MAX_AGE_MS = 4_000;

export type PlaySound = (s: SoundEntry) => void;

export class HostController {
  state: OverlayState | null = null;
  live: Live | null = null;
  gone = false;
  alerts = new AlertQueue();
  effects = new EffectTable();
  version = 0;
  private listeners = new Set<() => void>();
  private lastSince: number | undefined;
  private lastPress = new Map<string, number>();
  private pressChecked = false;
  private reachedGoals = new Set<string>();
  private timerLeftBefore = new Map<string, number>();

  constructor(private now: () => number = Date.now, private play: PlaySound = () => {}) {}

  subscribe(f: () => void) {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }
  private changed() {
    this.version++;
    for (const f of this.listeners) f();
  }

  handle(m: HostMessage) {
    const now = this.now();
    switch (m.type) {
      case "gone":
        this.state = null;
        this.gone = true;
        break;
      case "state":
        if (m.state) {
          this.state = mergeState(this.state, m.state);
          this.gone = false;
          this.checkStartSound(now);
          this.checkPresses(now);
        }
        if (m.live) this.takeLive(m.live, now);
        break;
      case "live":
        this.takeLive(m.live, now);
        break;
      case "fx":
        this.effects.add(m.fx, now);
        break;
    }
    this.tick();
    this.changed();
  }

  private takeLive(live: Live, now: number) {
    this.live = live;
    this.alerts.take(live.events, now, alertSettings(this.state?.doc ?? null).stack);
    this.checkGoals();
  }

  /** The document's sound settings for one moment, with the entry of `sounds` each names. */
  private soundsFor(moment: string): { setting: Record<string, unknown>; sound: SoundEntry }[] {
    const s = this.state;
    if (!s) return [];
    const out = [];
    for (const setting of s.doc.settings ?? []) {
      if (setting.type !== "sound" || setting.moment !== moment || typeof setting.key !== "string") continue;
      const sound = s.sounds[setting.key];
      if (sound) out.push({ setting, sound });
    }
    return out;
  }

  private checkStartSound(now: number) {
    const since = this.state?.since;
    if (since === undefined || since === this.lastSince) return;
    this.lastSince = since;
    if (now - since <= START_SOUND_MAX_AGE_MS) for (const { sound } of this.soundsFor("start")) this.play(sound);
  }

  private checkPresses(now: number) {
    const values = this.state?.values ?? {};
    const first = !this.pressChecked;
    this.pressChecked = true;
    for (const { setting, sound } of this.soundsFor("press")) {
      const button = typeof setting.button === "string" ? setting.button : "";
      const at = values[button];
      if (typeof at !== "number") continue;
      const last = this.lastPress.get(button);
      this.lastPress.set(button, Math.max(at, last ?? 0));
      if (first || last === undefined ? now - at <= PRESS_MAX_AGE_MS : at > last) this.play(sound);
    }
  }

  private visibleLayers(type: string) {
    return (this.state?.doc.layers ?? []).filter((l) => l.type === type && l.hidden !== true);
  }

  private checkGoals() {
    if (!this.live) return;
    for (const layer of this.visibleLayers("goal")) {
      const name = typeof layer.goal === "string" ? layer.goal : "";
      const g = this.live.goals[name];
      if (!g) continue;
      const reached = g.target > 0 && g.current >= g.target;
      if (reached && !this.reachedGoals.has(name)) for (const { sound } of this.soundsFor("goal")) this.play(sound);
      if (reached) this.reachedGoals.add(name);
      else this.reachedGoals.delete(name);
    }
  }

  /** Milliseconds left on a countdown timer layer. */
  timerLeft(layer: Record<string, unknown>, now: number): number {
    const seconds = typeof layer.seconds === "number" && Number.isFinite(layer.seconds) ? layer.seconds : 0;
    const values = this.state?.values ?? {};
    const from = typeof values.timerStart === "number" ? values.timerStart : (this.state?.since ?? now);
    return Math.max(0, from + seconds * 1000 - now);
  }

  /** Advances alerts, effects and timers; called by the page's timer. */
  tick(): boolean {
    const now = this.now();
    const { durationMs } = alertSettings(this.state?.doc ?? null);
    let changed = this.effects.expire(now);
    if (this.alerts.tick(now, durationMs)) {
      changed = true;
      if (this.visibleLayers("alert").length) for (const { sound } of this.soundsFor("alert")) this.play(sound);
    }
    // Only a countdown seen running and then reaching 0 sounds; one already over when the page
    // loads does not.
    for (const [i, layer] of this.visibleLayers("timer").entries()) {
      const id = String(layer.id ?? i);
      const left = this.timerLeft(layer, now);
      const before = this.timerLeftBefore.get(id);
      this.timerLeftBefore.set(id, left);
      if (left === 0 && before !== undefined && before > 0) for (const { sound } of this.soundsFor("timer")) this.play(sound);
    }
    return changed;
  }

  /** Redraws only when something moved: the queues advanced, or something on show runs on time. */
  runTick() {
    const moving = this.effects.shown.length > 0 || this.alerts.current !== null || this.visibleLayers("timer").length > 0;
    if (this.tick() || moving) this.changed();
  }
}

/** Fills "{key}" in a layer's text from the values, the alert and the live data. */
export function fillText(template: unknown, fields: Record<string, unknown>,
  plugins: Record<string, Record<string, boolean | number | string>> = {}): string {
  if (typeof template !== "string") return "";
  // A plugin's value goes in place of {{plugin.<id>.<name>}}; one not set leaves nothing.
  return template.replace(/\{\{plugin\.([a-z0-9-]{1,64})\.([A-Za-z][A-Za-z0-9_]{0,31})\}\}|\{([A-Za-z][A-Za-z0-9_]*)\}/g,
    (_, id: string | undefined, name: string | undefined, k: string) => {
    if (id !== undefined && name !== undefined) {
      const v = Object.hasOwn(plugins, id) && Object.hasOwn(plugins[id], name) ? plugins[id][name] : undefined;
      return v === undefined ? "" : String(v);
    }
    const v = fields[k];
    return typeof v === "string" || typeof v === "number" ? String(v) : "";
  });
}

export const asObj = (v: unknown): Record<string, unknown> => (isObj(v) ? v : {});
