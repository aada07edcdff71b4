import { useState, type FormEvent } from "react";
import { failureText } from "../bridge";
import { Card, Confirm, Field } from "../ui";
import { obsConnect, obsDisconnect, obsForget, useObs, type ObsState } from "./store";
import { statusLine } from "./ScenesPage";
import "./obs.css";

export const HOST_MISSING = "Enter the address OBS is at, like 127.0.0.1.";
export const PORT_INVALID = "The port is a number from 1 to 65535 (4455 unless you changed it in OBS).";
export const CONNECT_FAILED = "Couldn't connect to OBS.";
export const DISCONNECT_FAILED = "Couldn't disconnect from OBS.";
export const FORGET_FAILED = "Couldn't forget this OBS.";

export interface ConnectForm {
  host: string;
  port: string;
  password: string;
}

type Address = Pick<ConnectForm, "host" | "port">;

/** OBS's own address on this computer, shown until the core tells the saved one. */
const DEFAULT_ADDRESS: Address = { host: "127.0.0.1", port: "4455" };

export interface CheckedForm {
  host: string;
  port: number;
  password: string | null;
}

/**
 * The form's own checks before anything is sent: an address and a port OBS could listen on. Whether
 * the address is one OBS could be at is the core's to say, with its own sentence.
 */
export function checkConnectForm(f: ConnectForm): { ok: CheckedForm } | { host?: string; port?: string } {
  const errors: { host?: string; port?: string } = {};
  const host = f.host.trim();
  if (host === "") errors.host = HOST_MISSING;
  const portText = f.port.trim();
  const port = /^\d{1,5}$/.test(portText) ? Number(portText) : NaN;
  if (!Number.isInteger(port) || port < 1 || port > 65535) errors.port = PORT_INVALID;
  if (errors.host || errors.port) return errors;
  return { ok: { host, port, password: f.password === "" ? null : f.password } };
}

/** The OBS card of "/integrations/": address, port, password, connect, disconnect and forget. */
export function ObsCard() {
  const state = useObs((s) => s.state);
  // The saved address shows until the streamer types in the form; from the first keystroke the
  // form keeps what they typed. It is read at each draw rather than copied in by an effect: on a
  // busy page an effect runs late, after a first keystroke, and would write the saved address
  // over the port just typed.
  const [typed, setTyped] = useState<Address | null>(null);
  const [password, setPassword] = useState("");
  const address = typed ?? (state ? { host: state.host, port: String(state.port) } : DEFAULT_ADDRESS);
  const form: ConnectForm = { ...address, password };
  const [errors, setErrors] = useState<{ host?: string; port?: string }>({});
  const [busy, setBusy] = useState<null | "connect" | "disconnect" | "forget">(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirmForget, setConfirmForget] = useState(false);

  const edit = (k: keyof ConnectForm, v: string) => {
    // The address as this draw shows it is where the streamer's typing starts.
    const shown = address;
    if (k === "password") {
      setPassword(v);
      setTyped((t) => t ?? shown);
    } else {
      setTyped((t) => ({ ...(t ?? shown), [k]: v }));
      setErrors((e) => ({ ...e, [k]: undefined }));
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const checked = checkConnectForm(form);
    if (!("ok" in checked)) {
      setErrors(checked);
      return;
    }
    setErrors({});
    setFailure(null);
    setBusy("connect");
    obsConnect(checked.ok.host, checked.ok.port, checked.ok.password).then(
      () => {
        setBusy(null);
        setPassword("");
      },
      (err) => {
        setBusy(null);
        setFailure(failureText(err, CONNECT_FAILED));
      },
    );
  };

  const run = (what: "disconnect" | "forget", call: () => Promise<unknown>, fallback: string) => {
    if (busy) return;
    setBusy(what);
    setFailure(null);
    call().then(
      () => {
        setBusy(null);
        setConfirmForget(false);
        if (what === "forget") setTyped(null);
      },
      (err) => {
        setBusy(null);
        setConfirmForget(false);
        setFailure(failureText(err, fallback));
      },
    );
  };

  const usesSaved = state?.hasPassword === true && form.host.trim() === state.host && form.port.trim() === String(state.port);
  const live = state !== null && (state.status === "connected" || state.status === "connecting");
  return (
    <Card
      className="obs-card"
      name="obs"
      title="OBS Studio"
      line={
        <>
          <span className={`obs-status-dot ${state?.status ?? ""}`} aria-hidden="true" />
          {state ? statusLine(state) : "…"}
        </>
      }
    >
      <StateNotice state={state} />
      {/* The core's sentences about an unreachable OBS or a missing password give this place
          already: the card says it once. */}
      {state?.error?.includes(OBS_SETTINGS_PLACE) ? null : (
        <p className="muted small">
          In OBS, open {OBS_SETTINGS_PLACE}, turn the server on and copy its port and password here.
        </p>
      )}
      <form className="obs-form" onSubmit={submit} noValidate>
        <Field label="Address" error={errors.host}>
          {(c) => <input {...c} value={form.host} onChange={(e) => edit("host", e.target.value)} autoComplete="off" spellCheck={false} />}
        </Field>
        <Field label="Port" error={errors.port}>
          {(c) => <input {...c} value={form.port} inputMode="numeric" onChange={(e) => edit("port", e.target.value)} />}
        </Field>
        <Field label="Password" className="wide">
          {(c) => (
            <input
              {...c}
              type="password"
              value={form.password}
              onChange={(e) => edit("password", e.target.value)}
              placeholder={usesSaved ? "Saved (leave empty to use it)" : "None"}
              autoComplete="off"
            />
          )}
        </Field>
        <div className="actions wide">
          <button type="submit" className="primary" disabled={busy !== null}>
            {busy === "connect" ? "Connecting…" : state?.status === "connected" ? "Reconnect" : "Connect"}
          </button>
          {live ? (
            <button type="button" disabled={busy !== null} onClick={() => run("disconnect", obsDisconnect, DISCONNECT_FAILED)}>
              Disconnect
            </button>
          ) : null}
          <button type="button" className="danger" disabled={busy !== null} onClick={() => setConfirmForget(true)}>
            Forget
          </button>
        </div>
      </form>
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
      {confirmForget ? (
        <Confirm
          title="Forget this OBS?"
          confirm="Forget"
          danger
          busy={busy === "forget"}
          onConfirm={() => run("forget", obsForget, FORGET_FAILED)}
          onCancel={() => setConfirmForget(false)}
        >
          <p>
            Tessoray disconnects, deletes the saved password and goes back to 127.0.0.1, port 4455. It won't connect at
            start until you connect again.
          </p>
        </Confirm>
      ) : null}
    </Card>
  );
}

/** Where OBS keeps its WebSocket server's switch, port and password, written as the core's sentences write it. */
export const OBS_SETTINGS_PLACE = "Tools → WebSocket Server Settings";

/** The core's sentence about the last failure or notice, unchanged. */
function StateNotice({ state }: { state: ObsState | null }) {
  if (!state?.error) return null;
  return (
    <p className={state.status === "error" ? "error-text small" : "muted small"} role="status" data-testid="obs-error">
      {state.error}
    </p>
  );
}
