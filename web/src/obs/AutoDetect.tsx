import { useEffect, useRef, useState } from "react";
import { failureText } from "../bridge";
import { TIER_NAMES, refreshTier, storedTier, type StoredTier } from "../overlays/tier";
import { Card, List, ListRow, formatAge } from "../ui";
import { obsConnect, useObs, type ObsState } from "./store";

export const OBS_PORT = 4455;
export const NOT_FOUND =
  "OBS isn't answering on this PC. In OBS, open Tools → WebSocket Server Settings, tick Enable WebSocket server and keep port 4455, then try again.";
export const LOOK_FAILED = "Couldn't look for OBS.";

/** The ports to try on this PC: the saved one first when it is a local one, then OBS's usual. */
export function portsToTry(state: ObsState | null): number[] {
  const local = state && (state.host === "127.0.0.1" || state.host === "localhost" || state.host === "::1");
  const ports = local && state.port !== OBS_PORT ? [state.port, OBS_PORT] : [OBS_PORT];
  return ports.filter((p) => Number.isInteger(p) && p > 0 && p < 65536);
}

/** What a look found, as the streamer reads it. */
export function foundText(state: ObsState | null, port: number): string {
  const version = state?.obsVersion ? `OBS ${state.obsVersion}` : "OBS";
  return `Found ${version} on this PC (port ${port}) and connected.`;
}

/**
 * Finds OBS on this PC (connects to its WebSocket server on the saved port or its usual one) and
 * measures how much this computer can draw for the overlays. The weekly measurement may be old or
 * made before a new graphics card: looking here always measures afresh.
 */
export function AutoDetect() {
  const state = useObs((s) => s.state);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; error: boolean } | null>(null);
  const [tier, setTier] = useState<StoredTier | null>(storedTier);
  const [measuring, setMeasuring] = useState(false);
  const alive = useRef(true);
  const connected = state?.status === "connected";

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const measure = async () => {
    setMeasuring(true);
    try {
      await refreshTier(true);
    } finally {
      if (alive.current) {
        setTier(storedTier());
        setMeasuring(false);
      }
    }
  };

  const look = async () => {
    if (busy) return;
    setBusy(true);
    setNote(null);
    void measure();
    try {
      let last: string | null = null;
      for (const port of portsToTry(useObs.getState().state)) {
        const answer = await obsConnect("127.0.0.1", port, null);
        if (answer?.status === "connected") {
          setNote({ text: foundText(answer, port), error: false });
          return;
        }
        last = answer?.error ?? null;
        // OBS is there but wants its password: no other port will do better.
        if (last && /password/i.test(last)) break;
      }
      setNote({ text: last && /password/i.test(last) ? `${last} Enter it in the OBS card on Connections.` : NOT_FOUND, error: true });
    } catch (e) {
      setNote({ text: failureText(e, LOOK_FAILED), error: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card
      title="Find OBS"
      name="obs-detect"
      busy={busy}
      line={
        connected
          ? `Connected to OBS${state?.obsVersion ? " " + state.obsVersion : ""} at ${state?.host}:${state?.port}.`
          : "Looks for OBS on this PC and connects to it, and measures what the PC can draw for the overlays."
      }
      actions={
        connected ? undefined : (
          <button className="primary" disabled={busy} onClick={() => void look()}>
            {busy ? "Looking…" : "Find OBS"}
          </button>
        )
      }
    >
      {note ? (
        <p className={note.error ? "error-text small" : "small"} role={note.error ? "alert" : "status"}>
          {note.text}
        </p>
      ) : null}
      <List label="This computer">
        <ListRow
          label="Overlay effects this PC can run"
          line={tier ? `Measured ${formatAge(Date.now() - tier.checkedAt)}.` : "Measured when you look for OBS, or here."}
          value={measuring ? "Measuring…" : tier ? TIER_NAMES[tier.tier] : "Not measured yet"}
          data={{ "data-obs-tier": tier?.tier ?? "none" }}
          actions={
            <button disabled={measuring} aria-busy={measuring || undefined} onClick={() => void measure()}>
              Measure again
            </button>
          }
        />
      </List>
    </Card>
  );
}
