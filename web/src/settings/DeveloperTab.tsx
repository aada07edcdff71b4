// "Developer": developer mode, and while it is on the diagnostics a plugin author or a bug
// report needs: this build, each followed stream's YouTube polling, the OBS link and the plugins.
import { useEffect } from "react";
import { useApp } from "../app/appState";
import { useLive } from "../live/store";
import { useObs } from "../obs/store";
import { useDev } from "../plugins-page/dev";
import { loadPlugins, usePlugins } from "../plugins-page/store";
import { Card, CopyableAddress, EmptyState, List, ListRow, Stack, Switch } from "../ui";
import "./settings.css";

/** A followed stream's diagnostics as the core reports them; fields it didn't send are null. */
export interface StreamDiag {
  videoId: string;
  phase: string;
  chat: string | null;
  requests: number | null;
  chatIntervalMs: number | null;
  metadataIntervalMs: number | null;
  chatView: string | null;
  lastError: string | null;
}

export function streamDiag(s: unknown): StreamDiag | null {
  const o = (s && typeof s === "object" ? s : {}) as Record<string, unknown>;
  if (typeof o.videoId !== "string" || !o.videoId) return null;
  const d = (o.diag && typeof o.diag === "object" ? o.diag : {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  return {
    videoId: o.videoId,
    phase: typeof o.phase === "string" ? o.phase : "connecting",
    chat: text(o.chat),
    requests: num(d.requests),
    chatIntervalMs: num(d.chatIntervalMs),
    metadataIntervalMs: num(d.metadataIntervalMs),
    chatView: text(d.chatView),
    lastError: text(d.lastError),
  };
}

const seconds = (ms: number | null) => (ms === null ? "not yet" : `every ${(ms / 1000).toFixed(ms < 10_000 ? 1 : 0)} s`);

function Row(props: { label: string; value: string; name?: string }) {
  return <ListRow label={props.label} value={props.value} data={props.name ? { "data-diag": props.name } : undefined} />;
}

function Diagnostics() {
  const info = useApp((s) => s.info);
  const streams = useLive((s) => s.streams);
  const obs = useObs((s) => s.state);
  const listing = usePlugins((s) => s.listing);
  useEffect(() => {
    void loadPlugins();
  }, []);
  const plugins = listing?.plugins ?? [];
  const stopped = plugins.filter((p) => p.status === "error");
  const diags = streams.map(streamDiag).filter((d): d is StreamDiag => d !== null);
  return (
    <>
      <Card title="This build" level={2} name="diag-build">
        <List label="This build">
          <Row label="Version" value={info ? `${info.version} (${info.channel})` : "unknown"} name="version" />
          <Row label="Platform" value={info?.platform ?? "unknown"} name="platform" />
          <Row label="Kind" value={info ? (info.debug ? "development build" : "release build") : "unknown"} name="kind" />
        </List>
      </Card>
      <Card title="Followed streams" line="How Tessoray reads each stream from YouTube." name="diag-streams">
        {diags.length === 0 ? (
          <EmptyState title="No stream is followed." />
        ) : (
          <Stack gap={4}>
            {diags.map((d) => (
              <div key={d.videoId} className="diag-stream" data-diag-stream={d.videoId}>
                <CopyableAddress label={`Link to ${d.videoId}`} address={`https://www.youtube.com/watch?v=${d.videoId}`} />
                <List label={`Diagnostics of ${d.videoId}`}>
                  <Row label="State" value={d.phase + (d.chat ? `, chat ${d.chat}` : "")} />
                  <Row label="YouTube requests so far" value={d.requests === null ? "none yet" : String(d.requests)} name="requests" />
                  <Row label="Chat read" value={seconds(d.chatIntervalMs) + (d.chatView ? ` (${d.chatView})` : "")} />
                  <Row label="Stream details read" value={seconds(d.metadataIntervalMs)} />
                  <Row label="Last error" value={d.lastError ?? "none"} name="last-error" />
                </List>
              </div>
            ))}
          </Stack>
        )}
      </Card>
      <Card title="OBS" name="diag-obs">
        <List label="OBS link">
          <Row label="Link" value={obs ? obs.status + (obs.error ? `: ${obs.error}` : "") : "unknown"} name="obs" />
          <Row label="Address" value={obs ? `${obs.host}:${obs.port}` : "unknown"} />
          <Row label="Versions" value={obs?.obsVersion ? `OBS ${obs.obsVersion}, obs-websocket ${obs.websocketVersion ?? "?"}` : "not connected"} />
        </List>
      </Card>
      <Card title="Plugins" name="diag-plugins">
        <List label="Plugins">
          <Row
            label="Installed"
            value={listing ? `${plugins.length}, ${plugins.filter((p) => p.status === "running").length} running` : "reading…"}
            name="plugins"
          />
          {stopped.map((p) => (
            <Row key={p.id} label={`${p.name} stopped`} value={p.error ?? "no reason given"} />
          ))}
          {listing && listing.broken.length ? <Row label="Folders that aren't plugins" value={String(listing.broken.length)} /> : null}
        </List>
      </Card>
    </>
  );
}

export function DeveloperTab() {
  const dev = useDev();
  return (
    <>
      <Card
        title="Developer mode"
        line="For people who write plugins: a plugin reloads as soon as one of its files is saved, and the diagnostics below are shown."
        name="developer"
        actions={<Switch label="Developer mode" checked={dev.on} onChange={dev.setOn} />}
      />
      {dev.on ? <Diagnostics /> : <p className="muted small">Turn developer mode on to see the diagnostics.</p>}
    </>
  );
}
