// "/sounds/": the streamer's sound library and the catalogue to download from.
import { useEffect, useRef, useState } from "react";
import { Subscriptions, invoke, quietly } from "../bridge";
import { formatBytes } from "../ui/components";
import {
  addSound, downloadCatalogSound, followProgress, loadCatalog, loadSounds, playSound, previewCatalogSound,
  progressText, removeSound, stopSound, useSounds, SOUND_EXTENSIONS,
} from "./store";

export function SoundsPage() {
  const s = useSounds();
  const [message, setMessage] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const subs = new Subscriptions();
    void followProgress(subs).then(() => {
      if (!subs.isClosed) {
        void loadSounds();
        void loadCatalog();
      }
    });
    return () => {
      subs.close();
      stopSound();
    };
  }, []);

  const report = (p: Promise<string | null>) => void p.then((m) => m && setMessage(m));

  const onPick = async (files: FileList | null) => {
    for (const f of Array.from(files ?? [])) {
      const bytes = new Uint8Array(await f.arrayBuffer());
      const m = await addSound(f.name, bytes);
      if (m) setMessage(m);
    }
    if (input.current) input.current.value = "";
  };

  const owned = new Set(s.files.map((f) => f.file.toLowerCase()));
  return (
    <section className="sounds-page">
      <h1>Sounds</h1>
      {message && (
        <div className="notice" role="alert">
          {message} <button onClick={() => setMessage(null)}>Dismiss</button>
        </div>
      )}
      <div className="toolbar">
        <button onClick={() => input.current?.click()}>Add sounds</button>
        <button onClick={() => quietly(invoke("sounds_open_folder"))}>Open folder</button>
        <input ref={input} type="file" hidden multiple aria-label="Sound files"
          accept={SOUND_EXTENSIONS.map((e) => "." + e).join(",")} onChange={(e) => void onPick(e.target.files)} />
      </div>

      <h2>Your library</h2>
      {s.error && <p className="error">{s.error}</p>}
      {s.loaded && !s.error && s.files.length === 0 && <p className="empty">No sounds yet. Add some or download them below.</p>}
      <ul className="sound-list">
        {s.files.map((f) => (
          <li key={f.file} data-sound={f.file}>
            <span className="sound-name">{f.file}</span>
            <span className="sound-size">{formatBytes(f.bytes)}</span>
            {s.playing === f.file ? (
              <button onClick={stopSound}>Stop</button>
            ) : (
              <button onClick={() => report(playSound(f.file))}>Play</button>
            )}
            {confirm === f.file ? (
              <>
                <button disabled={s.busy[f.file]} onClick={() => { setConfirm(null); report(removeSound(f.file)); }}>Remove {f.file}</button>
                <button onClick={() => setConfirm(null)}>Keep</button>
              </>
            ) : (
              <button onClick={() => setConfirm(f.file)}>Remove</button>
            )}
          </li>
        ))}
      </ul>

      <h2>Catalogue</h2>
      {s.catalogError && <p className="error">{s.catalogError}</p>}
      <ul className="sound-catalog">
        {s.catalog.map((c) => {
          const p = s.downloads[c.id];
          const have = owned.has(c.file.toLowerCase());
          return (
            <li key={c.id} data-catalog={c.id}>
              <span className="sound-name">{c.name}</span>
              <button onClick={() => report(previewCatalogSound(c))}>Preview</button>
              {p ? (
                <span className="sound-progress" role="progressbar">{progressText(p)}</span>
              ) : (
                <button disabled={have} onClick={() => report(downloadCatalogSound(c))}>{have ? "In your library" : "Download"}</button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
