// The streamer's own channel as the Dashboard reads it through the cloud: the live broadcast with
// its figures as YouTube counts them, and the viewers banned from the channel's live chat. A
// failure is the cloud's own sentence (ApiError), shown unchanged; what was shown before stays.
import { create } from "zustand";
import { apiRequest, withQuery } from "../bridge/api";
import { failureText } from "../bridge";

const YT = "/api/v1/youtube";

/** How often the live figures are read again while the Dashboard is open (each reading costs allowance). */
export const FIGURES_EVERY_MS = 60_000;
export const NAME_LIMIT = 100;
export const NO_VIEWER = "This message has no viewer to ban.";
export const STREAM_FAILED = "Your live stream couldn't be read. Try again.";
export const BANS_FAILED = "The banned viewers couldn't be read. Try again.";

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

export interface Broadcast {
  id: string;
  status: string;
  title: string;
  scheduledStartTime: string;
}

export interface StreamFigures {
  id: string;
  title: string;
  watching: number | null;
  views: number | null;
  likes: number | null;
  comments: number | null;
}

export interface OwnStream {
  live: Broadcast | null;
  /** The scheduled broadcast that starts first, said while nothing is live. */
  next: Broadcast | null;
  figures: StreamFigures | null;
}

export function readBroadcasts(v: unknown): Broadcast[] {
  const list = isObject(v) && Array.isArray(v.broadcasts) ? v.broadcasts.filter(isObject) : [];
  return list
    .map((b) => ({ id: str(b.id), status: str(b.status), title: str(b.title), scheduledStartTime: str(b.scheduledStartTime) }))
    .filter((b) => b.id !== "");
}

/** The live broadcast, and the scheduled one that starts first (one with no time comes last). */
export function liveAndNext(list: Broadcast[]): { live: Broadcast | null; next: Broadcast | null } {
  const at = (b: Broadcast) => {
    const t = Date.parse(b.scheduledStartTime);
    return Number.isNaN(t) ? Infinity : t;
  };
  const upcoming = list.filter((b) => b.status === "upcoming").sort((a, b) => at(a) - at(b));
  return { live: list.find((b) => b.status === "live") ?? null, next: upcoming[0] ?? null };
}

export function readFigures(v: unknown, live: Broadcast): StreamFigures {
  const o = isObject(v) ? v : {};
  return {
    id: str(o.id) || live.id,
    title: str(o.title) || live.title,
    watching: count(o.concurrentViewers),
    views: count(o.views),
    likes: count(o.likes),
    comments: count(o.comments),
  };
}

interface OwnStreamState {
  stream: OwnStream | null;
  failure: string | null;
  reading: boolean;
}
export const useOwnStream = create<OwnStreamState>(() => ({ stream: null, failure: null, reading: false }));

let readings = 0;
/**
 * Reads the channel's broadcasts, then the live one's figures; `fresh` asks the cloud to read
 * YouTube again. The live broadcast is known even when its figures can't be read (the figures
 * shown before stay); an answer that comes after a newer reading's is dropped.
 */
export async function refreshOwnStream(fresh = false): Promise<void> {
  const mine = ++readings;
  const again = fresh ? 1 : undefined;
  const current = () => mine === readings;
  useOwnStream.setState({ reading: true });
  try {
    const { live, next } = liveAndNext(readBroadcasts(await apiRequest("GET", withQuery(`${YT}/broadcasts`, { fresh: again }))));
    if (!current()) return;
    const before = useOwnStream.getState().stream;
    const kept = live && before?.live?.id === live.id ? before.figures : null;
    useOwnStream.setState({ stream: { live, next: live ? null : next, figures: kept } });
    if (!live) return useOwnStream.setState({ failure: null, reading: false });
    const figures = readFigures(await apiRequest("GET", withQuery(`${YT}/stats`, { video: live.id, fresh: again })), live);
    if (current()) useOwnStream.setState({ stream: { live, next: null, figures }, failure: null, reading: false });
  } catch (e) {
    if (current()) useOwnStream.setState({ failure: failureText(e, STREAM_FAILED), reading: false });
  }
}

export interface Ban {
  id: string;
  channelId: string;
  name: string;
  type: "temporary" | "permanent";
  seconds: number | null;
}

export function readBans(v: unknown): Ban[] {
  const list = isObject(v) && Array.isArray(v.bans) ? v.bans.filter(isObject) : [];
  return list
    .map((b): Ban => ({
      id: str(b.id),
      channelId: str(b.channelId),
      name: str(b.name),
      type: b.type === "temporary" ? "temporary" : "permanent",
      seconds: b.type === "temporary" ? count(b.seconds) : null,
    }))
    .filter((b) => b.id !== "");
}

interface BansState {
  bans: Ban[] | null;
  failure: string | null;
}
export const useBans = create<BansState>(() => ({ bans: null, failure: null }));

export async function loadBans(): Promise<void> {
  try {
    useBans.setState({ bans: readBans(await apiRequest("GET", `${YT}/bans`)), failure: null });
  } catch (e) {
    useBans.setState({ failure: failureText(e, BANS_FAILED) });
  }
}

/** Bans a chatter from the channel's live chat for good; the list is read again after. */
export async function banViewer(author: { id?: string | null; name?: string | null }): Promise<void> {
  const channelId = (author.id ?? "").trim();
  if (!channelId) throw new Error(NO_VIEWER);
  const name = Array.from((author.name ?? "").trim()).slice(0, NAME_LIMIT).join("");
  await apiRequest("POST", `${YT}/bans`, name ? { channelId, name } : { channelId });
  try {
    useBans.setState({ bans: readBans(await apiRequest("GET", `${YT}/bans`)), failure: null });
  } catch {
    // The ban was made; the list says so at its next reading.
  }
}

export async function unban(id: string): Promise<void> {
  await apiRequest("DELETE", `${YT}/bans/${encodeURIComponent(id)}`);
  useBans.setState((s) => ({ bans: s.bans ? s.bans.filter((b) => b.id !== id) : s.bans }));
}

/** Forgets what was read (tests). */
export function resetOwnChannelForTests(): void {
  readings = 0;
  useOwnStream.setState({ stream: null, failure: null, reading: false });
  useBans.setState({ bans: null, failure: null });
}
