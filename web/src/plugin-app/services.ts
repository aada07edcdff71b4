// Plugins' use of the services the streamer connected (Spotify, Google) and of the Tessoray
// Discord bot, carried out through the cloud service. Using a service needs the streamer's yes
// in a dialog, kept per plugin and provider with the permissions it covered.
import { create } from "zustand";
import { ApiError, apiRequest } from "../bridge/api";
import { useApp } from "../app/appState";
import { pageStorage } from "../storage/keys";
import type { AppCallHandler } from "../plugin-ui";

export type Provider = "spotify" | "google";
export const PROVIDER_NAMES: Record<Provider, string> = { spotify: "Spotify", google: "Google" };
/** Each provider's permissions a plugin may ask for, with what the dialog says of each. */
export const KNOWN_SCOPES: Record<Provider, Record<string, string>> = {
  spotify: {
    "user-read-currently-playing": "See the song that's playing",
    "user-read-playback-state": "See what your players are doing",
    "user-modify-playback-state": "Play, pause and skip songs",
    "playlist-read-private": "See your private playlists",
    "user-read-recently-played": "See what you played lately",
  },
  google: {
    sheets: "See and change your Google Sheets",
    "calendar.readonly": "See your calendar",
    "drive.file": "Files in your Drive that this plugin made or you open with it",
  },
};

export const SIGN_IN_FIRST = "Sign in to Tessoray first.";
export const SAID_NO = "You said no.";
export const CONSENTS_KEY = "tyx.integrations.v1";
const CONNECTIONS_FRESH_MS = 5_000;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
const signedIn = () => useApp.getState().auth.status === "signed_in";

/** One cloud error as the sentence a plugin gets, by its code. */
export function serviceError(e: unknown, service: string): string {
  if (!(e instanceof ApiError)) return e instanceof Error && e.message ? e.message : "It didn't work.";
  const discord = service === "Discord";
  switch (e.code) {
    case "offline": return "Can't reach Tessoray right now.";
    case "unauthorized": case "invalid_token": return SIGN_IN_FIRST;
    case "not_configured":
      return discord ? "The Tessoray Discord bot isn't set up on this server yet." : `Connecting ${service} isn't set up on Tessoray's server yet.`;
    case "not_linked": return discord ? "Add the Tessoray bot to your Discord server first (Connections)." : `Connect your ${service} first (Connections).`;
    case "rate_limited": {
      const after = isObject(e.details) && typeof e.details.retryAfterSec === "number" ? Math.ceil(e.details.retryAfterSec) : 0;
      return `${service} asks to slow down.` + (after > 0 ? ` Try again in ${after} s.` : " Try again in a moment.");
    }
    case "not_found": case "validation_error": case "forbidden": case "bot_missing": return e.message;
    default: return e.status >= 500 ? `${service} didn't answer properly. Try again in a moment.` : e.message || "It didn't work.";
  }
}

async function cloud<T>(service: string, method: string, path: string, body?: unknown): Promise<T> {
  try {
    return await apiRequest<T>(method, path, body);
  } catch (e) {
    throw new Error(serviceError(e, service));
  }
}

// ---- consents ----

type Consents = Record<string, Partial<Record<Provider, string[]>>>;
function readConsents(): Consents {
  try {
    const v = JSON.parse(pageStorage()?.getItem(CONSENTS_KEY) ?? "{}") as unknown;
    return isObject(v) ? (v as Consents) : {};
  } catch {
    return {};
  }
}
function allowed(plugin: string, provider: Provider): string[] | null {
  const s = readConsents()[plugin]?.[provider];
  return Array.isArray(s) ? s : null;
}
function remember(plugin: string, provider: Provider, scopes: string[]): void {
  const all = readConsents();
  const had = all[plugin]?.[provider] ?? [];
  all[plugin] = { ...(all[plugin] ?? {}), [provider]: [...new Set([...had, ...scopes])] };
  try {
    pageStorage()?.setItem(CONSENTS_KEY, JSON.stringify(all));
  } catch {
    // asked again next time
  }
}

// ---- connections ----

interface Connection { provider: string; account: string | null; scopes: string[] }
let connections: { at: number; list: Connection[] } | null = null;
export function resetServicesForTests(): void {
  connections = null;
  useOauthAsks.setState({ asks: [] });
}
async function connectionList(): Promise<Connection[]> {
  if (connections && Date.now() - connections.at < CONNECTIONS_FRESH_MS) return connections.list;
  const body = await cloud<{ connections?: unknown }>("Tessoray", "GET", "/api/v1/oauth/connections");
  const list = isObject(body) && Array.isArray(body.connections) ? body.connections : [];
  const read = list.filter(isObject).map((c) => ({
    provider: text(c.provider, 20), account: typeof c.account === "string" ? c.account : null,
    scopes: Array.isArray(c.scopes) ? c.scopes.filter((s): s is string => typeof s === "string") : [],
  }));
  connections = { at: Date.now(), list: read };
  return read;
}

// ---- the dialog's queue ----

export interface OauthAsk {
  key: number;
  plugin: string;
  pluginName: string;
  provider: Provider;
  scopes: string[];
  waiters: Array<(yes: boolean) => void>;
  answer: (yes: boolean) => void;
}
export const useOauthAsks = create<{ asks: OauthAsk[] }>(() => ({ asks: [] }));
let nextAsk = 1;

function ask(plugin: string, pluginName: string, provider: Provider, scopes: string[]): Promise<boolean> {
  return new Promise((resolve) => {
    // A second ask of the same plugin for the same service joins the one waiting, scopes merged.
    const same = useOauthAsks.getState().asks.find((a) => a.plugin === plugin && a.provider === provider);
    if (same) {
      same.waiters.push(resolve);
      useOauthAsks.setState((s) => ({
        asks: s.asks.map((a) => (a === same ? Object.assign(same, { scopes: [...new Set([...same.scopes, ...scopes])] }) : a)),
      }));
      return;
    }
    const key = nextAsk++;
    const entry: OauthAsk = {
      key, plugin, pluginName, provider, scopes, waiters: [resolve],
      answer: (yes) => {
        useOauthAsks.setState((s) => ({ asks: s.asks.filter((a) => a.key !== key) }));
        for (const w of entry.waiters) w(yes);
      },
    };
    useOauthAsks.setState((s) => ({ asks: [...s.asks, entry] }));
  });
}

function readScopes(provider: Provider, v: unknown): string[] {
  const name = PROVIDER_NAMES[provider];
  const list = (Array.isArray(v) ? v : typeof v === "string" ? [v] : []).map((s) => text(s, 100).trim()).filter(Boolean);
  const scopes = [...new Set(list)];
  if (scopes.length === 0) throw new Error(`Say which ${name} permissions it needs.`);
  if (scopes.length > 10) throw new Error(`Ask for 10 ${name} permissions at most.`);
  for (const s of scopes) if (!Object.hasOwn(KNOWN_SCOPES[provider], s)) throw new Error(`${name} has no permission called "${s}".`);
  return scopes;
}

function readProvider(v: unknown): Provider {
  const p = text(v, 20);
  if (p !== "spotify" && p !== "google") throw new Error('The service is "spotify" or "google".');
  return p;
}

// ---- the kinds ----

const EMBED_TEXT = "The embed is a table of title, description, url, color and image.";

export const SERVICE_CALLS: Record<string, AppCallHandler> = {
  "oauth.connect": async (args, call) => {
    const provider = readProvider(args.provider);
    const scopes = readScopes(provider, args.scopes);
    if (!signedIn()) throw new Error(SIGN_IN_FIRST);
    const before = allowed(call.plugin, provider);
    if (!before || !scopes.every((s) => before.includes(s))) {
      if (!(await ask(call.plugin, call.name, provider, scopes))) throw new Error(SAID_NO);
      remember(call.plugin, provider, scopes);
    }
    const name = PROVIDER_NAMES[provider];
    const held = await cloud<{ account?: unknown }>(name, "POST", `/api/v1/oauth/${provider}`, { scopes });
    connections = null;
    return { provider, account: isObject(held) && typeof held.account === "string" ? held.account : null };
  },
  "oauth.status": async (args, call) => {
    const provider = text(args.provider, 20);
    if (!signedIn()) return { connected: false, account: null, scopes: [] };
    const c = (await connectionList()).find((x) => x.provider === provider);
    if (!c) return { connected: false, account: null, scopes: [] };
    const mine = provider === "spotify" || provider === "google" ? allowed(call.plugin, provider) : null;
    return { connected: true, account: mine ? c.account : null, scopes: c.scopes };
  },
  "discord.send": async (args) => {
    const channel = text(args.channel, 110).trim();
    if (!channel) throw new Error("Say which channel: its name (like #general) or its id.");
    const body: Record<string, unknown> = { channel, text: text(args.text, 8000) };
    if (args.embed !== undefined && args.embed !== null) {
      if (!isObject(args.embed)) throw new Error(EMBED_TEXT);
      const e = args.embed;
      body.embed = {
        title: text(e.title, 1000), description: text(e.description, 8000), url: text(e.url, 2048),
        color: text(e.color, 7), image: text(e.image, 2048),
      };
    }
    if (!(body.text as string).trim() && !body.embed) throw new Error("There's nothing to post: give a message or an embed.");
    const sent = await cloud<{ id?: unknown }>("Discord", "POST", "/api/v1/discord/send", body);
    return { id: isObject(sent) ? sent.id ?? null : null };
  },
  "discord.channels": async () => {
    try {
      const r = await apiRequest<{ guild?: unknown; channels?: unknown }>("GET", "/api/v1/discord");
      return { guild: isObject(r) ? r.guild ?? null : null, channels: isObject(r) && Array.isArray(r.channels) ? r.channels : [] };
    } catch (e) {
      if (e instanceof ApiError && e.code === "not_linked") return { guild: null, channels: [] };
      throw new Error(serviceError(e, "Discord"));
    }
  },
};
