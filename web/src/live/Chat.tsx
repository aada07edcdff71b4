import "./live.css";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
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

/** The lowest a chat line is drawn (one line of text and the gap under it), in pixels. */
const LINE_MIN_PX = 20;
/** Lines drawn above what fits, so a scroll up by a wheel's step still finds lines to show. */
const SPARE_LINES = 10;
/** The fewest lines drawn while the list follows the newest. */
export const FOLLOW_LINES_MIN = 40;

/** How many of the newest lines a list `height` pixels tall draws while it follows the newest. */
export function followLines(height: number): number {
  return Math.max(FOLLOW_LINES_MIN, Math.ceil(height / LINE_MIN_PX) + SPARE_LINES);
}

const keyOf = (m: ChatMessage) => `${m.streamId}/${m.id}`;

/**
 * The chat, newest at the bottom; it follows new lines unless the reader scrolled up, and then
 * offers a way back to the newest. With more than one stream, each line carries its stream's tag.
 *
 * A busy show brings hundreds of lines a second while the reader sees a few dozen: while the
 * list follows the newest it draws only the newest lines that fit (and a few more). Scrolling up
 * draws all the kept lines, holding the ones in view where they were; while the pointer or the
 * focus is in the list no line under it goes away, so a line's menu and a selection stay.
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
  const [height, setHeight] = useState(0);
  /** The first line drawn when the pointer or the focus came in: lines from it on stay drawn. */
  const [hold, setHold] = useState<string | null>(null);
  /** A line in view and its distance from the list's top when scrolling up began. */
  const anchor = useRef<{ id: string; stream: string; top: number } | null>(null);
  const last = useRef<string | null>(null);
  const streams = props.streams ?? [];
  const tags = useMemo(() => (streams.length > 1 ? streamTags(streams) : null), [streams]);
  const messages = props.messages;
  const tail = Math.max(0, messages.length - followLines(height));
  let start = paused ? 0 : tail;
  if (!paused && hold !== null) {
    const at = messages.findIndex((m) => keyOf(m) === hold);
    start = at < 0 ? 0 : Math.min(at, tail);
  }
  const shown = start === 0 ? messages : messages.slice(start);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => setHeight(el.clientHeight));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  useLayoutEffect(() => {
    // The lines above came in: the line that was in view goes back to where it was.
    const el = ref.current;
    const a = anchor.current;
    anchor.current = null;
    if (!el || !a || !paused) return;
    const row = [...el.querySelectorAll<HTMLElement>("li[data-id]")].find((r) => r.dataset.id === a.id && r.dataset.stream === a.stream);
    if (row) el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.top;
  }, [paused]);
  useEffect(() => {
    const el = ref.current;
    const newest = messages.at(-1);
    const before = last.current;
    last.current = newest ? keyOf(newest) : null;
    if (!el) return;
    if (!paused) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    // Lines that came after the newest one the reader had: all of them when it scrolled out of the list.
    if (newest && keyOf(newest) !== before) {
      const at = messages.findIndex((m) => keyOf(m) === before);
      setUnseen((n) => n + (at < 0 ? messages.length : messages.length - 1 - at));
    }
  }, [messages, paused]);
  const jump = () => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
    setPaused(false);
    setUnseen(0);
  };
  const holdLines = () => setHold((h) => h ?? (shown[0] ? keyOf(shown[0]) : null));
  return (
    <div className="chat-wrap">
      <ol
        className="chat"
        aria-label={props.label}
        aria-live="off"
        ref={ref}
        onPointerEnter={holdLines}
        onPointerLeave={() => {
          if (!ref.current?.contains(document.activeElement)) setHold(null);
        }}
        onFocus={holdLines}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null) && !e.currentTarget.matches(":hover")) setHold(null);
        }}
        onScroll={(e) => {
          const el = e.currentTarget;
          const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
          if (!atEnd && !paused && start > 0) {
            const top = el.getBoundingClientRect().top;
            const row = [...el.querySelectorAll<HTMLElement>("li[data-id]")].find((r) => r.getBoundingClientRect().bottom > top);
            if (row) anchor.current = { id: row.dataset.id ?? "", stream: row.dataset.stream ?? "", top: row.getBoundingClientRect().top - top };
          }
          setPaused(!atEnd);
          if (atEnd) setUnseen(0);
        }}
      >
        {messages.length === 0 ? <li className="muted small empty">{props.empty}</li> : null}
        {shown.map((m) => (
          <ChatRow key={keyOf(m)} m={m} tag={tags?.get(m.streamId)} lineAction={props.lineAction} />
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
