// "/widgets/": goal, counter, timer, chat box, picture and alert box widgets, each published as
// an overlay that OBS shows through its browser-source address.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { useRouter } from "../app/router";
import { hostAddress, overlayBase, placeInObs, readRuntime, removeFromObs, startOverlay, stopOverlay } from "../overlay/runtime";
import { useObs } from "../obs/store";
import { DEFAULT_SETTINGS, WIDGETS, widgetState, type WidgetKind, type WidgetSettings } from "./widgets";

const SETTINGS_KEY = "tyx.widgets";

function loadSettings(): Record<string, WidgetSettings> {
  try {
    const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as { settings?: Record<string, Partial<WidgetSettings>> };
    const out: Record<string, WidgetSettings> = {};
    for (const [k, s] of Object.entries(v.settings ?? {})) out[k] = { ...DEFAULT_SETTINGS, ...s };
    return out;
  } catch {
    return {};
  }
}

function saveSettings(all: Record<string, WidgetSettings>) {
  try {
    const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}") as Record<string, unknown>;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...(v && typeof v === "object" ? v : {}), settings: all }));
  } catch {
    /* settings stay for this session */
  }
}

const widgetId = (kind: WidgetKind) => "widget:" + kind;

export function WidgetsPage() {
  const search = useRouter((s) => s.search);
  const asked = new URLSearchParams(search).get("w");
  const [kind, setKind] = useState<WidgetKind>(WIDGETS.some((w) => w.kind === asked) ? (asked as WidgetKind) : "goal");
  const [all, setAll] = useState(loadSettings);
  const [origin, setOrigin] = useState<string | null>(null);
  const [pictures, setPictures] = useState<string[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [, setTick] = useState(0);

  useEffect(() => {
    overlayBase().then(setOrigin, () => setOrigin(null));
    invoke<unknown>("overlay_media_list").then(
      (l) => setPictures(Array.isArray(l) ? l.map((e) => (typeof e === "string" ? e : (e as { file?: unknown })?.file)).filter((f): f is string => typeof f === "string") : []),
      () => setPictures([]),
    );
  }, []);

  const s = all[kind] ?? DEFAULT_SETTINGS;
  const set = (patch: Partial<WidgetSettings>) => {
    const next = { ...all, [kind]: { ...s, ...patch } };
    setAll(next);
    saveSettings(next);
  };
  const inUse = readRuntime().overlays[widgetId(kind)];
  const running = inUse?.running === true;

  const start = async () => {
    setBusy(true);
    setMessage(null);
    const name = WIDGETS.find((w) => w.kind === kind)!.name;
    let doc = null as ReturnType<typeof widgetState>["doc"] | null;
    let base = "";
    let m = await startOverlay(widgetId(kind), name, (o) => {
      base = o;
      const st = widgetState(kind, s, o, readRuntime().overlays[widgetId(kind)]!.token, Date.now());
      doc = st.doc;
      return st;
    });
    const obs = useObs.getState().state;
    if (!m && doc && obs?.status === "connected") {
      const token = readRuntime().overlays[widgetId(kind)]!.token;
      m = await placeInObs(
        { name, address: hostAddress(base, token, true), width: doc.canvas.width, height: doc.canvas.height, fps: 30, shutdownWhenHidden: false },
        obs.currentScene,
      );
      // A widget that OBS didn't take is not left running.
      if (m) await stopOverlay(widgetId(kind));
    }
    setBusy(false);
    if (m) setMessage(m);
    setTick((t) => t + 1);
  };
  const stop = async () => {
    setBusy(true);
    await stopOverlay(widgetId(kind));
    if (useObs.getState().state?.status === "connected") await removeFromObs(WIDGETS.find((w) => w.kind === kind)!.name);
    setBusy(false);
    setTick((t) => t + 1);
  };

  const num = (v: string) => Number(v);
  return (
    <section className="widgets-page">
      <h1>Widgets</h1>
      <nav className="widget-kinds">
        {WIDGETS.map((w) => (
          <button key={w.kind} aria-pressed={w.kind === kind} onClick={() => setKind(w.kind)}>{w.name}</button>
        ))}
      </nav>
      <p>{WIDGETS.find((w) => w.kind === kind)!.what}</p>
      {message && <div className="notice" role="alert">{message}</div>}
      <form className="widget-settings" onSubmit={(e) => e.preventDefault()}>
        {kind === "goal" && (
          <>
            <label>Title <input value={s.title} maxLength={60} onChange={(e) => set({ title: e.target.value })} /></label>
            <label>Current <input type="number" min={0} value={s.current} onChange={(e) => set({ current: num(e.target.value) })} /></label>
            <label>Target <input type="number" min={0} value={s.target} onChange={(e) => set({ target: num(e.target.value) })} /></label>
          </>
        )}
        {kind === "counter" && (
          <>
            <label>Counts <select value={s.field} onChange={(e) => set({ field: e.target.value as WidgetSettings["field"] })}>
              <option value="viewers">Viewers</option><option value="likes">Likes</option><option value="subscribers">Subscribers</option>
            </select></label>
            <label>Label <input value={s.label} maxLength={40} onChange={(e) => set({ label: e.target.value })} /></label>
          </>
        )}
        {kind === "timer" && (
          <label>Minutes <input type="number" min={1} value={Math.round(s.seconds / 60)} onChange={(e) => set({ seconds: num(e.target.value) * 60 })} /></label>
        )}
        {kind === "chat" && (
          <label>Lines <input type="number" min={1} max={30} value={s.lines} onChange={(e) => set({ lines: num(e.target.value) })} /></label>
        )}
        {kind === "picture" && (
          <label>Picture <select value={s.picture} onChange={(e) => set({ picture: e.target.value })}>
            <option value="">Choose a picture</option>
            {pictures.map((p) => <option key={p} value={p}>{p}</option>)}
          </select></label>
        )}
        {kind === "alert" && (
          <>
            <label>Text <input value={s.alertText} maxLength={120} onChange={(e) => set({ alertText: e.target.value })} /></label>
            <label>Seconds <input type="number" min={1} max={60} value={s.durationMs / 1000} onChange={(e) => set({ durationMs: num(e.target.value) * 1000 })} /></label>
            <label><input type="checkbox" checked={s.stack} onChange={(e) => set({ stack: e.target.checked })} /> Show the newest at once</label>
          </>
        )}
        <label>Colour <input type="color" value={s.color.toLowerCase()} onChange={(e) => set({ color: e.target.value.toUpperCase() })} /></label>
      </form>
      <div className="widget-actions">
        {running ? (
          <>
            <button disabled={busy} onClick={() => void start()}>Update</button>
            <button disabled={busy} onClick={() => void stop()}>Stop</button>
          </>
        ) : (
          <button disabled={busy} onClick={() => void start()}>Use</button>
        )}
      </div>
      {inUse && origin && (
        <p className="widget-address">
          Browser source address: <code data-testid="widget-address">{hostAddress(origin, inUse.token, false)}</code>
        </p>
      )}
    </section>
  );
}
