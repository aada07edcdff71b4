// "/widgets/": goal, counter, timer, chat box, picture and alert box widgets, each published as
// an overlay that OBS shows through its browser-source address.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useRouter } from "../app/router";
import { hostAddress, overlayBase, readRuntime } from "../overlays/runtime";
import { liveChanged } from "../overlays/frame";
import { loadSettings, republishWidget, saveSettings, startWidget, stopWidget, widgetId } from "./publish";

export const REPUBLISH_DELAY_MS = 400;
import { DEFAULT_SETTINGS, WIDGETS, type WidgetKind, type WidgetSettings } from "./widgets";

export function WidgetsPage() {
  const search = useRouter((s) => s.search);
  const asked = new URLSearchParams(search).get("w");
  const [kind, setKind] = useState<WidgetKind>(WIDGETS.some((w) => w.kind === asked) ? (asked as WidgetKind) : "goal");
  const [all, setAll] = useState(loadSettings);
  const [origin, setOrigin] = useState<string | null>(null);
  const [pictures, setPictures] = useState<string[]>([]);
  const [sounds, setSounds] = useState<string[]>([]);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [, setTick] = useState(0);

  useEffect(() => {
    overlayBase().then(setOrigin, () => setOrigin(null));
    invoke<unknown>("overlay_media_list").then(
      (l) => setPictures(Array.isArray(l) ? l.map((e) => (typeof e === "string" ? e : (e as { file?: unknown })?.file)).filter((f): f is string => typeof f === "string") : []),
      () => setPictures([]),
    );
    invoke<unknown>("sounds_list").then(
      (l) => setSounds(Array.isArray(l) ? l.map((e) => (e as { file?: unknown })?.file).filter((f): f is string => typeof f === "string") : []),
      () => setSounds([]),
    );
    return () => {
      if (pending.current) clearTimeout(pending.current);
    };
  }, []);

  const s = all[kind] ?? DEFAULT_SETTINGS;
  const set = (patch: Partial<WidgetSettings>) => {
    const next = { ...all, [kind]: { ...s, ...patch } };
    setAll(next);
    saveSettings(next);
    // A running widget follows its settings, once the typing has paused.
    if (pending.current) clearTimeout(pending.current);
    const k = kind, changed = next[kind];
    pending.current = setTimeout(() => {
      pending.current = null;
      void republishWidget(k, changed).then(liveChanged);
    }, REPUBLISH_DELAY_MS);
  };
  const inUse = readRuntime().overlays[widgetId(kind)];
  const running = inUse?.running === true;

  const start = async () => {
    setBusy(true);
    setMessage(null);
    const m = await startWidget(kind, s);
    liveChanged();
    setBusy(false);
    if (m) setMessage(m);
    setTick((t) => t + 1);
  };
  const stop = async () => {
    setBusy(true);
    await stopWidget(kind);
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
            <label>Sound <select value={s.alertSound} onChange={(e) => set({ alertSound: e.target.value })}>
              <option value="">No sound</option>
              {sounds.map((f) => <option key={f} value={f}>{f}</option>)}
            </select></label>
            <label>Volume <input type="range" min={0} max={100} value={s.alertVolume} onChange={(e) => set({ alertVolume: num(e.target.value) })} /></label>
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
