// The Devices screen's speech recognition: whether it listens, for captions and for which
// plugins, in which language, its last failure, and a way to stop all listening.
import { useEffect } from "react";
import { Subscriptions } from "../bridge";
import { Card } from "../ui";
import { followSpeech, stopAllListening, useSpeech } from "./store";
import "./speech.css";

export function SpeechCard() {
  const { status, failure, busy } = useSpeech();
  useEffect(() => {
    const subs = new Subscriptions();
    void followSpeech(subs);
    return () => subs.close();
  }, []);
  const error = failure ?? status?.error ?? null;
  return (
    <Card title="Speech" line="Voice commands for plugins and live captions, heard by this PC's speech recognition." name="speech" busy={busy}
      actions={<button disabled={busy || !status?.listening} onClick={() => void stopAllListening()}>Stop all listening</button>}>
      {error ? <p className="error-text small" role="alert">{error}</p> : null}
      {status ? (
        <dl className="speech-facts">
          <dt>Listening</dt>
          <dd data-speech="listening">{status.listening ? "Yes" : "No"}</dd>
          <dt>Live captions</dt>
          <dd data-speech="captions">{status.captions ? "On" : "Off"}</dd>
          <dt>Listening for</dt>
          <dd data-speech="plugins">{status.plugins.length ? status.plugins.join(", ") : "Nobody"}</dd>
          <dt>Language</dt>
          <dd data-speech="language">{status.language ?? "Not known"}</dd>
        </dl>
      ) : null}
    </Card>
  );
}
