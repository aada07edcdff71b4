// A chat line as plugins know it, and the key the points books give its author.
/** The parts of a chat line this reads (the live chat's record has these and more). */
export interface ChatLine {
  id: string;
  streamId: string;
  ts: number;
  kind: string;
  author?: { id?: string; name?: string; avatar?: string | null; owner?: boolean; moderator?: boolean; member?: boolean; verified?: boolean };
  parts?: ({ t: "text"; text: string } | { t: "emoji"; url: string; label: string })[];
  amount?: { value: number | null; currency: string };
  amountText?: string;
}

/** The viewer key of an author, as the core's books make it: the channel id, else the name. */
export function viewerKey(author: { id?: string; name?: string } | undefined): string {
  const id = author?.id ?? "";
  if (id) return id.toLowerCase();
  return (author?.name ?? "").trim().replace(/^@+/, "").trim().toLowerCase();
}

/** The chat message a plugin's menu item receives, in the fields the plugin API names. */
export function pluginChatMessage(m: ChatLine): Record<string, unknown> {
  const a = m.author ?? {};
  const text = (m.parts ?? []).map((p) => (p.t === "text" ? p.text : p.label)).join("");
  return {
    id: m.id,
    stream: m.streamId,
    kind: m.kind,
    text,
    ts: m.ts,
    author: {
      id: a.id ?? "",
      name: a.name ?? "",
      avatar: a.avatar ?? "",
      is_owner: a.owner === true,
      is_mod: a.moderator === true,
      is_member: a.member === true,
      is_verified: a.verified === true,
    },
    ...(m.amount ? { amount: m.amount } : {}),
    ...(m.amountText ? { amount_text: m.amountText } : {}),
  };
}
