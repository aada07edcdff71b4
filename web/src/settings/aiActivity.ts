// The AI's side of the account as the AI tab reads it: whether the AI is on and the credits
// left ("ai", "ai/enable"), the work waiting or running now ("ai/jobs"), a cheap reading of what
// is going on ("ai/live"), read every few seconds to know when the lists changed, and the
// finished work ("ai/history").
import { apiRequest, withQuery } from "../bridge/api";

export const LIVE_EVERY_MS = 3000;
export const HISTORY_PAGE = 20;
export const HISTORY_MOST = 100;

export interface AiAccount {
  enabled: boolean;
  left: number | null;
  monthly: number | null;
  resetsAt: string | null;
}

export interface AiJob {
  id: string;
  title: string;
  mode: string;
  status: string;
  createdAt: number | null;
  finishedAt: number | null;
  credits: number | null;
  error: string | null;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const text = (v: unknown) => (typeof v === "string" ? v : null);

export function readAccount(v: unknown): AiAccount {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const credits = (o.credits && typeof o.credits === "object" ? o.credits : {}) as Record<string, unknown>;
  return { enabled: o.enabled === true, left: num(credits.left), monthly: num(credits.monthly), resetsAt: text(o.resetsAt) };
}

/** The jobs of an answer; entries without an id are not shown. */
export function readJobs(v: unknown): AiJob[] {
  const list = (v as { jobs?: unknown } | null)?.jobs;
  if (!Array.isArray(list)) return [];
  const out: AiJob[] = [];
  for (const j of list) {
    const o = (j && typeof j === "object" ? j : {}) as Record<string, unknown>;
    const id = text(o.id);
    if (!id) continue;
    out.push({
      id,
      title: text(o.title) || "AI request",
      mode: text(o.mode) ?? "ask",
      status: text(o.status) ?? "queued",
      createdAt: num(o.createdAt),
      finishedAt: num(o.finishedAt),
      credits: num(o.credits),
      error: text(o.error),
    });
  }
  return out;
}

export const getAccount = async () => readAccount(await apiRequest("GET", "/api/v1/ai"));
export const setEnabled = async (enabled: boolean) => readAccount(await apiRequest("POST", "/api/v1/ai/enable", { enabled }));
export const getWorking = async () => readJobs(await apiRequest("GET", "/api/v1/ai/jobs"));
export const getHistory = async (limit: number) =>
  readJobs(await apiRequest("GET", withQuery("/api/v1/ai/history", { limit: Math.min(HISTORY_MOST, Math.max(1, Math.round(limit))) })));
export const cancelJob = (id: string) => apiRequest("POST", "/api/v1/ai/jobs/" + encodeURIComponent(id) + "/cancel");

/** What "ai/live" tells: a mark that changes whenever any job starts, ends or is added. */
export async function getLiveMark(): Promise<string> {
  const b = (await apiRequest<Record<string, unknown>>("GET", "/api/v1/ai/live")) ?? {};
  return `${num(b.running) ?? 0}/${num(b.queued) ?? 0}/${num(b.changedAt) ?? 0}`;
}

/**
 * Reads the live mark at once and every LIVE_EVERY_MS while the document is visible, never two
 * readings at once, and calls `changed` when the mark differs from the one before (the first
 * reading counts as a change only when `changed` wasn't told the lists already).
 */
export class LiveWatch {
  private timer: unknown = null;
  private busy = false;
  private mark: string | null = null;
  private stopped = false;
  constructor(
    private readonly o: {
      read: () => Promise<string>;
      changed: () => void;
      isVisible: () => boolean;
      setInterval: (f: () => void, ms: number) => unknown;
      clearInterval: (h: unknown) => void;
    },
  ) {}
  start(): void {
    void this.tick();
    this.timer = this.o.setInterval(() => void this.tick(), LIVE_EVERY_MS);
  }
  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.o.clearInterval(this.timer);
    this.timer = null;
  }
  /** A visible document again: read at once rather than at the next turn. */
  visibilityChanged(): void {
    if (this.o.isVisible()) void this.tick();
  }
  private async tick(): Promise<void> {
    if (this.busy || this.stopped || !this.o.isVisible()) return;
    this.busy = true;
    try {
      const mark = await this.o.read();
      if (!this.stopped && this.mark !== null && mark !== this.mark) this.o.changed();
      this.mark = mark;
    } catch {
      // A missed reading changes nothing; the next turn asks again.
    } finally {
      this.busy = false;
    }
  }
}
