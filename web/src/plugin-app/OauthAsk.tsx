// The dialog of a plugin that asks to use a service the streamer connected: Allow or Not now.
import { Dialog } from "../ui";
import { KNOWN_SCOPES, PROVIDER_NAMES, useOauthAsks } from "./services";

export function OauthAskDialog() {
  const ask = useOauthAsks((s) => s.asks[0]);
  if (!ask) return null;
  const service = PROVIDER_NAMES[ask.provider];
  return (
    <Dialog key={ask.key} title={`${ask.pluginName} wants to use your ${service}`} onClose={() => ask.answer(false)}>
      <div className="dialog-body" data-oauth-ask={ask.provider}>
        <p>Only what it asks for, and only while you allow it.</p>
        <ul className="plain">
          {ask.scopes.map((s) => <li key={s}>{KNOWN_SCOPES[ask.provider][s] ?? s}</li>)}
        </ul>
      </div>
      <div className="actions">
        <button onClick={() => ask.answer(false)}>Not now</button>
        <button className="primary" onClick={() => ask.answer(true)}>Allow</button>
      </div>
    </Dialog>
  );
}
