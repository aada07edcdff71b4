// A card where the streamer writes to the makers of Tessoray. What was written stays until it
// was sent, so a refusal loses nothing.
import "./feedback.css";
import { useId, useState, type FormEvent } from "react";
import { useApp } from "../app/appState";
import { failureText } from "../bridge";
import { Card, firstChars } from "../ui";
import { FEEDBACK_LIMIT, sendFeedback } from "./feedback";

export const SENT = "Thank you: your feedback was sent.";
export const SEND_FAILED = "Your feedback wasn't sent. Try again.";

export function FeedbackCard() {
  const version = useApp((s) => s.info?.version ?? null);
  const id = useId();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; error?: boolean } | null>(null);
  const used = Array.from(text).length;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setNote(null);
    sendFeedback(text, version)
      .then(
        () => {
          setText("");
          setNote({ text: SENT });
        },
        (err) => setNote({ text: failureText(err, SEND_FAILED), error: true }),
      )
      .finally(() => setBusy(false));
  };
  return (
    <Card level={3} name="feedback" title="Send feedback" line="Tell us what works, what doesn't, or what you'd like Tessoray to do. It's sent with your account and the app's version.">
      <form className="feedback-form" onSubmit={submit} aria-label="Send feedback">
        <div className="field">
          <label className="field-label" htmlFor={id}>
            Your feedback
          </label>
          <textarea
          id={id}
          rows={5}
          value={text}
          maxLength={FEEDBACK_LIMIT}
          onChange={(e) => setText(firstChars(e.target.value, FEEDBACK_LIMIT))}
            aria-describedby={`${id}-note`}
          />
        </div>
        <div className="row actions">
          <span className={"small grow " + (note?.error ? "error-text" : "muted")} id={`${id}-note`} role={note?.error ? "alert" : "status"}>
            {note?.text ?? ""}
          </span>
          <span className="small muted" aria-hidden="true">
            {used}/{FEEDBACK_LIMIT}
          </span>
          <button className="primary" type="submit" disabled={busy || !text.trim()}>
            {busy ? "Sending…" : "Send feedback"}
          </button>
        </div>
      </form>
    </Card>
  );
}
