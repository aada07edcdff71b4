// The stream events that arrive in the followed streams' chat (paid messages and stickers,
// memberships new, gifted and kept) become recent activity, as tips do.
import type { ChatMessage } from "../live/types";
import { addActivity, type ActivityEvent } from "./store";

/** The chat's kinds that are activity, by the activity type each becomes. */
const TYPES: Record<string, string> = {
  superChat: "superchat", superSticker: "supersticker", member: "member.new", gift: "member.gift", milestone: "member.milestone",
};

/** The app's own test stream: its chat tries plugins out and is never the streamer's activity to keep. */
export const SIMULATOR_STREAM = "simulator";

const textOf = (m: ChatMessage) =>
  (Array.isArray(m.parts) ? m.parts : []).map((p) => (p.t === "text" ? p.text : p.label)).join("").trim();

/** The activity event a chat message stands for, or null for plain chat and the kinds that aren't activity. */
export function chatActivity(m: ChatMessage): ActivityEvent | null {
  const type = TYPES[m.kind];
  if (!type || typeof m.id !== "string" || typeof m.streamId !== "string") return null;
  const value = m.amount?.value;
  const paid = type === "superchat" || type === "supersticker";
  const e: ActivityEvent = {
    id: `${m.streamId}/${m.id}`,
    ts: typeof m.ts === "number" && Number.isFinite(m.ts) ? m.ts : Date.now(),
    type,
    name: m.author?.name ?? "",
    amount: paid && typeof value === "number" && Number.isFinite(value) ? { value, currency: m.amount!.currency } : null,
    text: textOf(m) || null,
    detail: m.headline || null,
    simulated: m.streamId === SIMULATOR_STREAM,
  };
  if (paid && m.amountText) e.amountText = m.amountText;
  if (type === "member.new" || type === "member.milestone") e.level = m.author?.memberLabel ?? "";
  if (type === "member.gift") e.count = typeof m.count === "number" && m.count > 0 ? m.count : 1;
  return e;
}

/** The frame's new chat messages (never backlog ones): those that are stream events join the recent activity. */
export function feedActivityFromChat(messages: readonly ChatMessage[]): ActivityEvent[] {
  return addActivity(messages.map(chatActivity).filter((e): e is ActivityEvent => e !== null));
}
