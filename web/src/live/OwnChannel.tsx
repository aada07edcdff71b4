// The Dashboard's cards for the streamer's own channel: the live stream's figures as YouTube
// counts them, the viewers banned from its chat, and the ban button on its chat's lines.
import { useEffect, useState } from "react";
import { Card, Confirm, List, ListRow } from "../ui";
import { failureText } from "../bridge";
import { compact } from "./format";
import type { ChatMessage } from "./types";
import { FIGURES_EVERY_MS, banViewer, loadBans, refreshOwnStream, unban, useBans, useOwnStream, type Ban } from "./ownChannel";

export const BAN_FAILED = "The viewer wasn't banned. Try again.";
export const UNBAN_FAILED = "The ban wasn't lifted. Try again.";
export const NOT_LIVE_LINE = "You're not live right now.";

function when(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? "" : new Date(t).toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

/** The channel's live broadcast and its figures, read on opening, every minute and on Refresh. */
export function OwnStreamCard() {
  const { stream, failure, reading } = useOwnStream();
  useEffect(() => {
    void refreshOwnStream();
    const t = window.setInterval(() => void refreshOwnStream(), FIGURES_EVERY_MS);
    return () => window.clearInterval(t);
  }, []);
  const live = stream?.live ?? null;
  const f = stream?.figures ?? null;
  const line = live ? live.title || live.id : stream ? NOT_LIVE_LINE : "Reading your channel…";
  return (
    <Card
      className="own-stream"
      name="own-stream"
      title="Your live stream"
      line={line}
      busy={reading}
      actions={
        <button aria-label="Refresh your live stream" onClick={() => void refreshOwnStream(true)} disabled={reading}>
          Refresh
        </button>
      }
    >
      {f ? (
        <dl className="numbers own-numbers" aria-label="Your live stream's figures">
          {(
            [
              ["Watching now", "watching", f.watching],
              ["Views", "views", f.views],
              ["Likes", "likes", f.likes],
              ["Comments", "comments", f.comments],
            ] as const
          ).map(([label, key, n]) => (
            <div key={key}>
              <dt>{label}</dt>
              <dd data-figure={key}>{n === null ? "—" : compact(n)}</dd>
            </div>
          ))}
        </dl>
      ) : stream?.next ? (
        <p className="muted small" data-next={stream.next.id}>
          Next: <b>{stream.next.title || stream.next.id}</b>
          {when(stream.next.scheduledStartTime) ? `, ${when(stream.next.scheduledStartTime)}` : ""}
        </p>
      ) : null}
      {/* A reading of its own (on opening, every minute): said in place, not announced. */}
      {failure ? <p className="error-text small">{failure}</p> : null}
    </Card>
  );
}

function banLine(b: Ban): string {
  if (b.type !== "temporary") return "Banned";
  if (b.seconds === null) return "Timed out";
  return b.seconds % 60 === 0 ? `Timed out for ${b.seconds / 60} min` : `Timed out for ${b.seconds} s`;
}

function BanRow(props: { b: Ban }) {
  const { b } = props;
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const who = b.name || b.channelId;
  return (
    <ListRow
      data={{ "data-ban": b.id }}
      label={who}
      line={
        <>
          {banLine(b)}
          {b.name && b.channelId ? ` · ${b.channelId}` : ""}
          {failure ? <span className="error-text" role="alert"> · {failure}</span> : null}
        </>
      }
      actions={
        <button
          disabled={busy}
          aria-label={`Unban ${who}`}
          onClick={() => {
            setBusy(true);
            setFailure(null);
            unban(b.id)
              .catch((e) => setFailure(failureText(e, UNBAN_FAILED)))
              .finally(() => setBusy(false));
          }}
        >
          Unban
        </button>
      }
    />
  );
}

/** The viewers banned from the channel's live chat, each with a way to lift the ban. */
export function BansCard() {
  const { bans, failure } = useBans();
  useEffect(() => {
    void loadBans();
  }, []);
  return (
    <Card
      className="bans"
      name="bans"
      title="Banned viewers"
      line="Viewers you banned can't write in your live chat."
      actions={<button aria-label="Refresh the banned viewers" onClick={() => void loadBans()}>Refresh</button>}
    >
      {bans && bans.length > 0 ? (
        <List label="Banned viewers">
          {bans.map((b) => (
            <BanRow key={b.id} b={b} />
          ))}
        </List>
      ) : bans ? (
        <p className="muted small">No one is banned.</p>
      ) : null}
      {/* A reading of its own (on opening, every minute): said in place, not announced. */}
      {failure ? <p className="error-text small">{failure}</p> : null}
    </Card>
  );
}

/**
 * A chat line's ban button: only on lines of the channel's own live stream (a ban is the
 * channel's, so another streamer's chat has none), never on the channel's own lines.
 */
export function BanButton(props: { m: ChatMessage }) {
  const { m } = props;
  const liveId = useOwnStream((s) => s.stream?.live?.id ?? null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const name = m.author?.name || m.author?.id || "";
  if (!liveId || m.streamId !== liveId || !m.author?.id || m.author.owner) return null;
  const ban = () => {
    setBusy(true);
    setFailure(null);
    banViewer(m.author)
      .then(
        () => setAsking(false),
        (e) => setFailure(failureText(e, BAN_FAILED)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <>
      <button className="chat-ban small" aria-label={`Ban ${name} from your chat`} onClick={() => setAsking(true)}>
        Ban
      </button>
      {asking ? (
        <Confirm
          title={`Ban ${name} from your live chat?`}
          confirm="Ban"
          danger
          busy={busy}
          note={failure ? { text: failure, error: true } : null}
          onConfirm={ban}
          onCancel={() => {
            setAsking(false);
            setFailure(null);
          }}
        >
          <p>They can't write in your live chat until you unban them under "Banned viewers".</p>
        </Confirm>
      ) : null}
    </>
  );
}
