import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../bridge";
import { Card, Field } from "../ui";
import { askObs } from "./scenePack";
import {
  AUDIO_KBPS,
  FRAME_RATES,
  RESOLUTIONS,
  checkVideoKbps,
  fpsText,
  readQuickSettings,
  writeQuickSettings,
  type QuickSettings,
} from "./quickSettings";
import { useObs } from "./store";

export const READ_FAILED = "Couldn't read OBS's settings.";
export const SAVE_FAILED = "OBS didn't take the settings.";
export const ADVANCED_OUTPUT =
  "OBS uses its advanced output settings, so it sets its bitrates there (OBS Settings → Output).";

interface Form {
  resolution: string;
  fps: string;
  videoKbps: string;
  audioKbps: string;
}

const resolutionKey = (w: number, h: number) => `${w}x${h}`;

function formOf(s: QuickSettings): Form {
  return {
    resolution: resolutionKey(s.outputWidth, s.outputHeight),
    fps: fpsText(s.fpsNumerator, s.fpsDenominator),
    videoKbps: s.videoKbps === null ? "" : String(s.videoKbps),
    audioKbps: s.audioKbps === null ? "" : String(s.audioKbps),
  };
}

/** The output resolution and frame rate, and the simple output's bitrates, read from OBS and changed there. */
export function QuickSettingsCard() {
  const connected = useObs((s) => s.state?.status === "connected");
  const [settings, setSettings] = useState<QuickSettings | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; error: boolean } | null>(null);
  const [kbpsError, setKbpsError] = useState<string | null>(null);
  const alive = useRef(true);

  const load = useCallback(async () => {
    try {
      const s = await readQuickSettings(askObs);
      if (!alive.current) return;
      setSettings(s);
      setForm(formOf(s));
    } catch (e) {
      if (alive.current) setNote({ text: failureText(e, READ_FAILED), error: true });
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    if (connected) void load();
    else {
      setSettings(null);
      setForm(null);
    }
    return () => {
      alive.current = false;
    };
  }, [connected, load]);

  const save = async () => {
    if (!settings || !form || busy) return;
    const simple = settings.mode === "Simple";
    // Only a bitrate typed here is held to the range: OBS takes any, and one it already has
    // (set in OBS itself) must not keep another change from being saved.
    const typed = form.videoKbps.trim();
    if (simple && typed !== "" && typed !== String(settings.videoKbps ?? "")) {
      const v = checkVideoKbps(form.videoKbps);
      if (typeof v === "string") {
        setKbpsError(v);
        return;
      }
    }
    setKbpsError(null);
    setBusy(true);
    setNote(null);
    const [w, h] = form.resolution.split("x").map(Number);
    try {
      await writeQuickSettings(askObs, settings, {
        width: w,
        height: h,
        fps: Number(form.fps),
        videoKbps: simple && form.videoKbps.trim() !== "" ? form.videoKbps : String(settings.videoKbps ?? ""),
        audioKbps: form.audioKbps === "" ? null : Number(form.audioKbps),
      });
      if (!alive.current) return;
      setNote({ text: "Saved in OBS.", error: false });
      await load();
    } catch (e) {
      if (alive.current) setNote({ text: failureText(e, SAVE_FAILED), error: true });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const set = (k: keyof Form, v: string) => setForm((f) => (f ? { ...f, [k]: v } : f));
  const resolutions = settings
    ? [
        ...RESOLUTIONS.map(([w, h]) => resolutionKey(w, h)),
        resolutionKey(settings.outputWidth, settings.outputHeight),
      ].filter((r, i, all) => all.indexOf(r) === i)
    : [];
  const rates = settings
    ? [...FRAME_RATES.map(String), fpsText(settings.fpsNumerator, settings.fpsDenominator)].filter(
        (r, i, all) => all.indexOf(r) === i && Number.isInteger(Number(r)),
      )
    : [];
  const audio = settings ? [...AUDIO_KBPS, ...(settings.audioKbps ? [settings.audioKbps] : [])].filter((r, i, all) => all.indexOf(r) === i).sort((a, b) => a - b) : [];
  const simple = settings?.mode === "Simple";
  return (
    <Card title="Quick settings" name="obs-quick" busy={busy} line="The settings of OBS that matter most for a stream, changed in OBS itself.">
      {!connected ? (
        <p className="muted small">Connect OBS to see its settings here.</p>
      ) : !settings || !form ? (
        note?.error ? null : <div className="skeleton" />
      ) : (
        <form
          className="obs-quick"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Field label="Stream resolution" hint={`OBS draws at ${settings.baseWidth}×${settings.baseHeight} and scales to this.`}>
            {(p) => (
              <select {...p} value={form.resolution} disabled={busy} onChange={(e) => set("resolution", e.target.value)}>
                {resolutions.map((r) => (
                  <option key={r} value={r}>
                    {r.replace("x", "×")}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label="Frames a second">
            {(p) => (
              <select {...p} value={form.fps} disabled={busy} onChange={(e) => set("fps", e.target.value)}>
                {rates.map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label="Video bitrate (kbps)" error={kbpsError} hint={simple ? undefined : ADVANCED_OUTPUT}>
            {(p) => (
              <input
                {...p}
                inputMode="numeric"
                value={form.videoKbps}
                disabled={busy || !simple}
                onChange={(e) => {
                  setKbpsError(null);
                  set("videoKbps", e.target.value.replace(/[^0-9]/g, ""));
                }}
              />
            )}
          </Field>
          <Field label="Audio bitrate (kbps)">
            {(p) => (
              <select {...p} value={form.audioKbps} disabled={busy || !simple} onChange={(e) => set("audioKbps", e.target.value)}>
                {form.audioKbps === "" ? <option value="">OBS's default</option> : null}
                {audio.map((r) => (
                  <option key={r} value={String(r)}>
                    {r}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <div className="actions wide">
            <button type="submit" className="primary" disabled={busy}>
              Save in OBS
            </button>
          </div>
        </form>
      )}
      {note ? (
        <p className={note.error ? "error-text small" : "small"} role={note.error ? "alert" : "status"}>
          {note.text}
        </p>
      ) : null}
    </Card>
  );
}
