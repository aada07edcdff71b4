import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageEffects } from "../src/app/page";
import { applyLiveState, popoutTitle, usePopout } from "../src/windows/chatPopout";
import { SecondaryWindow } from "../src/windows/SecondaryWindow";
import { FakeBridge, installBridge, settle } from "./fakeBridge";

let frames: Array<() => void> = [];
beforeEach(() => {
  frames = [];
  usePopout.setState({ streams: [], messages: [] });
  vi.spyOn(pageEffects, "afterPaint").mockImplementation((f) => void frames.push(f));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  installBridge(undefined);
});

describe("chat pop-out", () => {
  it("subscribes to state, then chat, then asks the snapshot; reports ready after paint; names its channel", async () => {
    const b = new FakeBridge("chat-popout").on("live_snapshot", () => ({
      states: [{ phase: "live", videoId: "v1", channelName: "Ada Plays" }],
      messages: [],
    }));
    installBridge(b);
    render(<SecondaryWindow path="/chat-popout/" />);
    await act(async () => {
      await settle(20);
    });
    expect(b.log.slice(0, 3)).toEqual(["listen:live://state", "listen:live://chat", "invoke:live_snapshot"]);
    expect(b.called("chat_popout_ready")).toEqual([]);
    act(() => frames.forEach((f) => f()));
    expect(b.called("chat_popout_ready")).toEqual([{}]);
    expect(document.title).toBe("Chat · Ada Plays");
    act(() => b.emit("live://state", { phase: "idle", videoId: null }));
    expect(document.title).toBe("Tessoray Chat");
    expect(b.called("app_ready")).toEqual([]);
  });

  it.each([
    ["idle removes that stream", [{ videoId: "a" }, { videoId: "b" }], { phase: "idle", videoId: "a" }, ["b"]],
    ["idle with a null id clears all", [{ videoId: "a" }], { phase: "idle", videoId: null }, []],
    ["another phase replaces in place", [{ videoId: "a" }, { videoId: "b" }], { phase: "live", videoId: "a" }, ["a", "b"]],
    ["another phase inserts a new stream", [{ videoId: "a" }], { phase: "live", videoId: "c" }, ["a", "c"]],
    ["no id is ignored", [{ videoId: "a" }], { phase: "live", videoId: null }, ["a"]],
  ])("live state: %s", (_n, before, event, after) => {
    expect(applyLiveState(before, event).map((s) => s.videoId)).toEqual(after);
  });

  it("the title without a channel", () => expect(popoutTitle([{ videoId: "a", channelName: "" }])).toBe("Tessoray Chat"));

  it("the pin changes its look only once the shell accepted", async () => {
    let accept!: () => void;
    const b = new FakeBridge("chat-popout").on("plugin:window|set_always_on_top", () => new Promise<void>((r) => (accept = r)));
    installBridge(b);
    render(<SecondaryWindow path="/chat-popout/" />);
    const pin = screen.getByRole("button", { name: "Keep on top" });
    act(() => pin.click());
    expect(b.called("plugin:window|set_always_on_top")).toEqual([{ label: "chat-popout", value: true }]);
    expect(pin.getAttribute("aria-pressed")).toBe("false");
    await act(async () => {
      accept();
      await settle();
    });
    expect(pin.getAttribute("aria-pressed")).toBe("true");
  });
});

describe("plugin window", () => {
  it.each([
    ["plugin__timer__main", "Waiting for the plugin…"],
    ["plugin__Timer__main", "This window doesn't belong to a plugin."],
  ])("label %s shows %s", (label, text) => {
    installBridge(new FakeBridge(label));
    render(<SecondaryWindow path="/plugin-window/" />);
    expect(screen.getByText(text)).toBeTruthy();
  });
});
