import { useEffect, useState } from "react";
import { Switch } from "../ui/components";
import { ScreenshotLoop, shootObs } from "./screenshot";

/** Local-storage key holding whether the OBS preview is on (absent counts as on). */
export const PREVIEW_KEY = "tyx.preview";

export function readPreviewOn(): boolean {
  try {
    return window.localStorage.getItem(PREVIEW_KEY) !== "false";
  } catch {
    return true;
  }
}

function writePreviewOn(on: boolean): void {
  try {
    window.localStorage.setItem(PREVIEW_KEY, on ? "true" : "false");
  } catch {
    // without storage the choice lasts for this page only
  }
}

/** Pictures of the scene on air while the preview is shown and the document is visible. */
export function usePreviewPicture(active: boolean): string | null {
  const [picture, setPicture] = useState<string | null>(null);
  useEffect(() => {
    if (!active) return;
    const loop = new ScreenshotLoop({
      isVisible: () => document.visibilityState !== "hidden",
      setInterval: (f, ms) => window.setInterval(f, ms),
      clearInterval: (h) => window.clearInterval(h as number),
      shoot: shootObs,
      onPicture: setPicture,
    });
    const onVis = () => loop.visibilityChanged();
    document.addEventListener("visibilitychange", onVis);
    loop.start();
    return () => {
      document.removeEventListener("visibilitychange", onVis);
      loop.stop();
    };
  }, [active]);
  return active ? picture : null;
}

/** The preview card: the scene on air, refreshed every 2 s, with its on/off switch. */
export function ObsPreview(props: { connected: boolean; scene: string | null }) {
  const [on, setOn] = useState(readPreviewOn);
  const picture = usePreviewPicture(on && props.connected);
  const change = (v: boolean) => {
    setOn(v);
    writePreviewOn(v);
  };
  return (
    <div className="card obs-preview">
      <div className="row">
        <div className="grow">
          <h3>Preview</h3>
          <div className="muted small">{props.scene ?? "No scene on air"}</div>
        </div>
        <Switch label="Show preview" checked={on} onChange={change} />
      </div>
      {on ? (
        <div className="obs-picture">
          {picture ? <img src={picture} alt={`What OBS shows: ${props.scene ?? "scene on air"}`} /> : <div className="skeleton" />}
        </div>
      ) : (
        <p className="muted small">The preview is off.</p>
      )}
    </div>
  );
}
