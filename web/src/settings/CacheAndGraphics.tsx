// The cache row with its clearing dialog, and the graphics switch with its restart row.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../bridge";
import { shell } from "../bridge/shell";
import { changeSettings, useApp } from "../app/appState";
import { Dialog, Switch, formatBytes } from "../ui/components";
import { assetFiles, clearCache } from "./dataOps";

interface CacheInfo {
  bytes: number;
  pending: boolean;
  gpuSupported: boolean;
  gpuNow: boolean;
}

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
