// The Autopilot screen's live captions: the app's own switch, what is being said now, the
// failure sentence, and how long a caption stays once the words stop.
import { useEffect } from "react";
import { Subscriptions } from "../bridge";
import { Card, Field, Switch } from "../ui";
import { HOLD_MAX, HOLD_MIN, followSpeechAtOnce, loadCaptionSettings, saveCaptionHold, setCaptions, useSpeech } from "./store";
import "./speech.css";

export function CaptionsCard() {
  const { status, caption, failure, busy, holdSeconds } = useSpeech();
  useEffect(() => {
    loadCaptionSettings();
    const subs = new Subscriptions();
    void followSpeechAtOnce(subs);
    return () => subs.close();
  }, []);
  const on = status?.captions === true;
  const error = failure ?? status?.error ?? null;
  return (
    <Card name="captions" title="Live captions" busy={busy}
      line="Your words as captions, from this PC's own speech recognition; running overlays get them with their live data.">
      <Switch label="Live captions" text="Show live captions" checked={on} disabled={busy || status === null} onChange={(v) => void setCaptions(v)} />
      {error ? <p className="error-text small" role="alert">{error}</p> : null}
      <p data-caption aria-live="polite" className={caption ? (caption.final ? "caption-now" : "caption-now muted") : "muted small"}>
        {caption ? caption.text : on ? "Listening…" : "Captions are off."}
      </p>
      <Field label="A caption stays for (seconds)">
        {(p) => <input {...p} type="number" min={HOLD_MIN} max={HOLD_MAX} value={holdSeconds} onChange={(e) => saveCaptionHold(Number(e.target.value))} />}
      </Field>
    </Card>
  );
}
