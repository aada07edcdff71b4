// Beta Lab's trial features as plain logic: the hype meter, the question queue and the chat poll.
// The frame feeds them chat lines; the overlays read their values.
import type { ChatMessage } from "../live/types";

export const lineOf = (m: ChatMessage) => (m.parts ?? []).map((p) => (p.t === "text" ? p.text : p.label)).join("").trim();

// ---- hype moments ---------------------------------------------------------------------------

export const HYPE_WINDOW_MS = 10_000;
/** A moment is marked at most once in this time, however long the rush lasts. */
export const MOMENT_GAP_MS = 60_000;

/**
 * Chat lines per minute over the last ten seconds, as 0..100 of the threshold; crossing the
 * threshold marks a moment.
 */
export class HypeMeter {
  private times: number[] = [];
  private lastMoment = -Infinity;

  constructor(public threshold: number) {}

  /** Takes lines at a time; answers the rate when a moment was marked now, else null. */
  take(count: number, now: number): number | null {
    for (let i = 0; i < count; i++) this.times.push(now);
    this.drop(now);
    const rate = this.rate(now);
    if (rate >= this.threshold && now - this.lastMoment >= MOMENT_GAP_MS) {
      this.lastMoment = now;
      return rate;
    }
    return null;
  }

  rate(now: number): number {
    this.drop(now);
    return Math.round((this.times.length * 60_000) / HYPE_WINDOW_MS);
  }

  /** The meter the overlays show: 0..100. */
  level(now: number): number {
    if (this.threshold <= 0) return 0;
    return Math.min(100, Math.round((this.rate(now) / this.threshold) * 100));
  }

  private drop(now: number) {
    let i = 0;
    while (i < this.times.length && now - this.times[i] >= HYPE_WINDOW_MS) i++;
    if (i) this.times.splice(0, i);
    // A flood keeps at most what the window can show; the rate beyond it changes nothing.
    if (this.times.length > 10_000) this.times.splice(0, this.times.length - 10_000);
  }
}

// ---- questions ------------------------------------------------------------------------------

export interface Question {
  id: string;
  name: string;
  text: string;
  ts: number;
}
export const QUESTION_LIMIT = 100;

/** The question in a chat line that starts with "Q:" or "?", or null. */
export function questionOf(m: ChatMessage): Question | null {
  if (m.kind !== "text" && m.kind !== "superChat") return null;
  const line = lineOf(m);
  let text: string | null = null;
  if (/^q:/i.test(line)) text = line.slice(2);
  else if (line.startsWith("?")) text = line.slice(1);
  text = text?.trim() ?? null;
  if (!text) return null;
  return { id: `${m.streamId}/${m.id}`, name: m.author?.name ?? "", text: text.slice(0, 300), ts: m.ts };
}

/** Adds a question unless that viewer asked the same already; the oldest go past the limit. */
export function enqueue(queue: Question[], q: Question): Question[] {
  const same = (x: Question) => x.id === q.id || (x.name === q.name && x.text.toLowerCase() === q.text.toLowerCase());
  if (queue.some(same)) return queue;
  return [...queue, q].slice(-QUESTION_LIMIT);
}

// ---- polls ----------------------------------------------------------------------------------

export interface Poll {
  question: string;
  options: string[];
  open: boolean;
  /** Each voter's choice (an option's index); a new vote replaces the earlier one. */
  votes: Record<string, number>;
}

export const MAX_OPTIONS = 4;

/**
 * The option a chat line votes for: its number ("2", "!vote 2") or its label (case ignored), or
 * null when it votes for none.
 */
export function voteOf(poll: Poll, text: string): number | null {
  const t = text.trim().toLowerCase().replace(/^!vote\s+/, "");
  if (/^[0-9]+$/.test(t)) {
    const n = Number(t);
    return n >= 1 && n <= poll.options.length ? n - 1 : null;
  }
  const i = poll.options.findIndex((o) => o.trim().toLowerCase() === t);
  return i >= 0 ? i : null;
}

export function castVotes(poll: Poll, messages: ChatMessage[]): Poll {
  if (!poll.open) return poll;
  let votes: Record<string, number> | null = null;
  for (const m of messages) {
    if (m.kind !== "text" || !m.author?.id) continue;
    const v = voteOf(poll, lineOf(m));
    if (v === null) continue;
    votes ??= { ...poll.votes };
    votes[m.author.id] = v;
  }
  return votes ? { ...poll, votes } : poll;
}

export function tally(poll: Poll): number[] {
  const counts = poll.options.map(() => 0);
  for (const v of Object.values(poll.votes)) if (v >= 0 && v < counts.length) counts[v]++;
  return counts;
}

/** The poll as the overlays receive it. */
export function pollPayload(poll: Poll | null) {
  if (!poll) return null;
  const counts = tally(poll);
  return { question: poll.question.slice(0, 120), open: poll.open, options: poll.options.slice(0, MAX_OPTIONS).map((label, i) => ({ label: label.slice(0, 60), votes: counts[i] })) };
}

// ---- points commands ------------------------------------------------------------------------

/** "!give @Name 50" (the "@" optional): who gets how many; null when the line isn't one. */
export function giveOf(text: string): { to: string; amount: number } | null {
  const m = /^!give\s+@?(\S+)\s+([0-9]{1,9})$/i.exec(text.trim());
  if (!m) return null;
  const amount = Number(m[2]);
  return amount > 0 ? { to: m[1], amount } : null;
}
