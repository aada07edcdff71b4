// "/devices/": the lights (saved, added by address or found on the network, renamed, tested,
// removed), the Home Assistant link, speech recognition, the MIDI ports and the Stream Deck.
import { useEffect, useState } from "react";
import { Card, Confirm, EmptyState, Field } from "../ui";
import { MidiCard } from "./MidiCard";
import { SpeechCard } from "../speech/SpeechCard";
import { PluginHotkeysCard } from "./PluginHotkeysCard";
import { DeckCard } from "../remote";
import {
  KINDS, addLight, connectHa, findLights, forgetHa, kindLabel, loadHa, loadLights, removeLight, renameLight, testLight,
  useDevices, type Found, type Light,
} from "./store";

export function DevicesPage() {
  useEffect(() => {
    void loadLights();
    void loadHa();
  }, []);
  return (
    <section className="devices-page">
      <h1>Devices</h1>
      <LightsCard />
      <FindCard />
      <AddCard />
      <HomeAssistantCard />
      <SpeechCard />
      <MidiCard />
      <DeckCard />
      <PluginHotkeysCard />
    </section>
  );
}

function Notice(props: { note: { text: string; error: boolean } | null; onClose: () => void }) {
  if (!props.note) return null;
  return (
    <div className={props.note.error ? "notice error-text" : "notice"} role={props.note.error ? "alert" : "status"}>
      {props.note.text} <button onClick={props.onClose}>Dismiss</button>
    </div>
  );
}

const onlineText = (o: boolean | null): string => (o === null ? "Not known yet" : o ? "Answered" : "Didn't answer");

function LightsCard() {
  const { lights, loaded, error } = useDevices();
  const [note, setNote] = useState<{ text: string; error: boolean } | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [removing, setRemoving] = useState<Light | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const saveName = async () => {
    if (!renaming) return;
    const m = await renameLight(renaming.id, renaming.name);
    setRenaming(null);
    if (m) setNote({ text: m, error: true });
  };

  return (
    <Card title="Lights" line="Elgato, Philips Hue, Nanoleaf and Govee lights on your network." name="lights">
      <Notice note={note} onClose={() => setNote(null)} />
      {error ? (
        <EmptyState error title={error} action={<button onClick={() => void loadLights()}>Try again</button>} />
      ) : loaded && lights.length === 0 ? (
        <EmptyState title="No lights yet.">Find the lights on your network, or add one by its address.</EmptyState>
      ) : (
        <table className="stat-table lights">
          <thead>
            <tr><th>Name</th><th>Kind</th><th>Address</th><th>Shows</th><th>Last change</th><th /></tr>
          </thead>
          <tbody>
            {lights.map((l) => (
              <tr key={l.id} data-light={l.id}>
                <td>
                  {renaming?.id === l.id ? (
                    <form onSubmit={(e) => { e.preventDefault(); void saveName(); }}>
                      <input className="text" aria-label={`New name for ${l.name}`} autoFocus maxLength={200} value={renaming.name}
                        onChange={(e) => setRenaming({ id: l.id, name: e.target.value })}
                        onKeyDown={(e) => e.key === "Escape" && setRenaming(null)} />
                      <button type="submit">Save</button>
                    </form>
                  ) : (
                    l.name
                  )}
                </td>
                <td>{kindLabel(l.kind)}</td>
                <td>{l.address}</td>
                <td>{l.color ? "Colour" : "White"}</td>
                <td data-online>{onlineText(l.online)}</td>
                <td className="actions">
                  <button onClick={() => setRenaming({ id: l.id, name: l.name })}>Rename</button>
                  <button disabled={testing !== null}
                    onClick={async () => {
                      setTesting(l.id);
                      setNote(await testLight(l.id));
                      setTesting(null);
                    }}>
                    {testing === l.id ? "Testing…" : "Test"}
                  </button>
                  <button onClick={() => setRemoving(l)}>Remove</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {removing && (
        <Confirm title={`Remove ${removing.name}?`} confirm="Remove" danger busy={busy} onCancel={() => setRemoving(null)}
          onConfirm={async () => {
            setBusy(true);
            const m = await removeLight(removing.id);
            setBusy(false);
            setRemoving(null);
            if (m) setNote({ text: m, error: true });
          }}>
          Tessoray forgets this light and its key. Plugins can't change it any more.
        </Confirm>
      )}
    </Card>
  );
}

function pairingHint(f: Found): string {
  if (f.kind === "hue") return "Press the round button on the bridge first.";
  if (f.kind === "nanoleaf") return "Hold the power button until the lights flash first.";
  return "";
}

function FindCard() {
  const { found, searching } = useDevices();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [adding, setAdding] = useState<string | null>(null);
  const key = (f: Found) => `${f.kind} ${f.address}`;
  return (
    <Card title="Find lights" line="Looks for lights on your network for about 3 seconds." name="find"
      actions={<button disabled={searching} onClick={() => { setErrors({}); void findLights(); }}>{searching ? "Looking…" : "Find lights"}</button>}>
      {found && found.length === 0 && !searching && (
        <EmptyState title="No lights found.">Check they are on and on the same network, or add one by its address.</EmptyState>
      )}
      {found && found.length > 0 && (
        <ul className="found-lights">
          {found.map((f) => (
            <li key={key(f)} data-found={key(f)}>
              <strong>{f.name || kindLabel(f.kind)}</strong> <span className="muted">{kindLabel(f.kind)} · {f.address}</span>{" "}
              {f.known ? (
                <span className="muted">Already added</span>
              ) : (
                <>
                  {f.needsPairing && <span className="small muted">{pairingHint(f)} </span>}
                  <button disabled={adding !== null}
                    onClick={async () => {
                      setAdding(key(f));
                      const m = await addLight(f.kind, f.address, null);
                      setAdding(null);
                      setErrors((e) => ({ ...e, [key(f)]: m ?? "" }));
                    }}>
                    {adding === key(f) ? "Adding…" : "Add"}
                  </button>
                  {errors[key(f)] && <div className="error-text small" role="alert">{errors[key(f)]}</div>}
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function AddCard() {
  const [kind, setKind] = useState("elgato");
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    const m = await addLight(kind, address.trim(), name);
    setBusy(false);
    setError(m);
    if (!m) {
      setAddress("");
      setName("");
    }
  };
  return (
    <Card title="Add a light" line="By its address on your network." name="add">
      <form onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <Field label="Kind">
          {(c) => (
            <select {...c} value={kind} onChange={(e) => setKind(e.target.value)}>
              {KINDS.map((k) => <option key={k.id} value={k.id}>{k.label}</option>)}
            </select>
          )}
        </Field>
        <Field label="Address" hint="Like 192.168.1.20, or 192.168.1.20:9123 with a port." error={error}>
          {(c) => <input {...c} className="text" value={address} onChange={(e) => setAddress(e.target.value)} />}
        </Field>
        <Field label="Name (optional)">
          {(c) => <input {...c} className="text" maxLength={200} value={name} onChange={(e) => setName(e.target.value)} />}
        </Field>
        <div className="actions">
          <button type="submit" className="primary" disabled={busy || !address.trim()}>{busy ? "Adding…" : "Add"}</button>
        </div>
      </form>
    </Card>
  );
}

function HomeAssistantCard() {
  const ha = useDevices((s) => s.ha);
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Card title="Home Assistant" line="Plugins read and control your home through it." name="homeassistant"
      actions={ha?.url ? <button disabled={busy} onClick={async () => { setBusy(true); const m = await forgetHa(); setBusy(false); setError(m); }}>Forget</button> : undefined}>
      {ha && (
        <p data-ha-status>
          {ha.connected ? `Connected to ${ha.url}` : ha.url ? `Not connected (${ha.url}: the token is missing)` : "Not connected."}
          {ha.version ? ` · Home Assistant ${ha.version}` : ""}
        </p>
      )}
      {ha?.error && <p className="error-text small" data-ha-error>Last error: {ha.error}</p>}
      <form onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        const m = await connectHa(url, token);
        setBusy(false);
        setError(m);
        if (!m) setToken("");
      }}>
        <Field label="Address" hint="Like http://homeassistant.local:8123">
          {(c) => <input {...c} className="text" value={url} onChange={(e) => setUrl(e.target.value)} />}
        </Field>
        <Field label="Long-lived access token" hint="Make one in your Home Assistant profile." error={error}>
          {(c) => <input {...c} className="text" type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />}
        </Field>
        <div className="actions">
          <button type="submit" className="primary" disabled={busy || !url.trim() || !token.trim()}>{busy ? "Connecting…" : "Connect"}</button>
        </div>
      </form>
    </Card>
  );
}
