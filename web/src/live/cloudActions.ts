// What the Dashboard asks of the streamer's own YouTube channel, through the cloud service:
// a chat message, a poll started and ended, and the stream's health and the day's allowance for
// the developer's view. A failure is the cloud's own sentence (ApiError), shown unchanged.
import { create } from "zustand";
import { apiRequest } from "../bridge/api";

const YT = "/api/v1/youtube";

/** YouTube's own limits, in characters as the pages count them. */
export const CHAT_LIMIT = 200;
export const QUESTION_LIMIT = 100;
export const ANSWER_LIMIT = 35;
export const MIN_ANSWERS = 2;
export const MAX_ANSWERS = 4;

export const SAY_SOMETHING = "Write a message first.";
export const ASK_SOMETHING = "Write the poll's question.";
export const TWO_ANSWERS = "A poll needs at least two answers.";
export const SAME_ANSWERS = "Each answer must be different.";

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

/** Sends a message to the live stream's chat as the channel; its id when the cloud gives one. */
export async function sendChat(raw: string): Promise<string | null> {
  const text = raw.trim();
  if (!text) throw new Error(SAY_SOMETHING);
  const body = await apiRequest<{ id?: unknown }>("POST", `${YT}/chat`, { text: Array.from(text).slice(0, CHAT_LIMIT).join("") });
  return isObject(body) && typeof body.id === "string" ? body.id : null;
}

export interface Poll {
  id: string;
  question: string;
  options: string[];
}

export interface PollResult {
  id: string;
  question: string;
  options: { text: string; votes: number }[];
}

/** The question and the answers as they will be sent, or the sentence that says what is wrong. */
export function pollDraft(question: string, answers: string[]): { question: string; options: string[] } | string {
  const q = question.trim();
  if (!q) return ASK_SOMETHING;
  const options = answers.map((a) => a.trim()).filter((a) => a.length > 0);
  if (options.length < MIN_ANSWERS) return TWO_ANSWERS;
  if (new Set(options.map((o) => o.toLowerCase())).size !== options.length) return SAME_ANSWERS;
  return { question: q, options };
}

function readPoll(v: unknown, fallback: { question: string; options: string[] }): Poll {
  const o = isObject(v) ? v : {};
  const options = Array.isArray(o.options) ? o.options.filter((x): x is string => typeof x === "string") : [];
  return {
    id: str(o.id),
    question: str(o.question) || fallback.question,
    options: options.length > 0 ? options : fallback.options,
  };
}

function readResult(v: unknown, poll: Poll): PollResult {
  const o = isObject(v) ? v : {};
  const options = Array.isArray(o.options)
    ? o.options.filter(isObject).map((x) => ({ text: str(x.text), votes: typeof x.votes === "number" ? x.votes : 0 }))
    : [];
  return {
    id: str(o.id) || poll.id,
    question: str(o.question) || poll.question,
    options: options.length > 0 ? options : poll.options.map((text) => ({ text, votes: 0 })),
  };
}

/** The poll the Dashboard started and hasn't ended, and the last one it ended. */
export const usePoll = create<{ running: Poll | null; last: PollResult | null }>(() => ({ running: null, last: null }));

export async function startPoll(question: string, answers: string[]): Promise<Poll> {
  const draft = pollDraft(question, answers);
  if (typeof draft === "string") throw new Error(draft);
  const poll = readPoll(await apiRequest("POST", `${YT}/polls`, draft), draft);
  usePoll.setState({ running: poll });
  return poll;
}

export async function endPoll(): Promise<PollResult | null> {
  const poll = usePoll.getState().running;
  if (!poll) return null;
  const result = readResult(await apiRequest("POST", `${YT}/polls/end`, { id: poll.id }), poll);
  usePoll.setState({ running: null, last: result });
  return result;
}

/** Forgets the polls (tests). */
export function resetPollsForTests(): void {
  usePoll.setState({ running: null, last: null });
}

export interface StreamHealth {
  id: string;
  title: string;
  status: string;
  health: string;
  resolution: string;
  frameRate: string;
  issues: string[];
}

/** The channel's stream keys and how YouTube receives each. */
export async function streamHealth(): Promise<StreamHealth[]> {
  const body = await apiRequest<{ streams?: unknown }>("GET", `${YT}/health`);
  const list = isObject(body) && Array.isArray(body.streams) ? body.streams.filter(isObject) : [];
  return list.map((s) => ({
    id: str(s.id),
    title: str(s.title),
    status: str(s.status),
    health: str(s.health),
    resolution: str(s.resolution),
    frameRate: str(s.frameRate),
    issues: Array.isArray(s.issues)
      ? s.issues.map((i) => (typeof i === "string" ? i : isObject(i) ? str(i.description) || str(i.type) : "")).filter(Boolean)
      : [],
  }));
}

export interface Quota {
  state: string;
  usedToday: number;
  budget: number;
  resetsAt: string;
}

/** How much of the day's YouTube allowance the channel has used. */
export async function quota(): Promise<Quota> {
  const q = await apiRequest("GET", `${YT}/quota`);
  const o = isObject(q) ? q : {};
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { state: str(o.state), usedToday: n(o.usedToday), budget: n(o.budget), resetsAt: str(o.resetsAt) };
}
