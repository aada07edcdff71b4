import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge";
import { Card, Confirm, Dialog, Field, formatAge, formatBytes } from "../ui";
import { askObs, buildPack, putPack, putSummary, readPack } from "./scenePack";
import { useObs } from "./store";
import "./obs.css";

export const PACK_SUFFIX = ".tyxscenes.json";
export const LIST_FAILED = "Couldn't read the scene packs.";
export const READ_FAILED = "Couldn't read that scene pack.";
export const SAVE_FAILED = "Couldn't save that scene pack.";
export const REMOVE_FAILED = "Couldn't remove that scene pack.";
export const FOLDER_FAILED = "Couldn't open the folder.";
export const BUILD_FAILED = "Couldn't read the scenes from OBS.";
export const PUT_FAILED = "Couldn't put that scene pack into OBS.";
export const NOT_CONNECTED = "Connect OBS first (Connections).";
export const DEFAULT_PACK_NAME = "Scenes from OBS";

export interface PackEntry {
  file: string;
  bytes: number;
  modifiedMs: number;
}

function asEntries(v: unknown): PackEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is PackEntry =>
      !!e && typeof e === "object" && typeof e.file === "string" && typeof e.bytes === "number" && typeof e.modifiedMs === "number",
  );
}

export function packTitle(file: string): string {
  return file.endsWith(PACK_SUFFIX) ? file.slice(0, -PACK_SUFFIX.length) : file;
}

/** What the pages can tell of a pack's content: its scene names when it lists them. */
export function packScenes(text: string): string[] | null {
  try {
    const v = JSON.parse(text) as { scenes?: unknown };
    if (!v || typeof v !== "object" || !Array.isArray(v.scenes)) return null;
    return v.scenes.map((s) => (s && typeof s === "object" && typeof (s as { name?: unknown }).name === "string" ? (s as { name: string }).name : "")).filter(Boolean);
  } catch {
    return null;
  }
}

/** A picked file's text (UTF-8). */
export function readText(file: Blob): Promise<string> {
  if (typeof file.text === "function") return file.text();
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === "string" ? r.result : "");
    r.onerror = () => reject(r.error ?? new Error(""));
    r.readAsText(file);
  });
}

type Notice = { text: string; error: boolean } | null;

export function ScenePacks() {
  const [packs, setPacks] = useState<PackEntry[] | null>(null);
  const [listFailure, setListFailure] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [viewing, setViewing] = useState<{ file: string; text: string } | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [naming, setNaming] = useState<string | null>(null);
  const connected = useObs((st) => st.state?.status === "connected");
  const fileInput = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  const load = useCallback(() => {
    invoke("obs_packs_list").then(
      (v) => {
        if (!alive.current) return;
        setPacks(asEntries(v));
        setListFailure(null);
      },
      (e) => {
        if (!alive.current) return;
        setListFailure(failureText(e, LIST_FAILED));
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  const guarded = (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setNotice(null);
    work().finally(() => {
      if (alive.current) setBusy(false);
    });
  };

  const importFile = (file: File) =>
    guarded(async () => {
      try {
        const text = await readText(file);
        const entry = (await invoke("obs_pack_write", { name: file.name, text })) as PackEntry | null;
        if (!alive.current) return;
        setNotice({ text: `Saved as ${packTitle(entry?.file ?? file.name)}.`, error: false });
        load();
      } catch (e) {
        if (alive.current) setNotice({ text: failureText(e, SAVE_FAILED), error: true });
      }
    });

  const view = (file: string) =>
    guarded(async () => {
      try {
        const text = await invoke("obs_pack_read", { file });
        if (alive.current) setViewing({ file, text: typeof text === "string" ? text : "" });
      } catch (e) {
        if (alive.current) setNotice({ text: failureText(e, READ_FAILED), error: true });
      }
    });

  const remove = (file: string) =>
    guarded(async () => {
      try {
        await invoke("obs_pack_remove", { file });
        if (!alive.current) return;
        setRemoving(null);
        setNotice({ text: `Removed ${packTitle(file)}.`, error: false });
        load();
      } catch (e) {
        if (!alive.current) return;
        setRemoving(null);
        setNotice({ text: failureText(e, REMOVE_FAILED), error: true });
      }
    });

  const saveFromObs = (name: string) =>
    guarded(async () => {
      try {
        const pack = await buildPack(askObs);
        const entry = (await invoke("obs_pack_write", { name, text: JSON.stringify(pack, null, 2) })) as PackEntry | null;
        if (!alive.current) return;
        setNaming(null);
        const scenes = pack.scenes.length === 1 ? "1 scene" : `${pack.scenes.length} scenes`;
        setNotice({ text: `Saved ${scenes} from OBS as ${packTitle(entry?.file ?? name)}.`, error: false });
        load();
      } catch (e) {
        if (!alive.current) return;
        setNaming(null);
        setNotice({ text: failureText(e, BUILD_FAILED), error: true });
      }
    });

  const putIntoObs = (file: string) =>
    guarded(async () => {
      try {
        const text = await invoke("obs_pack_read", { file });
        const pack = readPack(typeof text === "string" ? text : "");
        if (typeof pack === "string") throw pack;
        const done = await putPack(askObs, pack);
        if (alive.current) setNotice({ text: putSummary(done), error: false });
      } catch (e) {
        if (alive.current) setNotice({ text: failureText(e, PUT_FAILED), error: true });
      }
    });

  const openFolder = () => {
    setNotice(null);
    invoke("obs_packs_open_folder").catch((e) => {
      if (alive.current) setNotice({ text: failureText(e, FOLDER_FAILED), error: true });
    });
  };

  const now = Date.now();
  return (
    <Card
      title="Scene packs"
      name="obs-packs"
      line="Scenes and sources saved from OBS, kept on this PC to rebuild later."
      actions={
        <>
          <button disabled={busy || !connected} title={connected ? undefined : NOT_CONNECTED} onClick={() => setNaming(DEFAULT_PACK_NAME)}>
            Save from OBS…
          </button>
          <button disabled={busy} onClick={() => fileInput.current?.click()}>
            Add a pack…
          </button>
          <button onClick={openFolder}>Open the folder</button>
        </>
      }
    >
      <input
        ref={fileInput}
        type="file"
        accept=".json,application/json"
        className="visually-hidden"
        aria-label="Scene pack file"
        tabIndex={-1}
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) importFile(f);
        }}
      />
      {!connected ? <p className="muted small">{NOT_CONNECTED} Saving from OBS and putting a pack into it need OBS.</p> : null}
      {notice ? (
        <p className={notice.error ? "error-text small" : "small"} role={notice.error ? "alert" : "status"}>
          {notice.text}
        </p>
      ) : null}
      {listFailure ? (
        <p className="error-text small" role="alert">
          {listFailure}
        </p>
      ) : packs === null ? (
        <div className="skeleton" />
      ) : packs.length === 0 ? (
        <p className="muted small">No scene packs yet.</p>
      ) : (
        <ul className="obs-packs" aria-label="Scene packs" style={{ listStyle: "none", padding: 0, margin: 0 }}>
          {packs.map((p) => (
            <li className="row" key={p.file}>
              <div className="grow">
                <div>{packTitle(p.file)}</div>
                <div className="muted small">
                  {formatBytes(p.bytes)} · {formatAge(now - p.modifiedMs)}
                </div>
              </div>
              <div className="actions">
                <button disabled={busy || !connected} title={connected ? undefined : NOT_CONNECTED} onClick={() => putIntoObs(p.file)}>
                  Put into OBS
                </button>
                <button disabled={busy} onClick={() => view(p.file)}>
                  View
                </button>
                <button className="danger" disabled={busy} onClick={() => setRemoving(p.file)}>
                  Remove
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {naming !== null ? (
        <Dialog title="Save the scenes from OBS" onClose={() => setNaming(null)} busy={busy}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              saveFromObs(naming.trim() || DEFAULT_PACK_NAME);
            }}
          >
            <p className="small">Every scene of OBS, with its sources and their places, is saved as a pack on this PC.</p>
            <Field label="Name of the pack">
              {(p) => <input {...p} value={naming} maxLength={100} autoFocus onChange={(e) => setNaming(e.target.value)} />}
            </Field>
            <div className="actions">
              <button type="button" disabled={busy} onClick={() => setNaming(null)}>
                Cancel
              </button>
              <button type="submit" className="primary" disabled={busy}>
                Save
              </button>
            </div>
          </form>
        </Dialog>
      ) : null}
      {viewing ? <PackDialog file={viewing.file} text={viewing.text} onClose={() => setViewing(null)} /> : null}
      {removing ? (
        <Confirm
          title="Remove this scene pack?"
          confirm="Remove"
          danger
          busy={busy}
          onConfirm={() => remove(removing)}
          onCancel={() => setRemoving(null)}
        >
          <p>{packTitle(removing)} is deleted from the scene packs folder.</p>
        </Confirm>
      ) : null}
    </Card>
  );
}

function PackDialog(props: { file: string; text: string; onClose: () => void }) {
  const scenes = packScenes(props.text);
  return (
    <Dialog title={packTitle(props.file)} onClose={props.onClose} wide>
      {scenes ? (
        <p className="small">
          {scenes.length === 1 ? "1 scene" : `${scenes.length} scenes`}
          {scenes.length > 0 ? `: ${scenes.join(", ")}` : ""}
        </p>
      ) : null}
      <textarea className="obs-pack-text" readOnly value={props.text} aria-label="Pack content" />
      <div className="actions">
        <button onClick={props.onClose}>Close</button>
      </div>
    </Dialog>
  );
}
