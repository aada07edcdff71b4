import { Subscriptions } from "../bridge";
import { applyState, startLive, useLive } from "../live/store";
import type { LiveState } from "../live/types";

export type LiveStateLite = Partial<LiveState> & { [key: string]: unknown };

/** The pop-out shares the live store and its rules with the frame. */
export const usePopout = useLive;

/** "live://state": idle removes that stream (null id: all); any other phase inserts or replaces it. */
export function applyLiveState(streams: LiveStateLite[], s: LiveStateLite): LiveStateLite[] {
  return applyState(streams as LiveState[], s as LiveState) as LiveStateLite[];
}

export function popoutTitle(streams: ReadonlyArray<Partial<LiveState>>): string {
  const name = streams.find((s) => typeof s.channelName === "string" && s.channelName)?.channelName;
  return name ? `Chat · ${name}` : "Tessoray Chat";
}

/** Subscribes to the live events, then asks for the snapshot, like the frame but without activity. */
export function startPopout(subs: Subscriptions): Promise<void> {
  return startLive(subs);
}
