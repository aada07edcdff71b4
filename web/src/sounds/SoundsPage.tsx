// "/sounds/": the streamer's sound library and the catalogue to download from.
import { useEffect, useRef, useState } from "react";
import { Subscriptions, invoke, quietly } from "../bridge";
import { Card, EmptyState, List, ListRow, formatBytes } from "../ui";
import { Music } from "../ui/icons";
import {
  addSound, downloadCatalogSound, followProgress, loadCatalog, loadCategories, loadSounds, playSound, previewCatalogSound,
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
        void loadCategories();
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
      <Card
        title="Your library"
        actions={
          <>
            <button onClick={() => input.current?.click()}>Add sounds</button>
            <button onClick={() => quietly(invoke("sounds_open_folder"))}>Open folder</button>
          </>
        }
      >
        <input ref={input} type="file" hidden multiple aria-label="Sound files"
          accept={SOUND_EXTENSIONS.map((e) => "." + e).join(",")} onChange={(e) => void onPick(e.target.files)} />
        {s.error ? (
          <EmptyState error title={s.error} action={<button onClick={() => void loadSounds()}>Try again</button>} />
        ) : s.loaded && s.files.length === 0 ? (
          <EmptyState icon={Music} title="No sounds yet.">Add some, or download them from the catalogue below.</EmptyState>
        ) : (
          <List className="sound-list" label="Your sounds">
            {s.files.map((f) => (
              <ListRow key={f.file} data={{ "data-sound": f.file }}
                label={<span className="sound-name">{f.file}</span>}
                value={<span className="sound-size">{formatBytes(f.bytes)}</span>}
                actions={<>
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
                </>}
              />
            ))}
          </List>
        )}
      </Card>

      <Card title="Catalogue" line="Sounds from Tessoray to download into your library." name="catalogue" busy={!s.catalogLoaded}
        actions={s.categories.length ? (
          <select aria-label="Category" value={s.category} onChange={(e) => void loadCatalog(e.target.value)}>
            <option value="">All sounds</option>
            {s.categories.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        ) : undefined}>
        {!s.catalogLoaded ? (
          <p className="muted small">Loading the catalogue…</p>
        ) : s.catalogError ? (
          <EmptyState error title={s.catalogError} action={<button onClick={() => void loadCatalog()}>Try again</button>}>
            Your own sounds work as before.
          </EmptyState>
        ) : s.catalog.length === 0 ? (
          <EmptyState icon={Music} title={CATALOG_EMPTY}>
            New sounds show here when there are some.
          </EmptyState>
        ) : (
          <List className="sound-catalog" label="Catalogue">
            {s.catalog.map((c) => {
              const p = s.downloads[c.id];
              const have = owned.has(c.file.toLowerCase());
              return (
                <ListRow key={c.id} data={{ "data-catalog": c.id }} label={<span className="sound-name">{c.name}</span>} actions={<>
                  <button onClick={() => report(previewCatalogSound(c))}>Preview</button>
                  {p ? (
                    <span className="sound-progress" role="progressbar">{progressText(p)}</span>
                  ) : (
                    <button disabled={have} onClick={() => report(downloadCatalogSound(c))}>{have ? "In your library" : "Download"}</button>
                  )}
                </>} />
              );
            })}
          </List>
        )}
      </Card>
    </section>
  );
}

export const CATALOG_EMPTY = "The catalogue has no sounds right now.";
