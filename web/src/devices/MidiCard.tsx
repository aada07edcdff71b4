// The Devices screen's MIDI ports: the inputs plugins hear while one listens, and the outputs
// plugins send to, as the core lists them now.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke } from "../bridge";
import { Card } from "../ui";

export interface MidiPorts { inputs: string[]; outputs: string[]; listening: boolean }

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function readMidiPorts(v: unknown): MidiPorts {
  const o = v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  return { inputs: names(o.inputs), outputs: names(o.outputs), listening: o.listening === true };
}

function PortList(props: { title: string; ports: string[]; none: string; name: string }) {
  return (
    <div data-midi={props.name}>
      <h3>{props.title}</h3>
      {props.ports.length === 0 ? <p className="muted small">{props.none}</p> : (
        <ul>{props.ports.map((p) => <li key={p}>{p}</li>)}</ul>
      )}
    </div>
  );
}

export function MidiCard() {
  const [ports, setPorts] = useState<MidiPorts | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    setBusy(true);
    try {
      setPorts(readMidiPorts(await invoke("midi_devices")));
      setError(null);
    } catch (e) {
      setError(failureText(e, "Couldn't read the MIDI ports."));
    }
    setBusy(false);
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return (
    <Card title="MIDI" line="Pads, knobs and faders that plugins read and light up." name="midi" busy={busy}
      actions={<button disabled={busy} onClick={() => void load()}>Refresh</button>}>
      {error && <p className="error-text small" role="alert">{error}</p>}
      {ports && (
        <>
          <p data-midi-listening>{ports.listening ? "Plugins are listening to the inputs." : "No plugin is listening."}</p>
          <PortList title="Inputs" ports={ports.inputs} none="No MIDI inputs." name="inputs" />
          <PortList title="Outputs" ports={ports.outputs} none="No MIDI outputs." name="outputs" />
        </>
      )}
    </Card>
  );
}
