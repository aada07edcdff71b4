import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CATALOG_EMPTY, SoundsPage } from "./SoundsPage";
import { CATALOG_FAILED, addSound, checkUpload, progressText, resetSoundsForTests, useSounds } from "./store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const entry = (file: string, bytes = 2048) => ({ file, bytes, modifiedMs: 1_700_000_000_000 });

let played: string[] = [];
beforeEach(() => {
  resetSoundsForTests();
  played = [];
  vi.stubGlobal("Audio", class {
    onended: (() => void) | null = null;
    constructor(public src: string) {}
    play() { played.push(this.src); return Promise.resolve(); }
    pause() {}
  });
  URL.createObjectURL = () => "blob:sound";
  URL.revokeObjectURL = () => {};
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.unstubAllGlobals();
});

function library(files = [entry("Horn.mp3"), entry("ding.wav", 10)]) {
  let list = files;
  const b = new FakeBridge()
    .on("sounds_list", () => list)
    .on("sound_remove", ({ file }) => {
      list = list.filter((f) => f.file !== file);
      return null;
    })
    .on("sound_read", () => new ArrayBuffer(4))
    .on("sound_preview", () => new ArrayBuffer(4))
    .on("api_request", () => ({ status: 200, body: { sounds: [{ id: "c1", name: "Airhorn", file: "Airhorn.mp3" }, { id: 5, name: "bad" }, { id: "c2", name: "Horn", file: "Horn.mp3" }] } }));
  installBridge(b);
  return { b, set: (l: typeof files) => (list = l) };
}

describe("sound library", () => {
  it("listens for download progress before listing, then shows the library and the catalogue", async () => {
    const { b } = library();
    render(<SoundsPage />);
    await act(() => settle(20));
    expect(b.log.indexOf("listen:sounds://progress")).toBeLessThan(b.log.indexOf("invoke:sounds_list"));
    expect(screen.getByText("Horn.mp3")).toBeTruthy();
    expect(screen.getByText("ding.wav")).toBeTruthy();
    expect(screen.getByText("Airhorn")).toBeTruthy();
    expect(screen.queryByText("bad")).toBeNull();
    // A catalogue sound already in the library is not offered again.
    const horn = document.querySelector('[data-catalog="c2"] button:last-child') as HTMLButtonElement;
    expect(horn.textContent).toBe("In your library");
    expect(horn.disabled).toBe(true);
  });

  it("plays a sound from its bytes and removes one only after the second press", async () => {
    const { b } = library();
    render(<SoundsPage />);
    await act(() => settle(20));
    const row = document.querySelector('[data-sound="Horn.mp3"]')!;
    await act(async () => fireEvent.click(row.querySelector("button")!));
    await act(() => settle());
    expect(b.called("sound_read")).toEqual([{ file: "Horn.mp3" }]);
    expect(played).toEqual(["blob:sound"]);
    expect(useSounds.getState().playing).toBe("Horn.mp3");
    await act(async () => fireEvent.click(screen.getAllByText("Remove")[0]));
    expect(b.called("sound_remove")).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByText("Remove Horn.mp3")));
    await act(() => settle());
    expect(b.called("sound_remove")).toEqual([{ file: "Horn.mp3" }]);
    expect(screen.queryByText("Horn.mp3")).toBeNull();
  });

  it("shows the core's sentence when a removal fails", async () => {
    const { b } = library();
    b.fail("sound_remove", "Couldn't read or write the app's files: busy");
    render(<SoundsPage />);
    await act(() => settle(20));
    await act(async () => fireEvent.click(screen.getAllByText("Remove")[0]));
    await act(async () => fireEvent.click(screen.getByText("Remove Horn.mp3")));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toContain("Couldn't read or write the app's files: busy");
    expect(screen.getByText("Horn.mp3")).toBeTruthy();
  });

  it("downloads from the catalogue showing the progress events of that download only", async () => {
    const { b, set } = library();
    let finish: (v: unknown) => void = () => {};
    b.on("sound_download", () => new Promise((r) => (finish = r)));
    render(<SoundsPage />);
    await act(() => settle(20));
    await act(async () => fireEvent.click(document.querySelector('[data-catalog="c1"] button:last-child')!));
    expect(b.called("sound_download")).toEqual([{ id: "c1", path: "/api/v1/sounds/c1/audio", file: "Airhorn.mp3" }]);
    expect(screen.getByRole("progressbar").textContent).toBe("Starting…");
    act(() => b.emit("sounds://progress", { id: "c1", received: 512, total: 2048 }));
    expect(screen.getByRole("progressbar").textContent).toBe("25%");
    act(() => b.emit("sounds://progress", { id: "other", received: 1, total: 2 }));
    expect(Object.keys(useSounds.getState().downloads)).toEqual(["c1"]);
    set([entry("Airhorn.mp3"), entry("Horn.mp3")]);
    await act(async () => {
      finish(entry("Airhorn.mp3"));
      await settle(20);
    });
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByText("Airhorn.mp3")).toBeTruthy();
  });

  it.each([
    ["horn.mp3", 10, null],
    ["HORN.OPUS", 10, null],
    ["notes.txt", 10, "That isn't a sound file Tessoray can play."],
    ["noext", 10, "That isn't a sound file Tessoray can play."],
    ["empty.wav", 0, "That file is empty."],
    ["big.wav", 52_428_800, null],
    ["huge.wav", 52_428_801, "That sound is larger than 50 MB."],
  ])("upload check %s (%d bytes)", (name, size, expected) => {
    expect(checkUpload(name, size)).toBe(expected);
  });

  it("sends an accepted upload with its name in the header, and never a refused one", async () => {
    const { b } = library();
    expect(await addSound("notes.txt", new Uint8Array(3))).not.toBeNull();
    expect(await addSound("Big: Horn?.mp3", new Uint8Array(3))).toBeNull();
    expect(b.rawCalls.map((c) => c.headers["x-sound-file"])).toEqual([encodeURIComponent("Big: Horn?.mp3")]);
    expect(progressText({ received: 0, total: null })).toBe("Starting…");
    expect(progressText({ received: 4096, total: null })).toBe("4 KB");
  });
});

describe("the catalogue's states", () => {
  const catalogue = () => document.querySelector('[data-card="catalogue"]') as HTMLElement;

  it.each([
    ["no sounds", { status: 200, body: { sounds: [] } }, CATALOG_EMPTY, false],
    ["an answer without a list", { status: 200, body: { method: "GET", path: "/api/v1/sounds" } }, CATALOG_FAILED, true],
    ["a refusal with the cloud's sentence", { status: 503, body: { error: { code: "busy", message: "The catalogue is resting." } } }, "The catalogue is resting.", true],
    ["a refusal without one", { status: 500, body: null }, "Request failed (500)", true],
  ])("%s says so", async (_n, answer, text, isError) => {
    const { b } = library();
    b.on("api_request", () => answer);
    render(<SoundsPage />);
    await act(() => settle(20));
    expect(catalogue().textContent).toContain(text);
    expect(catalogue().querySelector('[role="alert"]') !== null).toBe(isError);
    expect(catalogue().querySelector("[data-catalog]")).toBeNull();
  });

  it("Try again after a failure asks once more and shows the list", async () => {
    const { b } = library();
    let fail = true;
    b.on("api_request", () => (fail ? Promise.reject("") : { status: 200, body: { sounds: [{ id: "c1", name: "Airhorn", file: "Airhorn.mp3" }] } }));
    render(<SoundsPage />);
    await act(() => settle(20));
    expect(catalogue().textContent).toContain("Can't reach Tessoray right now.");
    fail = false;
    await act(async () => {
      fireEvent.click(catalogue().querySelector("button")!);
      await settle(20);
    });
    expect(b.called("api_request").filter((c) => (c.req as { path: string }).path === "/api/v1/sounds")).toHaveLength(2);
    expect(catalogue().querySelector('[data-catalog="c1"]')).not.toBeNull();
  });

  it("offers the catalogue's categories; one chosen asks for its sounds, all of them again leaves the category out", async () => {
    const { b } = library();
    b.on("api_request", ({ req }) => {
      const { path } = req as { path: string };
      if (path === "/api/v1/sounds/categories") return { status: 200, body: { categories: [{ id: "effects", name: "Effects" }, { id: "", name: "Nameless" }, { id: 3 }] } };
      return { status: 200, body: { sounds: path.includes("category=effects") ? [{ id: "c2", name: "Pop", file: "pop.wav" }] : [{ id: "c1", name: "Airhorn", file: "Airhorn.mp3" }] } };
    });
    render(<SoundsPage />);
    await act(() => settle(20));
    const select = screen.getByRole("combobox", { name: "Category" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["All sounds", "Effects"]);
    for (const [value, path, shown] of [["effects", "/api/v1/sounds?category=effects", "c2"], ["", "/api/v1/sounds", "c1"]]) {
      await act(async () => {
        fireEvent.change(select, { target: { value } });
        await settle(20);
      });
      expect((b.called("api_request").at(-1)!.req as { path: string }).path).toBe(path);
      expect([...catalogue().querySelectorAll("[data-catalog]")].map((e) => e.getAttribute("data-catalog"))).toEqual([shown]);
    }
  });

  it("without categories shows no choice and the whole catalogue", async () => {
    const { b } = library();
    b.on("api_request", ({ req }) => ((req as { path: string }).path === "/api/v1/sounds/categories"
      ? { status: 503, body: null } : { status: 200, body: { sounds: [{ id: "c1", name: "Airhorn", file: "Airhorn.mp3" }] } }));
    render(<SoundsPage />);
    await act(() => settle(20));
    expect(screen.queryByRole("combobox", { name: "Category" })).toBeNull();
    expect(catalogue().querySelector('[data-catalog="c1"]')).not.toBeNull();
  });
});
