// Starting and stopping widgets: publish, then place into OBS when it is connected; the frame
// starts the running ones again when it mounts.
import { useObs } from "../obs/store";
import { invoke } from "../bridge";
import { hostAddress, overlayBase, placeInObs, readRuntime, removeFromObs, startOverlay, stopOverlay } from "../overlays/runtime";
import { DEFAULT_SETTINGS, WIDGETS, widgetDoc, widgetState, type WidgetKind, type WidgetSettings } from "./widgets";
import type { Goals } from "../overlays/liveFeed";
import type { OverlaySource, PerformanceMode } from "../overlays/frame";
import type { Perf } from "../overlay-host/payload";
import { TIER_PERF, currentTier } from "../overlays/tier";

export const SETTINGS_KEY = "tyx.widgets";
export const widgetId = (kind: WidgetKind) => "widget:" + kind;
export const widgetName = (kind: WidgetKind) => WIDGETS.find((w) => w.kind === kind)!.name;
const nameOf = widgetName;

export function loadSettings(): Record<string, WidgetSettings> {
  try {
    const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as { settings?: Record<string, Partial<WidgetSettings>> };
    const out: Record<string, WidgetSettings> = {};
    for (const [k, s] of Object.entries(v.settings ?? {})) out[k] = { ...DEFAULT_SETTINGS, ...s };
    return out;
  } catch {
    return {};
  }
}

export function saveSettings(all: Record<string, WidgetSettings>) {
  try {
    const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as Record<string, unknown>;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...(v && typeof v === "object" ? v : {}), settings: all }));
  } catch {
    /* settings stay for this session */
  }
}

/** What each performance mode asks of a host page; "auto" sends this computer's tier's. */
export const PERFORMANCE_LEVELS: Record<Exclude<PerformanceMode, "auto">, Perf> = {
  quality: { level: "quality", fps: 60, quality: { effects: "full", particles: 1, still: false } },
  balanced: { level: "balanced", fps: 30, quality: { effects: "lite", particles: 0.5, still: false } },
  saver: { level: "saver", fps: 15, quality: { effects: "minimal", particles: 0.2, still: true } },
};

export function loadPerformance(): PerformanceMode {
  try {
    const v = (JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as { performance?: unknown }).performance;
    return typeof v === "string" && v in PERFORMANCE_LEVELS ? (v as PerformanceMode) : "auto";
  } catch {
    return "auto";
  }
}

function savePerformance(mode: PerformanceMode) {
  try {
    const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as Record<string, unknown>;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...(v && typeof v === "object" ? v : {}), performance: mode }));
  } catch {
    /* the mode stays for this session's publishing only */
  }
}

const widgetPerf = (mode = loadPerformance()): Perf => (mode === "auto" ? TIER_PERF[currentTier()] : PERFORMANCE_LEVELS[mode]);

/** Press times of the widgets' button settings, by widget and button; they live as long as the page. */
let presses: Partial<Record<WidgetKind, Record<string, number>>> = {};

/** A widget's state with what plugins gave it: pressed buttons and the performance mode. */
function publishedState(kind: WidgetKind, s: WidgetSettings, base: string, token: string, since: number) {
  const st = widgetState(kind, s, base, token, since);
  const mode = loadPerformance();
  return {
    ...st,
    values: { ...st.values, ...presses[kind] },
    perf: widgetPerf(mode),
  };
}

/** Publishes a widget and places it into OBS when connected. Answers null, or the sentence to show. */
export async function startWidget(kind: WidgetKind, s: WidgetSettings, now = Date.now()): Promise<string | null> {
  const id = widgetId(kind);
  let placement: { base: string; width: number; height: number } | null = null;
  let m = await startOverlay(id, nameOf(kind), (base, since) => {
    const st = publishedState(kind, s, base, readRuntime().overlays[id]!.token, since);
    placement = { base, width: st.doc.canvas.width, height: st.doc.canvas.height };
    return st;
  });
  const obs = useObs.getState().state;
  const p = placement as { base: string; width: number; height: number } | null;
  if (!m && p && obs?.status === "connected") {
    const token = readRuntime().overlays[id]!.token;
    const perf = widgetPerf();
    m = await placeInObs(
      { name: nameOf(kind), address: hostAddress(p.base, token, true), width: p.width, height: p.height, fps: perf.fps, shutdownWhenHidden: perf.quality.still },
      obs.currentScene,
    );
    // A widget that OBS didn't take is not left running.
    if (m) await stopOverlay(id);
  }
  return m;
}

/** Publishes a running widget's changed settings; nothing for a widget that isn't running. */
export async function republishWidget(kind: WidgetKind, s: WidgetSettings): Promise<void> {
  const o = readRuntime().overlays[widgetId(kind)];
  if (!o?.running) return;
  // A failed republish leaves the last published state showing; it is not a reason to stop.
  try {
    const base = await overlayBase();
    await invoke("overlay_publish", { token: o.token, payload: publishedState(kind, s, base, o.token, o.since ?? Date.now()) });
  } catch {
    /* ignored */
  }
}

export async function stopWidget(kind: WidgetKind): Promise<void> {
  await stopOverlay(widgetId(kind));
  if (useObs.getState().state?.status === "connected") await removeFromObs(nameOf(kind));
}

export function runningWidgets(): WidgetKind[] {
  const r = readRuntime().overlays;
  return WIDGETS.map((w) => w.kind).filter((k) => r[widgetId(k)]?.running);
}

/** Starts the widgets marked running again (their state is gone when the app restarts). */
export async function restartRunningWidgets(): Promise<void> {
  const all = loadSettings();
  for (const kind of runningWidgets()) await startWidget(kind, all[kind] ?? DEFAULT_SETTINGS).catch(() => null);
}

/** The goals of the running goal widgets, for the live data. */
export function widgetGoals(): Goals {
  if (!runningWidgets().includes("goal")) return {};
  const s = loadSettings().goal ?? DEFAULT_SETTINGS;
  return { [s.goal]: { title: s.title, current: Math.max(0, s.current), target: Math.max(0, s.target) } };
}

const kindOf = (id: string) => WIDGETS.find((w) => widgetId(w.kind) === id)?.kind;

/** The widgets as the frame's overlays see them. */
export const widgetOverlays: OverlaySource = {
  restart: restartRunningWidgets,
  goals: widgetGoals,
  widgetCanvas(id) {
    const kind = kindOf(id);
    return kind ? widgetDoc(kind, loadSettings()[kind] ?? DEFAULT_SETTINGS).canvas : null;
  },
  firstPiece(id) {
    const kind = kindOf(id);
    if (!kind) return null;
    const st = widgetState(kind, loadSettings()[kind] ?? DEFAULT_SETTINGS, "", "", 1);
    return { doc: st.doc, values: { ...st.values, ...presses[kind] } };
  },
  async press(button, now) {
    const all = loadSettings();
    let n = 0;
    for (const kind of runningWidgets()) {
      const s = all[kind] ?? DEFAULT_SETTINGS;
      const doc = widgetDoc(kind, s);
      if (!doc.settings?.some((x) => x.type === "button" && x.key === button)) continue;
      presses = { ...presses, [kind]: { ...presses[kind], [button]: now } };
      await republishWidget(kind, s);
      n++;
    }
    return n;
  },
  async perform(mode) {
    savePerformance(mode);
    const all = loadSettings();
    const running = runningWidgets();
    for (const kind of running) await republishWidget(kind, all[kind] ?? DEFAULT_SETTINGS);
    return running.length;
  },
};

export function resetWidgetPressesForTests() {
  presses = {};
}
