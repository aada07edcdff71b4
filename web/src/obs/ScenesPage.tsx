import { useState } from "react";
import { failureText } from "../bridge";
import { AppLink, Card, Switch } from "../ui";
import { ObsPreview } from "./Preview";
import { obsSetMute, obsSetScene, useObs, type ObsSample, type ObsState } from "./store";
import "./obs.css";

export const SCENE_FAILED = "Couldn't switch the scene.";
export const MUTE_FAILED = "Couldn't change that input.";

export function statusLine(s: ObsState): string {
  switch (s.status) {
    case "connected":
      return s.obsVersion ? `Connected to OBS ${s.obsVersion}` : "Connected to OBS";
    case "connecting":
      return "Connecting to OBS…";
    case "error":
      return "Not connected";
    default:
      return "Not connected";
  }
}

/** "/scenes/": the scene on air, the scenes, the audio inputs and the preview. */
export function ScenesPage() {
  const state = useObs((s) => s.state);
  const samples = useObs((s) => s.samples);
  return (
    <section className="obs-page">
      <h1>OBS</h1>
      {state === null ? (
        <Card busy>
          <div className="skeleton" />
        </Card>
      ) : state.status !== "connected" ? (
        <NotConnected state={state} />
      ) : (
        <div className="obs-grid">
          <div>
            <ObsPreview connected scene={state.currentScene} />
            <OnAir state={state} />
            <Performance samples={samples} />
          </div>
          <div>
            <Scenes state={state} />
            <Audio state={state} />
          </div>
        </div>
      )}
    </section>
  );
}

function NotConnected({ state }: { state: ObsState }) {
  return (
    <Card level={3} title={statusLine(state)}>
      {state.error ? (
        <p className={state.status === "error" ? "error-text small" : "muted small"} role="status">
          {state.error}
        </p>
      ) : null}
      <p className="muted small">
        Tessoray reaches OBS through its WebSocket server. Set the address and password under{" "}
        <AppLink to="/integrations/">Connections</AppLink>.
      </p>
    </Card>
  );
}

function OnAir({ state }: { state: ObsState }) {
  return (
    <Card>
      <div className="obs-flags">
        <span className={state.streaming ? "obs-flag on" : "obs-flag"}>
          {state.streaming
            ? `Streaming${state.streamReconnecting ? " (reconnecting)" : ""}${state.streamTimecode ? ` · ${state.streamTimecode}` : ""}`
            : "Not streaming"}
        </span>
        <span className={state.recording ? "obs-flag on" : "obs-flag"}>
          {state.recording
            ? `${state.recordPaused ? "Recording paused" : "Recording"}${state.recordTimecode ? ` · ${state.recordTimecode}` : ""}`
            : "Not recording"}
        </span>
      </div>
    </Card>
  );
}

function Scenes({ state }: { state: ObsState }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const pick = (name: string) => {
    if (busy !== null || name === state.currentScene) return;
    setBusy(name);
    setFailure(null);
    obsSetScene(name).then(
      () => setBusy(null),
      (e) => {
        setBusy(null);
        setFailure(failureText(e, SCENE_FAILED));
      },
    );
  };
  return (
    <Card level={3} title="Scenes">
      {state.scenes.length === 0 ? <p className="muted small">OBS has no scenes.</p> : null}
      <div className="obs-scenes" role="group" aria-label="Scenes">
        {state.scenes.map((name) => (
          <button
            key={name}
            className={name === state.currentScene ? "primary" : ""}
            aria-pressed={name === state.currentScene}
            disabled={busy !== null && busy !== name}
            onClick={() => pick(name)}
          >
            {name}
          </button>
        ))}
      </div>
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
    </Card>
  );
}

function Audio({ state }: { state: ObsState }) {
  const [busy, setBusy] = useState<Set<string>>(() => new Set());
  const [failure, setFailure] = useState<string | null>(null);
  const toggle = (input: string, muted: boolean) => {
    if (busy.has(input)) return;
    setBusy((b) => new Set(b).add(input));
    setFailure(null);
    const done = () =>
      setBusy((b) => {
        const n = new Set(b);
        n.delete(input);
        return n;
      });
    obsSetMute(input, muted).then(done, (e) => {
      done();
      setFailure(failureText(e, MUTE_FAILED));
    });
  };
  return (
    <Card level={3} title="Audio" line="A switch that is on mutes its input.">
      {state.audio.length === 0 ? <p className="muted small">OBS has no audio inputs.</p> : null}
      {state.audio.map((a) => (
        <div className="row" key={a.name}>
          <div className="grow">
            <div>{a.label || a.name}</div>
            <div className={a.muted ? "small error-text" : "muted small"}>{a.muted ? "Muted" : "You're heard"}</div>
          </div>
          {/* The switch mutes: on means silent, and it says so beside it. */}
          <Switch
            text="Mute"
            label={`Mute ${a.label || a.name}`}
            checked={a.muted}
            disabled={busy.has(a.name)}
            onChange={(v) => toggle(a.name, v)}
          />
        </div>
      ))}
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
    </Card>
  );
}

const GRAPHS: Array<{ key: keyof ObsSample; label: string; unit: string }> = [
  { key: "renderMs", label: "Render time", unit: "ms" },
  { key: "droppedFrames", label: "Dropped frames", unit: "" },
  { key: "cpuPercent", label: "Processor", unit: "%" },
];

function Performance({ samples }: { samples: ObsSample[] }) {
  if (samples.length === 0) return null;
  const last = samples[samples.length - 1];
  return (
    <Card level={3} title="Performance">
      <div className="obs-graphs">
        {GRAPHS.map((g) => (
          <div key={g.key} className="obs-graph">
            <div className="muted small">{g.label}</div>
            <div className="obs-graph-value">
              {format(last[g.key])}
              {g.unit ? ` ${g.unit}` : ""}
            </div>
            <Sparkline values={samples.map((s) => s[g.key])} label={g.label} />
          </div>
        ))}
      </div>
    </Card>
  );
}

function format(v: number): string {
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

function Sparkline({ values, label }: { values: number[]; label: string }) {
  const w = 120;
  const h = 28;
  const max = Math.max(...values, 1e-9);
  const step = values.length > 1 ? w / (values.length - 1) : 0;
  const points = values.map((v, i) => `${(i * step).toFixed(1)},${(h - (v / max) * (h - 2) - 1).toFixed(1)}`).join(" ");
  return (
    <svg className="sparkline" viewBox={`0 0 ${w} ${h}`} width={w} height={h} role="img" aria-label={`${label}, last ${values.length}`}>
      <polyline points={points} fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}
