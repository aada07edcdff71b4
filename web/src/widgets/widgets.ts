// The widgets a streamer can put into OBS, each an overlay document of one layer drawn by the
// overlay host page, with the settings the widgets screen edits.
import type { OverlayDoc } from "../overlay-host/payload";

export type WidgetKind = "goal" | "counter" | "timer" | "chat" | "picture" | "alert" | "captions";

export interface WidgetSettings {
  title: string;
  goal: string;
  target: number;
  current: number;
  field: "viewers" | "likes" | "subscribers";
  label: string;
  seconds: number;
  lines: number;
  picture: string;
  durationMs: number;
  stack: boolean;
  alertText: string;
  color: string;
  alertSound: string;
  alertVolume: number;
}

export const WIDGETS: { kind: WidgetKind; name: string; what: string }[] = [
  { kind: "goal", name: "Goal", what: "A progress bar toward a goal." },
  { kind: "counter", name: "Counter", what: "Viewers, likes or subscribers, live." },
  { kind: "timer", name: "Timer", what: "A countdown from when it starts." },
  { kind: "chat", name: "Chat box", what: "The latest chat messages." },
  { kind: "picture", name: "Picture", what: "One of your overlay pictures." },
  { kind: "alert", name: "Alert box", what: "Paid messages, members and subscribers as they come." },
  { kind: "captions", name: "Captions", what: "What you say, as live captions." },
];

export const DEFAULT_SETTINGS: WidgetSettings = {
  title: "Stream goal", goal: "goal", target: 100, current: 0, field: "viewers", label: "Viewers", seconds: 300,
  lines: 8, picture: "", durationMs: 6000, stack: false, alertText: "{name} {amount}", color: "#FFFFFF",
  alertSound: "", alertVolume: 80,
};

const SIZE: Record<WidgetKind, { width: number; height: number }> = {
  goal: { width: 800, height: 120 }, counter: { width: 400, height: 80 }, timer: { width: 300, height: 100 },
  chat: { width: 500, height: 600 }, picture: { width: 600, height: 600 }, alert: { width: 900, height: 240 },
  captions: { width: 1280, height: 160 },
};

const clampN = (v: number, lo: number, hi: number, def: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : def);

/** The overlay document of a widget. */
export function widgetDoc(kind: WidgetKind, s: WidgetSettings): OverlayDoc {
  const canvas = SIZE[kind];
  const color = /^#[0-9A-Fa-f]{6}$/.test(s.color) ? s.color : "#FFFFFF";
  const base = { id: kind, type: kind, x: 0, y: 0, width: canvas.width, height: canvas.height, style: { color, fontSize: 32 } };
  const layer: Record<string, unknown> = { ...base };
  switch (kind) {
    case "goal":
      Object.assign(layer, { goal: s.goal, title: s.title, target: clampN(s.target, 0, 1e9, 100) });
      break;
    case "counter":
      Object.assign(layer, { field: s.field, label: s.label.slice(0, 40) });
      break;
    case "timer":
      Object.assign(layer, { seconds: clampN(s.seconds, 1, 86_400, 300), style: { color, fontSize: 64 } });
      break;
    case "chat":
      Object.assign(layer, { max: clampN(Math.round(s.lines), 1, 30, 8), style: { color, fontSize: 28 } });
      break;
    case "picture":
      Object.assign(layer, { setting: "picture" });
      break;
    case "alert":
      Object.assign(layer, { durationMs: clampN(s.durationMs, 1000, 60_000, 6000), queue: s.stack ? "stack" : "sequential", text: s.alertText.slice(0, 120) });
      break;
    case "captions":
      Object.assign(layer, { style: { color, fontSize: 40 } });
      break;
  }
  return { canvas, layers: [layer] };
}

/** The state published for a widget (the host page's state payload). */
export function widgetState(kind: WidgetKind, s: WidgetSettings, origin: string, token: string, since: number) {
  const name = WIDGETS.find((w) => w.kind === kind)!.name;
  const images: Record<string, string> = {};
  if (kind === "picture" && s.picture) images.picture = origin + "/m/" + token + "/" + encodeURIComponent(s.picture);
  const values: Record<string, unknown> = kind === "goal" ? { title: s.title, current: Math.max(0, s.current), target: Math.max(0, s.target) } : {};
  const doc = widgetDoc(kind, s);
  const state: Record<string, unknown> = { v: 1, name, doc, values, images, since };
  if (kind === "alert" && s.alertSound) {
    doc.settings = [{ key: "alertSound", type: "sound", moment: "alert" }];
    state.sounds = {
      alertSound: { url: origin + "/a/" + token + "/" + encodeURIComponent(s.alertSound), volume: clampN(s.alertVolume, 0, 100, 80) / 100, start: 0, end: 0 },
    };
  }
  return state as { v: 1; name: string; doc: OverlayDoc; values: Record<string, unknown>; images: Record<string, string>; since: number };
}
