import { create } from "zustand";
import { Subscriptions, invoke } from "../bridge";
import type { ChatBatch, ChatMessage, LiveState } from "./types";

export const MESSAGE_LIMIT = 300;
export const HIGHLIGHT_LIMIT = 40;

/** Paid messages, stickers, memberships, milestones, gifts and jewels stand out from plain chat. */
export function isHighlight(m: ChatMessage): boolean {
  return m.kind !== "text";
}

export interface LiveData {
  streams: LiveState[];
  messages: ChatMessage[];
  highlights: ChatMessage[];
}

export const EMPTY_LIVE: LiveData = { streams: [], messages: [], highlights: [] };

/** "live://state": phase "idle" removes that stream (a null id clears all); any other phase inserts or replaces it. */
export function applyState(streams: LiveState[], s: LiveState): LiveState[] {
  if (!s || typeof s !== "object") return streams;
  if (s.phase === "idle") return s.videoId == null ? [] : streams.filter((x) => x.videoId !== s.videoId);
  if (!s.videoId) return streams;
  const i = streams.findIndex((x) => x.videoId === s.videoId);
  if (i < 0) return [...streams, s];
  const next = streams.slice();
  next[i] = s;
  return next;
}

const key = (m: ChatMessage) => `${m.streamId}/${m.id}`;

/** Orders by time, keeping the given order among equal times; a message seen twice is kept once. */
function mergeByTime(a: ChatMessage[], b: ChatMessage[]): ChatMessage[] {
  const seen = new Set<string>();
  const all: ChatMessage[] = [];
  for (const m of [...a, ...b]) {
    const k = key(m);
    if (seen.has(k)) continue;
    seen.add(k);
    all.push(m);
  }
  return all
    .map((m, i) => ({ m, i }))
    .sort((x, y) => (x.m.ts ?? 0) - (y.m.ts ?? 0) || x.i - y.i)
    .map((x) => x.m);
}

function appendNew(list: ChatMessage[], added: ChatMessage[]): ChatMessage[] {
  const seen = new Set(list.map(key));
  const out = list.slice();
  for (const m of added) {
    const k = key(m);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(m);
  }
  return out;
}

export interface ChatResult {
  data: LiveData;
  /** The messages that count as new (never backlog ones): the frame turns them into activity. */
  fresh: ChatMessage[];
}

/**
 * "live://chat": ignored for a stream not followed; drops the removed messages and authors; keeps
 * the last 300 messages and 40 highlights; backlog messages are merged by time and not counted as new.
 */
export function applyChat(data: LiveData, batch: ChatBatch | null | undefined): ChatResult {
  if (!batch || typeof batch !== "object" || !batch.videoId) return { data, fresh: [] };
  if (!data.streams.some((s) => s.videoId === batch.videoId)) return { data, fresh: [] };
  const removedIds = new Set(batch.removedIds ?? []);
  const removedAuthors = new Set(batch.removedAuthors ?? []);
  const keep = (m: ChatMessage) =>
    !(m.streamId === batch.videoId && removedIds.has(m.id)) && !removedAuthors.has(m.author?.id);
  const incoming = (Array.isArray(batch.messages) ? batch.messages : []).filter(
    (m) => m && typeof m === "object" && typeof m.id === "string" && keep(m),
  );
  let messages = data.messages.filter(keep);
  let highlights = data.highlights.filter(keep);
  let fresh: ChatMessage[] = [];
  if (batch.backlog) {
    messages = mergeByTime(messages, incoming);
    highlights = mergeByTime(highlights, incoming.filter(isHighlight));
  } else {
    const known = new Set(messages.map(key));
    fresh = incoming.filter((m) => !known.has(key(m)));
    messages = appendNew(messages, incoming);
    highlights = appendNew(highlights, incoming.filter(isHighlight));
  }
  return {
    data: {
      streams: data.streams,
      messages: messages.slice(-MESSAGE_LIMIT),
      highlights: highlights.slice(-HIGHLIGHT_LIMIT),
    },
    fresh,
  };
}

/**
 * Several "live://chat" batches in their order, as `applyChat` one after the other would leave
 * them, with the fresh messages of all of them; the work a batch costs does not grow with the
 * messages already kept (the keys are looked up in one set kept across the batches).
 */
export function applyChats(data: LiveData, batches: ReadonlyArray<ChatBatch | null | undefined>): ChatResult {
  let messages = data.messages;
  let highlights = data.highlights;
  let owned = false;
  /** The keys of `messages`, built when a batch first needs it. */
  let known: Set<string> | null = null;
  const fresh: ChatMessage[] = [];
  const followed = new Set(data.streams.map((s) => s.videoId));
  for (const batch of batches) {
    if (!batch || typeof batch !== "object" || !batch.videoId || !followed.has(batch.videoId)) continue;
    const removedIds = new Set(batch.removedIds ?? []);
    const removedAuthors = new Set(batch.removedAuthors ?? []);
    const keep = (m: ChatMessage) =>
      !(m.streamId === batch.videoId && removedIds.has(m.id)) && !removedAuthors.has(m.author?.id);
    const incoming = (Array.isArray(batch.messages) ? batch.messages : []).filter(
      (m) => m && typeof m === "object" && typeof m.id === "string" && keep(m),
    );
    if (removedIds.size > 0 || removedAuthors.size > 0) {
      messages = messages.filter(keep);
      highlights = highlights.filter(keep);
      owned = true;
      known = null;
    }
    if (batch.backlog) {
      messages = mergeByTime(messages, incoming).slice(-MESSAGE_LIMIT);
      highlights = mergeByTime(highlights, incoming.filter(isHighlight)).slice(-HIGHLIGHT_LIMIT);
      owned = true;
      known = null;
      continue;
    }
    if (incoming.length === 0) continue;
    known ??= new Set(messages.map(key));
    const seen = known;
    const keys = incoming.map(key);
    incoming.forEach((m, i) => {
      if (!seen.has(keys[i])) fresh.push(m);
    });
    if (!owned) {
      messages = messages.slice();
      owned = true;
    }
    incoming.forEach((m, i) => {
      if (seen.has(keys[i])) return;
      seen.add(keys[i]);
      messages.push(m);
    });
    if (messages.length > MESSAGE_LIMIT) {
      for (const m of messages.splice(0, messages.length - MESSAGE_LIMIT)) seen.delete(key(m));
    }
    const paid = incoming.filter(isHighlight);
    if (paid.length > 0) highlights = appendNew(highlights, paid).slice(-HIGHLIGHT_LIMIT);
  }
  if (messages === data.messages && highlights === data.highlights) return { data, fresh };
  return { data: { streams: data.streams, messages, highlights }, fresh };
}

/** `live_snapshot`: its states are applied in order; its messages are merged by time with what already arrived. */
export function applySnapshot(data: LiveData, snap: unknown): LiveData {
  const s = (snap && typeof snap === "object" ? snap : {}) as { states?: unknown; messages?: unknown };
  let streams = data.streams;
  for (const st of Array.isArray(s.states) ? (s.states as LiveState[]) : []) streams = applyState(streams, st);
  const followed = new Set(streams.map((x) => x.videoId));
  const incoming = (Array.isArray(s.messages) ? (s.messages as ChatMessage[]) : []).filter(
    (m) => m && typeof m === "object" && followed.has(m.streamId),
  );
  const messages = mergeByTime(data.messages, incoming).slice(-MESSAGE_LIMIT);
  const highlights = mergeByTime(data.highlights, incoming.filter(isHighlight)).slice(-HIGHLIGHT_LIMIT);
  return { streams, messages, highlights };
}

export interface LiveStore extends LiveData {
  /** Whether the chat pop-out window is open (the main window only). */
  popoutOpen: boolean;
  /** Whether the snapshot arrived. */
  loaded: boolean;
}

export const useLive = create<LiveStore>(() => ({ ...EMPTY_LIVE, popoutOpen: false, loaded: false }));

export interface StartLiveOptions {
  /** The frame also follows the pop-out's open state. */
  popout?: boolean;
  /** Called with the new (not backlog) messages of each frame's batches, in their order. */
  onFresh?: (messages: ChatMessage[]) => void;
}

/** When the chat that came in is put in the store: at the next frame, or soon in a window that draws none. */
export const liveFrames = {
  next(f: () => void): void {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      f();
    };
    const frame = requestAnimationFrame(once);
    // A hidden or minimised window draws no frames: its chat still goes in (and stays bounded).
    const timer = setTimeout(once, 250);
  },
};

/**
 * Each stream's chat comes in its own event, several a second on a busy show: they wait for the
 * next frame and go into the store together, one update and one redraw for all of them. What
 * changes the streams (a state, the snapshot) takes what waits first, so the order is kept.
 */
class ChatQueue {
  private waiting: ChatBatch[] = [];
  private closed = false;
  constructor(private readonly onFresh?: (messages: ChatMessage[]) => void) {}

  add(batch: ChatBatch): void {
    if (this.closed) return;
    this.waiting.push(batch);
    if (this.waiting.length === 1) liveFrames.next(() => this.flush());
  }

  flush(): void {
    if (this.waiting.length === 0 || this.closed) return;
    const batches = this.waiting;
    this.waiting = [];
    const before = useLive.getState();
    const { data, fresh } = applyChats(before, batches);
    if (data !== before) useLive.setState({ messages: data.messages, highlights: data.highlights });
    if (fresh.length > 0) this.onFresh?.(fresh);
  }

  close(): void {
    this.closed = true;
    this.waiting = [];
  }
}

let queue: ChatQueue | null = null;

/** Puts the chat that waits for the next frame in the store now. */
export function flushLiveChat(): void {
  queue?.flush();
}

/**
 * Subscribes to "live://state", then "live://chat", then asks for `live_snapshot`; in the frame
 * "chat-popout://changed" before `chat_popout_is_open`. Failures are dropped: the next event brings the state.
 */
export async function startLive(subs: Subscriptions, opts: StartLiveOptions = {}): Promise<void> {
  const set = useLive.setState;
  // What an earlier mount kept (before a sign-out, say) is not carried into this one.
  queue?.close();
  const chat = new ChatQueue(opts.onFresh);
  queue = chat;
  set({ ...EMPTY_LIVE, loaded: false });
  try {
    await subs.add("live://state", (e) => {
      chat.flush();
      set((st) => ({ streams: applyState(st.streams, e.payload as LiveState) }));
    });
    await subs.add("live://chat", (e) => {
      if (!subs.isClosed) chat.add(e.payload as ChatBatch);
    });
    if (subs.isClosed) return;
    const snap = await invoke("live_snapshot", {});
    if (subs.isClosed) return;
    chat.flush();
    set({ ...applySnapshot(useLive.getState(), snap), loaded: true });
  } catch {
    // Keeps what the events bring; the page stops waiting for an answer that won't come.
    if (!subs.isClosed) set({ loaded: true });
  }
  if (!opts.popout || subs.isClosed) return;
  try {
    await subs.add("chat-popout://changed", (e) => set({ popoutOpen: e.payload === true }));
    if (subs.isClosed) return;
    const open = await invoke("chat_popout_is_open", {});
    set({ popoutOpen: open === true });
  } catch {
    // the next event brings it
  }
}

/** For tests: back to nothing followed. */
export function resetLive(): void {
  queue?.close();
  queue = null;
  useLive.setState({ ...EMPTY_LIVE, popoutOpen: false, loaded: false }, false);
}
