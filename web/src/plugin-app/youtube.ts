// Plugins' YouTube actions, carried out through the cloud service where the streamer linked the
// channel. A failure is the cloud's own message (ApiError), passed on unchanged.
import { apiRequest, withQuery } from "../bridge/api";
import type { AppCallHandler } from "../plugin-ui";

export const NO_STREAM_TO_CHANGE = "There's no live or scheduled stream to change.";
export const NOT_LIVE = "You're not live right now.";
export const NO_POLL = "There's no poll running.";

const YT = "/api/v1/youtube";
const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;

interface Broadcast {
  id: string;
  status: string;
  scheduledStartTime?: string;
}

async function broadcasts(): Promise<Broadcast[]> {
  const body = await apiRequest<{ broadcasts?: unknown }>("GET", `${YT}/broadcasts`);
  const list = isObject(body) && Array.isArray(body.broadcasts) ? body.broadcasts : [];
  return list.filter((b): b is Broadcast => isObject(b) && typeof b.id === "string" && typeof b.status === "string");
}

const live = (list: Broadcast[]) => list.find((b) => b.status === "live");

/** The live stream, else the scheduled one that starts first. */
function liveOrNext(list: Broadcast[]): Broadcast | undefined {
  const upcoming = list
    .filter((b) => b.status === "upcoming")
    .sort((a, b) => Date.parse(a.scheduledStartTime ?? "") - Date.parse(b.scheduledStartTime ?? "") || 0);
  return live(list) ?? upcoming[0];
}

/** The poll this window started last and hasn't seen end: what end_poll without an id ends. */
let runningPoll: string | null = null;
/** Forgets the running poll (tests). */
export function resetYoutubeForTests(): void {
  runningPoll = null;
}

export const YOUTUBE_CALLS: Record<string, AppCallHandler> = {
  "youtube.send_chat": async (args) => {
    const body = await apiRequest<{ id?: unknown }>("POST", `${YT}/chat`, { text: text(args.text, 200) });
    return { id: isObject(body) ? body.id ?? null : null };
  },
  "youtube.poll": async (args) => {
    const options = Array.isArray(args.options) ? args.options.map((o) => text(o, 35)) : [];
    const poll = await apiRequest<Record<string, unknown>>("POST", `${YT}/polls`, { question: text(args.question, 100), options });
    if (isObject(poll) && typeof poll.id === "string") runningPoll = poll.id;
    return isObject(poll) ? { id: poll.id ?? null, question: poll.question ?? null, options: poll.options ?? [] } : null;
  },
  "youtube.end_poll": async (args) => {
    const id = text(args.id, 200) || runningPoll;
    if (!id) throw new Error(NO_POLL);
    const result = await apiRequest("POST", `${YT}/polls/end`, { id });
    if (id === runningPoll) runningPoll = null;
    return result;
  },
  "youtube.delete_message": async (args) => {
    const author = text(args.author, 40);
    // The message's text only travels with its author: it tells the cloud which one it was.
    const body = author ? { author, text: text(args.text, 500) } : {};
    await apiRequest("DELETE", `${YT}/chat/${encodeURIComponent(text(args.id, 300))}`, body);
    return true;
  },
  "youtube.ban": async (args) => {
    const body: Record<string, unknown> = { channelId: text(args.channelId, 40) };
    if (typeof args.seconds === "number") body.seconds = args.seconds;
    return apiRequest("POST", `${YT}/bans`, body);
  },
  "youtube.unban": async (args) => {
    await apiRequest("DELETE", `${YT}/bans/${encodeURIComponent(text(args.id, 200))}`);
    return true;
  },
  "youtube.edit": async (args) => {
    const change: Record<string, string> = {};
    if (typeof args.title === "string") change.title = text(args.title, 100);
    if (typeof args.description === "string") change.description = text(args.description, 5000);
    const target = liveOrNext(await broadcasts());
    if (!target) throw new Error(NO_STREAM_TO_CHANGE);
    await apiRequest("PATCH", `${YT}/broadcasts/${encodeURIComponent(target.id)}`, change);
    return true;
  },
  "youtube.health": async () => {
    const body = await apiRequest<{ streams?: unknown }>("GET", `${YT}/health`);
    return isObject(body) && Array.isArray(body.streams) ? body.streams : [];
  },
  "youtube.stats": async (args) => {
    let video = typeof args.video === "string" && VIDEO_ID.test(args.video) ? args.video : "";
    if (!video) {
      const now = live(await broadcasts());
      if (!now) throw new Error(NOT_LIVE);
      video = now.id;
    }
    return apiRequest("GET", withQuery(`${YT}/stats`, { video }));
  },
  "youtube.quota": async () => {
    const q = await apiRequest<Record<string, unknown>>("GET", `${YT}/quota`);
    const o = isObject(q) ? q : {};
    return { state: o.state ?? null, usedToday: o.usedToday ?? null, budget: o.budget ?? null, resetsAt: o.resetsAt ?? null };
  },
};
