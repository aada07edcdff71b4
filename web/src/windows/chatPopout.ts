import { create } from "zustand";
import { Subscriptions, invoke } from "../bridge";

export interface LiveStateLite {
  phase?: string;
  videoId?: string | null;
  channelName?: string | null;
  [key: string]: unknown;
}

interface PopoutStore {
  streams: LiveStateLite[];
  messages: unknown[];
}

export const usePopout = create<PopoutStore>(() => ({ streams: [], messages: [] }));

/** "live://state": idle removes that stream (null id: all); any other phase inserts or replaces it. */
export function applyLiveState(streams: LiveStateLite[], s: LiveStateLite): LiveStateLite[] {
  if (s.phase === "idle") return s.videoId == null ? [] : streams.filter((x) => x.videoId !== s.videoId);
  if (!s.videoId) return streams;
  const i = streams.findIndex((x) => x.videoId === s.videoId);
  if (i < 0) return [...streams, s];
  const next = streams.slice();
  next[i] = s;
  return next;
}

export function popoutTitle(streams: LiveStateLite[]): string {
  const name = streams.find((s) => typeof s.channelName === "string" && s.channelName)?.channelName;
  return name ? `Chat · ${name}` : "Tessoray Chat";
}

/** Subscribes to the live events, then asks for the snapshot; failures are dropped. */
export async function startPopout(subs: Subscriptions): Promise<void> {
  try {
    await subs.add("live://state", (e) => {
      if (e.payload && typeof e.payload === "object")
        usePopout.setState((st) => ({ streams: applyLiveState(st.streams, e.payload as LiveStateLite) }));
    });
    await subs.add("live://chat", (e) => {
      const p = e.payload as { messages?: unknown[] } | null;
      if (p && Array.isArray(p.messages))
        usePopout.setState((st) => ({ messages: [...st.messages, ...p.messages!].slice(-300) }));
    });
    if (subs.isClosed) return;
    const snap = await invoke<{ states?: LiveStateLite[]; messages?: unknown[] }>("live_snapshot", {});
    let streams = usePopout.getState().streams;
    for (const s of snap?.states ?? []) streams = applyLiveState(streams, s);
    usePopout.setState({ streams, messages: (snap?.messages ?? []).slice(-300) });
  } catch {
    // the next event brings the state
  }
}
