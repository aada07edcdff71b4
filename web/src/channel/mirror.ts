// The "channel" record the plugins read (channel.info, channel.videos, channel.upcoming): the
// YouTube channel the account linked in Connections, else the one linked on Home, with its
// latest videos and scheduled streams from the cloud. Sent at start, whenever a link changes (on
// Home, in Connections, or as the core tells) and every few minutes, and never twice the same.
import { Subscriptions, invoke } from "../bridge";
import { apiRequest } from "../bridge/api";
import { useConnections } from "../connections/store";
import { onLinkedChannel, readLinkedChannel } from "../live/linkedChannel";

/** How often the videos and scheduled streams are read again. */
export const CHANNEL_EVERY_MS = 600_000;
export const VIDEOS_KEPT = 50;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown) => (typeof v === "string" && v ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export interface ChannelRecord {
  id: string;
  name: string | null;
  handle: string | null;
  subscribers: number | null;
  avatar: string | null;
  banner: string | null;
  videos: Array<{ id: string; title: string | null; published_at: string | null; views: number | null; thumbnail: string | null }>;
  upcoming: Array<{ id: string; title: string | null; starts_at: string | null }>;
}

/** The channel of the cloud's YouTube link ({channel} or the record itself); null when none is linked. */
export function readCloudChannel(body: unknown): Omit<ChannelRecord, "videos" | "upcoming"> | null {
  const b = obj(body);
  if (b.linked === false) return null;
  const c = obj(b.channel ?? body);
  const id = text(c.id) ?? text(c.channelId);
  if (!id) return null;
  return {
    id,
    name: text(c.name) ?? text(c.title),
    handle: text(c.handle),
    subscribers: num(c.subscribers),
    avatar: text(c.avatar) ?? text(c.thumbnail),
    banner: text(c.banner),
  };
}

export function readVideos(body: unknown): ChannelRecord["videos"] {
  const list = obj(body).videos;
  if (!Array.isArray(list)) return [];
  return list
    .map(obj)
    .filter((v) => text(v.id))
    .slice(0, VIDEOS_KEPT)
    .map((v) => ({
      id: v.id as string,
      title: text(v.title),
      published_at: text(v.publishedAt),
      views: num(v.views),
      thumbnail: text(v.thumbnail),
    }));
}

export function readUpcoming(body: unknown): ChannelRecord["upcoming"] {
  const list = obj(body).broadcasts;
  if (!Array.isArray(list)) return [];
  return list
    .map(obj)
    .filter((b) => b.status === "upcoming" && text(b.id))
    .map((b) => ({ id: b.id as string, title: text(b.title), starts_at: text(b.scheduledStartTime) }))
    .sort((a, b) => (a.starts_at ?? "").localeCompare(b.starts_at ?? ""));
}

/** The record now: null when no channel is linked anywhere. */
export async function channelRecord(): Promise<ChannelRecord | null> {
  const cloud = await apiRequest("GET", "/api/v1/integrations/youtube").then(readCloudChannel, () => null);
  if (cloud) {
    // The link is there, so the lists can be read; one that can't is sent empty this time.
    const [videos, upcoming] = await Promise.all([
      apiRequest("GET", "/api/v1/youtube/videos").then(readVideos, () => []),
      apiRequest("GET", "/api/v1/youtube/broadcasts").then(readUpcoming, () => []),
    ]);
    return { ...cloud, videos, upcoming };
  }
  const home = readLinkedChannel()?.channel;
  if (!home) return null;
  return {
    id: home.id,
    name: home.name ?? null,
    handle: home.handle ?? null,
    subscribers: home.subscribers ?? null,
    avatar: home.avatar ?? null,
    banner: null,
    videos: [],
    upcoming: [],
  };
}

/** The frame's side. Returns the stop. */
export function startChannel(
  subs: Subscriptions,
  timers: { setInterval: (f: () => void, ms: number) => unknown; clearInterval: (h: unknown) => void } = {
    setInterval: (f, ms) => window.setInterval(f, ms),
    clearInterval: (h) => window.clearInterval(h as number),
  },
): () => void {
  let last = "";
  let stopped = false;
  // Readings are numbered so that an older one answering late never replaces a newer one.
  let asked = 0;
  const refresh = async () => {
    const n = ++asked;
    const value = await channelRecord();
    if (stopped || n !== asked) return;
    const text = JSON.stringify(value);
    if (text === last) return;
    last = text;
    void invoke("plugin_set_data", { kind: "channel", value }).catch(() => {
      last = "";
    });
  };
  void subs.add("integrations://changed", (e) => {
    if (e.payload === "youtube") void refresh();
  });
  const off = onLinkedChannel(() => void refresh());
  // Choosing or unlinking a channel in Connections answers without an event from the core.
  const offConnections = useConnections.subscribe((s, before) => {
    if (s.youtube.linked !== before.youtube.linked || s.youtube.channel?.id !== before.youtube.channel?.id) void refresh();
  });
  const every = timers.setInterval(() => void refresh(), CHANNEL_EVERY_MS);
  void refresh();
  return () => {
    stopped = true;
    off();
    offConnections();
    timers.clearInterval(every);
  };
}
