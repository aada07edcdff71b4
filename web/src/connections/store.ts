// What Connections links through the cloud service: the YouTube channel (through the streamer's
// Google account, then one of its channels), the connected services (a sign-in the browser
// finishes, followed by asking the cloud about the attempt), and the Tessoray Discord bot in the
// streamer's server. Every failure shown is the cloud's own sentence, by the rules of the relay.
import { create } from "zustand";
import { ApiError, OFFLINE_TEXT, apiRequest, withQuery } from "../bridge/api";
import { shell } from "../bridge/shell";
import type { Subscriptions } from "../bridge";

export interface YoutubeChannel { id: string; name: string; handle: string | null; avatar: string | null; subscribers: number | null }
export interface Connection { provider: string; account: string | null; scopes: string[] }
export type Provider = "spotify" | "google";
export const PROVIDERS: ReadonlyArray<{ id: Provider; name: string; line: string }> = [
  { id: "spotify", name: "Spotify", line: "Plugins can show the song that's playing and control your music." },
  { id: "google", name: "Google", line: "Plugins can use your Sheets, calendar and Drive files." },
];
/** A sign-in the browser is finishing, asked about every ATTEMPT_POLL_MS. */
export interface Attempt { id: string; error: string | null }

export const ATTEMPT_POLL_MS = 2_000;
/** How long a sign-in may take in the browser before the page stops asking (5 minutes). */
export const ATTEMPT_TRIES = 150;

interface ConnectionsState {
  youtube: { loaded: boolean; linked: boolean; channel: YoutubeChannel | null; error: string | null };
  /** The Google account's channels, while the streamer chooses one. */
  channels: YoutubeChannel[] | null;
  services: { loaded: boolean; list: Connection[]; error: string | null };
  attempts: Partial<Record<Provider, Attempt>>;
  discord: { loaded: boolean; linked: boolean; guild: string | null; channels: string[]; error: string | null };
  /** A browser page was opened for this; it comes back with "integrations://changed". */
  waiting: { youtube: boolean; discord: boolean };
}

const initial = (): ConnectionsState => ({
  youtube: { loaded: false, linked: false, channel: null, error: null },
  channels: null,
  services: { loaded: false, list: [], error: null },
  attempts: {},
  discord: { loaded: false, linked: false, guild: null, channels: [], error: null },
  waiting: { youtube: false, discord: false },
});
export const useConnections = create<ConnectionsState>(initial);

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const optText = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

/** A cloud failure as the sentence the page shows. */
export function cloudText(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? e.message || OFFLINE_TEXT : e.message;
  return e instanceof Error && e.message ? e.message : "Something went wrong. Try again.";
}

export function readChannel(v: unknown): YoutubeChannel | null {
  const c = obj(v);
  if (typeof c.id !== "string" || !c.id) return null;
  return {
    id: c.id, name: optText(c.name) ?? optText(c.title) ?? c.id, handle: optText(c.handle), avatar: optText(c.avatar),
    subscribers: typeof c.subscribers === "number" && Number.isFinite(c.subscribers) ? c.subscribers : null,
  };
}

// ---- YouTube ----

function takeYoutube(v: unknown): void {
  const b = obj(v);
  const channel = readChannel(b.channel);
  const linked = b.linked === true;
  useConnections.setState((s) => ({
    youtube: { loaded: true, linked, channel, error: null },
    channels: linked && !channel ? s.channels : null,
    waiting: { ...s.waiting, youtube: s.waiting.youtube && !linked },
  }));
}

async function loadChannels(): Promise<void> {
  const b = obj(await apiRequest("GET", "/api/v1/integrations/youtube/channels"));
  const list = Array.isArray(b.channels) ? b.channels.map(readChannel).filter((c): c is YoutubeChannel => !!c) : [];
  useConnections.setState({ channels: list });
}

export async function loadYoutube(): Promise<void> {
  try {
    takeYoutube(await apiRequest("GET", "/api/v1/integrations/youtube"));
    const { linked, channel } = useConnections.getState().youtube;
    if (linked && !channel) await loadChannels();
  } catch (e) {
    useConnections.setState((s) => ({ youtube: { ...s.youtube, loaded: true, error: cloudText(e) } }));
  }
}

/** Opens the Google sign-in in the browser; the link back says when it is done. Returns a failure's text. */
export async function linkYoutube(): Promise<string | null> {
  try {
    const url = optText(obj(await apiRequest("POST", "/api/v1/integrations/youtube/start")).url);
    if (!url) return "Tessoray didn't say where to sign in. Try again.";
    await shell.openUrl(url);
    useConnections.setState((s) => ({ waiting: { ...s.waiting, youtube: true } }));
    return null;
  } catch (e) {
    return cloudText(e);
  }
}

/** Lists the Google account's channels to choose another. */
export async function changeChannel(): Promise<string | null> {
  try {
    await loadChannels();
    return null;
  } catch (e) {
    return cloudText(e);
  }
}
export const stopChoosing = () => useConnections.setState({ channels: null });

export async function chooseChannel(id: string): Promise<string | null> {
  try {
    takeYoutube(await apiRequest("POST", withQuery("/api/v1/integrations/youtube/channels", { channelId: id })));
    useConnections.setState({ channels: null });
    return null;
  } catch (e) {
    return cloudText(e);
  }
}

export async function unlinkYoutube(): Promise<string | null> {
  try {
    takeYoutube(await apiRequest("DELETE", "/api/v1/integrations/youtube"));
    return null;
  } catch (e) {
    return cloudText(e);
  }
}

// ---- connected services ----

export async function loadServices(): Promise<void> {
  try {
    const b = obj(await apiRequest("GET", "/api/v1/oauth/connections"));
    const list = (Array.isArray(b.connections) ? b.connections : []).map(obj).filter((c) => typeof c.provider === "string").map((c) => ({
      provider: c.provider as string,
      account: optText(c.account),
      scopes: Array.isArray(c.scopes) ? c.scopes.filter((x): x is string => typeof x === "string") : [],
    }));
    useConnections.setState({ services: { loaded: true, list, error: null } });
  } catch (e) {
    useConnections.setState((s) => ({ services: { ...s.services, loaded: true, error: cloudText(e) } }));
  }
}

const setAttempt = (p: Provider, a: Attempt | null) =>
  useConnections.setState((s) => {
    const attempts = { ...s.attempts };
    if (a) attempts[p] = a;
    else delete attempts[p];
    return { attempts };
  });
const attemptOf = (p: Provider) => useConnections.getState().attempts[p];
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const nameOf = (p: Provider) => PROVIDERS.find((x) => x.id === p)!.name;

/**
 * Connects a service: the cloud starts a sign-in, the browser finishes it, and the page asks about
 * the attempt until it is done, failed or too old. One question at a time; a cancel stops asking.
 */
export async function connectService(provider: Provider): Promise<void> {
  if (attemptOf(provider) && !attemptOf(provider)!.error) return;
  let id: string;
  try {
    const b = obj(await apiRequest("POST", `/api/v1/oauth/${provider}/start`, {}));
    const url = optText(b.url);
    if (typeof b.attemptId !== "string" || !b.attemptId || !url) throw new Error("Tessoray didn't say where to sign in. Try again.");
    id = b.attemptId;
    setAttempt(provider, { id, error: null });
    await shell.openUrl(url);
  } catch (e) {
    setAttempt(provider, { id: "", error: cloudText(e) });
    return;
  }
  for (let tries = 0; ; tries++) {
    if (tries >= ATTEMPT_TRIES) {
      setAttempt(provider, { id, error: `The sign-in with ${nameOf(provider)} took too long. Try again.` });
      return;
    }
    await wait(ATTEMPT_POLL_MS);
    if (attemptOf(provider)?.id !== id) return;  // cancelled, or a new one started
    let status: string;
    try {
      status = String(obj(await apiRequest("GET", "/api/v1/oauth/attempts/" + encodeURIComponent(id))).status ?? "");
    } catch (e) {
      // Offline for a moment: ask again. Any other refusal ends the attempt.
      if (e instanceof ApiError && e.status === 0) continue;
      if (attemptOf(provider)?.id === id) setAttempt(provider, { id, error: cloudText(e) });
      return;
    }
    if (attemptOf(provider)?.id !== id) return;
    if (status === "pending") continue;
    if (status === "connected") {
      setAttempt(provider, null);
      await loadServices();
    } else {
      setAttempt(provider, { id, error: `The sign-in with ${nameOf(provider)} didn't finish. Try again.` });
    }
    return;
  }
}
export const cancelAttempt = (provider: Provider) => setAttempt(provider, null);

export async function disconnectService(provider: Provider): Promise<string | null> {
  try {
    await apiRequest("DELETE", `/api/v1/oauth/${provider}`);
    await loadServices();
    return null;
  } catch (e) {
    return cloudText(e);
  }
}

// ---- Discord ----

export async function loadDiscord(): Promise<void> {
  try {
    const b = obj(await apiRequest("GET", "/api/v1/discord"));
    const channels = (Array.isArray(b.channels) ? b.channels : []).map((c) => optText(obj(c).name)).filter((c): c is string => !!c);
    useConnections.setState((s) => ({
      discord: { loaded: true, linked: true, guild: optText(obj(b.guild).name), channels, error: null },
      waiting: { ...s.waiting, discord: false },
    }));
  } catch (e) {
    const missing = e instanceof ApiError && e.code === "not_linked";
    const error = missing ? null
      : e instanceof ApiError && e.code === "not_configured" ? "The Tessoray Discord bot isn't set up on this server yet." : cloudText(e);
    useConnections.setState({ discord: { loaded: true, linked: false, guild: null, channels: [], error } });
  }
}

/** Opens the page that adds the bot to a server of the streamer's. */
export async function addDiscordBot(): Promise<string | null> {
  try {
    const url = optText(obj(await apiRequest("POST", "/api/v1/discord/start")).url);
    if (!url) return "Tessoray didn't say where to add the bot. Try again.";
    await shell.openUrl(url);
    useConnections.setState((s) => ({ waiting: { ...s.waiting, discord: true } }));
    return null;
  } catch (e) {
    return cloudText(e);
  }
}

/** Everything again, as after "integrations://changed". */
export async function loadConnections(): Promise<void> {
  await Promise.all([loadYoutube(), loadServices(), loadDiscord()]);
}

let listening: Promise<void> = Promise.resolve();

/**
 * The frame's listener, on every route: "integrations://changed" (the app's link back from the
 * browser) re-reads the connections, and a change of anything but YouTube runs `other` too.
 */
export function followConnections(subs: Subscriptions, other: () => void): Promise<void> {
  listening = subs.add("integrations://changed", (e) => {
    void loadConnections();
    if (e.payload !== "youtube") other();
  });
  return listening;
}

/** Settles once the frame listens, so a screen reading now misses no change. */
export const connectionsHeard = (): Promise<void> => listening;

export function resetConnectionsForTests(): void {
  listening = Promise.resolve();
  useConnections.setState(initial());
}
