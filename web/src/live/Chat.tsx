import "./live.css";
import { useEffect, useRef } from "react";
import type { ChatMessage } from "./types";
import { kindLabel } from "./format";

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
      {a.verified ? <span className="role verified" title="Verified">✓</span> : null}
    </>
  );
}

/** One chat item, drawn as what it is: a line of chat, or a paid message, sticker, membership or gift. */
export function ChatItem(props: { m: ChatMessage; showStream?: boolean }) {
  const { m } = props;
  const name = m.author?.name ?? "";
  const hasText = (m.parts ?? []).some((p) => (p.t === "text" ? p.text.trim() !== "" : true));
  if (m.kind === "text") {
    return (
      <li className="chat-line" data-kind="text" data-id={m.id}>
        <span className="who">
          {name}
          <Roles m={m} />
        </span>{" "}
        <span className="what">
          <Parts m={m} />
        </span>
      </li>
    );
  }
  const style = m.color ? { borderColor: m.color, background: `color-mix(in srgb, ${m.color} 18%, var(--surface))` } : undefined;
  return (
    <li className="chat-card" data-kind={m.kind} data-id={m.id} style={style}>
      <div className="card-head">
        <span className="who">
          {name}
          <Roles m={m} />
        </span>
        <span className="kind">{kindLabel(m)}</span>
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

/** The chat, newest at the bottom; it follows new lines unless the reader scrolled up. */
export function ChatList(props: { messages: ChatMessage[]; empty: string; label: string }) {
  const ref = useRef<HTMLOListElement>(null);
  const stuck = useRef(true);
  useEffect(() => {
    const el = ref.current;
    if (el && stuck.current) el.scrollTop = el.scrollHeight;
  }, [props.messages]);
  return (
    <ol
      className="chat"
      aria-label={props.label}
      aria-live="off"
      ref={ref}
      onScroll={(e) => {
        const el = e.currentTarget;
        stuck.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      }}
    >
      {props.messages.length === 0 ? <li className="muted small empty">{props.empty}</li> : null}
      {props.messages.map((m) => (
        <ChatItem key={`${m.streamId}/${m.id}`} m={m} />
      ))}
    </ol>
  );
}
