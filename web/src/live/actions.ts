import { failureText, invoke } from "../bridge";
import type { ChannelInfo, LiveState } from "./types";
import { applyState, useLive } from "./store";

export const FOLLOW_FAILED = "Couldn't follow that stream.";
export const LOOKUP_FAILED = "Couldn't find that channel.";
export const POPOUT_FAILED = "Couldn't open the chat window.";

/**
 * The answer of `live_add` / `live_start` is the stream's state when it was added: shown before
 * its event arrives, but never over one that arrived first, which is as new or newer (a link
 * YouTube doesn't know can fail before the answer is read).
 */
function keep(s: unknown): void {
  if (!s || typeof s !== "object") return;
  const state = s as LiveState;
  useLive.setState((st) =>
    st.streams.some((x) => x.videoId === state.videoId) ? {} : { streams: applyState(st.streams, state) },
  );
}

export async function follow(input: string): Promise<void> {
  keep(await invoke("live_add", { input: input.trim() }));
}

export async function watchOnly(input: string): Promise<void> {
  const answer = await invoke("live_start", { input: input.trim() });
  useLive.setState((st) => ({ streams: st.streams.filter((s) => s.videoId === (answer as LiveState)?.videoId) }));
  keep(answer);
}

export async function unfollow(videoId: string): Promise<void> {
  await invoke("live_remove", { videoId });
  useLive.setState((st) => ({ streams: st.streams.filter((s) => s.videoId !== videoId) }));
}

export async function stopAll(): Promise<void> {
  await invoke("live_stop", {});
  useLive.setState({ streams: [] });
}

export function lookUpChannel(input: string): Promise<ChannelInfo> {
  return invoke<ChannelInfo>("live_channel", { input: input.trim() });
}

export async function togglePopout(open: boolean): Promise<void> {
  await invoke(open ? "chat_popout_open" : "chat_popout_close", {});
}

export { failureText };
