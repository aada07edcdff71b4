import type { ReactNode } from "react";
import "./live.css";
import { useEffect, useState, type FormEvent } from "react";
import { AppLink, Card, StatusLine } from "../ui";
import { Thumb } from "./Thumb";
import { readLinkedChannel, saveLinkedChannel } from "./linkedChannel";
import { useLive } from "./store";
import { LOOKUP_FAILED, failureText, follow, lookUpChannel } from "./actions";
import { FollowForm } from "./Dashboard";
import { PHASE_LABEL, compact, hideBroken } from "./format";
import type { Channel, ChannelInfo, ChannelStream } from "./types";

function subscribersLine(c: Channel): string {
  if (c.subscribersText) return ` · ${c.subscribersText}`;
  if (typeof c.subscribers === "number") return ` · ${compact(c.subscribers)} subscribers`;
  return "";
}

const STATUS_LABEL: Record<string, string> = { live: "Live", upcoming: "Upcoming", ended: "Ended" };

function ChannelStreamRow(props: { st: ChannelStream; followed: boolean }) {
  const { st } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <li className="row channel-stream" data-video={st.videoId}>
      <Thumb src={st.thumbnail} />
      <div className="grow">
        <div>{st.title || st.videoId}</div>
        <div className="muted small">
          {STATUS_LABEL[st.status] ?? st.status}
          {typeof st.viewers === "number" ? ` · ${compact(st.viewers)} watching` : ""}
        </div>
        {failure ? <div className="error-text small">{failure}</div> : null}
      </div>
      {props.followed ? (
        <span className="muted small">Following</span>
      ) : st.status === "ended" ? null : (
        <button
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setFailure(null);
            follow(st.videoId)
              .catch((e) => setFailure(failureText(e)))
              .finally(() => setBusy(false));
          }}
        >
          Follow
        </button>
      )}
    </li>
  );
}

function ChannelLookup() {
  const [linked] = useState(readLinkedChannel);
  const [input, setInput] = useState(linked?.input ?? "");
  const [busy, setBusy] = useState(false);
  const [channel, setChannel] = useState<ChannelInfo | null>(linked ? { channel: linked.channel } : null);
  const [refreshed, setRefreshed] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const followed = useLive((s) => s.streams);
  const find = async (text: string, quiet: boolean) => {
    setBusy(true);
    setFailure(null);
    try {
      const found = await lookUpChannel(text);
      setChannel(found);
      setRefreshed(true);
      if (found?.channel?.id) saveLinkedChannel({ input: text.trim(), channel: found.channel });
    } catch (err) {
      // A saved channel that can't be looked up now stays shown, with the sentence why.
      if (!quiet) setChannel(null);
      setFailure(failureText(err, LOOKUP_FAILED));
    } finally {
      setBusy(false);
    }
  };
  // The linked channel comes back at once from storage; its streams are looked up again.
  useEffect(() => {
    if (linked) void find(linked.input, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (input.trim()) void find(input, false);
  };
  const c = channel?.channel;
  return (
    <Card title="Your channel">
      <form className="row" onSubmit={submit}>
        <input
          className="grow"
          aria-label="Channel handle or link"
          placeholder="@handle or channel link"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          disabled={busy}
        />
        <button className="primary" type="submit" disabled={busy || !input.trim()} aria-busy={busy}>
          Find
        </button>
      </form>
      <StatusLine error role="alert">{failure}</StatusLine>
      {c ? (
        <div className="channel" data-channel={c.id}>
          <div className="row">
            {c.avatar ? <img className="avatar" src={c.avatar} alt="" onError={hideBroken} /> : <div className="avatar" />}
            <div className="grow">
              <div className="stream-title">{c.name || c.handle || c.id}</div>
              <div className="muted small">
                {c.handle ?? ""}
                {subscribersLine(c)}
              </div>
            </div>
          </div>
          {!refreshed ? (
            <p className="muted small">{busy ? "Looking for its streams…" : ""}</p>
          ) : (channel?.streams ?? []).length === 0 ? (
            <p className="muted small">No live or upcoming streams on this channel.</p>
          ) : (
            <ul className="plain">
              {(channel?.streams ?? []).map((st) => (
                <ChannelStreamRow key={st.videoId} st={st} followed={followed.some((f) => f.videoId === st.videoId)} />
              ))}
            </ul>
          )}
        </div>
      ) : null}
    </Card>
  );
}

export function HomePage(props: { extra?: ReactNode } = {}) {
  const streams = useLive((s) => s.streams);
  const messages = useLive((s) => s.messages.length);
  const highlights = useLive((s) => s.highlights.length);
  return (
    <section className="home">
      <h1>Home</h1>
      <ChannelLookup />
      <Card title="Followed streams" actions={<AppLink to="/dashboard/">Open the dashboard</AppLink>}>
        <FollowForm compactLayout />
        {streams.length === 0 ? (
          <p className="muted small">You're not following a stream. Tessoray follows up to 8 at once.</p>
        ) : (
          <ul className="plain">
            {streams.map((s) => (
              <li key={s.videoId ?? ""} className="row" data-stream={s.videoId ?? ""}>
                <Thumb src={s.thumbnail} />
                <span className={`phase ${s.phase}`}>{PHASE_LABEL[s.phase] ?? s.phase}</span>
                <span className="grow">{s.title || s.videoId}</span>
                <span className="muted small">{compact(s.viewers)} watching</span>
              </li>
            ))}
          </ul>
        )}
        <p className="muted small">
          {messages} chat {messages === 1 ? "message" : "messages"} · {highlights} {highlights === 1 ? "highlight" : "highlights"}
        </p>
      </Card>
      {props.extra}
    </section>
  );
}
