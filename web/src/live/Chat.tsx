import "./live.css";
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import type { ChatMessage, LiveState } from "./types";
import { streamTags, type StreamTag } from "./tags";
import { ArrowDown, BadgeCheck } from "../ui/icons";
import { kindLabel } from "./format";
import { ChatMessageMenu, ViewerDecorations, useNameColor } from "../plugin-app";

function Parts(props: { m: ChatMessage }) {
  return (
    <>
      {(props.m.parts ?? []).map((p, i) =>
        p.t === "emoji" ? (
          <img key={i} className="emoji" src={p.url} alt={p.label} title={p.label} />
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

function Roles(props: { m: ChatMessage }) {
  const a = props.m.author ?? { id: "", name: "" };
  return (
    <>
      {a.owner ? <span className="role owner">Owner</span> : null}
      {a.moderator ? <span className="role mod">Mod</span> : null}
      {a.member ? (
        a.memberBadge ? (
          <img className="badge" src={a.memberBadge} alt={a.memberLabel ?? "Member"} title={a.memberLabel ?? "Member"} />
        ) : (
          <span className="role member">Member</span>
        )
      ) : null}
      {a.verified ? (
        <span className="role verified" title="Verified">
          <BadgeCheck aria-label="Verified" size={14} />
        </span>
      ) : null}
    </>
  );
}

/** The stream a line came from, in its colour. */
function Tag(props: { tag: StreamTag | undefined }) {
  if (!props.tag) return null;
  return (
    <span className="stream-tag" style={{ "--tag": props.tag.color } as CSSProperties} title={props.tag.title}>
      {props.tag.label}
    </span>
  );
}

/** One chat item, drawn as what it is: a line of chat, or a paid message, sticker, membership or gift. */
export function ChatItem(props: { m: ChatMessage; tag?: StreamTag; action?: ReactNode }) {
  const { m, tag } = props;
  const tagged = tag ? ({ "--tag": tag.color } as CSSProperties) : undefined;
  const name = m.author?.name ?? "";
  const nameColor = useNameColor(m.author);
  const hasText = (m.parts ?? []).some((p) => (p.t === "text" ? p.text.trim() !== "" : true));
  if (m.kind === "text") {
    return (
      <li className={"chat-line" + (tag ? " tagged" : "")} data-kind="text" data-id={m.id} data-stream={m.streamId} style={tagged}>
        <Tag tag={tag} />
        <span className="who" style={nameColor ? { color: nameColor } : undefined}>
          {name}
          <Roles m={m} />
          <ViewerDecorations author={m.author} />
        </span>{" "}
        <span className="what">
          <Parts m={m} />
        </span>
        {props.action}
        <ChatMessageMenu m={m} />
      </li>
    );
  }
  const style = m.color ? { borderColor: m.color, background: `color-mix(in srgb, ${m.color} 18%, var(--surface))` } : undefined;
  return (
    <li className="chat-card" data-kind={m.kind} data-id={m.id} data-stream={m.streamId} style={style}>
      <div className="card-head">
        <Tag tag={tag} />
        <span className="who grow" style={nameColor ? { color: nameColor } : undefined}>
          {name}
          <Roles m={m} />
          <ViewerDecorations author={m.author} />
        </span>
        <span className="kind">{kindLabel(m)}</span>
        {props.action}
        <ChatMessageMenu m={m} />
      </div>
      {m.headline ? <div className="headline">{m.headline}</div> : null}
      {m.kind === "superSticker" && m.image ? <img className="sticker" src={m.image} alt="Sticker" /> : null}
      {m.kind === "jewel" && m.image ? <img className="sticker" src={m.image} alt="Jewels" /> : null}
      {hasText ? (
        <div className="what">
          <Parts m={m} />
        </div>
      ) : null}
    </li>
  );
}

const sameTag = (a: StreamTag | undefined, b: StreamTag | undefined) =>
  a === b || (!!a && !!b && a.label === b.label && a.color === b.color && a.title === b.title);

/**
 * One line of a list. A busy chat brings a batch every second and the page redraws each second
 * for its clocks: only the lines that are new, or whose stream's tag changed, are drawn again.
 * Each message object stays the same from batch to batch in the store, so it is compared by identity.
 */
const ChatRow = memo(
  function ChatRow(props: { m: ChatMessage; tag?: StreamTag; lineAction?: (m: ChatMessage) => ReactNode }) {
    return <ChatItem m={props.m} tag={props.tag} action={props.lineAction?.(props.m)} />;
  },
  (a, b) => a.m === b.m && a.lineAction === b.lineAction && sameTag(a.tag, b.tag),
);

export const JUMP_TO_LATEST = "Jump to latest";

/**
 * The chat, newest at the bottom; it follows new lines unless the reader scrolled up, and then
 * offers a way back to the newest. With more than one stream, each line carries its stream's tag.
 */
export function ChatList(props: {
  messages: ChatMessage[];
  empty: string;
  label: string;
  streams?: readonly LiveState[];
  /** What a line offers besides the plugins' menu (the Dashboard's ban). */
  lineAction?: (m: ChatMessage) => ReactNode;
}) {
  const ref = useRef<HTMLOListElement>(null);
  const [paused, setPaused] = useState(false);
  const [unseen, setUnseen] = useState(0);
  const last = useRef<string | null>(null);
  const streams = props.streams ?? [];
  const tags = useMemo(() => (streams.length > 1 ? streamTags(streams) : null), [streams]);
  useEffect(() => {
    const el = ref.current;
    const keyOf = (m: ChatMessage) => `${m.streamId}/${m.id}`;
    const newest = props.messages.at(-1);
    const before = last.current;
    last.current = newest ? keyOf(newest) : null;
    if (!el) return;
    if (!paused) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    // Lines that came after the newest one the reader had: all of them when it scrolled out of the list.
    if (newest && keyOf(newest) !== before) {
      const at = props.messages.findIndex((m) => keyOf(m) === before);
      setUnseen((n) => n + (at < 0 ? props.messages.length : props.messages.length - 1 - at));
    }
  }, [props.messages, paused]);
  const jump = () => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
    setPaused(false);
    setUnseen(0);
  };
  return (
    <div className="chat-wrap">
      <ol
        className="chat"
        aria-label={props.label}
        aria-live="off"
        ref={ref}
        onScroll={(e) => {
          const el = e.currentTarget;
          const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
          setPaused(!atEnd);
          if (atEnd) setUnseen(0);
        }}
      >
        {props.messages.length === 0 ? <li className="muted small empty">{props.empty}</li> : null}
        {props.messages.map((m) => (
          <ChatRow key={`${m.streamId}/${m.id}`} m={m} tag={tags?.get(m.streamId)} lineAction={props.lineAction} />
        ))}
      </ol>
      {paused ? (
        <button className="jump-latest" onClick={jump}>
          <ArrowDown aria-hidden="true" size={16} />
          <span>{JUMP_TO_LATEST}</span>
          {unseen > 0 ? <span className="jump-count">{unseen > 99 ? "99+" : unseen} new</span> : null}
        </button>
      ) : null}
    </div>
  );
}
