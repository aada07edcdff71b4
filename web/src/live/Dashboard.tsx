import "./live.css";
import { useEffect, useState, type FormEvent } from "react";
import { useLive } from "./store";
import { ChatList } from "./Chat";
import { CHAT_LABEL, PHASE_LABEL, compact, hideBroken, uptime } from "./format";
import { FOLLOW_FAILED, POPOUT_FAILED, failureText, follow, stopAll, togglePopout, unfollow, watchOnly } from "./actions";
import type { LiveState } from "./types";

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
      <p className="error-text small" role="alert" style={{ minHeight: "1.4em" }}>
        {failure ?? ""}
      </p>
    </form>
  );
}

function StreamCard(props: { s: LiveState; now: number }) {
  const { s, now } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const up = uptime(s, now);
  return (
    <div className="card stream" data-stream={s.videoId ?? ""}>
      <div className="row">
        {s.thumbnail ? <img className="thumb" src={s.thumbnail} alt="" onError={hideBroken} /> : <div className="thumb" />}
        <div className="grow">
          <div className="stream-title">{s.title || s.videoId}</div>
          <div className="muted small">
            {s.channelName ?? ""}
            {s.subscribersText ? ` · ${s.subscribersText}` : ""}
          </div>
        </div>
        <span className={`phase ${s.phase}`}>{PHASE_LABEL[s.phase] ?? s.phase}</span>
        <button
          className="icon"
          aria-label={`Stop following ${s.title || s.videoId}`}
          onClick={() => s.videoId && unfollow(s.videoId).catch((e) => setFailure(failureText(e)))}
        >
          ✕
        </button>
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
  const now = useNow();
  const [stopFailure, setStopFailure] = useState<string | null>(null);
  return (
    <section className="dashboard">
      <div className="row">
        <h1 className="grow">Dashboard</h1>
        <div className="actions">
          <PopoutButton />
          {streams.length > 0 ? (
            <button onClick={() => stopAll().catch((e) => setStopFailure(failureText(e)))}>Stop all</button>
          ) : null}
        </div>
      </div>
      {stopFailure ? <p className="error-text small">{stopFailure}</p> : null}
      <FollowForm />
      <div className="streams">
        {streams.length === 0 ? (
          <div className="card muted">Follow a stream to see its numbers and chat here.</div>
        ) : (
          streams.map((s) => <StreamCard key={s.videoId ?? ""} s={s} now={now} />)
        )}
      </div>
      <div className="live-panes">
        <div className="card pane">
          <h2>Chat</h2>
          <ChatList messages={messages} label="Chat" empty="No chat yet." />
        </div>
        <div className="card pane">
          <h2>Highlights</h2>
          <ChatList
            messages={highlights}
            label="Highlights"
            empty="Super Chats, stickers, memberships and gifts show here."
          />
        </div>
      </div>
    </section>
  );
}
