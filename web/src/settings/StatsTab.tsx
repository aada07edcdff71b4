// "App stats": what Tessoray costs this computer, read every two seconds while the tab is open
// and the window is visible, with the last minute drawn as small charts.
import { useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge";
import { Card, formatBytes } from "../ui";

export const POLL_MS = 2000;
export const KEPT = 30;
export const STATS_FAILED = "Couldn't read the app's use of this computer.";

interface ProcessStat {
  pid: number;
  name: string;
  kind: "app" | "window" | "other";
  /** Its proportional set size: its share of the pages it shares with other processes. */
  memoryBytes: number;
  residentBytes: number;
  cpuPercent: number | null;
}
export interface AppStats {
  cpuPercent: number | null;
  cores: number;
  uptimeSec: number;
  memory: {
    totalBytes: number; residentBytes: number; appBytes: number; windowsBytes: number; otherBytes: number; systemTotalBytes: number;
  };
  processes: ProcessStat[];
  gpu: { available: boolean; name: string | null; utilizationPercent: number | null; note: string | null };
  network: { sentPerSec: number | null; receivedPerSec: number | null; requests: number; obsSentBytes: number; obsReceivedBytes: number };
  plugins: Array<{ id: string; name: string; running: boolean; memoryBytes: number }>;
  streams: number;
}

export interface Sample {
  memory: number;
  cpu: number;
  gpu: number;
  down: number;
  up: number;
}

/** The sample kept from one answer; graphics use counts as 0 when it isn't known. */
export function sampleOf(s: AppStats): Sample {
  const n = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    memory: n(s.memory?.totalBytes),
    cpu: n(s.cpuPercent),
    gpu: n(s.gpu?.utilizationPercent),
    down: n(s.network?.receivedPerSec),
    up: n(s.network?.sentPerSec),
  };
}

/** The tab draws from these parts; without them the answer can't be shown. */
function looksLikeStats(s: unknown): s is AppStats {
  if (typeof s !== "object" || s === null) return false;
  const v = s as Partial<AppStats>;
  const isObject = (x: unknown) => typeof x === "object" && x !== null;
  return isObject(v.memory) && isObject(v.gpu) && isObject(v.network) && Array.isArray(v.processes);
}

/**
 * Reads `app_stats` at once and every POLL_MS while the document is visible, never with two
 * calls in flight; keeps the last KEPT samples.
 */
export function useAppStats() {
  const [latest, setLatest] = useState<AppStats | null>(null);
  const [samples, setSamples] = useState<Sample[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const inFlight = useRef(false);
  useEffect(() => {
    let live = true;
    const read = async () => {
      if (inFlight.current || document.visibilityState !== "visible") return;
      inFlight.current = true;
      try {
        const s = await invoke<AppStats>("app_stats", {});
        if (!live) return;
        if (!looksLikeStats(s)) {
          setFailure(STATS_FAILED);
          return;
        }
        setLatest(s);
        setFailure(null);
        setSamples((old) => [...old, sampleOf(s)].slice(-KEPT));
      } catch (e) {
        if (live) setFailure(failureText(e, STATS_FAILED));
      } finally {
        inFlight.current = false;
      }
    };
    void read();
    const timer = window.setInterval(() => void read(), POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") void read();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  return { latest, samples, failure };
}

function Chart({ values, label }: { values: number[]; label: string }) {
  const w = 120;
  const h = 32;
  const max = Math.max(1, ...values);
  const points = values.map((v, i) => `${(i / Math.max(1, KEPT - 1)) * w},${h - (v / max) * (h - 2) - 1}`).join(" ");
  return (
    <svg className="stat-chart" width={w} height={h} viewBox={`0 0 ${w} ${h}`} role="img" aria-label={label}>
      <polyline points={points} fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

const percent = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? `${v.toFixed(1)} %` : "—");
const KIND: Record<string, string> = { app: "Tessoray", window: "Window", other: "Helper" };

export function StatsTab() {
  const { latest, samples, failure } = useAppStats();
  return (
    <>
      <Card title="What Tessoray uses" name="app-stats" line={failure ? <span role="alert" className="error-text">{failure}</span> : "Updated every two seconds while this tab is open."}>
        {latest ? (
          <div className="stat-grid">
            <figure className="stat" data-stat="memory">
              <figcaption className="muted small">Memory, proportional</figcaption>
              <div className="stat-value">{formatBytes(latest.memory.totalBytes)}</div>
              <div className="muted small" data-resident>{formatBytes(latest.memory.residentBytes ?? 0)} resident</div>
              <Chart label="Memory over the last minute" values={samples.map((s) => s.memory)} />
            </figure>
            <figure className="stat" data-stat="cpu">
              <figcaption className="muted small">Processor</figcaption>
              <div className="stat-value">{percent(latest.cpuPercent)}</div>
              <Chart label="Processor over the last minute" values={samples.map((s) => s.cpu)} />
            </figure>
            <figure className="stat" data-stat="gpu">
              <figcaption className="muted small">Graphics</figcaption>
              <div className="stat-value">{latest.gpu.available ? percent(latest.gpu.utilizationPercent) : "—"}</div>
              {latest.gpu.available ? (
                <Chart label="Graphics over the last minute" values={samples.map((s) => s.gpu)} />
              ) : (
                <div className="muted small">{latest.gpu.note}</div>
              )}
            </figure>
            <figure className="stat" data-stat="network">
              <figcaption className="muted small">Network</figcaption>
              <div className="stat-value">
                ↓ {formatBytes(latest.network.receivedPerSec ?? 0)}/s · ↑ {formatBytes(latest.network.sentPerSec ?? 0)}/s
              </div>
              <Chart label="Network over the last minute" values={samples.map((s) => s.down + s.up)} />
            </figure>
          </div>
        ) : failure ? null : (
          <p className="muted small">Reading…</p>
        )}
      </Card>
      {latest ? (
        <Card title="Processes" level={3} line={`${latest.processes.length} of Tessoray's processes, largest first`}>
          <p className="muted small">
            Proportional memory is what the system monitor shows: each page shared between processes is divided among
            them, so the figures add up to what Tessoray costs. Resident memory counts every shared page in full.
          </p>
          <table className="stat-table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Kind</th>
                <th scope="col">Proportional</th>
                <th scope="col">Resident</th>
                <th scope="col">Processor</th>
              </tr>
            </thead>
            <tbody>
              {latest.processes.map((p) => (
                <tr key={p.pid} data-pid={p.pid}>
                  <td>{p.name}</td>
                  <td>{KIND[p.kind] ?? p.kind}</td>
                  <td>{formatBytes(p.memoryBytes)}</td>
                  <td>{formatBytes(p.residentBytes ?? 0)}</td>
                  <td>{percent(p.cpuPercent)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      ) : null}
    </>
  );
}
