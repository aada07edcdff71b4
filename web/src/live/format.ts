import type { ChatMessage, LiveState } from "./types";

/** A whole count for a glance: 950, 12.3K, 1.2M. */
export function compact(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "—";
  const abs = Math.abs(n);
  if (abs < 1000) return String(Math.round(n));
  if (abs < 1_000_000) return `${trim1(n / 1000)}K`;
  if (abs < 1_000_000_000) return `${trim1(n / 1_000_000)}M`;
  return `${trim1(n / 1_000_000_000)}B`;
}

function trim1(x: number): string {
  const r = Math.round(x * 10) / 10;
  return r % 1 === 0 ? String(r) : r.toFixed(1);
}

/** The message's text runs joined (emoji by their short names). */
export function plainText(m: ChatMessage): string {
  return (m.parts ?? []).map((p) => (p.t === "emoji" ? p.label : p.text)).join("");
}

export const PHASE_LABEL: Record<string, string> = {
  connecting: "Connecting",
  live: "Live",
  upcoming: "Upcoming",
  ended: "Ended",
  error: "Problem",
  idle: "Stopped",
};

export const CHAT_LABEL: Record<string, string> = {
  off: "Chat off",
  connecting: "Chat connecting",
  on: "Chat on",
  limited: "Chat limited",
  unavailable: "Chat unavailable",
};

/** How long a stream has been live, as h:mm:ss, with whole days in front once it passes a day. */
export function uptime(s: LiveState, now: number): string | null {
  if (s.phase !== "live" || typeof s.startedAt !== "number") return null;
  const secs = Math.max(0, Math.floor((now - s.startedAt) / 1000));
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const sec = secs % 60;
  const clock = `${h}:${String(m).padStart(2, "0")}:${String(sec).padStart(2, "0")}`;
  return d > 0 ? `${d}d ${clock}` : clock;
}

/** The one-line label of a highlight's kind. */
export function kindLabel(m: ChatMessage): string {
  switch (m.kind) {
    case "superChat":
      return `Super Chat ${m.amountText ?? ""}`.trim();
    case "superSticker":
      return `Super Sticker ${m.amountText ?? ""}`.trim();
    case "member":
      return "New member";
    case "milestone":
      return "Membership milestone";
    case "gift":
      return `Gifted ${m.count ?? 1} ${(m.count ?? 1) === 1 ? "membership" : "memberships"}`;
    case "giftReceived":
      return "Received a gift membership";
    case "jewel":
      return "Sent jewels";
    default:
      return "";
  }
}

/** A picture that cannot load leaves its plain placeholder instead of a broken-image mark. */
export function hideBroken(e: { currentTarget: HTMLImageElement }): void {
  e.currentTarget.style.visibility = "hidden";
}
