// "/widgets/": goal, counter, timer, chat box, picture, alert box and captions widgets, each published as
// an overlay that OBS shows through its browser-source address. The screen shows each widget's
// settings beside a live preview, the address with Copy, and the widgets that run.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { failureText, invoke } from "../bridge";
import { navigate, useRouter } from "../app/router";
import { toast } from "../app/toasts";
import { useObs } from "../obs/store";
import { hostAddress, overlayBase, placeInObs, readRuntime } from "../overlays/runtime";
import { liveChanged, sendTestAlert } from "../overlays/frame";
import { Card, Checkbox, ColourInput, CopyableAddress, EmptyState, Field, Tabs } from "../ui";
import { Bell, Cast } from "../ui/icons";
import { loadSettings, republishWidget, runningWidgets, saveSettings, startWidget, stopWidget, widgetId, widgetName } from "./publish";
import { previewToken as previewTokenOf, usePreview } from "./preview";
import { DEFAULT_SETTINGS, WIDGETS, widgetDoc, type WidgetKind, type WidgetSettings } from "./widgets";

export const REPUBLISH_DELAY_MS = 400;
export const ADDED_TO_OBS = "Added to OBS.";
export const TEST_ALERT_SENT = "Test alert sent.";
/** The preview's box; the widget is scaled down to fit it. */
const PREVIEW_BOX = { width: 440, height: 260 };

const isKind = (v: string | null): v is WidgetKind => WIDGETS.some((w) => w.kind === v);

export function WidgetsPage() {
  const search = useRouter((s) => s.search);
  const asked = new URLSearchParams(search).get("w");
  const [kind, setKind] = useState<WidgetKind>(isKind(asked) ? asked : "goal");
  const [all, setAll] = useState(loadSettings);
  const [origin, setOrigin] = useState<string | null>(null);
  const [pictures, setPictures] = useState<string[]>([]);
  const [sounds, setSounds] = useState<string[]>([]);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [, setTick] = useState(0);
  const obs = useObs((s) => s.state);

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
  const choose = (k: string) => {
    if (!isKind(k)) return;
    setKind(k);
    setMessage(null);
    // The address names the widget, so Back and a reload come back to it.
    navigate(`/widgets/?w=${k}`, { replace: true });
  };
  const inUse = readRuntime().overlays[widgetId(kind)];
  const running = inUse?.running === true;
  const obsConnected = obs?.status === "connected";

  const run = async (op: () => Promise<string | null | void>) => {
    setBusy(true);
    setMessage(null);
    const m = await op();
    liveChanged();
    setBusy(false);
    if (m) setMessage(m);
    setTick((t) => t + 1);
  };
  const addToObs = () =>
    run(async () => {
      const base = await overlayBase().catch(() => null);
      if (!base || !inUse) return "The overlay server didn't start.";
      const canvas = widgetDoc(kind, s).canvas;
      const m = await placeInObs(
        { name: widgetName(kind), address: hostAddress(base, inUse.token, true), width: canvas.width, height: canvas.height, fps: 30, shutdownWhenHidden: false },
        obs?.currentScene ?? null,
      );
      if (!m) toast(ADDED_TO_OBS, "success");
      return m;
    });

  const what = WIDGETS.find((w) => w.kind === kind)!.what;
  return (
    <section className="widgets-page">
      <h1>Widgets</h1>
      <Tabs label="Widgets" tabs={WIDGETS.map((w) => ({ id: w.kind, label: w.name }))} value={kind} onChange={choose}>
        <p className="muted">{what}</p>
        {message && (
          <div className="notice" role="alert">
            {message}
          </div>
        )}
        <div className="widget-grid">
          <Card title="Settings" level={3} className="widget-settings-card">
            <WidgetForm kind={kind} s={s} set={set} pictures={pictures} sounds={sounds} />
          </Card>
          <div>
            <Preview kind={kind} s={s} />
            <Card
              level={3}
              title={running ? "Running" : "Not running"}
              line={running ? (obsConnected ? "Shown by the browser source in OBS." : "Add its address to OBS as a browser source.") : "Use starts it, and places it into OBS when OBS is connected."}
              className="widget-actions-card"
              name="widget-actions"
            >
              <div className="actions">
                {running ? (
                  <>
                    <button className="primary" disabled={busy} onClick={() => void run(() => startWidget(kind, s))}>Update</button>
                    <button disabled={busy} onClick={() => void run(() => stopWidget(kind))}>Stop</button>
                    {obsConnected ? (
                      <button disabled={busy} onClick={() => void addToObs()}>
                        <Cast aria-hidden="true" size={16} />
                        <span>Add to OBS</span>
                      </button>
                    ) : null}
                  </>
                ) : (
                  <button className="primary" disabled={busy} onClick={() => void run(() => startWidget(kind, s))}>Use</button>
                )}
                {kind === "alert" ? (
                  <button
                    onClick={() => {
                      sendTestAlert();
                      toast(TEST_ALERT_SENT, "info", 3000);
                    }}
                  >
                    <Bell aria-hidden="true" size={16} />
                    <span>Send a test alert</span>
                  </button>
                ) : null}
              </div>
              {inUse && origin ? (
                <div className="widget-address">
                  <div className="field-label">Browser source address</div>
                  <CopyableAddress address={hostAddress(origin, inUse.token, false)} label="Browser source address" name="widget-address" />
                </div>
              ) : null}
            </Card>
          </div>
        </div>
      </Tabs>
      <RunningWidgets onOpen={choose} onStopped={() => setTick((t) => t + 1)} />
    </section>
  );
}

function WidgetForm(props: {
  kind: WidgetKind;
  s: WidgetSettings;
  set: (patch: Partial<WidgetSettings>) => void;
  pictures: string[];
  sounds: string[];
}) {
  const { kind, s, set } = props;
  const num = (v: string) => Number(v);
  return (
    <form className="form-grid" onSubmit={(e) => e.preventDefault()}>
      {kind === "goal" && (
        <>
          <Field label="Title" className="wide">{(c) => <input {...c} value={s.title} maxLength={60} onChange={(e) => set({ title: e.target.value })} />}</Field>
          <Field label="Current">{(c) => <input {...c} type="number" min={0} value={s.current} onChange={(e) => set({ current: num(e.target.value) })} />}</Field>
          <Field label="Target">{(c) => <input {...c} type="number" min={0} value={s.target} onChange={(e) => set({ target: num(e.target.value) })} />}</Field>
        </>
      )}
      {kind === "counter" && (
        <>
          <Field label="Counts">
            {(c) => (
              <select {...c} value={s.field} onChange={(e) => set({ field: e.target.value as WidgetSettings["field"] })}>
                <option value="viewers">Viewers</option>
                <option value="likes">Likes</option>
                <option value="subscribers">Subscribers</option>
              </select>
            )}
          </Field>
          <Field label="Label">{(c) => <input {...c} value={s.label} maxLength={40} onChange={(e) => set({ label: e.target.value })} />}</Field>
        </>
      )}
      {kind === "timer" && (
        <Field label="Minutes">{(c) => <input {...c} type="number" min={1} value={Math.round(s.seconds / 60)} onChange={(e) => set({ seconds: num(e.target.value) * 60 })} />}</Field>
      )}
      {kind === "chat" && (
        <Field label="Lines" hint="How many of the newest lines show.">
          {(c) => <input {...c} type="number" min={1} max={30} value={s.lines} onChange={(e) => set({ lines: num(e.target.value) })} />}
        </Field>
      )}
      {kind === "picture" && (
        <Field label="Picture" className="wide" hint={props.pictures.length === 0 ? "Add pictures to your overlay pictures first." : undefined}>
          {(c) => (
            <select {...c} value={s.picture} onChange={(e) => set({ picture: e.target.value })}>
              <option value="">Choose a picture</option>
              {props.pictures.map((p) => <option key={p} value={p}>{p}</option>)}
            </select>
          )}
        </Field>
      )}
      {kind === "captions" && (
        <p className="wide small" data-captions-hint>Your words show here while live captions are on in Autopilot.</p>
      )}
      {kind === "alert" && (
        <>
          <Field label="Text" className="wide" hint="{name} and {amount} are filled in from each alert.">
            {(c) => <input {...c} value={s.alertText} maxLength={120} onChange={(e) => set({ alertText: e.target.value })} />}
          </Field>
          <Field label="Seconds">{(c) => <input {...c} type="number" min={1} max={60} value={s.durationMs / 1000} onChange={(e) => set({ durationMs: num(e.target.value) * 1000 })} />}</Field>
          <Field label="Sound">
            {(c) => (
              <select {...c} value={s.alertSound} onChange={(e) => set({ alertSound: e.target.value })}>
                <option value="">No sound</option>
                {props.sounds.map((f) => <option key={f} value={f}>{f}</option>)}
              </select>
            )}
          </Field>
          <Field label="Volume">{(c) => <input {...c} type="range" min={0} max={100} value={s.alertVolume} onChange={(e) => set({ alertVolume: num(e.target.value) })} />}</Field>
          <div className="wide">
            <Checkbox label="Show the newest at once" checked={s.stack} onChange={(v) => set({ stack: v })} />
          </div>
        </>
      )}
      <Field label="Colour">{(c) => <ColourInput {...c} value={s.color} onChange={(v) => set({ color: v.toUpperCase() })} />}</Field>
    </form>
  );
}

/** The widget as OBS will draw it: the overlay host page from the overlay server, scaled to fit. */
function Preview(props: { kind: WidgetKind; s: WidgetSettings }) {
  const origin = usePreview(props.kind, props.s);
  const canvas = widgetDoc(props.kind, props.s).canvas;
  const scale = Math.min(1, PREVIEW_BOX.width / canvas.width, PREVIEW_BOX.height / canvas.height);
  const name = widgetName(props.kind);
  return (
    <Card title="Preview" level={3} className="widget-preview" name="widget-preview">
      {/* A picture of the widget as OBS shows it: nothing in it is for the keyboard or the mouse,
          so Tab goes past it instead of into the page it frames. */}
      <div className="preview-box" inert style={{ width: Math.round(canvas.width * scale), height: Math.round(canvas.height * scale) } as CSSProperties}>
        {origin ? (
          <iframe
            key={props.kind}
            title={`Preview of the ${name} widget`}
            src={hostAddress(origin, previewTokenOf(props.kind), false)}
            width={canvas.width}
            height={canvas.height}
            style={{ transform: `scale(${scale})` }}
          />
        ) : null}
      </div>
    </Card>
  );
}


/** The widgets that run now, each with a way to it and to stop it. */
function RunningWidgets(props: { onOpen: (k: WidgetKind) => void; onStopped: () => void }) {
  const [busy, setBusy] = useState<WidgetKind | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const running = runningWidgets();
  return (
    <Card title="Running widgets" name="running-widgets">
      {running.length === 0 ? (
        <EmptyState title="No widget is running.">Choose one above, set it up and press Use.</EmptyState>
      ) : (
        <ul className="plain">
          {running.map((k) => (
            <li key={k} className="row" data-running={k}>
              <span className="grow">{widgetName(k)}</span>
              <button onClick={() => props.onOpen(k)}>Open</button>
              <button
                disabled={busy !== null}
                onClick={() => {
                  setBusy(k);
                  setFailure(null);
                  stopWidget(k)
                    .then(liveChanged, (e) => setFailure(failureText(e)))
                    .finally(() => {
                      setBusy(null);
                      props.onStopped();
                    });
                }}
              >
                Stop
              </button>
            </li>
          ))}
        </ul>
      )}
      {failure ? <p className="error-text small">{failure}</p> : null}
    </Card>
  );
}
