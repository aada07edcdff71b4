// The plugins' additions to the chat and the right-click menu, as drawn: a badge and a name's
// colour beside the viewer the plugin decorated, a message's menu item handing the message to
// its plugin, and the right-click menu's items for a link, with the click the plugin receives.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { applySurfaceEvent, resetSurfaces } from "../plugin-ui/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { ChatItem } from "../live/Chat";
import type { ChatMessage } from "../live/types";
import { PluginContextMenu } from "./ContextMenu";
import { viewerKey } from "./chat";

beforeEach(() => resetSurfaces());
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const line: ChatMessage = {
  id: "m1",
  streamId: "vid1",
  ts: 1700000000000,
  kind: "text",
  author: { id: "UCana", name: "@Ana", moderator: true },
  parts: [{ t: "text", text: "play " }, { t: "emoji", url: "https://x.test/e.png", label: ":fire:" }],
};

it("makes the books' viewer keys", () => {
  const cases: [Parameters<typeof viewerKey>[0], string][] = [
    [{ id: "UCAbC", name: "x" }, "ucabc"],
    [{ id: "", name: "  @@Ana " }, "ana"],
    [{ name: "Zoë" }, "zoë"],
    [undefined, ""],
  ];
  for (const [author, key] of cases) expect(viewerKey(author)).toBe(key);
});

it("draws each plugin's badge and colour and hands the clicked message to its menu item", async () => {
  const b = new FakeBridge().on("plugin_ui_event", () => null);
  installBridge(b);
  render(<ul><ChatItem m={line} /></ul>);
  expect(screen.queryByLabelText("Message menu")).toBeNull();
  act(() => {
    applySurfaceEvent({ plugin: "vip", target: "decor", tree: { type: "decor", users: { ucana: { badge: "VIP", color: "#12abEF", title: "top fan" } } }, meta: {} });
    applySurfaceEvent({ plugin: "pts", target: "decor", tree: { type: "decor", users: { ucana: { badge: "1,240 pts", color: null, title: null }, other: { badge: "x", color: null, title: null } } }, meta: {} });
    applySurfaceEvent({ plugin: "queue", target: "chatmenu:add", tree: { type: "chatmenu", label: "Add to queue", on_click: { $h: "h1" } }, meta: { pluginName: "Song queue" } });
  });
  const badges = document.querySelectorAll(".plugin-badge");
  expect([...badges].map((x) => [x.getAttribute("data-plugin"), x.textContent, x.getAttribute("title")])).toEqual([
    ["pts", "1,240 pts", null],
    ["vip", "VIP", "top fan"],
  ]);
  expect((document.querySelector(".who") as HTMLElement).style.color).toBe("rgb(18, 171, 239)");
  fireEvent.click(screen.getByLabelText("Message menu"));
  fireEvent.click(screen.getByRole("menuitem", { name: /Add to queue/ }));
  await act(async () => {
    await settle(5);
  });
  expect(b.called("plugin_ui_event")).toEqual([
    {
      plugin: "queue",
      target: "chatmenu:add",
      handler: "h1",
      value: {
        id: "m1",
        stream: "vid1",
        kind: "text",
        text: "play :fire:",
        ts: 1700000000000,
        author: { id: "UCana", name: "@Ana", avatar: "", is_owner: false, is_mod: true, is_member: false, is_verified: false },
      },
    },
  ]);
  act(() => applySurfaceEvent({ plugin: "vip", target: "decor", tree: null, meta: null }));
  expect(document.querySelectorAll(".plugin-badge")).toHaveLength(1);
});

// The menu is placed by measuring: the test's document measures nothing, so it only has to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

it("offers the items for the place right-clicked and sends the click", async () => {
  const b = new FakeBridge().on("plugin_ui_event", () => null);
  installBridge(b);
  render(
    <>
      <p data-testid="plain">text</p>
      <a href="https://example.com/clip">clip</a>
      <PluginContextMenu />
    </>,
  );
  // Without a plugin item the usual menu is left alone.
  const untouched = fireEvent.contextMenu(screen.getByTestId("plain"));
  expect(untouched).toBe(true);
  act(() => {
    applySurfaceEvent({ plugin: "a", target: "menu:save", tree: { type: "menu_item", label: "Save link", where: ["link"], on_click: { $h: "h1" } }, meta: { pluginName: "A" } });
    applySurfaceEvent({ plugin: "a", target: "menu:any", tree: { type: "menu_item", label: "Anywhere", where: ["page"], on_click: { $h: "h1" } }, meta: { pluginName: "A" } });
  });
  fireEvent.contextMenu(screen.getByTestId("plain"));
  expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Anywhere · A"]);
  fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
  expect(screen.queryByRole("menu")).toBeNull();
  const handled = fireEvent.contextMenu(screen.getByText("clip"));
  expect(handled).toBe(false);
  expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Anywhere · A", "Save link · A"]);
  fireEvent.click(screen.getByRole("menuitem", { name: /Save link/ }));
  await act(async () => {
    await settle(5);
  });
  expect(b.called("plugin_ui_event")).toEqual([
    { plugin: "a", target: "menu:save", handler: "h1", value: { where: "link", page: "/", link: "https://example.com/clip" } },
  ]);
  expect(screen.queryByRole("menu")).toBeNull();
});

it("is worked from the keyboard: focus moves in, arrow keys go round, Enter chooses, focus goes back", async () => {
  const b = new FakeBridge().on("plugin_ui_event", () => null);
  installBridge(b);
  render(
    <>
      <button>before</button>
      <PluginContextMenu />
    </>,
  );
  act(() => {
    for (const [id, label] of [["a", "First"], ["b", "Second"], ["c", "Third"]])
      applySurfaceEvent({ plugin: "k", target: `menu:${id}`, tree: { type: "menu_item", label, where: ["page"], on_click: { $h: id } }, meta: { pluginName: "K" } });
  });
  const before = screen.getByRole("button", { name: "before" });
  before.focus();
  await act(async () => {
    fireEvent.contextMenu(before, { clientX: 40, clientY: 30 });
    await settle(5);
  });
  const menu = screen.getByRole("menu", { name: "Plugin actions" });
  expect(menu.contains(document.activeElement)).toBe(true);
  const highlighted = () => document.activeElement?.textContent;
  // Radix moves the focus a task after the key: each press waits until it is where it should be.
  const press = async (key: string, then: string) => {
    fireEvent.keyDown(document.activeElement!, { key });
    await waitFor(() => expect(highlighted()).toBe(then));
  };
  await press("ArrowDown", "First · K");
  await press("ArrowDown", "Second · K");
  await press("ArrowDown", "Third · K");
  await press("ArrowDown", "First · K");  // round to the first
  await press("ArrowUp", "Third · K");
  await act(async () => {
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    await settle(5);
  });
  expect(b.called("plugin_ui_event").map((c) => c.handler)).toEqual(["c"]);
  expect(screen.queryByRole("menu")).toBeNull();
  await waitFor(() => expect(document.activeElement).toBe(before));
});
