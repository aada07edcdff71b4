// Connections' cloud part: the YouTube channel, the connected services and the Discord bot, read
// when the screen opens; the frame re-reads them whenever the app's link back from the browser
// says one changed ("integrations://changed").
import { useEffect, useState } from "react";
import { Card, Confirm, EmptyState, List, ListRow } from "../ui";
import {
  PROVIDERS, addDiscordBot, connectionsHeard, cancelAttempt, changeChannel, chooseChannel, connectService, disconnectService, linkYoutube,
  loadConnections, loadDiscord, loadServices, loadYoutube, stopChoosing, unlinkYoutube, useConnections,
  type Provider, type YoutubeChannel,
} from "./store";
import "./connections.css";

/** Reads the connections when the screen opens, once the frame listens for their changes. */
export function useConnectionsLive(): void {
  useEffect(() => {
    let gone = false;
    void connectionsHeard().then(() => {
      if (!gone) void loadConnections();
    });
    return () => {
      gone = true;
    };
  }, []);
}

function Failure(props: { text: string | null }) {
  return props.text ? <p className="error-text small" role="alert">{props.text}</p> : null;
}

const COMPACT = new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 });

function ChannelRow(props: { c: YoutubeChannel; actions?: React.ReactNode }) {
  const { c } = props;
  const subs = c.subscribers === null ? null : `${COMPACT.format(c.subscribers)} subscribers`;
  return (
    <ListRow
      data={{ "data-yt-channel": c.id }}
      label={<span className="conn-channel">{c.avatar ? <img className="conn-avatar" src={c.avatar} alt="" /> : <span className="conn-avatar" />}{c.name}</span>}
      line={[c.handle, subs].filter(Boolean).join(" · ") || undefined}
      actions={props.actions}
    />
  );
}

export function YoutubeCard() {
  const { youtube, channels, waiting } = useConnections();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [unlinking, setUnlinking] = useState(false);
  const run = async (f: () => Promise<string | null>) => {
    setBusy(true);
    setFailure(await f());
    setBusy(false);
  };
  const choosing = youtube.linked && channels !== null;
  return (
    <Card title="YouTube" name="youtube" busy={busy}
      line="The channel Tessoray works for: sending chat messages, polls, bans and your streams' numbers.">
      <Failure text={failure ?? youtube.error} />
      {!youtube.loaded ? null : !youtube.linked ? (
        <EmptyState title={waiting.youtube ? "Finish signing in with Google in your browser." : "No YouTube channel linked."}
          action={
            <>
              <button className="primary" disabled={busy} onClick={() => void run(linkYoutube)}>{waiting.youtube ? "Open the sign-in again" : "Link YouTube"}</button>
              {waiting.youtube ? <button disabled={busy} onClick={() => void loadYoutube()}>Check again</button> : null}
            </>
          }>
          You sign in with the Google account that owns the channel, then choose the channel.
        </EmptyState>
      ) : choosing ? (
        <>
          <p className="small">Choose the channel Tessoray is for.</p>
          {channels.length === 0 ? (
            <EmptyState title="This Google account has no YouTube channel." />
          ) : (
            <List label="Your channels">
              {channels.map((c) => (
                <ChannelRow key={c.id} c={c} actions={
                  youtube.channel?.id === c.id ? <span className="muted small">In use</span>
                    : <button disabled={busy} onClick={() => void run(() => chooseChannel(c.id))}>Use this channel</button>
                } />
              ))}
            </List>
          )}
          {youtube.channel ? <div className="actions"><button onClick={stopChoosing}>Keep {youtube.channel.name}</button></div> : null}
        </>
      ) : youtube.channel ? (
        <List label="Linked channel">
          <ChannelRow c={youtube.channel} actions={
            <>
              <button disabled={busy} onClick={() => void run(changeChannel)}>Change channel</button>
              <button className="danger" disabled={busy} onClick={() => setUnlinking(true)}>Unlink</button>
            </>
          } />
        </List>
      ) : null}
      {unlinking ? (
        <Confirm title="Unlink YouTube?" confirm="Unlink" danger busy={busy}
          onCancel={() => setUnlinking(false)}
          onConfirm={() => void run(async () => { const m = await unlinkYoutube(); setUnlinking(false); return m; })}>
          Tessoray stops sending chat messages, polls and bans for {youtube.channel?.name ?? "this channel"}. Followed streams stay.
        </Confirm>
      ) : null}
    </Card>
  );
}

export function ServicesCard() {
  const { services, attempts } = useConnections();
  const [failure, setFailure] = useState<string | null>(null);
  const [leaving, setLeaving] = useState<Provider | null>(null);
  const [busy, setBusy] = useState(false);
  const nameOf = (p: Provider) => PROVIDERS.find((x) => x.id === p)!.name;
  return (
    <Card title="Connected services" name="services" line="Accounts that plugins may use once you allow each plugin.">
      <Failure text={failure ?? services.error} />
      {services.error && !services.list.length ? <div className="actions"><button onClick={() => void loadServices()}>Try again</button></div> : null}
      <List label="Services">
        {PROVIDERS.map((p) => {
          const c = services.list.find((x) => x.provider === p.id);
          const attempt = attempts[p.id];
          const waitingHere = !!attempt && !attempt.error;
          return (
            <ListRow key={p.id} data={{ "data-service": p.id, "data-connected": c ? "yes" : "no" }}
              label={p.name}
              line={waitingHere ? "Finish signing in in your browser." : attempt?.error ? <span className="error-text">{attempt.error}</span>
                : c ? `Connected as ${c.account ?? "your account"}` : p.line}
              actions={
                waitingHere ? <button onClick={() => cancelAttempt(p.id)}>Cancel</button>
                  : c ? <button className="danger" disabled={!services.loaded} onClick={() => setLeaving(p.id)}>Disconnect</button>
                  : <button disabled={!services.loaded} onClick={() => void connectService(p.id)}>Connect</button>
              }
            />
          );
        })}
      </List>
      {leaving ? (
        <Confirm title={`Disconnect ${nameOf(leaving)}?`} confirm="Disconnect" danger busy={busy}
          onCancel={() => setLeaving(null)}
          onConfirm={async () => {
            setBusy(true);
            setFailure(await disconnectService(leaving));
            setBusy(false);
            setLeaving(null);
          }}>
          Plugins can no longer use your {nameOf(leaving)} account until you connect it again.
        </Confirm>
      ) : null}
    </Card>
  );
}

export function DiscordCard() {
  const { discord, waiting } = useConnections();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const add = async () => {
    setBusy(true);
    setFailure(await addDiscordBot());
    setBusy(false);
  };
  return (
    <Card title="Discord" name="discord" busy={busy} line="The Tessoray bot posts in your Discord server for plugins that you allow to.">
      <Failure text={failure ?? discord.error} />
      {!discord.loaded ? null : discord.linked ? (
        <>
          <p data-discord-guild>The bot is in <strong>{discord.guild ?? "your server"}</strong>{discord.channels.length ? ", in " + discord.channels.map((c) => "#" + c).join(", ") : ""}.</p>
          <div className="actions"><button disabled={busy} onClick={() => void add()}>Add to another server</button></div>
        </>
      ) : (
        <EmptyState title={waiting.discord ? "Finish adding the bot in your browser." : "The bot isn't in your server yet."}
          action={
            <>
              <button className="primary" disabled={busy} onClick={() => void add()}>{waiting.discord ? "Open the page again" : "Add the bot"}</button>
              {waiting.discord ? <button disabled={busy} onClick={() => void loadDiscord()}>Check again</button> : null}
            </>
          } />
      )}
    </Card>
  );
}
