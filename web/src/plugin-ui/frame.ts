// The main window frame's side of plugins: what they draw, their notifications and their calls
// into the app. The subscriptions are made in a fixed order, the kinds of app call are in place
// before "plugin://call" is heard, and the surfaces are seeded last.
import { Subscriptions, invoke, type BridgeEvent } from "../bridge";
import { applySnapshot, applySurfaceEvent, resetSurfaces } from "./store";
import { showNotification } from "./notify";
import { dispatchAppCall, type AppCallKinds } from "./appCalls";

/** The frame's plugin events, in the order they are subscribed to. */
export const PLUGIN_FRAME_EVENTS = [
  "plugin://ui",
  "plugin://log",
  "plugin://notify",
  "plugin://action",
  "plugin://overlay",
  "plugin://ai",
] as const;

export type PluginFrameEvent = (typeof PLUGIN_FRAME_EVENTS)[number];

export interface PluginFrameParts {
  /** The kinds of app call this version carries out (features add theirs). */
  kinds?: AppCallKinds;
  /** Handlers of the events other features serve ("plugin://log" …); the frame serves ui and notify. */
  on?: Partial<Record<Exclude<PluginFrameEvent, "plugin://ui" | "plugin://notify">, (payload: unknown) => void>>;
}

/** Starts the plugin side of the frame on `subs`; closing them ends it. */
export async function startPluginFrame(subs: Subscriptions, parts: PluginFrameParts = {}): Promise<void> {
  resetSurfaces();
  const own: Partial<Record<PluginFrameEvent, (payload: unknown) => void>> = {
    ...parts.on,
    "plugin://ui": (p) => applySurfaceEvent(p),
    "plugin://notify": (p) => showNotification(p),
  };
  for (const event of PLUGIN_FRAME_EVENTS) {
    const handle = own[event];
    await subs.add(event, (e: BridgeEvent) => handle?.(e.payload));
    if (subs.isClosed) return;
  }
  // The kinds are fixed from here on: a call heard from now is carried out by them.
  const kinds: AppCallKinds = { ...(parts.kinds ?? {}) };
  await subs.add("plugin://call", (e) => void dispatchAppCall(kinds, e.payload));
  if (subs.isClosed) return;
  try {
    applySnapshot(await invoke("plugin_ui_snapshot"));
  } catch {
    // the events that come later still draw
  }
}
