// Beta Lab at work: which trial features are on ("tyx.beta.v1") and each feature's own key. The
// frame feeds new chat lines here; the overlays get the hype meter, the shown question and the poll.
import { create } from "zustand";
import { failureText, invoke } from "../bridge";
import { readStored, writeStored } from "../chat-actions/stored";
import type { ChatMessage } from "../live/types";
import { setBetaOverlay } from "../overlays/frame";
import { PLUGIN_APP_CALLS } from "../plugin-app";
import { pageStorage } from "../storage/keys";
import { HypeMeter, castVotes, enqueue, giveOf, lineOf, pollPayload, questionOf, type Poll, type Question } from "./features";

export type Feature = "clips" | "hype" | "questions" | "polls" | "points" | "tts" | "recap";
export const FEATURES: ReadonlyArray<{ id: Feature; label: string; what: string }> = [
  { id: "clips", label: "Clips", what: "Mark a moment and save OBS's replay buffer." },
  { id: "hype", label: "Hype moments", what: "When chat speeds past your threshold, the moment is marked." },
  { id: "questions", label: "Questions", what: "Chat lines starting with \"Q:\" or \"?\" are collected; show one on stream." },
  { id: "polls", label: "Polls", what: "Viewers vote in chat with a number or an option's name; the result shows on stream." },
  { id: "points", label: "Points commands", what: "Viewers give points to each other with \"!give @name 50\"." },
  { id: "tts", label: "Read out Super Chats", what: "Super Chats over your minimum are read out with the computer's voice." },
  { id: "recap", label: "Recap", what: "After a stream, a summary from its record." },
];

export const KEYS = {
  switches: "tyx.beta.v1",
  clips: "tyx.beta.clips.v1",
  hype: "tyx.beta.hype.v1",
  questions: "tyx.beta.questions.v1",
  polls: "tyx.beta.polls.v1",
  points: "tyx.beta.points.v1",
  tts: "tyx.beta.tts.v1",
} as const;

export interface Moment { ts: number; label: string; path?: string }
export interface BetaState {
  on: Record<Feature, boolean>;
  clips: Moment[];
  hype: { threshold: number; moments: Moment[] };
  questions: { queue: Question[]; shown: Question | null };
  poll: Poll | null;
  tts: { min: number };
  notice: string | null;
  loaded: boolean;
  level: number;
}

const OFF: Record<Feature, boolean> = { clips: false, hype: false, questions: false, polls: false, points: false, tts: false, recap: false };
const fresh = (): BetaState => ({
  on: { ...OFF }, clips: [], hype: { threshold: 120, moments: [] }, questions: { queue: [], shown: null }, poll: null, tts: { min: 5 }, notice: null, loaded: false, level: 0,
});
export const useBeta = create<BetaState>(fresh);

export const DAMAGED_BETA = "Some Beta Lab settings couldn't be read, so they started fresh. The old copy was kept aside.";

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const checkOn = (s: unknown) => (isObj(s) && Object.values(s).every((v) => typeof v === "boolean") ? { ...OFF, ...(s as Partial<Record<Feature, boolean>>) } : null);
const checkMoments = (s: unknown) => (isObj(s) && Array.isArray(s.moments) && s.moments.every((m) => isObj(m) && typeof m.ts === "number") ? (s.moments as Moment[]) : null);
const checkHype = (s: unknown) => (isObj(s) && typeof s.threshold === "number" && s.threshold > 0 && checkMoments(s) ? { threshold: s.threshold, moments: checkMoments(s)! } : null);
const isQuestion = (q: unknown) => isObj(q) && typeof q.id === "string" && typeof q.text === "string" && typeof q.name === "string";
const checkQuestions = (s: unknown) =>
  isObj(s) && Array.isArray(s.queue) && s.queue.every(isQuestion) && (s.shown === null || isQuestion(s.shown)) ? (s as unknown as BetaState["questions"]) : null;
const checkPoll = (s: unknown): { poll: Poll | null } | null => {
  if (!isObj(s)) return null;
  const p = s.poll;
  if (p === null) return { poll: null };
  const ok = isObj(p) && typeof p.question === "string" && Array.isArray(p.options) && p.options.every((o) => typeof o === "string") &&
    typeof p.open === "boolean" && isObj(p.votes) && Object.values(p.votes).every((v) => typeof v === "number");
  return ok ? { poll: p as unknown as Poll } : null;
};
const checkTts = (s: unknown) => (isObj(s) && typeof s.min === "number" && s.min >= 0 ? { min: s.min } : null);

export function loadBeta(storage: Storage | null = pageStorage()): void {
  if (useBeta.getState().loaded) return;
  const d = fresh();
  const on = readStored(storage, KEYS.switches, checkOn, () => d.on);
  const clips = readStored(storage, KEYS.clips, (s) => checkMoments(s), () => d.clips);
  const hype = readStored(storage, KEYS.hype, checkHype, () => d.hype);
  const questions = readStored(storage, KEYS.questions, checkQuestions, () => d.questions);
  const poll = readStored(storage, KEYS.polls, checkPoll, () => ({ poll: null }));
  const tts = readStored(storage, KEYS.tts, checkTts, () => d.tts);
  const damaged = [on, clips, hype, questions, poll, tts].some((r) => r.damaged);
  useBeta.setState({
    on: on.value, clips: clips.value, hype: hype.value, questions: questions.value, poll: poll.value.poll, tts: tts.value,
    notice: damaged ? DAMAGED_BETA : null, loaded: true,
  });
  meter.threshold = hype.value.threshold;
  pushOverlay();
}

const save = {
  on: (s: BetaState) => writeStored(pageStorage(), KEYS.switches, s.on),
  clips: (s: BetaState) => writeStored(pageStorage(), KEYS.clips, { moments: s.clips }),
  hype: (s: BetaState) => writeStored(pageStorage(), KEYS.hype, s.hype),
  questions: (s: BetaState) => writeStored(pageStorage(), KEYS.questions, s.questions),
  poll: (s: BetaState) => writeStored(pageStorage(), KEYS.polls, { poll: s.poll }),
  tts: (s: BetaState) => writeStored(pageStorage(), KEYS.tts, s.tts),
};

function update(part: keyof typeof save, change: Partial<BetaState>): void {
  useBeta.setState(change);
  save[part](useBeta.getState());
  pushOverlay();
}

let meter = new HypeMeter(120);
let now = () => Date.now();

/** The overlays' values: each only while its feature is on. */
function pushOverlay(): void {
  const s = useBeta.getState();
  setBetaOverlay({
    hype: s.on.hype ? meter.level(now()) : null,
    question: s.on.questions && s.questions.shown ? { name: s.questions.shown.name.slice(0, 60), text: s.questions.shown.text.slice(0, 300) } : null,
    poll: s.on.polls ? pollPayload(s.poll) : null,
  });
}

export const setFeature = (f: Feature, on: boolean) => update("on", { on: { ...useBeta.getState().on, [f]: on } });
export const setHypeThreshold = (threshold: number) => {
  meter.threshold = Math.max(1, threshold);
  update("hype", { hype: { ...useBeta.getState().hype, threshold: meter.threshold } });
};
export const setTtsMin = (min: number) => update("tts", { tts: { min: Math.max(0, min) } });
export const showQuestion = (q: Question | null) => {
  const s = useBeta.getState().questions;
  update("questions", { questions: { queue: q ? s.queue.filter((x) => x.id !== q.id) : s.queue, shown: q } });
};
export const dropQuestion = (q: Question) => {
  const s = useBeta.getState().questions;
  update("questions", { questions: { ...s, queue: s.queue.filter((x) => x.id !== q.id) } });
};
export const startPoll = (question: string, options: string[]) =>
  update("poll", { poll: { question: question.trim(), options: options.map((o) => o.trim()).filter(Boolean), open: true, votes: {} } });
export const closePoll = () => {
  const p = useBeta.getState().poll;
  if (p) update("poll", { poll: { ...p, open: false } });
};
export const clearPoll = () => update("poll", { poll: null });

/** Marks a moment and asks OBS to save its replay buffer; answers the sentence to show. */
export async function saveClip(label = "Clip"): Promise<string> {
  const ts = now();
  try {
    await invoke("obs_request", { kind: "SaveReplayBuffer", data: null });
    const last = (await invoke("obs_request", { kind: "GetLastReplayBufferReplay", data: null }).catch(() => null)) as { savedReplayPath?: string } | null;
    const m: Moment = { ts, label, ...(last?.savedReplayPath ? { path: last.savedReplayPath } : {}) };
    update("clips", { clips: [m, ...useBeta.getState().clips].slice(0, 100) });
    return "Saved.";
  } catch (e) {
    return failureText(e, "The clip couldn't be saved.");
  }
}

export async function revealClip(path: string): Promise<string | null> {
  try {
    await invoke("obs_reveal_clip", { path });
    return null;
  } catch (e) {
    return failureText(e);
  }
}

const speak = (text: string) =>
  Promise.resolve(PLUGIN_APP_CALLS["tts.say"]({ text }, { plugin: "", name: "Beta Lab", id: 0, kind: "tts.say", args: { text } })).catch(() => {});

/** The frame's feed of new chat lines. */
export function feedBeta(messages: ChatMessage[]): void {
  const s = useBeta.getState();
  if (!s.loaded) return;
  const t = now();
  if (s.on.hype) {
    const rate = meter.take(messages.filter((m) => m.kind === "text").length, t);
    if (rate !== null) update("hype", { hype: { ...s.hype, moments: [{ ts: t, label: `${rate} lines a minute` }, ...s.hype.moments].slice(0, 100) } });
  }
  if (s.on.questions) {
    let queue = s.questions.queue;
    for (const m of messages) {
      const q = questionOf(m);
      if (q) queue = enqueue(queue, q);
    }
    if (queue !== s.questions.queue) update("questions", { questions: { ...s.questions, queue } });
  }
  if (s.on.polls && s.poll?.open) {
    const poll = castVotes(s.poll, messages);
    if (poll !== s.poll) update("poll", { poll });
  }
  if (s.on.points) {
    for (const m of messages) {
      const g = m.kind === "text" ? giveOf(lineOf(m)) : null;
      if (g && m.author)
        void invoke("points_transfer", { fromId: m.author.id, fromName: m.author.name, toId: "", toName: g.to, amount: g.amount, reason: "!give" }).catch(() => {});
    }
  }
  if (s.on.tts) {
    for (const m of messages)
      if (m.kind === "superChat" && (m.amount?.value ?? 0) >= s.tts.min) void speak(`${m.author?.name ?? "Someone"} says: ${lineOf(m)}`);
  }
  if (s.on.hype) pushOverlay();
}

export function resetBetaForTests(clock?: () => number): void {
  useBeta.setState(fresh(), true);
  now = clock ?? (() => Date.now());
  meter = new HypeMeter(120);
}
