import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PluginsPage, UNTICKED_NOTE } from "./PluginsPage";
import { resetPluginsForTests, type PluginInfo, type PluginListing } from "./store";
import { GATHER_MS, onPluginLog, resetConsoleForTests, useConsole } from "./console";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const zeroStats = {
  events: 0, callbacks: 0, errors: 0, totalMs: 0, maxMs: 0, lastMs: 0, middlewareIn: 0, blocked: 0, modified: 0,
  apiCalls: {}, memory: 0, startedAt: 0,
};
const noUsage = { subscriptions: [], middleware: 0, timers: 0, windows: [], panels: [], hasSettings: false, httpPending: 0 };

function plugin(id: string, over: Partial<PluginInfo> = {}): PluginInfo {
  return {
    id, name: "Plugin " + id, version: "1.0.0", author: null, description: null, homepage: null, dir: "/p/" + id,
    main: "main.lua", enabled: false, status: "disabled", error: null, permissions: [], stats: zeroStats, usage: noUsage,
    loadedAt: null, files: [{ path: "main.lua", size: 10 }, { path: "plugin.json", size: 50 }], source: null, ...over,
  };
}

const perm = (id: string, optional = false, sensitive = false) => ({
  id, title: "Title of " + id, description: "What " + id + " does", sensitive, granted: false, optional,
});

function page(listing: PluginListing) {
  let current = listing;
  const b = new FakeBridge()
    .on("plugin_list", () => current)
    .on("plugin_set_enabled", ({ id, enabled, grant }) => {
      const p = current.plugins.find((x) => x.id === id)!;
      const granted = new Set((grant as string[] | null) ?? []);
      return { ...p, enabled, status: enabled ? "running" : "disabled", permissions: p.permissions.map((r) => ({ ...r, granted: granted.has(r.id) })) };
    })
    .on("plugin_delete", ({ id }) => {
      current = { ...current, plugins: current.plugins.filter((p) => p.id !== id) };
      return null;
    })
    .on("plugin_console", () => [{ seq: 1, ts: 1, level: "info", source: "plugin", message: "earlier line", detail: null }])
    .on("plugin_trace", () => false)
    .on("plugin_eval", ({ code }) => (code === "boom" ? Promise.reject("That plugin isn't running. Enable it first.") : { ok: true, output: "2" }))
    .on("plugin_templates", () => [
      { id: "blank", title: "Blank", blurb: "A tiny plugin.", permissions: ["chat.read"] },
      { id: "window-demo", title: "Chat window", blurb: "Opens a window.", permissions: ["chat.read", "ui.window"] },
    ])
    .on("plugin_create", ({ name }) => (name === "" ? Promise.reject("Give the plugin a name.") : "my-plugin"));
  installBridge(b);
  return { b, set: (l: PluginListing) => (current = l) };
}

const listing = (plugins: PluginInfo[], broken: PluginListing["broken"] = []): PluginListing => ({
  plugins, broken, dir: "/data/plugins", sdkVersion: 1,
});

beforeEach(() => {
  resetPluginsForTests();
  resetConsoleForTests();
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

describe("plugins page", () => {
  it("listens for the studio's saves before listing, shows each card and the broken folders", async () => {
    const { b, set } = page(listing(
      [plugin("alpha", { status: "running", enabled: true, permissions: [{ ...perm("network", false, true), granted: true }] }),
       plugin("beta", { status: "error", enabled: true, error: "main.lua has an error" })],
      [{ dir: "/data/plugins/junk", folder: "junk", error: "there is no plugin.json in this folder" }],
    ));
    render(<PluginsPage />);
    await act(() => settle(20));
    expect(b.log.indexOf("listen:plugin-studio://saved")).toBeLessThan(b.log.indexOf("invoke:plugin_list"));
    const alpha = document.querySelector('[data-card="plugin-alpha"]') as HTMLElement;
    expect(within(alpha).getByText("Running")).toBeTruthy();
    expect(within(alpha).getByText("Title of network")).toBeTruthy();
    expect(within(alpha).getByText("Sensitive", { exact: false })).toBeTruthy();
    const beta = document.querySelector('[data-card="plugin-beta"]') as HTMLElement;
    expect(within(beta).getByText("It isn't running: main.lua has an error.")).toBeTruthy();
    expect(screen.getByText("there is no plugin.json in this folder", { exact: false })).toBeTruthy();

    // A plugin saved in the studio is read again.
    set(listing([plugin("alpha"), plugin("beta"), plugin("gamma")]));
    await act(async () => {
      b.emit("plugin-studio://saved", "gamma");
      await settle(20);
    });
    expect(document.querySelector('[data-card="plugin-gamma"]')).toBeTruthy();
  });

  it("turns a plugin on through the permission dialog: unticked permissions are sent as denied", async () => {
    const { b } = page(listing([plugin("asker", { permissions: [perm("chat.read"), perm("chat.read"), perm("network", true, true)] })]));
    render(<PluginsPage />);
    await act(() => settle(20));
    fireEvent.click(screen.getByText("Turn on"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText(UNTICKED_NOTE, { exact: false })).toBeTruthy();
    expect(within(dialog).getByText("Be careful", { exact: false })).toBeTruthy();
    const boxes = within(dialog).getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((x) => x.checked)).toEqual([true, false]);  // a repeated row once; optional ones start unticked
    fireEvent.click(boxes[0]);
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Turn on" }));
      await settle(20);
    });
    expect(b.called("plugin_set_enabled")).toEqual([{ id: "asker", enabled: true, grant: [] }]);
    const card = document.querySelector('[data-card="plugin-asker"]') as HTMLElement;
    expect(within(card).getByText("Running")).toBeTruthy();
    expect(within(card).getByText("Turn off")).toBeTruthy();
  });

  it("deletes only after the confirmation", async () => {
    const { b } = page(listing([plugin("goner")]));
    render(<PluginsPage />);
    await act(() => settle(20));
    fireEvent.click(screen.getByText("Delete"));
    expect(b.called("plugin_delete")).toEqual([]);
    fireEvent.click(screen.getByText("Cancel"));
    expect(b.called("plugin_delete")).toEqual([]);
    fireEvent.click(screen.getByText("Delete"));
    await act(async () => {
      fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
      await settle(20);
    });
    expect(b.called("plugin_delete")).toEqual([{ id: "goner" }]);
    expect(document.querySelector('[data-card="plugin-goner"]')).toBeNull();
  });

  it("makes a plugin from a template and shows the failure's own text", async () => {
    const { b, set } = page(listing([]));
    render(<PluginsPage />);
    await act(() => settle(20));
    fireEvent.click(screen.getByText("New plugin"));
    await act(() => settle(10));
    await act(async () => {
      fireEvent.click(screen.getByText("Make it"));
      await settle(10);
    });
    expect(screen.getByText("Give the plugin a name.")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Chat window", { exact: false }));
    fireEvent.change(within(screen.getByRole("dialog")).getByLabelText("Name"), { target: { value: "My Plugin" } });
    set(listing([plugin("my-plugin")]));
    await act(async () => {
      fireEvent.click(screen.getByText("Make it"));
      await settle(20);
    });
    expect(b.called("plugin_create").at(-1)).toEqual({ name: "My Plugin", template: "window-demo", description: null, author: null });
    expect(document.querySelector('[data-card="plugin-my-plugin"]')).toBeTruthy();
    expect(screen.getByText("Made my-plugin. It's off until you turn it on.", { exact: false })).toBeTruthy();
    // Once it is on, the note that says it is off is gone.
    await act(async () => {
      fireEvent.click(within(document.querySelector('[data-card="plugin-my-plugin"]') as HTMLElement).getByText("Turn on"));
      await settle(20);
    });
    expect(b.called("plugin_set_enabled")).toEqual([{ id: "my-plugin", enabled: true, grant: [] }]);
    expect(screen.queryByText("Made my-plugin. It's off until you turn it on.", { exact: false })).toBeNull();
  });
});

describe("console", () => {
  it("gathers lines for 100 ms, keeps the earlier ones, runs the input line and says why it can't", async () => {
    const { b } = page(listing([plugin("talker", { status: "running", enabled: true })]));
    render(<PluginsPage />);
    await act(() => settle(20));
    fireEvent.click(screen.getByText("Console"));
    await act(() => settle(20));
    expect(screen.getByText("earlier line")).toBeTruthy();

    vi.useFakeTimers();
    onPluginLog({ plugin: "talker", entry: { seq: 2, ts: 2, level: "info", source: "plugin", message: "second", detail: null } });
    onPluginLog({ plugin: "talker", entry: { seq: 3, ts: 3, level: "warn", source: "plugin", message: "third", detail: null } });
    onPluginLog({ plugin: "other", cleared: true });
    expect(useConsole.getState().lines.talker.map((l) => l.message)).toEqual(["earlier line"]);
    await act(async () => {
      vi.advanceTimersByTime(GATHER_MS);
    });
    expect(useConsole.getState().lines.talker.map((l) => l.message)).toEqual(["earlier line", "second", "third"]);
    expect(screen.getByText("third")).toBeTruthy();
    onPluginLog({ plugin: "talker", cleared: true });
    onPluginLog({ plugin: "talker", entry: { seq: 4, ts: 4, level: "info", source: "repl", message: "> 1+1", detail: null } });
    await act(async () => {
      vi.advanceTimersByTime(GATHER_MS);
    });
    expect(useConsole.getState().lines.talker.map((l) => l.message)).toEqual(["> 1+1"]);
    vi.useRealTimers();

    const input = screen.getByLabelText("Lua to run in the plugin") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "1+1" } });
    await act(async () => {
      fireEvent.submit(input.closest("form")!);
      await settle(10);
    });
    expect(b.called("plugin_eval")).toEqual([{ id: "talker", code: "1+1" }]);
    expect(input.value).toBe("");
    fireEvent.change(input, { target: { value: "boom" } });
    await act(async () => {
      fireEvent.submit(input.closest("form")!);
      await settle(10);
    });
    expect(screen.getByText("That plugin isn't running. Enable it first.")).toBeTruthy();
    expect(input.value).toBe("boom");
  });
});

describe("developer mode and the frame's data for plugins", () => {
  it("tells the core the switch at once and on every change, keeps it in tyx.dev, and sends the app's language", async () => {
    const { followDevMode, sendAppData, useDev, DEV_KEY } = await import("./dev");
    useDev.setState({ on: false });
    const { b } = page(listing([]));
    const stop = followDevMode();
    sendAppData();
    render(<PluginsPage />);
    await act(() => settle(20));
    fireEvent.click(screen.getByRole("switch"));
    await act(() => settle(5));
    stop();
    useDev.getState().setOn(false);  // after the frame let go, nothing more is sent
    expect(b.called("plugin_set_dev")).toEqual([{ on: false }, { on: true }]);
    expect(JSON.parse(localStorage.getItem(DEV_KEY)!)).toEqual({ state: { on: false }, version: 1 });
    expect(b.called("plugin_set_data")).toEqual([{ kind: "app", value: { locale: navigator.language || "en" } }]);
  });
});

describe("marketplace", () => {
  it("installs a listing as a package and publishes a plugin of the user's, saying what was left out", async () => {
    const { b } = page(listing([plugin("mine")]));
    const files = [{ path: "plugin.json", content: "{}" }, { path: "main.lua", content: "" }];
    b.on("api_request", ({ req }) => {
      const r = req as { method: string; path: string; body: unknown };
      if (r.method === "GET" && r.path === "/api/v1/plugins")
        return { status: 200, body: { plugins: [{ id: "L-1", pluginId: "shop", name: "Shop", version: "2.0.0", description: "Sells", publisher: "Pub", verified: true }] } };
      if (r.method === "GET" && r.path === "/api/v1/plugins/L-1")
        return { status: 200, body: { plugin: { id: "L-1", pluginId: "shop", name: "Shop", version: "2.0.0", description: "Sells", publisher: "Pub", verified: true, files } } };
      if (r.method === "GET" && r.path === "/api/v1/plugins/mine")
        return { status: 200, body: { plugins: [{ id: "L-9", pluginId: "mine", name: "My tool", version: "0.9.0", description: "", publisher: "Ada", verified: false }] } };
      if (r.method === "POST" && r.path === "/api/v1/plugins") return { status: 201, body: { plugin: { id: "L-2" } } };
      return { status: 404, body: { error: { code: "not_found", message: "no" } } };
    })
      .on("plugin_install", ({ package: p }) => plugin((p as { id: string }).id, { source: { listingId: "L-1", version: "2.0.0", publisher: "Pub", verified: true, installedAt: 1 } }))
      .on("plugin_package", () => ({ files, skipped: ["notes.pdf", "lib/a/b/c/"] }));
    render(<PluginsPage />);
    await act(() => settle(30));
    const market = document.querySelector('[data-card="market"]') as HTMLElement;
    expect(within(market).getByText("Shop")).toBeTruthy();
    // The user's own listings, apart from the rest.
    expect(within(within(market).getByRole("list", { name: "Published by you" })).getByText("My tool")).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(market).getByText("Install"));
      await settle(30);
    });
    expect(b.called("plugin_install")).toEqual([{ package: { id: "shop", version: "2.0.0", listingId: "L-1", publisher: "Pub", verified: true, files } }]);
    const shop = document.querySelector('[data-card="plugin-shop"]') as HTMLElement;
    expect(within(shop).getByText("From the marketplace", { exact: false })).toBeTruthy();
    expect(within(shop).queryByText("Publish")).toBeNull();  // only the user's own are published
    expect(within(market).getByText("Update")).toBeTruthy();

    const mine = document.querySelector('[data-card="plugin-mine"]') as HTMLElement;
    await act(async () => {
      fireEvent.click(within(mine).getByText("Publish"));
      await settle(30);
    });
    const posted = b.called("api_request").map((c) => c.req as { method: string; path: string; body: unknown }).filter((r) => r.method === "POST");
    expect(posted).toEqual([{ method: "POST", path: "/api/v1/plugins", body: { pluginId: "mine", name: "Plugin mine", version: "1.0.0", description: "", files } }]);
    expect(screen.getByText("Published Plugin mine 1.0.0. Left out: notes.pdf, lib/a/b/c/.", { exact: false })).toBeTruthy();
  });
});

describe("test chat", () => {
  it("sends the message as the simulator's spec, sets figures and ends the test stream", async () => {
    const { b } = page(listing([]));
    b.fail("plugin_simulate_stop", "Nothing to end.");
    render(<PluginsPage />);
    await act(() => settle(20));
    const card = document.querySelector('[data-card="simulator"]') as HTMLElement;
    fireEvent.change(within(card).getByLabelText("Kind"), { target: { value: "super_chat" } });
    fireEvent.change(within(card).getByLabelText("Name"), { target: { value: "Ada" } });
    fireEvent.change(within(card).getByLabelText("Amount"), { target: { value: "20" } });
    fireEvent.change(within(card).getByLabelText("How many"), { target: { value: "3" } });
    await act(async () => {
      fireEvent.click(within(card).getByText("Send"));
      await settle(10);
    });
    expect(b.called("plugin_simulate")).toEqual([{ spec: { kind: "super_chat", name: "Ada", amount: 20, repeat: 3 } }]);
    expect(within(card).getByText("Sent to your plugins.")).toBeTruthy();
    fireEvent.change(within(card).getByLabelText("Viewers"), { target: { value: "42" } });
    await act(async () => {
      fireEvent.click(within(card).getByText("Set viewers"));
      fireEvent.click(within(card).getByText("End test stream"));
      await settle(10);
    });
    expect(b.called("plugin_simulate_stats")).toEqual([{ spec: { viewers: 42 } }]);
    expect(within(card).getByText("Nothing to end.")).toBeTruthy();
  });
});
