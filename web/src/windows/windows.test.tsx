import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageEffects } from "../app/page";
import { applyLiveState, popoutTitle, usePopout } from "./chatPopout";
import { BootGate } from "../frame/BootGate";
import { loadPage, routeOf } from "../frame/routes";
import { parsePluginLabel } from "./pluginLabel";
import { resetSurfaces } from "../plugin-ui/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

let frames: Array<() => void> = [];
beforeEach(async () => {
  // The page's code first: on a loaded machine its module can take longer to arrive than a
  // find waits, and what is waited for here is what the window does.
  await Promise.all(["/chat-popout/", "/plugin-window/"].map((p) => loadPage(routeOf(p)!)));
  frames = [];
  usePopout.setState({ streams: [], messages: [] });
  resetSurfaces();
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

describe("plugin window drawing", () => {
  const label = "plugin__timer__main";
  const draw = (tree: unknown, meta: unknown = { title: "Chat counter", pluginName: "Timer" }) => ({ plugin: "timer", target: "window:main", tree, meta });
  async function open(snapshot: unknown[] = []) {
    const b = new FakeBridge(label).on("plugin_ui_snapshot", () => snapshot);
    installBridge(b);
    render(<BootGate path="/plugin-window/" />);
    await waitFor(() => expect(b.called("plugin_ui_snapshot")).toHaveLength(1));
    await act(async () => {
      await settle(20);
    });
    return b;
  }

  it("subscribes, then asks; draws its own surface; reports ready two frames after each tree; never app_ready", async () => {
    const b = await open([draw({ type: "text", text: "from the snapshot" })]);
    expect(b.log.slice(0, 2)).toEqual(["listen:plugin://ui", "invoke:plugin_ui_snapshot"]);
    expect(screen.getByText("from the snapshot")).toBeTruthy();
    expect(b.called("plugin_window_ready")).toEqual([]);
    act(() => frames.splice(0).forEach((f) => f()));
    expect(b.called("plugin_window_ready")).toEqual([{ label }]);
    expect(document.title).toBe("Chat counter");
    expect(screen.getByText("Chat counter · Timer")).toBeTruthy();
    // another plugin's window, or another window of this plugin, draws nothing here
    act(() => {
      b.emit("plugin://ui", { plugin: "other", target: "window:main", tree: { type: "text", text: "not mine" }, meta: null });
      b.emit("plugin://ui", { plugin: "timer", target: "window:second", tree: { type: "text", text: "not this one" }, meta: null });
    });
    expect(screen.queryByText("not mine")).toBeNull();
    expect(screen.queryByText("not this one")).toBeNull();
    act(() => b.emit("plugin://ui", draw({ type: "text", text: "redrawn" })));
    act(() => frames.splice(0).forEach((f) => f()));
    expect(b.called("plugin_window_ready")).toHaveLength(2);
    expect(b.called("app_ready")).toEqual([]);
  });

  it("closes itself when its tree goes after one showed", async () => {
    const b = await open([draw({ type: "text", text: "x" })]);
    act(() => b.emit("plugin://ui", { plugin: "timer", target: "window:main", tree: null }));
    expect(b.called("plugin:window|close")).toEqual([{ label }]);
  });

  it("a tree removed before any showed leaves it waiting; the title falls back to the plugin's name, then Plugin", async () => {
    const b = await open();
    act(() => b.emit("plugin://ui", { plugin: "timer", target: "window:main", tree: null }));
    expect(screen.getByText("Waiting for the plugin…")).toBeTruthy();
    expect(b.called("plugin:window|close")).toEqual([]);
    act(() => b.emit("plugin://ui", draw({ type: "text", text: "t" }, { pluginName: "Timer" })));
    expect(document.title).toBe("Timer");
    act(() => b.emit("plugin://ui", draw({ type: "text", text: "t" }, null)));
    expect(document.title).toBe("Plugin");
  });

  it("a link inside opens nothing", async () => {
    const b = await open([draw({ type: "link", label: "Site", url: "https://example.com/" })]);
    act(() => screen.getByRole("button", { name: "Site" }).click());
    expect(b.called("plugin:opener|open_url")).toEqual([]);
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
