/** The core's live-chat records as the pages read them. */

export type ChatKind =
  | "text"
  | "superChat"
  | "superSticker"
  | "member"
  | "milestone"
  | "gift"
  | "giftReceived"
  | "jewel";

export interface ChatAuthor {
  id: string;
  name: string;
  avatar?: string | null;
  owner?: boolean;
  moderator?: boolean;
  member?: boolean;
  verified?: boolean;
  memberLabel?: string | null;
  memberBadge?: string | null;
}

export type ChatPart = { t: "text"; text: string } | { t: "emoji"; url: string; label: string };

export interface ChatMessage {
  id: string;
  streamId: string;
  ts: number;
  kind: ChatKind | string;
  author: ChatAuthor;
  parts: ChatPart[];
  amountText?: string;
  amount?: { value: number | null; currency: string };
  color?: string;
  textColor?: string;
  headline?: string;
  image?: string;
  count?: number;
}

export interface ChatBatch {
  videoId?: string | null;
  messages?: ChatMessage[];
  removedIds?: string[];
  removedAuthors?: string[];
  backlog?: boolean;
}

export type LivePhase = "idle" | "connecting" | "live" | "upcoming" | "ended" | "error";

/** How the app reads a followed stream, for the developer's view. */
export interface LiveDiag {
  requests?: number;
  lastError?: string | null;
  chatIntervalMs?: number | null;
  metadataIntervalMs?: number | null;
  chatView?: string | null;
}

export interface LiveState {
  phase: LivePhase | string;
  videoId?: string | null;
  title?: string | null;
  channelId?: string | null;
  channelName?: string | null;
  thumbnail?: string | null;
  startedAt?: number | null;
  scheduledAt?: number | null;
  viewers?: number | null;
  peakViewers?: number;
  likes?: number | null;
  totalViews?: number | null;
  subscribersText?: string | null;
  chat?: string;
  chatNote?: string | null;
  updatedAt?: number | null;
  history?: Array<[number, number]>;
  error?: string | null;
  diag?: LiveDiag;
}

export interface ChannelStream {
  videoId: string;
  title?: string | null;
  thumbnail?: string | null;
  status: "upcoming" | "live" | "ended" | string;
  viewers?: number | null;
}

export interface Channel {
  id: string;
  name?: string | null;
  handle?: string | null;
  avatar?: string | null;
  subscribersText?: string | null;
  subscribers?: number | null;
}

/** `live_channel`'s answer: the channel and its live and upcoming streams. */
export interface ChannelInfo {
  channel: Channel;
  streams?: ChannelStream[];
}
