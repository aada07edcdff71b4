import { useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge";
import { useApp } from "../app/appState";
import { readTheme, setTheme, type ThemeChoice } from "../app/theme";
import { Card, StatusLine, Switch } from "../ui";

export function AppearanceTab() {
  const [theme, setThemeState] = useState<ThemeChoice>(readTheme);
  const pick = (t: ThemeChoice) => {
    setTheme(t);
    setThemeState(t);
  };
  return (
    <>
      <Card title="Look">
        <div className="actions" role="radiogroup" aria-label="Look">
          {(["dark", "light", "system"] as const).map((t) => (
            <button key={t} role="radio" aria-checked={theme === t} className={theme === t ? "primary" : ""} onClick={() => pick(t)}>
              {t === "dark" ? "Dark" : t === "light" ? "Light" : "Like the system"}
            </button>
          ))}
        </div>
      </Card>
      <ScreenSharing />
    </>
  );
}

/** Hides the app's windows from screen sharing and recordings. */
export function ScreenSharing() {
  const [on, setOn] = useState<boolean | null>(null);
  const [unsupported, setUnsupported] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // This desktop offers no way to keep a window out of captures: the saved setting is kept, but
  // the switch is off and can't be moved, beside the reason, rather than promising what can't be done.
  const offered = useApp((s) => s.info?.platform) !== "linux";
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
            {unsupported || !offered
              ? "Not available on this computer."
              : "Your viewers won't see Tessoray's windows in a screen capture."}
          </div>
        </div>
        <Switch label="Hide from screen sharing" checked={offered && on === true} disabled={!offered || unsupported || on === null} onChange={change} />
      </div>
      <StatusLine error role="alert">{failure}</StatusLine>
    </div>
  );
}
