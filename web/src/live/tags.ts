// Which stream a chat line came from, when several are followed: a short name and a colour per
// stream, the same in the dashboard and the pop-out.
import type { LiveState } from "./types";

export const TAG_COLORS = ["#60A5FA", "#F59E0B", "#F472B6", "#34D399", "#A78BFA", "#FB923C", "#22D3EE", "#A3E635"];
export const TAG_LENGTH = 16;

export interface StreamTag {
  label: string;
  color: string;
  /** The stream's own title, for the tag's tooltip. */
  title: string;
}

function hash(s: string): number {
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(31, h) + s.charCodeAt(i)) >>> 0;
  return h;
}

const cut = (s: string, n: number) => ([...s].length > n ? [...s].slice(0, n - 1).join("") + "…" : s);

/**
 * A tag per followed stream. Each stream's colour comes from its id, so it stays when another
 * stream comes or goes and is the same in every window; two streams that would share one take
 * the next free colour in follow order. Streams named alike are told apart by a number.
 */
export function streamTags(streams: readonly LiveState[]): Map<string, StreamTag> {
  const out = new Map<string, StreamTag>();
  const used = new Set<number>();
  const named = new Map<string, number>();
  const withId = streams.filter((s): s is LiveState & { videoId: string } => typeof s.videoId === "string" && s.videoId !== "");
  for (const s of withId) {
    const base = cut((s.channelName || s.title || s.videoId).trim() || s.videoId, TAG_LENGTH);
    named.set(base, (named.get(base) ?? 0) + 1);
  }
  const seen = new Map<string, number>();
  for (const s of withId) {
    let i = hash(s.videoId) % TAG_COLORS.length;
    for (let k = 0; k < TAG_COLORS.length && used.has(i); k++) i = (i + 1) % TAG_COLORS.length;
    used.add(i);
    const base = cut((s.channelName || s.title || s.videoId).trim() || s.videoId, TAG_LENGTH);
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    out.set(s.videoId, { label: named.get(base)! > 1 ? `${base} ${n}` : base, color: TAG_COLORS[i], title: s.title || s.videoId });
  }
  return out;
}
