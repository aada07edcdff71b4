// "Updates": the check, the offered update with its notes and the update dialog, automatic
// updates, and the channel.
import { useState } from "react";
import { failureText } from "../bridge";
import {
  changeSettings,
  checkForUpdates,
  installUpdate,
  switchChannel,
  useApp,
  type UpdateState,
} from "../app/appState";
import { Card, Confirm, Dialog, StatusLine, Switch, formatBytes } from "../ui";

type Channel = "stable" | "beta";

export const IDLE_LINE = "Tessoray looks for updates when it starts and every four hours.";

/** What the channel switch says once the core has answered (null: nothing to say). */
export function channelMessage(
  channel: Channel,
  answer: UpdateState | undefined,
  info: { channel?: string; debug?: boolean } | null,
): string | null {
  if (!answer || answer.phase === "error") return null;
  if (info?.debug)
    return `Saved. This is a development copy, so it stays as it is; an installed Tessoray would now download the ${channel} build.`;
  if (answer.phase !== "up_to_date") return null;
  if (info?.channel === channel) return `You're on the newest ${channel} build.`;
  return `There's no ${channel} build for you yet. Tessoray moves to it when there is one.`;
}

/** The share of the download done, when its size is known. */
export function downloadPercent(u: UpdateState): number | null {
  if (u.phase !== "downloading" || !u.total || u.total <= 0) return null;
  return Math.min(100, Math.round(((u.downloaded ?? 0) / u.total) * 100));
}

function statusLine(u: UpdateState): string {
  const v = u.info?.version ?? "";
  switch (u.phase) {
    case "checking":
      return "Looking for updates…";
    case "up_to_date":
      return u.checkedAt ? `You're up to date. Checked ${new Date(u.checkedAt).toLocaleString()}.` : "You're up to date.";
    case "available":
      return `Version ${v} is ready to install.`;
    case "downloading": {
      const pct = downloadPercent(u);
      return pct === null ? `Downloading version ${v}… ${formatBytes(u.downloaded ?? 0)}` : `Downloading version ${v}… ${pct}%`;
    }
    case "installing":
      return `Installing version ${v}…`;
    case "error":
      return u.message ?? "Couldn't check for updates right now.";
    default:
      return IDLE_LINE;
  }
}

function Progress({ u }: { u: UpdateState }) {
  if (u.phase !== "downloading" && u.phase !== "installing") return null;
  const pct = u.phase === "installing" ? 100 : downloadPercent(u);
  return (
    <div
      className="update-progress"
      role="progressbar"
      aria-label="Download"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct ?? undefined}
    >
      <div className={"update-progress-fill" + (pct === null ? " indeterminate" : "")} style={pct === null ? undefined : { width: `${pct}%` }} />
    </div>
  );
}

function UpdateDialog({ onClose }: { onClose: () => void }) {
  const u = useApp((s) => s.update);
  const busy = u.phase === "downloading" || u.phase === "installing";
  return (
    <Dialog title={`Tessoray ${u.info?.version ?? ""}`} onClose={onClose} busy={busy} wide>
      <div className="dialog-body">
        {u.info?.date ? <p className="muted small">Released {u.info.date}</p> : null}
        <div className="update-notes">{u.info?.notes?.trim() ? u.info.notes : "No notes came with this update."}</div>
        <p className={u.phase === "error" ? "error-text small" : "small"} role="status" style={{ minHeight: "1.4em" }}>
          {u.phase === "available" ? "Tessoray restarts when the update is installed." : statusLine(u)}
        </p>
        <Progress u={u} />
      </div>
      <div className="actions">
        <button disabled={busy} onClick={onClose}>
          Later
        </button>
        <button className="primary" disabled={busy || (u.phase !== "available" && u.phase !== "error")} aria-busy={busy || undefined} onClick={() => void installUpdate()}>
          {u.phase === "error" ? "Try again" : "Install and restart"}
        </button>
      </div>
    </Dialog>
  );
}

export function UpdatesTab() {
  const u = useApp((s) => s.update);
  const settings = useApp((s) => s.settings);
  const info = useApp((s) => s.info);
  const [viewing, setViewing] = useState(false);
  const [asking, setAsking] = useState<Channel | null>(null);
  const [switching, setSwitching] = useState(false);
  const [channelNote, setChannelNote] = useState<string | null>(null);
  const [autoFailure, setAutoFailure] = useState<string | null>(null);

  const busy = u.phase === "checking" || u.phase === "downloading" || u.phase === "installing";
  const channel: Channel = settings?.channel === "beta" ? "beta" : "stable";
  const auto = settings?.autoUpdate !== false;

  const changeAuto = async (on: boolean) => {
    setAutoFailure(null);
    try {
      await changeSettings({ autoUpdate: on });
    } catch (e) {
      setAutoFailure(failureText(e, "Couldn't save that."));
    }
  };
  const confirmSwitch = async () => {
    if (!asking) return;
    const to = asking;
    setSwitching(true);
    setChannelNote(null);
    const answer = await switchChannel(to);
    setSwitching(false);
    setAsking(null);
    setChannelNote(channelMessage(to, answer, info));
  };

  return (
    <>
      <Card
        title="Updates"
        name="updates"
        line={<span role={u.phase === "error" ? "alert" : "status"}>{statusLine(u)}</span>}
        actions={
          <>
            {u.phase === "available" || u.phase === "downloading" || u.phase === "installing" ? (
              <button className="primary" onClick={() => setViewing(true)}>
                View update
              </button>
            ) : null}
            <button disabled={busy} aria-busy={u.phase === "checking" || undefined} onClick={() => void checkForUpdates()}>
              Check for updates
            </button>
          </>
        }
      >
        {u.phase === "available" && u.info?.notes?.trim() ? <div className="update-notes">{u.info.notes}</div> : null}
        <Progress u={u} />
      </Card>
      <Card>
        <div className="row">
          <div className="grow">
            <h3>Install updates automatically</h3>
            <div className="muted small">When Tessoray starts and finds an update, it installs it before it opens.</div>
          </div>
          <Switch label="Install updates automatically" checked={auto} disabled={!settings} onChange={(on) => void changeAuto(on)} />
        </div>
        <StatusLine error role="alert">{autoFailure}</StatusLine>
        <div className="row">
          <div className="grow">
            <h3>Update channel</h3>
            <div className="muted small">Beta builds bring changes sooner and may have rough edges.</div>
          </div>
          <div className="actions" role="radiogroup" aria-label="Update channel">
            {(["stable", "beta"] as const).map((c) => (
              <button
                key={c}
                role="radio"
                aria-checked={channel === c}
                className={channel === c ? "primary" : ""}
                disabled={switching || busy}
                onClick={() => c !== channel && setAsking(c)}
              >
                {c === "stable" ? "Stable" : "Beta"}
              </button>
            ))}
          </div>
        </div>
        <StatusLine>{channelNote}</StatusLine>
      </Card>
      {viewing ? <UpdateDialog onClose={() => setViewing(false)} /> : null}
      {asking ? (
        <Confirm
          title={asking === "beta" ? "Switch to beta?" : "Back to stable?"}
          confirm="Switch and restart"
          busy={switching}
          onCancel={() => setAsking(null)}
          onConfirm={() => void confirmSwitch()}
        >
          {asking === "beta"
            ? "Tessoray looks for the newest beta build and installs it at once when there is one."
            : "Tessoray looks for the newest stable build and installs it at once, even when it is older than this one."}
        </Confirm>
      ) : null}
    </>
  );
}
