import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToasts } from "../app/toasts";
import { useLive, EMPTY_LIVE } from "../live/store";
import { resetOverlayFrameForTests, startOverlayFrame } from "../overlays/frame";
import { LIVE_DELAY_MS } from "../overlays/liveFeed";
import { RUNTIME_KEY, resetRuntimeForTests } from "../overlays/runtime";
import { useSounds } from "../sounds/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { onPluginAction } from "./pluginActions";

class FakeAudio {
  static played: string[] = [];
  onended: (() => void) | null = null;
  constructor(public src: string) {}
  play() { FakeAudio.played.push(this.src); return Promise.resolve(); }
  pause() {}
}

describe("plugin actions", () => {
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    resetOverlayFrameForTests();
    useLive.setState({ ...EMPTY_LIVE });
    useToasts.setState({ toasts: [] });
    useSounds.setState({ files: [], loaded: false });
    FakeAudio.played = [];
    vi.stubGlobal("Audio", FakeAudio);
    vi.stubGlobal("URL", { ...URL, createObjectURL: () => "blob:sound", revokeObjectURL: () => {} });
  });
  afterEach(() => {
    installBridge(undefined);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("plays a sound of the library by its name, and says when there is none", async () => {
    const b = new FakeBridge()
      .on("sounds_list", () => [{ file: "Air Horn.mp3", bytes: 4, modifiedMs: 1 }])
      .on("sound_read", () => new ArrayBuffer(4));
    installBridge(b);
    onPluginAction({ plugin: "quiz", kind: "sound", name: "  air horn " });
    await settle(10);
    expect(b.called("sound_read")).toEqual([{ file: "Air Horn.mp3" }]);
    expect(FakeAudio.played).toEqual(["blob:sound"]);
    onPluginAction({ plugin: "quiz", kind: "sound", name: "Kazoo" });
    await settle(10);
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual([
      "A plugin tried to play \u201cKazoo\u201d, but there is no sound with that name in your Sound Library.",
    ]);
  });

  it("plays a plugin's alert in the alert boxes as a simulated event", async () => {
    vi.useFakeTimers();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:a": { name: "A", token: "A".repeat(32), running: true } } }));
    const b = new FakeBridge();
    installBridge(b);
    const stop = startOverlayFrame([]);
    onPluginAction({ plugin: "donor", kind: "alert",
      alert: { type: "member.gift", name: "Ann", amount: 5, currency: "USD", message: "hi", detail: null } });
    onPluginAction({ plugin: "donor", kind: "alert", alert: { type: "raid", name: "Bo" } });
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    const events = (b.called("overlay_live").at(-1)!.payload as { events: Array<Record<string, unknown>> }).events;
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ type: "gift", name: "Ann", value: 5, message: "hi" });
    expect(String(events[0].id)).toMatch(/^plugin:donor\//);
    expect(events[0].amount).toContain("5");
    stop();
  });
});
