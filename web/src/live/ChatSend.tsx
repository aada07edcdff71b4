// The Dashboard's line for writing into the live stream's chat as the channel. What YouTube
// then shows comes back in the chat above like any other message.
import { useState, type FormEvent } from "react";
import { Field, LimitedInput } from "../ui";
import { failureText } from "../bridge";
import { CHAT_LIMIT, sendChat } from "./cloudActions";

export const SEND_FAILED = "The message wasn't sent. Try again.";

export function ChatSend() {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || !text.trim()) return;
    setBusy(true);
    setFailure(null);
    sendChat(text)
      .then(
        () => setText(""),
        // What was written stays, so nothing is lost when the cloud refuses it.
        (err) => setFailure(failureText(err, SEND_FAILED)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <form className="chat-send" onSubmit={submit} aria-label="Send a chat message">
      <Field label="Message to your live chat" error={failure} hint="Sent as your channel to the stream you're live on.">
        {(control) => (
          <div className="chat-send-row">
            <LimitedInput
              {...control}
              className="grow"
              value={text}
              onChange={setText}
              limit={CHAT_LIMIT}
              placeholder="Say something to your viewers"
            />
            <button className="primary" type="submit" disabled={busy || !text.trim()}>
              {busy ? "Sending…" : "Send"}
            </button>
          </div>
        )}
      </Field>
    </form>
  );
}
