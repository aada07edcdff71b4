import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Subscriptions } from "../bridge";
import { Toasts } from "../ui";
import { useToasts } from "../app/toasts";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { startPluginFrame } from "./frame";
import { cantDo, dispatchAppCall, type AppCallKinds } from "./appCalls";
import { PluginDialogs, dialogLook } from "./Modals";
import { notifyDuration } from "./notify";
import { resetSurfaces, useSurfaces } from "./store";
import { PAGE_GONE, PluginSections, PluginSettingsPanel } from "./Surfaces";
import { PluginPage } from "../plugins/PluginPage";
import { useRouter } from "../app/router";

let b: FakeBridge;
let subs: Subscriptions;
beforeEach(() => {
  b = new FakeBridge();
  installBridge(b);
  subs = new Subscriptions();
  resetSurfaces();
  useToasts.setState({ toasts: [] });
});
afterEach(() => {
  subs.close();
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

const ui = (plugin: string, target: string, tree: unknown, meta: unknown = null) => ({ plugin, target, tree, meta });
const text = (t: string) => ({ type: "text", text: t });
async function start(kinds: AppCallKinds = {}) {
  await act(async () => {
    await startPluginFrame(subs, { kinds });
    await settle();
  });
}

describe("the frame's plugin side", () => {
  it("subscribes in order, then hears calls, then seeds the surfaces", async () => {
    b.on("plugin_ui_snapshot", () => [ui("a", "panel:x", text("seeded"))]);
    await start();
    expect(b.log).toEqual([
      "listen:plugin://ui",
      "listen:plugin://log",
      "listen:plugin://notify",
      "listen:plugin://action",
      "listen:plugin://overlay",
      "listen:plugin://ai",
      "listen:plugin://call",
      "invoke:plugin_ui_snapshot",
    ]);
    expect(Object.keys(useSurfaces.getState().surfaces)).toHaveLength(1);
  });

  it("an event heard before the snapshot's answer wins over the snapshot, removals included", async () => {
    b.on("plugin_ui_snapshot", () => {
      // the core announces before it stores: these events are newer than the list it answers
      b.emit("plugin://ui", ui("a", "panel:new", text("from the event")));
      b.emit("plugin://ui", ui("a", "panel:gone", null));
      return [ui("a", "panel:new", text("stale")), ui("a", "panel:gone", text("stale")), ui("b", "settings", text("kept"))];
    });
    await start();
    render(<PluginSections />);
    expect(screen.getByText("from the event")).toBeTruthy();
    expect(screen.queryByText("stale")).toBeNull();
    render(<PluginSettingsPanel plugin="b" />);
    expect(screen.getByText("kept")).toBeTruthy();
  });

  it("a null tree ends a surface", async () => {
    await start();
    act(() => b.emit("plugin://ui", ui("a", "panel:x", text("here"), { title: "T" })));
    render(<PluginSections />);
    expect(screen.getByText("here")).toBeTruthy();
    act(() => b.emit("plugin://ui", { plugin: "a", target: "panel:x", tree: null }));
    expect(screen.queryByText("here")).toBeNull();
  });
});

describe("app calls", () => {
  const kinds: AppCallKinds = {
    "clipboard.copy": (args) => args.text === "x",
    "t.none": () => undefined,
    "t.async": async () => ({ ok: 1 }),
    "t.string": () => {
      throw "Nothing to say.";
    },
    "t.error": () => {
      throw new Error("Too much is waiting to be said.");
    },
    "t.other": () => {
      throw 42;
    },
    "t.reject": () => Promise.reject(new Error("")),
  };
  const call = (kind: unknown, id = 7, extra: Record<string, unknown> = {}) => ({ plugin: "p", name: "P", id, kind, args: { text: "x" }, run: 3, ...extra });
  const done = () => b.called("plugin_call_done");

  it.each<[string, unknown, unknown, string | null]>([
    ["an unknown kind", "tts.say", null, cantDo("tts.say")],
    ["a name of Object's own", "toString", null, cantDo("toString")],
    ["a value", "clipboard.copy", true, null],
    ["no value", "t.none", null, null],
    ["an awaited value", "t.async", { ok: 1 }, null],
    ["a thrown text", "t.string", null, "Nothing to say."],
    ["a thrown error", "t.error", null, "Too much is waiting to be said."],
    ["a thrown other value", "t.other", null, "It didn't work."],
    ["a rejection without a message", "t.reject", null, "It didn't work."],
  ])("%s is answered with its run", async (_n, kind, result, error) => {
    await dispatchAppCall(kinds, call(kind));
    expect(done()).toEqual([{ plugin: "p", request: 7, result, error, run: 3 }]);
  });

  it("a call with id 0 is carried out and never answered", async () => {
    const seen = vi.fn();
    await dispatchAppCall({ k: seen }, call("k", 0));
    await dispatchAppCall({}, call("unknown", 0));
    expect(seen).toHaveBeenCalledWith({ text: "x" }, expect.objectContaining({ plugin: "p", name: "P", id: 0, kind: "k" }));
    expect(done()).toEqual([]);
  });

  it("missing args are an empty object; a call without a run is answered without one", async () => {
    const seen = vi.fn((_args: unknown) => "r");
    await dispatchAppCall({ k: seen }, { plugin: "p", name: "P", id: 2, kind: "k" });
    expect(seen.mock.calls[0][0]).toEqual({});
    expect(done()).toEqual([{ plugin: "p", request: 2, result: "r", error: null }]);
  });

  it.each([
    ["no plugin", { id: 1, kind: "k" }],
    ["a negative id", { plugin: "p", id: -1, kind: "k" }],
    ["a fractional id", { plugin: "p", id: 1.5, kind: "k" }],
    ["not an object", "plugin"],
  ])("a payload with %s is dropped", async (_n, p) => {
    await dispatchAppCall({}, p);
    expect(done()).toEqual([]);
  });

  it("the frame answers what it hears on plugin://call, with the kinds it was started with", async () => {
    await start({ "clipboard.copy": () => true });
    await act(async () => {
      b.emit("plugin://call", call("clipboard.copy", 9));
      b.emit("plugin://call", call("youtube.poll", 10));
      await settle();
    });
    expect(done().sort((x, y) => (x.request as number) - (y.request as number))).toEqual([
      { plugin: "p", request: 9, result: true, error: null, run: 3 },
      { plugin: "p", request: 10, result: null, error: 'This version of Tessoray can\'t do "youtube.poll".', run: 3 },
    ]);
  });
});

describe("dialogs", () => {
  const modal = (id: string, meta: Record<string, unknown>, tree: unknown = text("body " + id)) => ui("rc", "modal:" + id, tree, meta);
  const results = () => b.called("plugin_ui_event");

  it.each<[string, unknown, ReturnType<typeof dialogLook>]>([
    ["no meta", null, { title: "Plugin", buttons: [{ id: "ok", label: "OK", primary: true, danger: false }], width: "md", dismissable: true }],
    ["the plugin's name", { pluginName: "Random" }, { title: "Random", buttons: [{ id: "ok", label: "OK", primary: true, danger: false }], width: "md", dismissable: true }],
    [
      "its own",
      { title: "T", width: "lg", dismissable: false, buttons: [{ id: "no", label: "No" }, { id: "yes", label: "Yes", primary: true, danger: true }] },
      { title: "T", buttons: [{ id: "no", label: "No", primary: false, danger: false }, { id: "yes", label: "Yes", primary: true, danger: true }], width: "lg", dismissable: false },
    ],
    ["a width it doesn't know", { width: "LG" }, { title: "Plugin", buttons: [{ id: "ok", label: "OK", primary: true, danger: false }], width: "md", dismissable: true }],
  ])("look with %s", (_n, meta, look) => expect(dialogLook(meta as never)).toEqual(look));

  it("shows one at a time, oldest first, with the count waiting; a double press sends one __result", async () => {
    await start();
    render(<PluginDialogs />);
    act(() => {
      b.emit(
        "plugin://ui",
        modal("m1", { title: "First", buttons: [{ id: "go", label: "Go", primary: true }] }, { type: "input", name: "value", label: "Name", value: "Ada" }),
      );
      b.emit("plugin://ui", modal("m2", { title: "Second" }));
    });
    expect(screen.getByRole("dialog").textContent).toContain("First");
    expect(screen.getByText("1 more waiting")).toBeTruthy();
    const go = screen.getByRole("button", { name: "Go" });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Bob" } });
    act(() => {
      go.click();
      go.click();
    });
    expect(results()).toEqual([{ plugin: "rc", target: "modal:m1", handler: "__result", value: { button: "go", values: { value: "Bob" }, dismissed: false } }]);
    // the next one shows at once, before the core's removal arrives
    expect(screen.getByRole("dialog").textContent).toContain("Second");
    expect(screen.queryByText(/more waiting/)).toBeNull();
    act(() => b.emit("plugin://ui", { plugin: "rc", target: "modal:m1", tree: null }));
    expect(screen.getByRole("dialog").textContent).toContain("Second");
  });

  it("Escape is ignored when it isn't dismissable, and dismisses (button null) when it is", async () => {
    await start();
    render(<PluginDialogs />);
    act(() => b.emit("plugin://ui", modal("m1", { title: "Stay", dismissable: false })));
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.getByRole("dialog").textContent).toContain("Stay");
    expect(results()).toEqual([]);
    act(() => b.emit("plugin://ui", modal("m1", { title: "Stay", dismissable: true })));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(results()).toEqual([{ plugin: "rc", target: "modal:m1", handler: "__result", value: { button: null, values: {}, dismissed: true } }]);
  });

  it("a dialog the plugin closes goes without an answer; the same id from a later run shows again", async () => {
    await start();
    render(<PluginDialogs />);
    act(() => b.emit("plugin://ui", modal("m1", { title: "One" })));
    act(() => screen.getByRole("button", { name: "OK" }).click());
    act(() => b.emit("plugin://ui", { plugin: "rc", target: "modal:m1", tree: null }));
    act(() => b.emit("plugin://ui", modal("m1", { title: "Again" })));
    expect(screen.getByRole("dialog").textContent).toContain("Again");
    act(() => b.emit("plugin://ui", { plugin: "rc", target: "modal:m1", tree: null }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(results()).toHaveLength(1);
  });
});

describe("notifications", () => {
  it.each([
    [0, Infinity],
    [200, 1000],
    [1000, 1000],
    [8000, 8000],
    [null, 5000],
    ["3000", 5000],
  ])("duration %j shows for %j ms", (d, ms) => expect(notifyDuration(d)).toBe(ms));

  it("shows a toast with its actions; an action closes it and reaches the plugin once", async () => {
    await start();
    render(<Toasts />);
    act(() =>
      b.emit("plugin://notify", {
        plugin: "rc",
        pluginName: "Random chatter",
        id: "n4",
        title: "Nobody to pick",
        message: "<b>nobody</b>",
        level: "constructor",
        duration: 0,
        actions: [{ id: "a1", label: "Try again" }, { id: "a2", label: "" }],
      }),
    );
    const t = useToasts.getState().toasts;
    expect(t).toHaveLength(1);
    expect(t[0]).toMatchObject({ title: "Nobody to pick", text: "<b>nobody</b>", kind: "info", ms: Infinity });
    expect(screen.getByText("<b>nobody</b>")).toBeTruthy();
    expect(screen.getByRole("button", { name: "OK" })).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Try again" }).click());
    expect(b.called("plugin_ui_event")).toEqual([{ plugin: "rc", target: "notify:n4", handler: "a1", value: null }]);
    expect(useToasts.getState().toasts).toEqual([]);
  });

  it("a notification without a title is headed by the plugin's name; the same id replaces its toast", async () => {
    await start();
    act(() => {
      b.emit("plugin://notify", { plugin: "rc", pluginName: "Random", id: "n1", title: null, message: "one", level: "warning", duration: 5000, actions: [] });
      b.emit("plugin://notify", { plugin: "rc", pluginName: "Random", id: "n1", title: null, message: "two", level: "warning", duration: 5000, actions: [] });
    });
    expect(useToasts.getState().toasts.map((t) => [t.title, t.text, t.kind])).toEqual([["Random", "two", "warning"]]);
  });
});

describe("Dashboard sections and the settings panel", () => {
  it("sections come after each other by plugin and id, half or full, with their height and title", async () => {
    await start();
    act(() => {
      b.emit("plugin://ui", ui("zeta", "panel:a", text("z"), { title: "Zeta", size: "half", height: null, pluginName: "Zeta" }));
      b.emit("plugin://ui", ui("alpha", "panel:b", text("b"), { title: "Blocked users", size: "full", height: 300, pluginName: "Alpha" }));
      b.emit("plugin://ui", ui("alpha", "panel:a", text("a"), { title: 5, pluginName: "Alpha" }));
      b.emit("plugin://ui", ui("alpha", "window:a", text("not a section")));
    });
    const { container } = render(<PluginSections />);
    const cards = [...container.querySelectorAll<HTMLElement>(".plugin-section")];
    expect(cards.map((c) => c.dataset.pluginSection)).toEqual(["alpha/a", "alpha/b", "zeta/a"]);
    expect(cards.map((c) => c.querySelector("h2")!.textContent)).toEqual(["Alpha", "Blocked users", "Zeta"]);
    expect(cards.map((c) => c.classList.contains("full"))).toEqual([false, true, false]);
    expect(cards.map((c) => c.style.height)).toEqual(["", "300px", ""]);
    expect(container.textContent).not.toContain("not a section");
  });

  it("a button in a section reaches its plugin under the section's target", async () => {
    await start();
    act(() => b.emit("plugin://ui", ui("bu", "panel:blocklist", { type: "button", label: "Block", on_click: { $h: "h2" } }, { title: "Blocked" })));
    render(<PluginSections />);
    fireEvent.click(screen.getByRole("button", { name: "Block" }));
    expect(b.called("plugin_ui_event")).toEqual([{ plugin: "bu", target: "panel:blocklist", handler: "h2", value: null }]);
  });

  it("the settings panel draws its plugin's panel only, titled by its meta or 'Settings'", async () => {
    await start();
    const { container, rerender } = render(<PluginSettingsPanel plugin="a" />);
    expect(container.innerHTML).toBe("");
    act(() => {
      b.emit("plugin://ui", ui("a", "settings", text("mine"), null));
      b.emit("plugin://ui", ui("b", "settings", text("theirs"), { title: "Other" }));
    });
    expect(container.textContent).toBe("Settingsmine");
    rerender(<PluginSettingsPanel plugin="b" />);
    expect(container.textContent).toBe("Othertheirs");
  });
});

describe("plugin pages", () => {
  it.each([
    ["?p=a&id=stats", "the page"],
    ["?p=a&id=stats&tab=week", "the week tab"],
    ["?p=a&id=other", null],
    ["?p=b&id=stats", null],
    ["?id=stats", null],
  ])("%s shows %j, else the way back", async (search, shown) => {
    await start();
    act(() => {
      b.emit("plugin://ui", ui("a", "page:stats", text("the page"), { title: "Stats" }));
      b.emit("plugin://ui", ui("a", "page:stats/week", text("the week tab")));
    });
    useRouter.setState({ path: "/plugin-page/", search });
    render(<PluginPage />);
    if (shown) expect(screen.getByText(shown)).toBeTruthy();
    else {
      expect(screen.getByText(PAGE_GONE)).toBeTruthy();
      expect(screen.getByRole("button", { name: "Go to Plugins" })).toBeTruthy();
    }
  });
});
