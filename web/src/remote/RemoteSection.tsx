// Beta Lab's phone remote: on and off, where phones reach it, the pairing code, the paired phones
// and the streamer's own buttons; the hotkeys, recorded from the keyboard, beside it.
import { useEffect, useState } from "react";
import { Field, ListRow, Switch } from "../ui";
import { useObs } from "../obs/store";
import "./remote.css";
import {
  MAX_HOTKEYS, MAX_OWN_BUTTONS, addButton, addHotkey, forgetPhone, loadRemote, newCode, recordedKeys, removeButton, removeHotkey,
  startRemote, stopRemote, useRemote, type Action,
} from "./store";

const NO_SCENES: string[] = [];
const describe = (a: Action) => `Switch to the scene “${a.scene}”`;

function ScenePicker(props: { value: string; onChange: (v: string) => void; label: string }) {
  const scenes = useObs((s) => s.state?.scenes ?? NO_SCENES);
  return (
    <Field label={props.label}>
      {(p) => (
        <select {...p} value={props.value} onChange={(e) => props.onChange(e.target.value)}>
          <option value="">Pick a scene</option>
          {scenes.map((s) => <option key={s} value={s}>{s}</option>)}
        </select>
      )}
    </Field>
  );
}

export function RemoteSection() {
  const { status, error, buttons } = useRemote();
  const [busy, setBusy] = useState(false);
  const [label, setLabel] = useState("");
  const [scene, setScene] = useState("");
  useEffect(() => void loadRemote(), []);
  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    await f();
    setBusy(false);
  };
  const running = status?.running === true;
  return (
    <div className="remote-section" data-remote>
      <Switch label="Phone remote" text={running ? "On" : "Off"} checked={running} disabled={busy}
        onChange={(on) => void run(on ? startRemote : stopRemote)} />
      {error ? <p className="error-text" role="alert">{error}</p> : null}
      {running && status ? (
        <>
          <p role="status" data-remote-address>
            Open <strong>http://{status.address ?? "this PC's address"}:{status.port}</strong> on your phone (same Wi-Fi).
          </p>
          <p>Pairing code: <strong data-remote-code>{status.code}</strong> <button disabled={busy} onClick={() => void run(newCode)}>New code</button></p>
        </>
      ) : null}
      <h3>Paired phones</h3>
      {status && status.phones.length > 0 ? (
        <>
          <ul className="list" aria-label="Paired phones">
            {status.phones.map((p) => (
              <ListRow key={p.id} data={{ "data-phone": p.id }} label={p.name || "A phone"}
                actions={<button onClick={() => void run(() => forgetPhone(p.id))}>Forget</button>} />
            ))}
          </ul>
          {/* Under the list, not one of its rows: it is about all of them. */}
          <div className="list-foot"><button className="danger" onClick={() => void run(() => forgetPhone())}>Forget all</button></div>
        </>
      ) : <p className="muted small">No phone is paired yet.</p>}
      <h3>Your buttons</h3>
      <ul className="list" aria-label="Your buttons">
        {buttons.map((b) => (
          <ListRow key={b.id} label={b.label} line={describe(b.action)} actions={<button onClick={() => removeButton(b.id)}>Remove</button>} />
        ))}
      </ul>
      {buttons.length < MAX_OWN_BUTTONS ? (
        <form onSubmit={(e) => { e.preventDefault(); addButton(label, scene); setLabel(""); setScene(""); }}>
          <Field label="Button label">{(p) => <input {...p} maxLength={40} value={label} onChange={(e) => setLabel(e.target.value)} />}</Field>
          <ScenePicker label="Button's scene" value={scene} onChange={setScene} />
          <button type="submit" disabled={!label.trim() || !scene}>Add the button</button>
        </form>
      ) : null}
    </div>
  );
}

export function HotkeysSection() {
  const { hotkeys, results, error } = useRemote();
  const [keys, setKeys] = useState("");
  const [scene, setScene] = useState("");
  return (
    <div data-hotkeys>
      {error ? <p className="error-text" role="alert">{error}</p> : null}
      <ul className="list" aria-label="Hotkeys">
        {hotkeys.map((h) => {
          const r = results[h.id];
          return (
            <li key={h.id} data-hotkey={h.keys}>
              <strong>{h.keys}</strong> · {describe(h.action)}{" "}
              <span className={r && !r.ok ? "error-text" : "muted"} data-hotkey-result>{!r ? "" : r.ok ? "Works anywhere." : r.error}</span>{" "}
              <button onClick={() => void removeHotkey(h.id)}>Remove</button>
            </li>
          );
        })}
      </ul>
      {hotkeys.length < MAX_HOTKEYS ? (
        <form onSubmit={(e) => { e.preventDefault(); void addHotkey(keys, scene); setKeys(""); setScene(""); }}>
          <Field label="Keys (press them here)">
            {(p) => (
              <input {...p} readOnly value={keys} placeholder="Press a key combination"
                onKeyDown={(e) => {
                  const k = recordedKeys(e);
                  if (!k) return;
                  e.preventDefault();
                  setKeys(k);
                }} />
            )}
          </Field>
          <ScenePicker label="Hotkey's scene" value={scene} onChange={setScene} />
          <button type="submit" disabled={!keys || !scene}>Add the hotkey</button>
        </form>
      ) : null}
    </div>
  );
}
