// The running plugins' additions to the main window, read from their surfaces: sidebar pages in
// order with their tabs, the Ctrl+K palette running a command, menu items for each place, and
// each plugin's badge beside a viewer.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { applySurfaceEvent, resetSurfaces, type Surface } from "../plugin-ui/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { CommandPalette, PluginSidebarPages } from "./PluginApp";
import { chatMenuItems, contextMenuItems, decorationsOf, pluginPages } from "./items";

beforeEach(() => resetSurfaces());
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const surface = (plugin: string, target: string, tree: unknown, meta: unknown): Surface =>
  ({ plugin, target, tree, meta, seq: 0 }) as Surface;
const page = (plugin: string, id: string, meta: Record<string, unknown>) =>
  surface(plugin, "page:" + id, { type: "column" }, { pluginName: plugin.toUpperCase(), icon: "puzzle", ...meta });

it("lists each plugin's pages under its name by order, then title, with their tabs", () => {
  const groups = pluginPages([
    page("zeta", "b", { title: "Beta", order: 0 }),
    page("zeta", "a", { title: "Alpha", order: 5 }),
    page("zeta", "c", { title: "Aardvark", order: 0 }),
    surface("zeta", "page:c/t1", { type: "column" }, { tab: true, title: "Tab" }),
    page("alpha", "main", {
      title: "Main",
      order: -3,
      tabs: [
        { id: "one", title: "One", icon: "chart" },
        { id: "two", title: "Two", icon: null },
        { title: "no id" },
      ],
    }),
    surface("alpha", "panel:x", { type: "column" }, {}),
  ]);
  expect(groups.map((g) => g.plugin)).toEqual(["alpha", "zeta"]);
  expect(groups[1].pages.map((p) => p.id)).toEqual(["c", "b", "a"]);
  expect(groups[0].pages[0].tabs).toEqual([
    { id: "one", title: "One", icon: "chart" },
    { id: "two", title: "Two", icon: null },
  ]);
});

it("draws the pages in the sidebar and drops a removed page at once", async () => {
  render(<PluginSidebarPages path="/plugin-page/" search="?p=clock&id=main&tab=week" />);
  act(() => {
    applySurfaceEvent({ plugin: "clock", target: "page:main", tree: { type: "column" }, meta: {
      title: "Clock", pluginName: "Clock plugin", icon: "chart", order: 0,
      tabs: [{ id: "day", title: "Day", icon: null }, { id: "week", title: "Week", icon: null }],
    } });
    applySurfaceEvent({ plugin: "clock", target: "page:alarms", tree: { type: "column" }, meta: { title: "Alarms", pluginName: "Clock plugin", order: 1, tabs: null } });
  });
  expect(screen.getByRole("group", { name: "Clock plugin" })).toBeTruthy();
  const week = screen.getByRole("link", { name: "Week" });
  expect(week.getAttribute("href")).toBe("/plugin-page/?p=clock&id=main&tab=week");
  expect(week.getAttribute("aria-current")).toBe("page");
  expect(screen.getByRole("link", { name: "Day" }).getAttribute("aria-current")).toBeNull();
  expect(screen.getAllByRole("link").map((a) => a.textContent)).toEqual(["Clock", "Day", "Week", "Alarms"]);
  act(() => applySurfaceEvent({ plugin: "clock", target: "page:alarms", tree: null, meta: null }));
  expect(screen.queryByRole("link", { name: "Alarms" })).toBeNull();
});

it("opens the palette with Ctrl+K, filters it and runs the picked command in its plugin", async () => {
  const b = new FakeBridge().on("plugin_ui_event", () => null);
  installBridge(b);
  act(() => {
    applySurfaceEvent({ plugin: "timer", target: "command:start", tree: { type: "command", name: "Start timer", description: "Counts down five minutes", on_run: { $h: "h1" } }, meta: { pluginName: "Timer" } });
    applySurfaceEvent({ plugin: "queue", target: "command:clear", tree: { type: "command", name: "Clear queue", on_run: { $h: "h1" } }, meta: { pluginName: "Song queue" } });
  });
  render(<CommandPalette />);
  expect(screen.queryByRole("dialog")).toBeNull();
  act(() => {
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
  });
  const options = screen.getAllByRole("option");
  expect(options.map((o) => o.querySelector(".palette-name")?.textContent)).toEqual(["Clear queue", "Start timer"]);
  expect(options[1].textContent).toContain("Counts down five minutes");
  expect(options[1].textContent).toContain("Timer");
  fireEvent.change(screen.getByLabelText("Search commands"), { target: { value: "five" } });
  expect(screen.getAllByRole("option")).toHaveLength(1);
  fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
  await act(async () => {
    await settle(5);
  });
  expect(b.called("plugin_ui_event")).toEqual([{ plugin: "timer", target: "command:start", handler: "h1", value: null }]);
  expect(screen.queryByRole("dialog")).toBeNull();
});

it("picks the menu items for the place clicked and keeps each plugin's badge apart", () => {
  const all = [
    surface("a", "menu:any", { type: "menu_item", label: "Anywhere", where: ["page"], on_click: { $h: "h1" } }, { pluginName: "A" }),
    surface("a", "menu:sel", { type: "menu_item", label: "Look up", icon: "search", where: ["link", "selection"], on_click: { $h: "h1" } }, { pluginName: "A" }),
    surface("b", "menu:chat", { type: "menu_item", label: "Quote", where: ["chat"], on_click: { $h: "h1" } }, { pluginName: "B" }),
    surface("b", "chatmenu:queue", { type: "chatmenu", label: "Add to queue", on_click: { $h: "h1" } }, { pluginName: "B" }),
    surface("a", "decor", { type: "decor", users: { "uc:ana": { badge: "VIP", color: "#12abEF", title: null } } }, {}),
    surface("b", "decor", { type: "decor", users: { "uc:ana": { badge: null, color: "red", title: "fan" }, "uc:bo": { badge: "x", color: null, title: null } } }, {}),
  ];
  expect(contextMenuItems(all, ["page"]).map((m) => m.label)).toEqual(["Anywhere"]);
  expect(contextMenuItems(all, ["page", "selection"]).map((m) => m.label)).toEqual(["Anywhere", "Look up"]);
  expect(contextMenuItems(all, ["page", "chat"]).map((m) => m.label)).toEqual(["Anywhere", "Quote"]);
  expect(chatMenuItems(all).map((m) => [m.label, m.handler])).toEqual([["Add to queue", "h1"]]);
  expect(decorationsOf(all, "uc:ana")).toEqual([
    { plugin: "a", badge: "VIP", color: "#12abEF", title: null },
    // A colour that isn't "#rrggbb" is never put into a style.
    { plugin: "b", badge: null, color: null, title: "fan" },
  ]);
  expect(decorationsOf(all, "uc:nobody")).toEqual([]);
});
