import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageEffects } from "../app/page";
import { applyLiveState, popoutTitle, usePopout } from "./chatPopout";
import { BootGate } from "../frame/BootGate";
import { parsePluginLabel } from "./pluginLabel";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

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
    render(<BootGate path="/chat-popout/" />);
    await waitFor(() => expect(b.called("live_snapshot")).toHaveLength(1));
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
    render(<BootGate path="/chat-popout/" />);
    const pin = await screen.findByRole("button", { name: "Keep on top" });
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
  ])("label %s shows %s", async (label, text) => {
    installBridge(new FakeBridge(label));
    render(<BootGate path="/plugin-window/" />);
    expect(await screen.findByText(text)).toBeTruthy();
  });
});

describe("plugin window labels", () => {
  it.each([
    ["plugin__timer__main", { pluginId: "timer", windowKey: "main" }],
    ["plugin__my-plugin__big__panel", { pluginId: "my-plugin", windowKey: "big__panel" }],
    ["plugin__a1__x_y-z", { pluginId: "a1", windowKey: "x_y-z" }],
    ["plugin____main", null],
    ["plugin__Timer__main", null],
    ["plugin__timer__", null],
    ["plugin_timer__main", null],
    ["Plugin__timer__main", null],
    ["plugin__timer__Main", null],
  ])("%s parses as %j", (label, parsed) => expect(parsePluginLabel(label)).toEqual(parsed));
});
