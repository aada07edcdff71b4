// The developer's view of the Dashboard: each followed stream's link and how the app reads it,
// the channel's stream health as YouTube receives it, and the day's YouTube allowance. Read
// when the card opens and on Refresh, so that looking costs the allowance nothing more.
import { useCallback, useEffect, useState } from "react";
import { Card, CopyableAddress, List, ListRow } from "../ui";
import { failureText } from "../bridge";
import { useLive } from "./store";
import type { LiveState } from "./types";
import { quota, streamHealth, type Quota, type StreamHealth } from "./cloudActions";

export const watchLink = (videoId: string) => `https://www.youtube.com/watch?v=${encodeURIComponent(videoId)}`;

const seconds = (ms: number | null | undefined) => (typeof ms === "number" ? `every ${(ms / 1000).toFixed(ms % 1000 ? 1 : 0)} s` : "—");

function StreamDiag(props: { s: LiveState }) {
  const { s } = props;
  const d = s.diag;
  return (
    <li className="diag-stream" data-diag={s.videoId ?? ""}>
      <div className="diag-title">{s.title || s.videoId}</div>
      {s.videoId ? <CopyableAddress address={watchLink(s.videoId)} label={`Link of ${s.title || s.videoId}`} /> : null}
      <dl className="diag-numbers small">
        <div>
          <dt>Requests so far</dt>
          <dd data-diag-number="requests">{d?.requests ?? 0}</dd>
        </div>
        <div>
          <dt>Chat read</dt>
          <dd>{seconds(d?.chatIntervalMs)}</dd>
        </div>
        <div>
          <dt>Numbers read</dt>
          <dd>{seconds(d?.metadataIntervalMs)}</dd>
        </div>
        <div>
          <dt>Chat view</dt>
          <dd>{d?.chatView ?? "—"}</dd>
        </div>
      </dl>
      {d?.lastError ? <div className="error-text small">Last failure: {d.lastError}</div> : null}
    </li>
  );
}

function HealthRows(props: { streams: StreamHealth[] }) {
  if (props.streams.length === 0) return <p className="muted small">The channel has no stream key.</p>;
  return (
    <List label="Stream health">
      {props.streams.map((h) => (
        <ListRow
          key={h.id}
          data={{ "data-health": h.id }}
          label={h.title || h.id}
          line={[h.status, h.resolution, h.frameRate, ...h.issues].filter(Boolean).join(" · ")}
          value={h.health}
        />
      ))}
    </List>
  );
}

export function Diagnostics() {
  const streams = useLive((s) => s.streams);
  const [health, setHealth] = useState<StreamHealth[] | null>(null);
  const [allowance, setAllowance] = useState<Quota | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const read = useCallback(() => {
    setBusy(true);
    setFailure(null);
    Promise.all([quota(), streamHealth()])
      .then(([q, h]) => {
        setAllowance(q);
        setHealth(h);
      })
      .catch((e) => setFailure(failureText(e)))
      .finally(() => setBusy(false));
  }, []);
  useEffect(read, [read]);
  return (
    <Card
      title="Diagnostics"
      line="Developer mode"
      name="diagnostics"
      className="diagnostics"
      busy={busy}
      actions={
        <button onClick={read} disabled={busy}>
          Refresh
        </button>
      }
    >
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
      {allowance ? (
        <p className="small" data-quota={allowance.state}>
          YouTube allowance today: <b>{allowance.usedToday.toLocaleString("en-US")}</b> of {allowance.budget.toLocaleString("en-US")} used
          {allowance.resetsAt ? `, renews ${new Date(allowance.resetsAt).toLocaleString()}` : ""}
          {allowance.state && allowance.state !== "ok" ? ` (${allowance.state.replace(/_/g, " ")})` : ""}
        </p>
      ) : null}
      {health ? (
        <>
          <h3>Stream health</h3>
          <HealthRows streams={health} />
        </>
      ) : null}
      <h3>Followed streams</h3>
      {streams.length === 0 ? (
        <p className="muted small">No stream is followed.</p>
      ) : (
        <ul className="plain diag-streams">
          {streams.map((s) => (
            <StreamDiag key={s.videoId ?? ""} s={s} />
          ))}
        </ul>
      )}
    </Card>
  );
}
