import "./live.css";
import { useEffect, useMemo, useState, type CSSProperties, type FormEvent } from "react";
import { useLive } from "./store";
import { ChatList } from "./Chat";
import { CHAT_LABEL, PHASE_LABEL, compact, uptime } from "./format";
import { FOLLOW_FAILED, POPOUT_FAILED, failureText, follow, stopAll, togglePopout, unfollow, watchOnly } from "./actions";
import type { ChatMessage, LiveState } from "./types";
import { streamTags, type StreamTag } from "./tags";
import { Thumb } from "./Thumb";
import { Card, Confirm, EmptyState, StatusLine } from "../ui";
import { Radio, TriangleAlert, X } from "../ui/icons";
import { PluginSections } from "../plugin-ui";
import { useDev } from "../plugins-page/dev";
import { ChatSend } from "./ChatSend";
import { PollCard } from "./PollCard";
import { Diagnostics } from "./Diagnostics";
import { BanButton, BansCard, OwnStreamCard } from "./OwnChannel";

function useNow(every = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), every);
    return () => window.clearInterval(t);
  }, [every]);
  return now;
}

/** The link box: follow one more stream, or only this one. */
export function FollowForm(props: { compactLayout?: boolean }) {
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = async (op: (s: string) => Promise<void>) => {
    if (!input.trim()) return;
    setBusy(true);
    setFailure(null);
    try {
      await op(input);
      setInput("");
    } catch (e) {
      setFailure(failureText(e, FOLLOW_FAILED));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(follow);
  };
  return (
    <form className="follow-form" onSubmit={submit}>
      <div className="row">
        <input
          className="grow"
          aria-label="Stream link or video id"
          placeholder="Paste a stream link or video id"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          disabled={busy}
        />
        <button className="primary" type="submit" disabled={busy || !input.trim()}>
          Follow
        </button>
        {props.compactLayout ? null : (
          <button type="button" disabled={busy || !input.trim()} onClick={() => void run(watchOnly)}>
            Watch only this
          </button>
        )}
      </div>
      <StatusLine error role="alert">{failure}</StatusLine>
      <Problems />
    </form>
  );
}

/**
 * Followed links that YouTube couldn't serve (not found, not a live stream): said right under
 * the link box, where the user just pasted them, each with a way to let go of its place.
 */
function Problems() {
  const streams = useLive((s) => s.streams);
  const broken = streams.filter((s) => s.phase === "error" && s.videoId);
  if (broken.length === 0) return null;
  return (
    <ul className="plain problems" aria-label="Links that didn't work">
      {broken.map((s) => (
        <Problem key={s.videoId!} s={s} />
      ))}
    </ul>
  );
}

function Problem(props: { s: LiveState }) {
  const { s } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const name = s.title || s.videoId!;
  return (
    <li className="problem" role="alert" data-problem={s.videoId!}>
      <TriangleAlert aria-hidden="true" size={18} />
      <div className="grow">
        <div>
          <b>{name}</b>: {s.error || "This link doesn't work."}
        </div>
        {failure ? <div className="error-text small">{failure}</div> : null}
      </div>
      <button
        type="button"
        disabled={busy}
        aria-label={`Remove ${name}`}
        onClick={() => {
          setBusy(true);
          setFailure(null);
          unfollow(s.videoId!)
            .catch((e) => setFailure(failureText(e)))
            .finally(() => setBusy(false));
        }}
      >
        Remove
      </button>
    </li>
  );
}

function StopButton(props: { s: LiveState; onFailure: (text: string) => void }) {
  const { s } = props;
  return (
    <button
      className="icon"
      aria-label={`Stop following ${s.title || s.videoId}`}
      onClick={() => s.videoId && unfollow(s.videoId).catch((e) => props.onFailure(failureText(e)))}
    >
      <X aria-hidden="true" size={16} />
    </button>
  );
}

function TagDot(props: { tag: StreamTag | undefined }) {
  if (!props.tag) return null;
  return <span className="tag-dot" style={{ background: props.tag.color }} title={props.tag.label} aria-hidden="true" />;
}

/** A followed stream with all its numbers, while few are followed. */
function StreamCard(props: { s: LiveState; now: number; tag?: StreamTag }) {
  const { s, now } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const up = uptime(s, now);
  return (
    <div className="card stream" data-stream={s.videoId ?? ""} style={props.tag ? ({ "--tag": props.tag.color } as CSSProperties) : undefined}>
      <div className="row">
        <Thumb src={s.thumbnail} />
        <div className="grow">
          <div className="stream-title">
            <TagDot tag={props.tag} />
            {s.title || s.videoId}
          </div>
          <div className="muted small">
            {s.channelName ?? ""}
            {s.subscribersText ? ` · ${s.subscribersText}` : ""}
          </div>
        </div>
        <span className={`phase ${s.phase}`}>{PHASE_LABEL[s.phase] ?? s.phase}</span>
        <StopButton s={s} onFailure={setFailure} />
      </div>
      <dl className="numbers">
        <div>
          <dt>Watching</dt>
          <dd data-number="viewers">{compact(s.viewers)}</dd>
        </div>
        <div>
          <dt>Peak</dt>
          <dd data-number="peak">{compact(s.peakViewers)}</dd>
        </div>
        <div>
          <dt>Likes</dt>
          <dd data-number="likes">{compact(s.likes)}</dd>
        </div>
        <div>
          <dt>Live for</dt>
          <dd>{up ?? "—"}</dd>
        </div>
      </dl>
      <div className="muted small">
        {CHAT_LABEL[s.chat ?? "off"] ?? s.chat}
        {s.chatNote ? ` · ${s.chatNote}` : ""}
        {s.error ? <span className="error-text"> · {s.error}</span> : null}
      </div>
      {failure ? <p className="error-text small">{failure}</p> : null}
    </div>
  );
}

/** A followed stream in one small tile, so that eight of them leave the chat in view. */
function CompactCard(props: { s: LiveState; now: number; tag?: StreamTag }) {
  const { s, now } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const up = uptime(s, now);
  return (
    <div className="card stream compact" data-stream={s.videoId ?? ""} style={props.tag ? ({ "--tag": props.tag.color } as CSSProperties) : undefined}>
      <div className="compact-head">
        <TagDot tag={props.tag} />
        <span className="stream-name grow" title={s.title || s.videoId || ""}>
          {s.channelName || s.title || s.videoId}
        </span>
        <span className={`phase ${s.phase}`}>{PHASE_LABEL[s.phase] ?? s.phase}</span>
        <StopButton s={s} onFailure={setFailure} />
      </div>
      <div className="compact-numbers small">
        <span title="Watching">
          <b data-number="viewers">{compact(s.viewers)}</b> watching
        </span>
        <span title="Likes">
          <b data-number="likes">{compact(s.likes)}</b> likes
        </span>
        {up ? <span className="muted">{up}</span> : null}
      </div>
      {failure ? <p className="error-text small">{failure}</p> : null}
    </div>
  );
}

/** Up to this many streams, each gets a full card; more share one compact row. */
export const FULL_CARDS_UP_TO = 2;

export function PopoutButton() {
  const open = useLive((s) => s.popoutOpen);
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <>
      <button
        aria-pressed={open}
        onClick={() => {
          setFailure(null);
          togglePopout(!open).catch((e) => setFailure(failureText(e, POPOUT_FAILED)));
        }}
      >
        {open ? "Close chat window" : "Pop out chat"}
      </button>
      {failure ? <span className="error-text small">{failure}</span> : null}
    </>
  );
}

export function DashboardPage() {
  const streams = useLive((s) => s.streams);
  const messages = useLive((s) => s.messages);
  const highlights = useLive((s) => s.highlights);
  // Until the core's first answer nothing is known: "follow a stream" would be wrong for a
  // streamer who follows eight (the page comes back after its web process ended).
  const loaded = useLive((s) => s.loaded);
  const now = useNow();
  const dev = useDev((s) => s.on);
  const [stopFailure, setStopFailure] = useState<string | null>(null);
  const [askStop, setAskStop] = useState(false);
  const [stopping, setStopping] = useState(false);
  // Links YouTube couldn't serve are said under the link box, not given a card.
  const shown = streams.filter((s) => s.phase !== "error" || !s.videoId);
  const tags = useMemo(() => (streams.length > 1 ? streamTags(streams) : null), [streams]);
  const Tile = shown.length > FULL_CARDS_UP_TO ? CompactCard : StreamCard;
  const stop = () => {
    setStopping(true);
    setStopFailure(null);
    stopAll()
      .then(
        () => setAskStop(false),
        (e) => {
          setAskStop(false);
          setStopFailure(failureText(e));
        },
      )
      .finally(() => setStopping(false));
  };
  return (
    <section className="dashboard">
      <div className="row">
        <h1 className="grow">Dashboard</h1>
        <div className="actions">
          <PopoutButton />
          {streams.length > 0 ? <button onClick={() => setAskStop(true)}>Stop all</button> : null}
        </div>
      </div>
      {stopFailure ? <p className="error-text small">{stopFailure}</p> : null}
      <FollowForm />
      <div className={"streams" + (Tile === CompactCard ? " compact" : "")}>
        {streams.length === 0 && !loaded ? (
          <div className="streams-reading" aria-busy="true" />
        ) : streams.length === 0 ? (
          <EmptyState icon={Radio} title="Follow a stream to see its numbers and chat here.">
            Paste the link of a live or scheduled YouTube stream above. Tessoray follows up to 8 at once.
          </EmptyState>
        ) : (
          shown.map((s) => <Tile key={s.videoId ?? ""} s={s} now={now} tag={tags?.get(s.videoId ?? "")} />)
        )}
      </div>
      <div className="live-panes" data-panes>
        <Card className="pane" title="Chat">
          <ChatList messages={messages} label="Chat" empty="No chat yet." streams={streams} lineAction={banAction} />
          <ChatSend />
        </Card>
        <div className="pane-column">
          <Card className="pane" title="Highlights">
            <ChatList
              messages={highlights}
              label="Highlights"
              empty="Super Chats, stickers, memberships and gifts show here."
              streams={streams}
            />
          </Card>
          <PollCard />
        </div>
      </div>
      <div className="own-channel">
        <OwnStreamCard />
        <BansCard />
      </div>
      {dev ? <Diagnostics /> : null}
      <PluginSections />
      {askStop ? (
        <Confirm
          title={STOP_ALL_QUESTION}
          confirm="Stop all"
          danger
          busy={stopping}
          onConfirm={stop}
          onCancel={() => setAskStop(false)}
        >
          <p>{stopAllLine(streams.length)}</p>
        </Confirm>
      ) : null}
    </section>
  );
}

const banAction = (m: ChatMessage) => <BanButton m={m} />;

export const STOP_ALL_QUESTION = "Stop following every stream?";
export function stopAllLine(n: number): string {
  return `Tessoray stops reading the numbers and chat of ${n === 1 ? "the stream" : `all ${n} streams`} it follows. You can follow again with the links.`;
}
