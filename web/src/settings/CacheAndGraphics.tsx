// The cache row with its clearing dialog, and the graphics switch with its restart row.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../bridge";
import { shell } from "../bridge/shell";
import { changeSettings, useApp } from "../app/appState";
import { Card, Checkbox, Confirm, Switch, formatBytes } from "../ui";
import { assetFiles, clearCache } from "./dataOps";

export const CACHE_WHAT =
  "The copies of web pages, pictures and compiled graphics that Tessoray keeps to open faster are removed. It makes them again as it needs them.";
export const CACHE_KEPT = "Your settings, sign-in, sounds, plugins and backups stay as they are. This window reloads afterwards.";
export const CACHE_CLEARED = "The cache is cleared. Tessoray reloads this window to start fresh.";

interface CacheInfo {
  bytes: number;
  pending: boolean;
  gpuSupported: boolean;
  gpuNow: boolean;
  /** "On" is held back: the graphics are drawn in software here. */
  gpuSoftware?: boolean;
}

export const GPU_SOFTWARE = "This computer draws its graphics in software, so Tessoray's windows go without them.";

export function CacheAndGraphics() {
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [dialog, setDialog] = useState(false);
  const settings = useApp((s) => s.settings);
  const info = useApp((s) => s.info);
  const [gpuFailure, setGpuFailure] = useState<string | null>(null);
  useEffect(() => {
    invoke<CacheInfo>("cache_info", {}).then(setCache, () => {});
  }, []);
  const gpuSetting = settings?.gpu !== false;
  const software = cache?.gpuSoftware === true && gpuSetting;
  const changeGpu = (v: boolean) => {
    setGpuFailure(null);
    changeSettings({ gpu: v }).catch((e) => setGpuFailure(failureText(e, "Couldn't save that.")));
  };
  return (
    <>
      <Card
        title="Cache"
        name="cache"
        line={cache
          ? cache.pending
            ? "Cleared. The last of it (compiled graphics) goes the next time Tessoray starts."
            : formatBytes(cache.bytes)
          : "Reading…"}
        actions={<button onClick={() => setDialog(true)}>Clear the cache</button>}
      >
        {cache?.gpuSupported === true && settings ? (
          <>
            <div className="row" data-row="gpu">
              <div className="grow">
                <h3>Use the graphics card</h3>
                <div className="muted small">
                  {software
                    ? GPU_SOFTWARE
                    : "Smoother previews and effects. Turn it off if the app's windows flicker."}
                </div>
              </div>
              {/* Drawn in software, the windows go without the graphics card whatever the setting:
                  the switch shows that and stays put, and the saved setting is kept for a computer
                  that has one. */}
              <Switch label="Use the graphics card" checked={gpuSetting && !software} disabled={software} onChange={changeGpu} />
            </div>
            {gpuFailure ? <p className="error-text small">{gpuFailure}</p> : null}
            {cache.gpuNow !== gpuSetting && !software ? (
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
      </Card>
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
    <Confirm
      title="Clear the cache?"
      confirm="Clear"
      busy={busy}
      onConfirm={() => void go()}
      onCancel={props.onClose}
      note={done ? { text: CACHE_CLEARED } : failure ? { text: failure, error: true } : null}
    >
      <p>{CACHE_WHAT}</p>
      <p className="muted">{CACHE_KEPT}</p>
      {files.length > 0 ? (
        <Checkbox
          label={`Also the downloaded overlay pictures (${files.length})`}
          checked={alsoPictures}
          disabled={busy}
          onChange={setAlsoPictures}
        />
      ) : null}
    </Confirm>
  );
}
