// The frame's side of the overlays in use: running overlays start again when the frame mounts,
// the live data follows the followed streams, and signing out stops every overlay. The kinds of
// overlay (widgets, and later the marketplace's) plug in as sources, so that this side never
// imports the screens that publish them.
import { invoke } from "../bridge";
import { useApp } from "../app/appState";
import { useLive } from "../live/store";
import { LiveFeed, buildLive, type Goals } from "./liveFeed";
import { readRuntime, stopOverlay } from "./runtime";

/** What a kind of overlay gives the frame. */
export interface OverlaySource {
  /** Starts again those of its overlays that were running when the app last ran. */
  restart(): Promise<void>;
  /** The goals its running overlays show, for the live data. */
  goals(): Goals;
}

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

export function startOverlayFrame(sources: readonly OverlaySource[]): () => void {
  const goals = (): Goals => Object.assign({}, ...sources.map((s) => s.goals()));
  const f = new LiveFeed(
    () => buildLive(useLive.getState(), Date.now(), goals()),
    anyRunning,
    (payload) => invoke("overlay_live", { payload }),
  );
  feed = f;
  if (useApp.getState().auth.status === "signed_in")
    void Promise.all(sources.map((s) => s.restart().catch(() => {}))).then(() => f.changed());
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
