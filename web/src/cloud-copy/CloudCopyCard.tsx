// The settings' card for the cloud copy: send this computer's settings to the account, or take
// the account's copy here.
import { useState } from "react";
import { Card, Confirm } from "../ui";
import { download, readCloudState, upload } from "./sync";

export function CloudCopyCard() {
  const [state, setState] = useState(readCloudState);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const when = (t: number | null) => (t ? new Date(t).toLocaleString() : "never");
  const send = async () => {
    setBusy(true);
    const e = await upload();
    setBusy(false);
    setNote(e ?? "Copied to your account.");
    setState(readCloudState());
  };
  const take = async () => {
    setAsking(false);
    setBusy(true);
    const e = await download();
    setBusy(false);
    if (e) setNote(e);
  };
  return (
    <Card name="cloud-copy" title="Cloud copy" line="Your chat actions, Autopilot, widgets, goals, stream history and Beta Lab settings in your account, for another computer." busy={busy}>
      <p className="small muted">Sent {when(state.uploadedAt)} · taken {when(state.downloadedAt)}</p>
      <div className="actions">
        <button disabled={busy} onClick={() => void send()}>Copy to my account</button>
        <button disabled={busy} onClick={() => setAsking(true)}>Take my account's copy</button>
      </div>
      {note ? <p role="status" className="small">{note}</p> : null}
      {asking ? (
        <Confirm title="Take your account's copy?" confirm="Take it" onConfirm={() => void take()} onCancel={() => setAsking(false)}>
          These settings on this computer are replaced by your account's copy, then Tessoray reloads.
        </Confirm>
      ) : null}
    </Card>
  );
}
