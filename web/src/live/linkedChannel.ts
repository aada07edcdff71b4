// The channel the user linked on Home, kept in "tyx.live" so that it is there again after a
// restart (and, through the mirror, in a new web-view profile). The key is a persisted store's
// {state, version}; fields of its state that other features keep are left as they are.
import { pageStorage } from "../storage/keys";
import type { Channel } from "./types";

export const LIVE_KEY = "tyx.live";
const VERSION = 1;

export interface LinkedChannel {
  /** What the user typed (a handle or link), looked up again to refresh the channel's streams. */
  input: string;
  channel: Channel;
}

function readState(storage: Storage | null): Record<string, unknown> {
  try {
    const v = JSON.parse(storage?.getItem(LIVE_KEY) ?? "null") as { state?: unknown } | null;
    return v && typeof v === "object" && v.state && typeof v.state === "object" ? (v.state as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readLinkedChannel(storage: Storage | null = pageStorage()): LinkedChannel | null {
  const linked = readState(storage).channel as Partial<LinkedChannel> | undefined;
  if (!linked || typeof linked !== "object" || typeof linked.input !== "string" || !linked.input.trim()) return null;
  const c = linked.channel as Partial<Channel> | undefined;
  if (!c || typeof c !== "object" || typeof c.id !== "string" || !c.id) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    input: linked.input,
    channel: {
      id: c.id,
      name: text(c.name),
      handle: text(c.handle),
      avatar: text(c.avatar),
      subscribersText: text(c.subscribersText),
      subscribers: typeof c.subscribers === "number" ? c.subscribers : null,
    },
  };
}

const listeners = new Set<() => void>();

/** Hears every channel this window links; returns the unsubscribe. */
export function onLinkedChannel(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function saveLinkedChannel(linked: LinkedChannel, storage: Storage | null = pageStorage()): void {
  try {
    storage?.setItem(LIVE_KEY, JSON.stringify({ state: { ...readState(storage), channel: linked }, version: VERSION }));
  } catch {
    // a full storage keeps the channel for this session only
  }
  for (const l of [...listeners]) l();
}
