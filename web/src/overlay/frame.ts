// The frame's side of the overlays in use: running widgets start again when the frame mounts,
// the live data follows the followed streams, and signing out stops every overlay.
import { invoke } from "../bridge";
import { useApp } from "../app/appState";
import { useLive } from "../live/store";
import { restartRunningWidgets, widgetGoals } from "../widgets/publish";
import { LiveFeed, buildLive } from "./liveFeed";
import { readRuntime, stopOverlay } from "./runtime";

let feed: LiveFeed | null = null;

const anyRunning = () => Object.values(readRuntime().overlays).some((o) => o.running);

/** Something the live data is built from changed (a widget started, a goal moved). */
export function liveChanged() {
  feed?.changed();
}

export async function stopAllOverlays(): Promise<void> {
  for (const [id, o] of Object.entries(readRuntime().overlays)) if (o.running) await stopOverlay(id);
  await invoke("overlay_clear").catch(() => {});
  feed?.forget();
}

export function startOverlayFrame(): () => void {
  const f = new LiveFeed(
    () => buildLive(useLive.getState(), Date.now(), widgetGoals()),
    anyRunning,
    (payload) => invoke("overlay_live", { payload }),
  );
  feed = f;
  if (useApp.getState().auth.status === "signed_in") void restartRunningWidgets().then(() => f.changed());
  f.changed();
  const offLive = useLive.subscribe(() => f.changed());
  const offApp = useApp.subscribe((s, prev) => {
    if (prev.auth.status === "signed_in" && s.auth.status === "signed_out") void stopAllOverlays();
  });
  return () => {
    offLive();
    offApp();
    f.stop();
    if (feed === f) feed = null;
  };
}
