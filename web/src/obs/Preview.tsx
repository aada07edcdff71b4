import { useEffect, useState } from "react";
import { Card, Switch } from "../ui";
import { ImageOff } from "../ui/icons";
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

export const NO_PICTURE = "OBS sent no picture of the scene on air.";
export const BAD_PICTURE = "OBS sent a picture that couldn't be shown.";
export const FIRST_PICTURE = "Waiting for the first picture from OBS…";

export interface PreviewPicture {
  picture: string | null;
  /** Why there is no picture (set only while there is none). */
  reason: string | null;
}

/** Pictures of the scene on air while the preview is shown and the document is visible. */
export function usePreviewPicture(active: boolean): PreviewPicture {
  const [shown, setShown] = useState<PreviewPicture>({ picture: null, reason: null });
  useEffect(() => {
    if (!active) return;
    const loop = new ScreenshotLoop({
      isVisible: () => document.visibilityState !== "hidden",
      setInterval: (f, ms) => window.setInterval(f, ms),
      clearInterval: (h) => window.clearInterval(h as number),
      shoot: shootObs,
      onPicture: (picture) => setShown({ picture, reason: null }),
      // A failure keeps the picture already shown; with none, the preview says why.
      onFailure: (reason) => setShown((s) => (s.picture ? s : { picture: null, reason: reason ?? NO_PICTURE })),
    });
    const onVis = () => loop.visibilityChanged();
    document.addEventListener("visibilitychange", onVis);
    loop.start();
    return () => {
      document.removeEventListener("visibilitychange", onVis);
      loop.stop();
      setShown({ picture: null, reason: null });
    };
  }, [active]);
  return active ? shown : { picture: null, reason: null };
}

/** The preview card: the scene on air, refreshed every 2 s, with its on/off switch. */
export function ObsPreview(props: { connected: boolean; scene: string | null }) {
  const [on, setOn] = useState(readPreviewOn);
  const { picture, reason } = usePreviewPicture(on && props.connected);
  const [broken, setBroken] = useState<string | null>(null);
  const change = (v: boolean) => {
    setOn(v);
    writePreviewOn(v);
  };
  const showable = picture !== null && picture !== broken;
  return (
    <Card className="obs-preview" level={3} title="Preview" line={props.scene ?? "No scene on air"} actions={<Switch label="Show preview" checked={on} onChange={change} />}>
      {on ? (
        <div className="obs-picture">
          {showable ? (
            <img src={picture} alt={`What OBS shows: ${props.scene ?? "scene on air"}`} onError={() => setBroken(picture)} />
          ) : picture !== null || reason !== null ? (
            <div className="obs-picture-missing" role="status">
              <ImageOff aria-hidden="true" size={28} strokeWidth={1.75} />
              <span>{picture !== null ? BAD_PICTURE : reason}</span>
            </div>
          ) : (
            <div className="obs-picture-missing muted" aria-busy="true">
              <span>{FIRST_PICTURE}</span>
            </div>
          )}
        </div>
      ) : (
        <p className="muted small">The preview is off.</p>
      )}
    </Card>
  );
}
