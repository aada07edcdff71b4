import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostPage, PREVIEW_BACKDROP_MS } from "./HostPage";

class FakeWs {
  static made: FakeWs[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(public url: string) { FakeWs.made.push(this); }
  close() {}
  send(text: string) { this.onmessage?.({ data: text }); }
}

const origin = window.location.origin;
const TOKEN = "A".repeat(32);
const DOC = {
  canvas: { width: 400, height: 200 },
  layers: [
    { type: "text", text: "{headline}" },
    { type: "picture", setting: "own" },
    { type: "picture", setting: "foreign" },
  ],
};

beforeEach(() => {
  FakeWs.made = [];
  vi.stubGlobal("WebSocket", FakeWs);
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.documentElement.classList.remove("ov-transparent");
});

describe("overlay host page", () => {
  it("connects nowhere without a token", () => {
    render(<HostPage search="" />);
    vi.advanceTimersByTime(10_000);
    expect(FakeWs.made).toHaveLength(0);
  });

  it("draws the published state without pictures of another origin, and empties on gone", () => {
    const { container } = render(<HostPage search={`?t=${TOKEN}`} />);
    expect(FakeWs.made.map((w) => w.url)).toEqual([`ws://${window.location.host}/ws?t=${TOKEN}`]);
    const ws = FakeWs.made[0];
    act(() => {
      ws.onopen!({});
      ws.send(JSON.stringify({
        type: "state",
        state: { v: 1, name: "Mine", doc: DOC, values: { headline: "Hello OBS" },
          images: { own: `${origin}/m/${TOKEN}/a.png`, foreign: `http://other.test/m/${TOKEN}/b.png` } },
        live: null,
      }));
    });
    expect(container.textContent).toContain("Hello OBS");
    expect([...container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual([`${origin}/m/${TOKEN}/a.png`]);
    act(() => ws.send("not json"));
    expect(container.textContent).toContain("Hello OBS");
    act(() => ws.send(JSON.stringify({ type: "gone" })));
    expect(container.textContent).not.toContain("Hello OBS");
    expect(container.querySelector("[data-gone='1']")).not.toBeNull();
  });

  it("shows the preview backdrop after 1.5 s outside OBS, never with a transparent background", () => {
    const { container, unmount } = render(<HostPage search={`?t=${TOKEN}`} />);
    act(() => void vi.advanceTimersByTime(PREVIEW_BACKDROP_MS - 1));
    expect(container.querySelector(".ov-backdrop")).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(container.querySelector(".ov-backdrop")).not.toBeNull();
    unmount();
    const t = render(<HostPage search={`?t=${TOKEN}&bg=none`} />);
    act(() => void vi.advanceTimersByTime(5000));
    expect(t.container.querySelector(".ov-backdrop")).toBeNull();
    expect(document.documentElement.classList.contains("ov-transparent")).toBe(true);
  });

  it("plays a lower third sent as an effect and removes it when its time is over", () => {
    const { container } = render(<HostPage search={`?t=${TOKEN}`} />);
    const ws = FakeWs.made[0];
    act(() => ws.send(JSON.stringify({ type: "fx", fx: { kind: "lower_third", title: "Hi there", seconds: 1 } })));
    expect(container.querySelector(".ov-fx-lower_third")?.textContent).toContain("Hi there");
    act(() => void vi.advanceTimersByTime(1800));
    expect(container.querySelector(".ov-fx-lower_third")).toBeNull();
  });

  it("a captions layer shows the live caption and its translation, and nothing while there is none", () => {
    const { container } = render(<HostPage search={`?t=${TOKEN}`} />);
    const ws = FakeWs.made[0];
    const doc = { canvas: { width: 1280, height: 160 }, layers: [{ type: "captions", x: 0, y: 0, width: 1280, height: 160 }] };
    const live = (captions: unknown) => ({ v: 1, t: 1, latest: {}, chat: [], events: [], captions });
    const caption = () => container.querySelector(".ov-captions");
    act(() => ws.send(JSON.stringify({ type: "state", state: { v: 1, name: "Captions", doc, values: {}, images: {} }, live: live(null) })));
    expect(caption()).not.toBeNull();
    expect(caption()!.textContent).toBe("");
    act(() => ws.send(JSON.stringify({ type: "live", live: live({ text: "welcome back to the stream", translated: null }) })));
    expect(caption()!.textContent).toBe("welcome back to the stream");
    act(() => ws.send(JSON.stringify({ type: "live", live: live({ text: "hello", translated: "hola" }) })));
    expect([...caption()!.children].map((c) => c.textContent)).toEqual(["hello", "hola"]);
    // Past the host page's limit, a caption is cut, never dropped.
    act(() => ws.send(JSON.stringify({ type: "live", live: live({ text: "x".repeat(400), translated: null }) })));
    expect(caption()!.textContent).toBe("x".repeat(300));
    act(() => ws.send(JSON.stringify({ type: "live", live: live({ text: "", translated: "hola" }) })));
    expect(caption()!.textContent).toBe("");
  });
});
