// Stream records: what a followed stream of the user's own channel did, built up while it runs
// and kept when it ends, with the report made from it. Plain functions over plain values.
import type { ChatMessage, LiveState } from "../live/types";

export const STREAMS_KEY = "tyx.streams.v1";
export const REPORTS_KEY = "tyx.reports.v1";
export const RECORD_LIMIT = 200;
export const STEP_MIN = 1;
const CHATTER_LIMIT = 5000;

/** One stream, with the field names plugins read. */
export interface StreamRecord {
  id: string;
  video_id: string;
  title: string;
  started_at: number;
  ended_at: number;
  minutes: number;
  peak_viewers: number;
  avg_viewers: number;
  likes: number;
  chat_lines: number;
  chatters: number;
  super_chats: number;
  super_chat_totals: Record<string, number>;
  members: number;
  gifts: number;
  clips: number;
  hype_moments: number;
  step_min: number;
  viewers: number[];
  chat: number[];
}

/** A stream still running: its record so far, the chatters seen and the lines since the last sample. */
export interface LiveRecord {
  record: StreamRecord;
  chatterIds: string[];
  linesSinceSample: number;
  lastSampleAt: number;
}

export interface StreamsState {
  streams: StreamRecord[];
  /** Streams in progress, by video id; kept on this computer only. */
  live: Record<string, LiveRecord>;
}

export interface Report {
  id: string;
  video_id: string;
  title: string;
  ended_at: number;
  lines: string[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const NUMBERS = ["started_at", "ended_at", "minutes", "peak_viewers", "avg_viewers", "likes", "chat_lines", "chatters", "super_chats", "members", "gifts"] as const;

export function isRecord(r: unknown): r is StreamRecord {
  return (
    isObj(r) && typeof r.id === "string" && typeof r.video_id === "string" && typeof r.title === "string" &&
    NUMBERS.every((k) => typeof r[k] === "number" && Number.isFinite(r[k])) &&
    isObj(r.super_chat_totals) && Object.values(r.super_chat_totals).every((v) => typeof v === "number") &&
    Array.isArray(r.viewers) && Array.isArray(r.chat)
  );
}

export function checkStreams(s: unknown): StreamsState | null {
  if (!isObj(s) || !Array.isArray(s.streams)) return null;
  if (!s.streams.every(isRecord)) return null;
  const live = isObj(s.live) ? (s.live as Record<string, LiveRecord>) : {};
  return { streams: s.streams as StreamRecord[], live };
}

export function checkReports(s: unknown): { reports: Report[] } | null {
  if (!isObj(s) || !Array.isArray(s.reports)) return null;
  return s.reports.every((r) => isObj(r) && typeof r.id === "string" && Array.isArray(r.lines)) ? { reports: s.reports as Report[] } : null;
}

export function beginRecord(s: LiveState, now: number): LiveRecord {
  const started = typeof s.startedAt === "number" && s.startedAt > 0 ? s.startedAt : now;
  return {
    record: {
      id: `${s.videoId}-${started}`, video_id: s.videoId ?? "", title: s.title ?? "", started_at: started, ended_at: 0, minutes: 0,
      peak_viewers: 0, avg_viewers: 0, likes: 0, chat_lines: 0, chatters: 0, super_chats: 0, super_chat_totals: {},
      members: 0, gifts: 0, clips: 0, hype_moments: 0, step_min: STEP_MIN, viewers: [], chat: [],
    },
    chatterIds: [],
    linesSinceSample: 0,
    lastSampleAt: now,
  };
}

/** A state of the running stream: title, likes and peak now; a viewer and chat sample each step. */
export function takeState(l: LiveRecord, s: LiveState, now: number): LiveRecord {
  const r = { ...l.record };
  if (s.title) r.title = s.title;
  if (typeof s.likes === "number") r.likes = Math.max(r.likes, s.likes);
  const viewers = typeof s.viewers === "number" ? s.viewers : null;
  if (viewers !== null) r.peak_viewers = Math.max(r.peak_viewers, viewers, s.peakViewers ?? 0);
  if (viewers === null || now - l.lastSampleAt < STEP_MIN * 60_000) return { ...l, record: r };
  r.viewers = [...r.viewers, viewers];
  r.chat = [...r.chat, l.linesSinceSample];
  r.avg_viewers = Math.round(r.viewers.reduce((a, b) => a + b, 0) / r.viewers.length);
  return { ...l, record: r, linesSinceSample: 0, lastSampleAt: now };
}

export function takeChat(l: LiveRecord, messages: ChatMessage[]): LiveRecord {
  const r = { ...l.record, super_chat_totals: { ...l.record.super_chat_totals } };
  const ids = new Set(l.chatterIds);
  let lines = 0;
  for (const m of messages) {
    switch (m.kind) {
      case "text":
        lines++;
        if (m.author?.id && ids.size < CHATTER_LIMIT) ids.add(m.author.id);
        break;
      case "superChat":
      case "superSticker":
        r.super_chats++;
        if (m.amount && typeof m.amount.value === "number")
          r.super_chat_totals[m.amount.currency] = Math.round(((r.super_chat_totals[m.amount.currency] ?? 0) + m.amount.value) * 100) / 100;
        break;
      case "member":
        r.members++;
        break;
      case "gift":
        r.gifts += m.count ?? 1;
        break;
    }
  }
  r.chat_lines += lines;
  r.chatters = ids.size;
  return { ...l, record: r, chatterIds: [...ids], linesSinceSample: l.linesSinceSample + lines };
}

export function finishRecord(l: LiveRecord, now: number): StreamRecord {
  const r = { ...l.record, ended_at: now };
  r.minutes = Math.max(0, Math.round((now - r.started_at) / 60_000));
  if (!r.viewers.length) r.avg_viewers = r.peak_viewers;
  return r;
}

const pct = (now: number, before: number) => Math.round(((now - before) / before) * 100);
const versus = (now: number, before: number | undefined) =>
  before === undefined || before <= 0 ? "" : now >= before ? ` (up ${pct(now, before)}% on the last stream)` : ` (down ${-pct(now, before)}% on the last stream)`;

/** The report of a finished stream, against the stream before it. */
export function makeReport(r: StreamRecord, previous: StreamRecord | undefined): Report {
  const money = Object.entries(r.super_chat_totals).map(([c, v]) => `${c} ${v.toFixed(2)}`).join(", ");
  const lines = [
    `${r.minutes} minutes live`,
    `Peak ${r.peak_viewers} viewers, ${r.avg_viewers} on average${versus(r.avg_viewers, previous?.avg_viewers)}`,
    `${r.chat_lines} chat messages from ${r.chatters} chatters${versus(r.chat_lines, previous?.chat_lines)}`,
    r.super_chats ? `${r.super_chats} Super Chats: ${money}` : "No Super Chats",
    `${r.members} new members, ${r.gifts} gifted memberships`,
    `${r.likes} likes`,
  ];
  return { id: r.id, video_id: r.video_id, title: r.title, ended_at: r.ended_at, lines };
}

export interface WeekTotals {
  streams: number;
  minutes: number;
  avg_viewers: number;
  peak: number;
  avg_chatters: number;
  chat_lines: number;
  super_chats: number;
  super_chat_totals: Record<string, number>;
  members: number;
  gifts: number;
}

export function weekTotals(records: StreamRecord[]): WeekTotals {
  const t: WeekTotals = { streams: records.length, minutes: 0, avg_viewers: 0, peak: 0, avg_chatters: 0, chat_lines: 0, super_chats: 0, super_chat_totals: {}, members: 0, gifts: 0 };
  for (const r of records) {
    t.minutes += r.minutes;
    t.peak = Math.max(t.peak, r.peak_viewers);
    t.chat_lines += r.chat_lines;
    t.super_chats += r.super_chats;
    t.members += r.members;
    t.gifts += r.gifts;
    for (const [c, v] of Object.entries(r.super_chat_totals)) t.super_chat_totals[c] = Math.round(((t.super_chat_totals[c] ?? 0) + v) * 100) / 100;
  }
  if (records.length) {
    t.avg_viewers = Math.round(records.reduce((a, r) => a + r.avg_viewers, 0) / records.length);
    t.avg_chatters = Math.round(records.reduce((a, r) => a + r.chatters, 0) / records.length);
  }
  return t;
}

const WEEK = 7 * 86_400_000;

/** What plugins read of the history: the newest records and this week against the one before. */
export function historyForPlugins(records: StreamRecord[], now: number): unknown {
  if (!records.length) return { streams: [], week: null };
  const newest = [...records].sort((a, b) => b.ended_at - a.ended_at).slice(0, RECORD_LIMIT);
  const within = (from: number, to: number) => newest.filter((r) => r.ended_at > now - to && r.ended_at <= now - from);
  return { streams: newest, week: { ...weekTotals(within(0, WEEK)), previous: weekTotals(within(WEEK, 2 * WEEK)) } };
}
