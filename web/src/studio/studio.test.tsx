import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NOT_BLOCKS, NOT_BLOCKS_LINE, StudioPage, savedText, studioTitle } from "./StudioPage";
import { pluginFiles, type Graph } from "./blocks";
import { pageEffects } from "../app/page";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const graph: Graph = {
  nodes: [
    { id: "n1", type: "chat.message", position: { x: 0, y: 0 }, data: {} },
    { id: "n2", type: "log.info", position: { x: 300, y: 0 }, data: { text: "seen {user}" } },
  ],
  edges: [{ id: "e1", source: "n1", target: "n2" }],
};
const nodesText = pluginFiles({ id: "watcher", name: "Watcher", description: "", version: "1.2.0" }, graph)[2].content;

const row = (id: string, name: string, files = ["main.lua", "nodes.json"]) => ({
  id, name, description: null, version: "1.2.0", files: files.map((path) => ({ path })), source: null,
});

function studio() {
  const b = new FakeBridge("plugin-studio")
    .on("plugin_read_nodes", ({ id }) => (id === "watcher" || id === "other" ? nodesText : id === "lua-only" ? null : Promise.reject("That went wrong")))
    .on("plugin_list", () => ({ plugins: [row("watcher", "Watcher"), row("other", "Other"), row("lua-only", "Lua", ["main.lua"])] }))
    .on("plugin_save_nodes", ({ id, files }) => ({ id: id ?? JSON.parse((files as Array<{ content: string }>)[0].content).id, status: "disabled", enabled: false }));
  installBridge(b);
  return b;
}

function at(search: string) {
  window.history.replaceState(null, "", "/plugin-studio/" + search);
}

beforeEach(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  // jsdom has no CSS matrices; the canvas reads only its zoom from one.
  (window as unknown as { DOMMatrixReadOnly: unknown }).DOMMatrixReadOnly ??= class {
    m22 = 1;
  };
  vi.spyOn(pageEffects, "afterPaint").mockImplementation((f) => f());
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.restoreAllMocks();
  at("");
});

describe("titles and confirmations", () => {
  it("names the plugin, marks unsaved changes and says what a save did", () => {
    expect(studioTitle(null, false)).toBe("Tessoray Node Editor");
    expect(studioTitle({ id: null, name: " ", description: "", version: "1.0.0" }, true)).toBe("My plugin (not saved) · Node editor");
    expect(studioTitle({ id: "w", name: "Watcher", description: "", version: "1.0.0" }, false)).toBe("Watcher · Node editor");
    expect(savedText("New one", 1, "disabled", false)).toBe("Saved “New one”: 1 thing still to fix before it does everything.");
    expect(savedText(null, 3, "running", true)).toBe("Saved: 3 things still to fix before it does everything.");
    expect(savedText(null, 0, "needsApproval", true)).toBe("Saved. It asks for something new: approve it in Plugins to run it.");
    expect(savedText(null, 0, "running", true)).toBe("Saved. It's running with the new blocks.");
    expect(savedText(null, 0, "disabled", false)).toBe("Saved. Turn it on in Plugins to try it.");
  });
});

describe("studio page", () => {
  it("opens the plugin of its address, says it is drawn, and saves it under its id", async () => {
    const b = studio();
    at("?id=watcher");
    render(<StudioPage />);
    await act(() => settle(30));
    expect(b.called("plugin_read_nodes")).toEqual([{ id: "watcher" }]);
    expect(b.called("plugin_studio_ready")).toHaveLength(1);
    expect(document.title).toBe("Watcher · Node editor");
    await act(async () => {
      fireEvent.keyDown(window, { key: "s", ctrlKey: true });
      await settle(20);
    });
    const saved = b.called("plugin_save_nodes");
    expect(saved).toHaveLength(1);
    expect(saved[0].id).toBe("watcher");
    const files = saved[0].files as Array<{ path: string; content: string }>;
    expect(files.map((f) => f.path)).toEqual(["plugin.json", "main.lua", "nodes.json", "README.md"]);
    expect(JSON.parse(files[0].content).version).toBe("1.2.0");
    expect(JSON.parse(files[2].content).graph).toEqual(graph);
    expect(b.called("plugin_studio_saved")).toEqual([{ id: "watcher" }]);
    expect(screen.getByText("Saved. Turn it on in Plugins to try it.")).toBeTruthy();
  });

  it("says when a plugin wasn't made with blocks, and when it couldn't be read", async () => {
    studio();
    at("?id=lua-only");
    render(<StudioPage />);
    await act(() => settle(30));
    expect(screen.getByText(NOT_BLOCKS)).toBeTruthy();
    expect(screen.getByText(NOT_BLOCKS_LINE)).toBeTruthy();
    expect(document.title).toBe("Tessoray Node Editor");
    cleanup();
    at("?id=broken");
    render(<StudioPage />);
    await act(() => settle(30));
    expect(screen.getByText("Couldn't open it")).toBeTruthy();
    expect(screen.getByText("That went wrong")).toBeTruthy();
  });

  it("builds a new plugin from blocks, refuses an empty one, and asks before leaving unsaved changes", async () => {
    const b = studio();
    render(<StudioPage />);
    await act(() => settle(30));
    expect(screen.getByText("Watcher")).toBeTruthy();  // the user's block plugins on the start view
    expect(screen.queryByText("Lua")).toBeNull();
    fireEvent.click(screen.getByText("Empty"));
    expect(document.title).toBe("My plugin (not saved) · Node editor");
    await act(async () => {
      fireEvent.click(screen.getByText("Save"));
      await settle(10);
    });
    expect(screen.getByText("Add some blocks first")).toBeTruthy();
    expect(b.called("plugin_save_nodes")).toEqual([]);

    // The canvas's buttons are named and each draws its icon; the lock says where it stands.
    for (const name of ["Zoom in", "Zoom out", "Fit to the window", "Lock the blocks"])
      expect(screen.getByRole("button", { name }).querySelector("svg")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Lock the blocks" }));
    expect(screen.getByRole("button", { name: "Unlock the blocks" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Unlock the blocks" }));

    fireEvent.click(screen.getByText("When a chat command is sent"));
    fireEvent.change(screen.getByLabelText("Command"), { target: { value: "!hi" } });
    fireEvent.click(screen.getByText("Write to the console"));  // follows the selected block
    fireEvent.change(screen.getByLabelText("Text"), { target: { value: "hi {user}" } });
    expect(screen.getByText("Everything is connected.")).toBeTruthy();
    fireEvent.click(screen.getByText("Show a dialog"));
    // The count says what: the dialog block's missing message.
    expect(document.querySelector(".studio-fix")!.textContent).toBe("1 thing still to fix:“Show a dialog” needs Message.");
    fireEvent.click(screen.getByText("Remove block"));
    fireEvent.change(screen.getByLabelText("Plugin name"), { target: { value: "Hi Bot" } });

    // Another plugin asked for while this one is unsaved: Cancel keeps it, Don't save goes on.
    await act(async () => {
      b.emit("plugin-studio://open", "other");
      await settle(10);
    });
    expect(screen.getByText("Save “Hi Bot” first?")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(document.title).toBe("Hi Bot (not saved) · Node editor");
    await act(async () => {
      b.emit("plugin-studio://open", "other");
      await settle(10);
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Save", { selector: ".dialog button" }));
      await settle(30);
    });
    const saved = b.called("plugin_save_nodes");
    expect(saved).toHaveLength(1);
    expect(saved[0].id).toBeNull();
    const files = saved[0].files as Array<{ path: string; content: string }>;
    const manifest = JSON.parse(files[0].content);
    expect(manifest).toMatchObject({ id: "hi-bot", name: "Hi Bot", permissions: ["chat.read"], main: "main.lua", api: 1 });
    expect(files[1].content).toContain('log.info(fill("hi {user}", msg))');
    expect(b.called("plugin_studio_saved")).toEqual([{ id: "hi-bot" }]);
    // Saved, it went on to the plugin asked for.
    expect(b.called("plugin_read_nodes")).toEqual([{ id: "other" }]);
    expect(document.title).toBe("Other · Node editor");

    // Closing the window with unsaved changes asks first; Don't save closes it.
    fireEvent.click(screen.getByText("When the plugin starts"));
    fireEvent.click(screen.getByLabelText("Close"));
    expect(b.called("plugin:window|close")).toEqual([]);
    expect(screen.getByText("Save “Other” first?")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText("Don't save"));
      await settle(5);
    });
    expect(b.called("plugin:window|close")).toEqual([{ label: "plugin-studio" }]);

    // Back to the start view without a question when nothing is unsaved.
    await act(async () => {
      b.emit("plugin-studio://open", null);
      await settle(10);
    });
    expect(document.title).toBe("Tessoray Node Editor");
  });
});
