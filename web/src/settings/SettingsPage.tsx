import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge";
import { shell } from "../bridge/shell";
import { changeSettings, signOut, useApp } from "../app/appState";
import { readTheme, setTheme, type ThemeChoice } from "../app/theme";
import { Dialog, Switch, formatAge, formatBytes } from "../ui/components";
import { mirror } from "../storage/page";
import {
  BACKUP_FIRST,
  CLEARED,
  CLEARED_LINE,
  CLEARED_RELOADING,
  CLEAR_CHOICES,
  CLEAR_FAILED,
  RESTORED_RELOADING,
  assetFiles,
  clearCache,
  clearData,
  restoreBackup,
  type ClearChoice,
} from "./dataOps";

export const TABS = [
  { id: "account", label: "Account" },
  { id: "ai", label: "AI" },
  { id: "appearance", label: "Appearance" },
  { id: "currency", label: "Currency" },
  { id: "updates", label: "Updates" },
  { id: "data", label: "On this PC" },
  { id: "stats", label: "App stats" },
  { id: "preview", label: "Preview & device" },
  { id: "developer", label: "Developer" },
  { id: "about", label: "About" },
] as const;
type TabId = (typeof TABS)[number]["id"];

function tabFromHash(): TabId {
  const h = window.location.hash.replace(/^#/, "");
  return (TABS.find((t) => t.id === h)?.id ?? "account") as TabId;
}

export function SettingsPage() {
  const [tab, setTab] = useState<TabId>(tabFromHash);
  useEffect(() => {
    const on = () => setTab(tabFromHash());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  const choose = (id: TabId) => {
    window.history.replaceState(window.history.state, "", `${window.location.pathname}${window.location.search}#${id}`);
    setTab(id);
  };
  return (
    <section>
      <h1>Settings</h1>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => choose(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {tab === "account" ? <AccountTab /> : null}
        {tab === "appearance" ? <AppearanceTab /> : null}
        {tab === "data" ? <DataTab /> : null}
        {tab === "about" ? <AboutTab /> : null}
        {["ai", "currency", "updates", "stats", "preview", "developer"].includes(tab) ? <LaterTab /> : null}
      </div>
    </section>
  );
}

function LaterTab() {
  return (
    <div className="placeholder">
      <p className="small">This section isn't available in this version of Tessoray yet.</p>
    </div>
  );
}

function AccountTab() {
  const user = useApp((s) => s.auth.user) as { name?: string; email?: string } | undefined;
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <div className="card">
      <div className="row">
        <div className="grow">
          <h3>{user?.name ?? "Signed in"}</h3>
          <div className="muted small">{user?.email ?? ""}</div>
        </div>
        <button onClick={() => signOut().catch((e) => setFailure(failureText(e)))}>Sign out</button>
      </div>
      {failure ? <p className="error-text small">{failure}</p> : null}
    </div>
  );
}

function AboutTab() {
  const info = useApp((s) => s.info);
  return (
    <div className="card">
      <h3>Tessoray</h3>
      <p className="muted small">
        Version {info?.version ?? "?"} ({info?.channel ?? "stable"})
      </p>
    </div>
  );
}

function AppearanceTab() {
  const [theme, setThemeState] = useState<ThemeChoice>(readTheme);
  const pick = (t: ThemeChoice) => {
    setTheme(t);
    setThemeState(t);
  };
  return (
    <>
      <div className="card">
        <h2>Look</h2>
        <div className="actions" role="radiogroup" aria-label="Look">
          {(["dark", "light", "system"] as const).map((t) => (
            <button key={t} role="radio" aria-checked={theme === t} className={theme === t ? "primary" : ""} onClick={() => pick(t)}>
              {t === "dark" ? "Dark" : t === "light" ? "Light" : "Like the system"}
            </button>
          ))}
        </div>
      </div>
      <ScreenSharing />
    </>
  );
}

/** Hides the app's windows from screen sharing and recordings. */
export function ScreenSharing() {
  const [on, setOn] = useState<boolean | null>(null);
  const [unsupported, setUnsupported] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const inFlight = useRef(false);
  useEffect(() => {
    let live = true;
    invoke<boolean>("capture_hidden_get", {}).then(
      (v) => live && setOn(v === true),
      () => live && setUnsupported(true),
    );
    return () => {
      live = false;
    };
  }, []);
  const change = async (next: boolean) => {
    if (inFlight.current || on === null) return;
    inFlight.current = true;
    const previous = on;
    setOn(next);
    setFailure(null);
    try {
      const answer = await invoke<boolean>("capture_hidden_set", { on: next });
      setOn(answer === true);
    } catch (e) {
      setOn(previous);
      setFailure(failureText(e, "Couldn't change that."));
    } finally {
      inFlight.current = false;
    }
  };
  return (
    <div className="card">
      <div className="row">
        <div className="grow">
          <h3>Hide Tessoray when you share your screen</h3>
          <div className="muted small">
            {unsupported ? "Not available on this computer." : "Your viewers won't see Tessoray's windows in a screen capture."}
          </div>
        </div>
        <Switch label="Hide from screen sharing" checked={on === true} disabled={unsupported || on === null} onChange={change} />
      </div>
      <p className="error-text small" role="alert" style={{ minHeight: "1.4em", margin: 0 }}>
        {failure ?? ""}
      </p>
    </div>
  );
}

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
interface CacheInfo {
  bytes: number;
  pending: boolean;
  gpuSupported: boolean;
  gpuNow: boolean;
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
      <div className="card">
        <p className="error-text">{loadError}</p>
      </div>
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
      <div className="card">
        <div className="row">
          <div className="grow">
            <h2>On this PC</h2>
            <div className="muted small">
              {formatBytes(overview.total)} in all · <span title={overview.folder}>{overview.folder}</span>
            </div>
          </div>
          <button onClick={() => void openFolder(null)}>Open the folder</button>
        </div>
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
      </div>
      <CacheAndGraphics />
      <div className="card">
        <div className="row">
          <h2 className="grow">Backups</h2>
          <div className="actions">
            <button className="primary" onClick={backUp} disabled={busy}>
              Back up now
            </button>
            <button onClick={() => void openFolder("backups")}>Backups folder</button>
          </div>
        </div>
        <p className={note?.error ? "error-text small" : "small"} role="status" style={{ minHeight: "1.4em" }}>
          {note ? note.text + (note.line ? " " + note.line : "") : ""}
        </p>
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
      </div>
      <div className="card">
        <h2>Clear data</h2>
        {CLEAR_CHOICES.map((c) => (
          <div className="row" key={c.id}>
            <span className="grow">{c.label}</span>
            <button className="danger" onClick={() => setClearing(c.id)}>
              Clear
            </button>
          </div>
        ))}
      </div>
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
    <Dialog title={c.question} onClose={props.onClose} busy={busy}>
      <p className="muted small">{BACKUP_FIRST}</p>
      <p className={failure ? "error-text small" : "small"} role="status" style={{ minHeight: "1.4em", margin: 0 }}>
        {reloading ? CLEARED_RELOADING : (failure ?? "")}
      </p>
      <div className="actions">
        <button onClick={props.onClose} disabled={busy}>
          Cancel
        </button>
        <button className="primary danger" onClick={go} disabled={busy} aria-busy={busy}>
          Clear
        </button>
      </div>
    </Dialog>
  );
}

function reloadBlocked(): boolean {
  return mirror().isDisabled;
}

function CacheAndGraphics() {
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [dialog, setDialog] = useState(false);
  const settings = useApp((s) => s.settings);
  const info = useApp((s) => s.info);
  const [gpuFailure, setGpuFailure] = useState<string | null>(null);
  useEffect(() => {
    invoke<CacheInfo>("cache_info", {}).then(setCache, () => {});
  }, []);
  const gpuSetting = settings?.gpu !== false;
  const changeGpu = (v: boolean) => {
    setGpuFailure(null);
    changeSettings({ gpu: v }).catch((e) => setGpuFailure(failureText(e, "Couldn't save that.")));
  };
  return (
    <>
      <div className="card">
        <div className="row">
          <div className="grow">
            <h3>Cache</h3>
            <div className="muted small" style={{ minHeight: "1.4em" }}>
              {cache
                ? cache.pending
                  ? "Cleared. The last of it (compiled graphics) goes the next time Tessoray starts."
                  : formatBytes(cache.bytes)
                : ""}
            </div>
          </div>
          <button onClick={() => setDialog(true)}>Clear the cache</button>
        </div>
        {cache?.gpuSupported === true && settings ? (
          <>
            <div className="row" data-row="gpu">
              <div className="grow">
                <h3>Use the graphics card</h3>
                <div className="muted small">Smoother previews and effects. Turn it off if the app's windows flicker.</div>
              </div>
              <Switch label="Use the graphics card" checked={gpuSetting} onChange={changeGpu} />
            </div>
            {gpuFailure ? <p className="error-text small">{gpuFailure}</p> : null}
            {cache.gpuNow !== gpuSetting ? (
              <div className="row" data-row="gpu-restart">
                {info?.debug && info?.native ? (
                  <span className="small grow">
                    Restart Tessoray to turn it {gpuSetting ? "on" : "off"}. This is a development build: restart it by hand.
                  </span>
                ) : (
                  <>
                    <span className="small grow">Restart Tessoray to turn it {gpuSetting ? "on" : "off"}</span>
                    <button onClick={() => shell.restart().catch((e) => setGpuFailure(failureText(e)))}>Restart now</button>
                  </>
                )}
              </div>
            ) : null}
          </>
        ) : null}
      </div>
      {dialog ? <CacheDialog onClose={() => setDialog(false)} /> : null}
    </>
  );
}

function CacheDialog(props: { onClose: () => void }) {
  const files = assetFiles();
  const [alsoPictures, setAlsoPictures] = useState(false);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const go = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await clearCache(alsoPictures && files.length > 0);
      setDone(true);
    } catch (e) {
      setFailure(failureText(e, "Couldn't clear the cache."));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Clear the cache?" onClose={props.onClose} busy={busy}>
      {files.length > 0 ? (
        <label className="small">
          <input type="checkbox" checked={alsoPictures} onChange={(e) => setAlsoPictures(e.target.checked)} />{" "}
          {`Also the downloaded overlay pictures (${files.length})`}
        </label>
      ) : null}
      <p className={failure ? "error-text small" : "small"} role="status" style={{ minHeight: "2.8em", margin: 0 }}>
        {done ? "The cache is cleared. Tessoray reloads this window to start fresh." : (failure ?? "")}
      </p>
      <div className="actions">
        <button onClick={props.onClose} disabled={busy}>
          Cancel
        </button>
        <button className="primary" onClick={go} disabled={busy}>
          Clear
        </button>
      </div>
    </Dialog>
  );
}
