import { create } from "zustand";
import { Subscriptions, invoke } from "../bridge";

export type ObsStatus = "disconnected" | "connecting" | "connected" | "error";

export interface ObsAudioInput {
  name: string;
  label: string;
  kind: string;
  muted: boolean;
}

export interface ObsStats {
  cpuPercent: number;
  memoryMb: number;
  fps: number;
  renderMs: number;
  outputSkipped: number;
  outputTotal: number;
  renderSkipped: number;
  renderTotal: number;
  diskFreeMb: number;
}

/** The core's picture of OBS, as "obs://state" and `obs_state` carry it. */
export interface ObsState {
  status: ObsStatus;
  host: string;
  port: number;
  error: string | null;
  obsVersion: string | null;
  websocketVersion: string | null;
  scenes: string[];
  currentScene: string | null;
  streaming: boolean;
  streamReconnecting: boolean;
  streamTimecode: string | null;
  recording: boolean;
  recordPaused: boolean;
  recordTimecode: string | null;
  audio: ObsAudioInput[];
  stats: ObsStats | null;
  streamKbps: number | null;
  streamCongestion: number | null;
  autoConnect: boolean;
  hasPassword: boolean;
}

/** One point of the performance graphs. */
export interface ObsSample {
  renderMs: number;
  /** Frames the output dropped so far (OBS's skipped output frames). */
  droppedFrames: number;
  cpuPercent: number;
}

export const SAMPLE_LIMIT = 30;

export interface ObsStore {
  /** Null until the first snapshot or event arrives. */
  state: ObsState | null;
  samples: ObsSample[];
  /** The figures the last sample was taken from; a publish that repeats them adds no sample. */
  lastStats: ObsStats | null;
}

export const useObs = create<ObsStore>(() => ({ state: null, samples: [], lastStats: null }));

const STATUSES: readonly string[] = ["disconnected", "connecting", "connected", "error"];

/** Whether a value has the shape of an `ObsState` the screens can draw. */
export function isObsState(v: unknown): v is ObsState {
  if (!v || typeof v !== "object") return false;
  const s = v as Partial<ObsState>;
  return (
    typeof s.status === "string" &&
    STATUSES.includes(s.status) &&
    Array.isArray(s.scenes) &&
    Array.isArray(s.audio) &&
    typeof s.host === "string" &&
    typeof s.port === "number"
  );
}

function sameStats(a: ObsStats | null, b: ObsStats | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return (Object.keys(b) as Array<keyof ObsStats>).every((k) => a[k] === b[k]);
}

/**
 * Stores a published state. While OBS is connected, new figures add one sample, keeping the last
 * 30. Every publish carries the whole state, also when only the scene list or a mute changed, so
 * figures equal to the last ones taken are not sampled again.
 */
export function applyObsState(store: ObsStore, next: unknown): ObsStore {
  if (!isObsState(next)) return store;
  const stats = next.stats && typeof next.stats === "object" ? next.stats : null;
  if (next.status !== "connected" || !stats || sameStats(store.lastStats, stats)) {
    return { ...store, state: next };
  }
  const sample: ObsSample = {
    renderMs: num(stats.renderMs),
    droppedFrames: num(stats.outputSkipped),
    cpuPercent: num(stats.cpuPercent),
  };
  return { state: next, samples: [...store.samples, sample].slice(-SAMPLE_LIMIT), lastStats: stats };
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function setObsState(next: unknown): void {
  useObs.setState((s) => applyObsState(s, next));
}

/**
 * The frame's OBS area: subscribes to "obs://state" and, once that is in place, asks for `obs_state`.
 * Events are applied as they come. The snapshot is applied only when no event came while it was
 * asked: it may have been taken before the change an event announced (a connect and a disconnect
 * while the frame starts), and every change is published after it is made, so an event is as new
 * as the snapshot or newer. A failed snapshot is dropped: the next event brings the state.
 */
export async function startObs(subs: Subscriptions): Promise<void> {
  let heard = 0;
  await subs.add("obs://state", (e) => {
    heard++;
    setObsState(e.payload);
  });
  if (subs.isClosed) return;
  const before = heard;
  try {
    const snapshot = await invoke("obs_state");
    if (heard === before && !subs.isClosed) setObsState(snapshot);
  } catch {
    // the next "obs://state" brings it
  }
}

export function resetObs(): void {
  useObs.setState({ state: null, samples: [], lastStats: null });
}

/* The OBS operations of the frame. Each answers as the core does; failures reject with the core's sentence. */

/**
 * The answer is not written into the store: the core publishes every change it makes as
 * "obs://state", and a snapshot answered after a later publish would put older figures back.
 */
export async function obsConnect(host: string, port: number, password: string | null): Promise<ObsState | null> {
  const answer = await invoke("obs_connect", { host, port, password: password ? password : null });
  return isObsState(answer) ? answer : null;
}

export function obsDisconnect(): Promise<unknown> {
  return invoke("obs_disconnect");
}

export function obsForget(): Promise<unknown> {
  return invoke("obs_forget");
}

export function obsSetScene(name: string): Promise<unknown> {
  return invoke("obs_set_scene", { name });
}

export function obsSetMute(input: string, muted: boolean): Promise<unknown> {
  return invoke("obs_set_mute", { input, muted });
}
