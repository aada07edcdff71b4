// The dialog of a permission a running plugin asks for: Allow grants it, Not now says no.
import { useState } from "react";
import { invoke } from "../bridge";
import { Dialog } from "../ui";
import { usePermissionAsks } from "./appCalls";

export function PermissionAskDialog() {
  const ask = usePermissionAsks((s) => s.asks[0]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!ask) return null;
  const allow = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke("plugin_grant", { id: ask.plugin, permission: ask.permission });
      ask.answer(true);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog key={ask.key} title={`${ask.pluginName} asks for something new`} onClose={() => ask.answer(false)} busy={busy}>
      <div className="dialog-body" data-permission-ask={ask.permission}>
        <p>It works without it; this part needs your yes.</p>
        <p>
          <strong>{ask.title}</strong>
          {ask.sensitive ? <span className="role sensitive"> Be careful</span> : null}
        </p>
        <p className="small">{ask.description}</p>
        {ask.why ? <p>{"\u201c" + ask.why + "\u201d"}</p> : null}
        {error ? <p className="error-text small" role="alert">{error}</p> : null}
      </div>
      <div className="actions">
        <button disabled={busy} onClick={() => ask.answer(false)}>
          Not now
        </button>
        <button className="primary" disabled={busy} onClick={() => void allow()}>
          Allow
        </button>
      </div>
    </Dialog>
  );
}
