// "On this PC": the data folder's overview, backups and restore, and clearing data.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke } from "../bridge";
import { Card, Confirm, EmptyState, StatusLine, formatAge, formatBytes } from "../ui";
import { CloudCopyCard } from "../cloud-copy/CloudCopyCard";
import { mirror } from "../storage/page";
import { CacheAndGraphics } from "./CacheAndGraphics";
import {
  BACKUP_FIRST,
  CLEARED,
  CLEARED_LINE,
  CLEARED_RELOADING,
  CLEAR_CHOICES,
  CLEAR_FAILED,
  RESTORED_RELOADING,
  clearData,
  restoreBackup,
  type ClearChoice,
} from "./dataOps";

interface Overview {
  parts: Array<{ id: string; bytes: number; files: number }>;
  total: number;
  folder: string;
}
interface Backup {
  name: string;
  auto: boolean;
  at: number;
  bytes: number;
}
const PART_ORDER = ["data", "plugin-data", "plugins", "sounds", "overlay-media", "obs-scenes", "backups", "settings"];
const PART_LABEL: Record<string, string> = {
  data: "Saved values",
  "plugin-data": "Plugins' data",
  plugins: "Plugins",
  sounds: "Sounds",
  "overlay-media": "Overlay pictures",
  "obs-scenes": "OBS scene packs",
  backups: "Backups",
  settings: "Settings",
};

type Note = { text: string; line?: string; error?: boolean } | null;

export function DataTab() {
  const [overview, setOverview] = useState<Overview | null>(null);
  const [backups, setBackups] = useState<Backup[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [clearing, setClearing] = useState<ClearChoice | null>(null);

  const load = useCallback(async () => {
    try {
      const [o, b] = await Promise.all([invoke<Overview>("data_overview", {}), invoke<Backup[]>("data_backups", {})]);
      setOverview(o);
      setBackups(Array.isArray(b) ? b : []);
      setLoadError(null);
    } catch (e) {
      setLoadError(failureText(e, "This version of Tessoray can't read its data folder."));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const openFolder = (part: string | null) =>
    invoke("data_open_folder", { part }).catch((e) => setNote({ text: failureText(e, "Couldn't open the folder."), error: true }));

  const backUp = async () => {
    setBusy(true);
    try {
      const r = await invoke<{ bytes?: number }>("data_backup", { auto: false });
      setNote({ text: "Backed up.", line: `${formatBytes(r?.bytes ?? 0)} in the backups folder.` });
      await load();
    } catch (e) {
      setNote({ text: failureText(e, "Couldn't make the backup."), error: true });
    } finally {
      setBusy(false);
    }
  };

  const restore = async (name: string) => {
    if (armed !== name) {
      setArmed(name);
      return;
    }
    setArmed(null);
    setBusy(true);
    try {
      await restoreBackup(name);
      setNote({ text: RESTORED_RELOADING });
      // stays busy until the page reloads
    } catch (e) {
      setNote({ text: failureText(e, "Couldn't restore that backup."), error: true });
      setBusy(false);
    }
  };

  if (loadError !== null)
    return (
      <EmptyState error title={loadError} />
    );
  if (!overview || !backups)
    return (
      <div className="card" aria-busy="true">
        <div className="skeleton" style={{ height: 180 }} />
      </div>
    );

  const parts = PART_ORDER.map((id) => overview.parts.find((p) => p.id === id)).filter((p): p is Overview["parts"][number] => !!p);
  const now = Date.now();
  return (
    <>
      <Card
        title="On this PC"
        line={
          <>
            {formatBytes(overview.total)} in all · <span title={overview.folder}>{overview.folder}</span>
          </>
        }
        actions={<button onClick={() => void openFolder(null)}>Open the folder</button>}
      >
        <table className="parts">
          <tbody>
            {parts.map((p) => (
              <tr key={p.id} data-part={p.id}>
                <td>{PART_LABEL[p.id]}</td>
                <td className="num">{formatBytes(p.bytes)}</td>
                <td className="num">
                  {p.files} {p.files === 1 ? "file" : "files"}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <CacheAndGraphics />
      <Card
        title="Backups"
        actions={
          <>
            <button className="primary" onClick={backUp} disabled={busy}>
              Back up now
            </button>
            <button onClick={() => void openFolder("backups")}>Backups folder</button>
          </>
        }
      >
        <StatusLine error={note?.error}>{note ? note.text + (note.line ? " " + note.line : "") : null}</StatusLine>
        {backups.length === 0 ? (
          <p className="muted small">No backups yet: the first one is made a few seconds after the app starts.</p>
        ) : (
          backups.slice(0, 12).map((b) => (
            <div className="row" key={b.name} data-backup={b.name}>
              <div className="grow">
                <div className="small">{new Date(b.at).toLocaleString()}</div>
                <div className="muted small">
                  {b.auto ? "Daily" : "Made by you"} · {formatBytes(b.bytes)} · {formatAge(now - b.at)}
                </div>
              </div>
              <button
                className={armed === b.name ? "primary danger" : ""}
                disabled={busy}
                onClick={() => void restore(b.name)}
                onBlur={() => setArmed((a) => (a === b.name ? null : a))}
                onMouseLeave={() => setArmed((a) => (a === b.name ? null : a))}
              >
                {armed === b.name ? "Replace what's here now" : "Restore"}
              </button>
            </div>
          ))
        )}
      </Card>
      <Card title="Clear data">
        {CLEAR_CHOICES.map((c) => (
          <div className="row" key={c.id}>
            <span className="grow">{c.label}</span>
            <button className="danger" onClick={() => setClearing(c.id)}>
              Clear
            </button>
          </div>
        ))}
      </Card>
      <CloudCopyCard />
      {clearing ? (
        <ClearDialog
          choice={clearing}
          onClose={() => setClearing(null)}
          onCleared={() => {
            setClearing(null);
            setNote({ text: CLEARED, line: CLEARED_LINE });
            void load();
          }}
        />
      ) : null}
    </>
  );
}

function ClearDialog(props: { choice: ClearChoice; onClose: () => void; onCleared: () => void }) {
  const c = CLEAR_CHOICES.find((x) => x.id === props.choice)!;
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [reloading, setReloading] = useState(false);
  const go = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const r = await clearData(props.choice);
      if (r === "reloading") {
        setReloading(true);
        return; // stays busy until the page reloads
      }
      setBusy(false);
      props.onCleared();
    } catch (e) {
      setFailure(failureText(e, CLEAR_FAILED));
      // after the mirror was disabled, clearing everything stays busy until a reload
      if (props.choice !== "everything" || !reloadBlocked()) setBusy(false);
    }
  };
  return (
    <Confirm
      title={c.question}
      confirm="Clear"
      danger
      busy={busy}
      onConfirm={() => void go()}
      onCancel={props.onClose}
      note={reloading ? { text: CLEARED_RELOADING } : failure ? { text: failure, error: true } : null}
    >
      <p className="muted">{BACKUP_FIRST}</p>
    </Confirm>
  );
}

function reloadBlocked(): boolean {
  return mirror().isDisabled;
}
