// The shared live data that every running overlay sees: built from the followed streams, their
// chat and the recent activity 500 ms after the first change, and sent only when it differs
// from the last one sent.
import type { ActivityEvent } from "../activity/store";
import type { LiveData } from "../live/store";
import type { ChatMessage, LiveState } from "../live/types";
import { checkAvatar } from "../overlay-host/payload";

export const LIVE_DELAY_MS = 500;
const PALETTE = ["#FB7185", "#F59E0B", "#A78BFA", "#22D3EE", "#F472B6", "#84CC16", "#60A5FA", "#FB923C"];

export function nameColor(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(31, h) + name.charCodeAt(i)) >>> 0;
  return PALETTE[h % 8];
}

/** "1.2K subscribers" → 1200; null when there is no number. */
export function subscriberCount(text: string | null | undefined): number | null {
  const m = /([0-9]+(?:[.,][0-9]+)?)\s*([KMB])?/i.exec(text ?? "");
  if (!m) return null;
  const n = Number(m[1].replace(",", "."));
  const mult = { K: 1e3, M: 1e6, B: 1e9 }[(m[2] ?? "").toUpperCase() as "K" | "M" | "B"] ?? 1;
  return Math.round(n * mult);
}

const textOf = (m: ChatMessage) => m.parts.map((p) => (p.t === "text" ? p.text : p.label)).join("").trim();
const cut = (s: string, n: number) => [...s].slice(0, n).join("");

function chatLine(m: ChatMessage) {
  const paid = m.kind === "superChat" || m.kind === "superSticker";
  const body = textOf(m);
  const text = paid && m.amountText ? (body ? m.amountText + " · " + body : m.amountText) : body;
  const a = m.author;
  const color = paid
    ? (m.color && /^#[0-9A-Fa-f]{6}$/.test(m.color) ? m.color : "#FFD54F")
    : a.owner ? "#FFD54F" : a.moderator ? "#5EA7FF" : a.member ? "#34D399" : nameColor(a.name);
  const roles = [a.owner && "owner", a.moderator && "mod", a.member && "member", a.verified && "verified"].filter(Boolean) as string[];
  return {
    name: a.name, color, badge: a.owner ? "owner" : a.moderator ? "mod" : a.member ? "member" : undefined, roles,
    memberBadge: checkAvatar(a.memberBadge), text: cut(text, 300), avatar: checkAvatar(a.avatar), id: cut(m.streamId + "/" + m.id, 120),
  };
}

/** The activity types the overlays show, by the name the overlays give each. */
const EVENT_TYPE: Record<string, string> = {
  superchat: "superchat", supersticker: "supersticker", "member.new": "member", "member.gift": "gift",
  "member.milestone": "milestone", "subscriber.new": "subscriber",
};

/** An amount as the overlays write it: in its currency's own form where the currency is known. */
export function moneyText(value: number, currency: string): string {
  try {
    return new Intl.NumberFormat(undefined, { style: "currency", currency }).format(value);
  } catch {
    return `${value} ${currency}`;
  }
}

const amountOf = (e: ActivityEvent) => e.amountText ?? (e.amount ? moneyText(e.amount.value, e.amount.currency) : "");

export type Goals = Record<string, { title: string; current: number; target: number }>;

/** An event the overlays' alerts show, as the live data carries it. */
export interface FeedEvent {
  id: string; ts: number; type: string; name: string; amount: string; value: number; message: string; text: string;
}

/** The overlay values of running plugins, by plugin id, for {{plugin.<id>.<name>}}. */
export type PluginValues = Record<string, Record<string, boolean | number | string>>;

/** What Beta Lab's switched-on features show on stream. */
export interface BetaOverlay {
  hype: number | null;
  question: { name: string; text: string } | null;
  poll: { question: string; open: boolean; options: Array<{ label: string; votes: number }> } | null;
}
export const NO_BETA: BetaOverlay = { hype: null, question: null, poll: null };

/** The live caption: the latest words said, and their translation when one was chosen. */
export interface LiveCaption { text: string; translated: string | null }

export function buildLive(data: LiveData, now: number, goals: Goals = {}, extra: readonly FeedEvent[] = [],
  plugins: PluginValues = {}, beta: BetaOverlay = NO_BETA, captions: LiveCaption | null = null,
  activity: readonly ActivityEvent[] = []) {
  const stream: LiveState | undefined = data.streams.find((s) => s.phase === "live") ?? data.streams[0];
  const chat = data.messages.slice(-60).map(chatLine).filter((l) => l.text !== "").slice(-30);
  const shown = activity.filter((e) => EVENT_TYPE[e.type]).sort((a, b) => b.ts - a.ts);
  const events: FeedEvent[] = [
    ...extra,
    ...shown.slice(0, 20).map((e) => ({
      id: e.id, ts: e.ts, type: EVENT_TYPE[e.type], name: e.name, amount: amountOf(e),
      value: e.amount?.value ?? 0, message: e.text ?? "", text: e.detail ?? "",
    })),
  ]
    .sort((a, b) => b.ts - a.ts)
    .slice(0, 20);
  const newest = (type: string) => shown.find((e) => e.type === type);
  const member = newest("member.new"), sc = newest("superchat"), sub = newest("subscriber.new"), gift = newest("member.gift");
  return {
    v: 1, t: now,
    channelName: stream?.channelName ?? null,
    viewers: stream?.viewers ?? null,
    likes: stream?.likes ?? null,
    subscribers: subscriberCount(stream?.subscribersText),
    members: null,
    latest: {
      member: member ? { name: member.name, level: member.level ?? "" } : null,
      superchat: sc ? { name: sc.name, amount: amountOf(sc), message: sc.text ?? "" } : null,
      subscriber: sub ? { name: sub.name } : null,
      gift: gift ? { name: gift.name, count: gift.count ?? 1 } : null,
    },
    chat, events, hype: beta.hype, question: beta.question, poll: beta.poll, plugins, goals, captions,
  };
}

const withoutTime = (p: unknown) => JSON.stringify({ ...(p as object), t: 0 });

/** Sends the live payload at most every 500 ms, only while an overlay runs and only when it changed. */
export class LiveFeed {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private last: string | null = null;

  constructor(
    private build: () => unknown,
    private running: () => boolean,
    private send: (payload: unknown) => Promise<unknown>,
  ) {}

  changed() {
    if (this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, LIVE_DELAY_MS);
  }

  flush() {
    if (!this.running()) return;
    const payload = this.build();
    const key = withoutTime(payload);
    if (key === this.last) return;
    this.last = key;
    this.send(payload).catch(() => {});
  }

  /** Forgets the last payload sent (after the server's state was cleared). */
  forget() {
    this.last = null;
  }

  stop() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
