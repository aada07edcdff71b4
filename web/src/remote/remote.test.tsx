// The phone remote and hotkeys in the pages: Beta Lab's remote and hotkey sections, the plugins'
// pad buttons sent to the Stream Deck and the phones, and presses from either carried out.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Subscriptions } from "../bridge";
import { useToasts } from "../app/toasts";
import { useObs } from "../obs/store";
import { applySurfaceEvent, resetSurfaces } from "../plugin-ui/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { HotkeysSection, RemoteSection } from "./RemoteSection";
import { DeckCard } from "./DeckCard";
import { fnv1a36 } from "./pads";
import { GONE, addButton, recordedKeys, resetRemoteForTests, startPads, useDeck, useRemote } from "./store";

function core() {
  let status = { running: false, port: null as number | null, address: null as string | null, code: "123456", phones: [{ id: "p1", name: "Pixel", added: 1 }] };
  const b = new FakeBridge()
    .on("remote_info", () => status)
    .on("remote_start", () => (status = { ...status, running: true, port: 38520, address: "192.168.1.20" }))
    .on("remote_stop", () => (status = { ...status, running: false, port: null, address: null }))
    .on("remote_new_code", () => (status = { ...status, code: "654321" }))
    .on("remote_forget", ({ id }) => (status = { ...status, phones: id ? status.phones.filter((p) => p.id !== id) : [] }))
    .on("remote_set_buttons", () => null)
    .on("deck_set_buttons", () => null)
    .on("obs_set_scene", () => null)
    .on("plugin_ui_event", ({ handler }) => (handler === "h-broken" ? Promise.reject("The plugin has stopped.") : null))
    .on("hotkeys_set", ({ list }) =>
      (list as Array<{ id: string; keys: string }>).map((h) =>
        h.keys === "Control+KeyQ" ? { id: h.id, ok: false, error: "Another program uses that key. Try another one." } : { id: h.id, ok: true },
      ),
    );
  return b;
}

const button = (plugin: string, id: string, tree: Record<string, unknown>) =>
  applySurfaceEvent({ plugin, target: `button:${id}`, tree: { type: "button_pad", label: id.toUpperCase(), on_press: { $h: `h-${id}` }, ...tree }, meta: { pluginName: "Clock" } });

let b: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetSurfaces();
  resetRemoteForTests();
  useToasts.setState({ toasts: [] });
  useObs.setState({ state: { scenes: ["Game", "Chat"], currentScene: "Game" } as never, samples: [], lastStats: null });
  b = core();
  installBridge(b);
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("pad buttons", () => {
  it("go to the pad they are drawn for, and again only when they change", async () => {
    const subs = new Subscriptions();
    const stop = startPads(subs);
    await settle(10);
    button("clock", "go", { deck: true, remote: false, color: "#ff0000" });
    button("clock", "phone", { deck: false, remote: true, group: "Tools" });
    applySurfaceEvent({ plugin: "clock", target: "page:x", tree: { type: "text" }, meta: null });
    addButton("Game", "Game");
    await settle(5);
    expect(b.called("deck_set_buttons").at(-1)).toEqual({ buttons: [{ id: "plugin:clock:go", label: "GO", group: "Clock", color: "#ff0000" }] });
    const own = useRemote.getState().buttons[0];
    expect(b.called("remote_set_buttons").at(-1)).toEqual({
      buttons: [{ id: own.id, label: "Game", group: "Tessoray" }, { id: "plugin:clock:phone", label: "PHONE", group: "Tools" }],
      status: "Scene: Game",
    });
    const sent = [b.called("deck_set_buttons").length, b.called("remote_set_buttons").length];
    button("clock", "go", { deck: true, remote: false, color: "#ff0000" });
    await settle(5);
    expect([b.called("deck_set_buttons").length, b.called("remote_set_buttons").length]).toEqual(sent);

    // Presses: a plugin's button reaches its on_press, the streamer's runs its action.
    b.emit("deck://press", "plugin:clock:go");
    b.emit("remote://press", { id: own.id, phone: "p1" });
    await settle(10);
    expect(b.called("plugin_ui_event")).toEqual([{ plugin: "clock", target: "button:go", handler: "h-go", value: null }]);
    expect(b.called("obs_set_scene")).toEqual([{ name: "Game" }]);

    // A button that went away, and a plugin that fails, say so under the pad's name.
    await act(async () => {
      useRemote.setState({ status: { running: true, port: 1, address: "x", code: "1", phones: [{ id: "p1", name: "Pixel", added: 1 }] } });
      b.emit("remote://press", { id: "plugin:clock:gone", phone: "p1" });
      button("clock", "broken", { deck: true });
      b.emit("deck://press", "plugin:clock:broken");
      await settle(10);
    });
    const toasts = useToasts.getState().toasts.map((t) => [t.title, t.text]);
    expect(toasts).toContainEqual(["From Pixel: plugin:clock:gone", GONE]);
    expect(toasts).toContainEqual(["Stream Deck: BROKEN", "The plugin has stopped."]);
    stop();
    subs.close();
  });
});

describe("a plugin with long ids", () => {
  it("reaches both pads under an id the core takes, and a press by that id reaches the plugin", async () => {
    const plugin = "p".repeat(40), id = "b".repeat(30);
    const subs = new Subscriptions();
    const stop = startPads(subs);
    await settle(10);
    button(plugin, id, { deck: true, remote: true, label: "  Long \n one " });
    await settle(5);
    const sent = `plugin:${plugin}:#${fnv1a36(id)}`;
    expect(b.called("deck_set_buttons").at(-1)).toEqual({ buttons: [{ id: sent, label: "Long one", group: "Clock" }] });
    expect((b.called("remote_set_buttons").at(-1)!.buttons as Array<{ id: string }>).map((x) => x.id)).toEqual([sent]);
    b.emit("deck://press", sent);
    b.emit("remote://press", { id: `plugin:${plugin}:${id}`, phone: "p1" });
    await settle(10);
    expect(b.called("plugin_ui_event")).toEqual([{ plugin, target: `button:${id}`, handler: `h-${id}`, value: null }]);
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual([GONE]);
    stop();
    subs.close();
  });
  it("a press of a phone-only button from the Stream Deck finds nothing", async () => {
    const subs = new Subscriptions();
    const stop = startPads(subs);
    await settle(10);
    button("clock", "phone", { deck: false, remote: true });
    b.emit("deck://press", "plugin:clock:phone");
    await settle(10);
    expect(b.called("plugin_ui_event")).toEqual([]);
    expect(useToasts.getState().toasts.map((t) => [t.title, t.text])).toEqual([["Stream Deck: plugin:clock:phone", GONE]]);
    stop();
    subs.close();
  });
});

describe("the Stream Deck's status", () => {
  it("is asked once its change is heard, then follows the changes, on the Devices card", async () => {
    b.on("deck_info", () => ({ connected: 0, port: 4816 }));
    const subs = new Subscriptions();
    const stop = startPads(subs);
    render(<DeckCard />);
    await act(() => settle(10));
    expect(b.called("deck_info")).toHaveLength(1);
    // Subscribed before asking, so no change between the two is lost.
    const at = (entry: string) => b.log.indexOf(entry);
    expect(at("listen:deck://changed")).toBeGreaterThanOrEqual(0);
    expect(at("listen:deck://press")).toBeGreaterThanOrEqual(0);
    expect(at("listen:deck://changed")).toBeLessThan(at("invoke:deck_info"));
    expect(at("listen:deck://press")).toBeLessThan(at("invoke:deck_info"));
    expect(document.querySelector("[data-deck-status]")!.getAttribute("data-deck-status")).toBe("none");
    expect(screen.getByText("Not connected")).toBeTruthy();
    expect(document.querySelector("[data-deck-port]")!.textContent).toBe("127.0.0.1:4816");
    await act(async () => {
      b.emit("deck://changed", { connected: 2, port: 4816 });
      button("clock", "go", { deck: true, color: "#FF8800" });
      await settle(5);
    });
    expect(screen.getByText("2 Stream Decks connected")).toBeTruthy();
    expect(document.querySelector("[data-deck-button='plugin:clock:go']")!.textContent).toContain("GO");
    await act(async () => {
      b.emit("deck://changed", { connected: 0, port: null });
      await settle(5);
    });
    expect(useDeck.getState().status).toEqual({ connected: 0, port: null });
    expect(document.querySelector("[data-deck-port]")!.textContent).toBe("Not open yet: it opens with the overlay server, when a widget or overlay runs");
    stop();
    subs.close();
  });
});

describe("Beta Lab's remote", () => {
  it("starts, shows where to go and the code, and forgets phones", async () => {
    render(<RemoteSection />);
    await act(() => settle(10));
    expect(screen.getByText("Off")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: "Phone remote" }));
      await settle(10);
    });
    expect(b.called("remote_start")).toHaveLength(1);
    expect(document.querySelector("[data-remote-address]")!.textContent).toContain("http://192.168.1.20:38520");
    expect(document.querySelector("[data-remote-code]")!.textContent).toBe("123456");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "New code" }));
      await settle(10);
    });
    expect(document.querySelector("[data-remote-code]")!.textContent).toBe("654321");
    // The list holds the phones only; "Forget all" is the list's own button, under it.
    const phones = screen.getByRole("list", { name: "Paired phones" });
    expect(within(phones).getAllByRole("listitem")).toHaveLength(1);
    expect(within(phones).queryByRole("button", { name: "Forget all" })).toBeNull();
    expect(screen.getByRole("button", { name: "Forget all" })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Forget" }));
      await settle(10);
    });
    expect(b.called("remote_forget")).toEqual([{ id: "p1" }]);
    expect(screen.getByText("No phone is paired yet.")).toBeTruthy();
  });
});

describe("Beta Lab's hotkeys", () => {
  it("records keys, shows each outcome and runs the action on a press", async () => {
    const subs = new Subscriptions();
    const stop = startPads(subs);
    render(<HotkeysSection />);
    await act(() => settle(10));
    const keys = screen.getByLabelText("Keys (press them here)");
    const add = async (event: Parameters<typeof fireEvent.keyDown>[1], scene: string) => {
      fireEvent.keyDown(keys, event);
      fireEvent.change(screen.getByLabelText("Hotkey's scene"), { target: { value: scene } });
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Add the hotkey" }));
        await settle(10);
      });
    };
    await add({ key: "B", code: "KeyB", ctrlKey: true, shiftKey: true }, "Chat");
    await add({ key: "q", code: "KeyQ", ctrlKey: true }, "Game");
    expect((b.called("hotkeys_set").at(-1)!.list as unknown[]).map((h) => (h as { keys: string }).keys)).toEqual(["Control+Shift+KeyB", "Control+KeyQ"]);
    const results = [...document.querySelectorAll("[data-hotkey-result]")].map((e) => e.textContent);
    expect(results).toEqual(["Works anywhere.", "Another program uses that key. Try another one."]);
    const id = useRemote.getState().hotkeys[0].id;
    b.emit("hotkey://pressed", id);
    await settle(10);
    expect(b.called("obs_set_scene")).toEqual([{ name: "Chat" }]);
    stop();
    subs.close();
  });

  it("names a press as the key grammar reads it", () => {
    const k = (over: Partial<Parameters<typeof recordedKeys>[0]>) =>
      recordedKeys({ key: "", code: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...over });
    expect(k({ key: "Control", code: "ControlLeft", ctrlKey: true })).toBeNull();
    expect(k({ key: "F9", code: "F9" })).toBe("F9");
    expect(k({ key: "ß", code: "Minus", altKey: true, metaKey: true })).toBe("Alt+Super+Minus");
    // Tab moves on, so the keyboard is never held in the field; with Control it is a combination.
    expect(k({ key: "Tab", code: "Tab" })).toBeNull();
    expect(k({ key: "Tab", code: "Tab", shiftKey: true })).toBeNull();
    expect(k({ key: "Tab", code: "Tab", ctrlKey: true })).toBe("Control+Tab");
  });
});
