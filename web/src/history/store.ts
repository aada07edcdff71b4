// The frame's stream recorder: follows the user's own channel's streams while they run, and when
// one ends keeps its record and its report and hands the history to plugins.
import { create } from "zustand";
import { invoke } from "../bridge";
import { readStored, writeStored } from "../chat-actions/stored";
import { readLinkedChannel } from "../live/linkedChannel";
import { useLive } from "../live/store";
import type { ChatMessage, LiveState } from "../live/types";
import { pageStorage } from "../storage/keys";
import {
  REPORTS_KEY, RECORD_LIMIT, STREAMS_KEY, beginRecord, checkReports, checkStreams, finishRecord, historyForPlugins, makeReport, takeChat, takeState,
  type LiveRecord, type Report, type StreamRecord, type StreamsState,
} from "./record";

/** Bumped on every write, so screens showing the history read it again. */
export const useHistory = create<{ version: number; notice: string | null }>(() => ({ version: 0, notice: null }));

export const DAMAGED_HISTORY = "Your stream history couldn't be read, so it starts empty. The old copy was kept aside.";

export function readStreams(storage: Storage | null = pageStorage()): StreamsState {
  const r = readStored(storage, STREAMS_KEY, checkStreams, () => ({ streams: [], live: {} }));
  if (r.damaged) useHistory.setState({ notice: DAMAGED_HISTORY });
  return r.value;
}

export function readReports(storage: Storage | null = pageStorage()): Report[] {
  const r = readStored(storage, REPORTS_KEY, checkReports, () => ({ reports: [] as Report[] }));
  if (r.damaged) useHistory.setState({ notice: DAMAGED_HISTORY });
  return r.value.reports;
}

export interface RecorderDeps {
  now: () => number;
  storage: Storage | null;
  sendHistory: (history: unknown) => Promise<unknown>;
  setTimeout: (f: () => void, ms: number) => unknown;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
}

const realDeps = (): RecorderDeps => ({
  now: () => Date.now(),
  storage: pageStorage(),
  sendHistory: (history) => invoke("plugin_set_history", { history }),
  setTimeout: (f, ms) => window.setTimeout(f, ms),
  setInterval: (f, ms) => window.setInterval(f, ms),
  clearInterval: (h) => window.clearInterval(h as number),
});

let feed: ((m: ChatMessage[]) => void) | null = null;

export function startRecorder(deps: RecorderDeps = realDeps()): () => void {
  const { storage } = deps;
  const live = new Map<string, LiveRecord>(Object.entries(readStreams(storage).live));
  let lastSent: string | null = null;
  let sendPending = false;

  const sendNow = () => {
    sendPending = false;
    const text = JSON.stringify(historyForPlugins(readStreams(storage).streams, deps.now()));
    if (text === lastSent) return;
    lastSent = text;
    deps.sendHistory(JSON.parse(text)).catch(() => {
      lastSent = null;
    });
  };
  const sendSoon = () => {
    if (sendPending) return;
    sendPending = true;
    deps.setTimeout(sendNow, 500);
  };

  // Read, change, write: the settings page may have cleared the keys meanwhile.
  const persist = (finished?: StreamRecord) => {
    const st = readStreams(storage);
    const streams = finished ? [finished, ...st.streams.filter((r) => r.id !== finished.id)].slice(0, RECORD_LIMIT) : st.streams;
    writeStored(storage, STREAMS_KEY, { streams, live: Object.fromEntries(live) });
    if (finished) {
      const reports = [makeReport(finished, st.streams[0]), ...readReports(storage).filter((r) => r.id !== finished.id)].slice(0, RECORD_LIMIT);
      writeStored(storage, REPORTS_KEY, { reports });
      sendSoon();
    }
    useHistory.setState((s) => ({ version: s.version + 1 }));
  };

  const ownChannel = (s: LiveState) => {
    const mine = readLinkedChannel(storage)?.channel.id;
    return !!mine && s.channelId === mine;
  };

  const onStreams = (streams: LiveState[]) => {
    for (const s of streams) {
      if (!s.videoId) continue;
      const now = deps.now();
      const l = live.get(s.videoId);
      if (s.phase === "live" && ownChannel(s)) {
        const next = takeState(l ?? beginRecord(s, now), s, now);
        live.set(s.videoId, next);
        if (!l || next.lastSampleAt !== l.lastSampleAt) persist();
      } else if (s.phase === "ended" && l) {
        live.delete(s.videoId);
        persist(finishRecord(takeState(l, s, now), now));
      }
    }
  };

  const stop = useLive.subscribe((st, prev) => {
    if (st.streams !== prev.streams) onStreams(st.streams);
  });
  onStreams(useLive.getState().streams);
  feed = (messages) => {
    const by = new Map<string, ChatMessage[]>();
    for (const m of messages) if (live.has(m.streamId)) by.set(m.streamId, [...(by.get(m.streamId) ?? []), m]);
    for (const [id, ms] of by) live.set(id, takeChat(live.get(id)!, ms));
  };
  sendNow();
  const timer = deps.setInterval(sendNow, 30 * 60_000);
  return () => {
    stop();
    feed = null;
    deps.clearInterval(timer);
  };
}

/** The frame's feed of new chat lines. */
export function feedRecorder(messages: ChatMessage[]): void {
  feed?.(messages);
}
