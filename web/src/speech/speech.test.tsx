import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { CaptionsCard } from "./CaptionsCard";
import { SpeechCard } from "./SpeechCard";
import {
  CAPTIONS_KEY, HOLD_DEFAULT, loadCaptionSettings, readSpeechStatus, resetSpeechForTests, saveCaptionHold, startCaptionFeed, useSpeech,
  type SpeechStatus,
} from "./store";

const status = (s: Partial<SpeechStatus> = {}): SpeechStatus => ({
  available: true, language: "en-US", listening: false, captions: false, plugins: [], error: null, ...s,
});

beforeEach(() => {
  localStorage.clear();
  resetSpeechForTests();
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("live captions card", () => {
  it("asks for the status before it subscribes, switches captions and follows the core's changes", async () => {
    let now = status();
    const b = new FakeBridge()
      .on("speech_info", () => now)
      .on("captions_set", (a) => (now = status({ listening: a.on === true, captions: a.on === true, plugins: a.on ? ["Live captions"] : [] })));
    installBridge(b);
    render(<CaptionsCard />);
    await act(() => settle(20));
    expect(b.log).toEqual(["invoke:speech_info", "listen:speech://changed"]);
    const sw = screen.getByRole("switch", { name: "Live captions" }) as HTMLInputElement;
    expect(sw.checked).toBe(false);
    expect(screen.getByText("Captions are off.")).toBeTruthy();

    fireEvent.click(sw);
    await act(() => settle(20));
    expect(b.called("captions_set")).toEqual([{ on: true }]);
    expect(sw.checked).toBe(true);
    expect(screen.getByText("Listening…")).toBeTruthy();

    // A plugin's stop-all elsewhere reaches the card as a change.
    act(() => b.emit("speech://changed", status()));
    expect(sw.checked).toBe(false);
  });

  it("shows the core's sentence when captions can't start, and the session's later failure", async () => {
    const sentence = "No microphone is available (check this PC's sound settings for a recording device).";
    const b = new FakeBridge().on("speech_info", () => status()).fail("captions_set", sentence);
    installBridge(b);
    render(<CaptionsCard />);
    await act(() => settle(20));
    fireEvent.click(screen.getByRole("switch", { name: "Live captions" }));
    await act(() => settle(20));
    expect(screen.getByRole("alert").textContent).toBe(sentence);
    expect((screen.getByRole("switch", { name: "Live captions" }) as HTMLInputElement).checked).toBe(false);

    useSpeech.setState({ failure: null });
    act(() => b.emit("speech://changed", status({ listening: true, captions: true, error: "This PC's speech recognition stopped." })));
    expect(screen.getByRole("alert").textContent).toBe("This PC's speech recognition stopped.");
  });

  it("keeps how long a caption stays, within 1 to 60 seconds", async () => {
    installBridge(new FakeBridge().on("speech_info", () => status()));
    render(<CaptionsCard />);
    await act(() => settle(20));
    const field = screen.getByLabelText("A caption stays for (seconds)") as HTMLInputElement;
    expect(field.value).toBe(String(HOLD_DEFAULT));
    for (const [typed, kept] of [["12", 12], ["0", 1], ["600", 60], ["", 1]] as const) {
      fireEvent.change(field, { target: { value: typed } });
      expect(useSpeech.getState().holdSeconds).toBe(kept);
      expect(JSON.parse(localStorage.getItem(CAPTIONS_KEY)!).state).toEqual({ holdSeconds: kept, translation: null });
    }
    localStorage.setItem(CAPTIONS_KEY, JSON.stringify({ state: { holdSeconds: 0.5 }, version: 1 }));
    loadCaptionSettings();
    expect(useSpeech.getState().holdSeconds).toBe(HOLD_DEFAULT);
    saveCaptionHold(7);
    resetSpeechForTests();
    loadCaptionSettings();
    expect(useSpeech.getState().holdSeconds).toBe(7);
  });
});

describe("the live caption", () => {
  it("goes to the overlays as said, stays its time after the last words, and the longest keeps its newest 300 characters", async () => {
    vi.useFakeTimers();
    try {
      const b = new FakeBridge();
      installBridge(b);
      saveCaptionHold(3);
      const shown: unknown[] = [];
      const stop = startCaptionFeed((c) => shown.push(c));
      await settle();
      b.emit("captions://text", { text: "welcome", final: false });
      b.emit("captions://text", { text: "   ", final: false });
      b.emit("captions://text", { text: 42, final: true });
      await vi.advanceTimersByTimeAsync(2_000);
      b.emit("captions://text", { text: "welcome back to the stream", final: true });
      expect(useSpeech.getState().caption).toEqual({ text: "welcome back to the stream", final: true });
      await vi.advanceTimersByTimeAsync(2_999);
      expect(shown).toEqual([{ text: "welcome", translated: null }, { text: "welcome back to the stream", translated: null }]);
      await vi.advanceTimersByTimeAsync(1);
      expect(shown.at(-1)).toBeNull();
      expect(useSpeech.getState().caption).toBeNull();

      const long = "é".repeat(10) + "a".repeat(300);
      b.emit("captions://text", { text: long, final: false });
      expect(shown.at(-1)).toEqual({ text: "a".repeat(300), translated: null });
      stop();
      expect(b.listenerCount("captions://text")).toBe(0);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(shown.at(-1)).toEqual({ text: "a".repeat(300), translated: null });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("speech on the Devices screen", () => {
  it("subscribes before it asks, shows who listens and stops all listening", async () => {
    let now = status({ listening: true, captions: true, plugins: ["Clip Bot", "Live captions"] });
    const b = new FakeBridge().on("speech_info", () => now).on("speech_stop_all", () => (now = status()));
    installBridge(b);
    render(<SpeechCard />);
    await act(() => settle(20));
    expect(b.log).toEqual(["listen:speech://changed", "invoke:speech_info"]);
    const fact = (k: string) => document.querySelector(`[data-speech=${k}]`)?.textContent;
    expect([fact("listening"), fact("captions"), fact("plugins"), fact("language")]).toEqual(["Yes", "On", "Clip Bot, Live captions", "en-US"]);

    fireEvent.click(screen.getByRole("button", { name: "Stop all listening" }));
    await act(() => settle(20));
    expect(b.called("speech_stop_all")).toHaveLength(1);
    expect([fact("listening"), fact("captions"), fact("plugins")]).toEqual(["No", "Off", "Nobody"]);
    expect((screen.getByRole("button", { name: "Stop all listening" }) as HTMLButtonElement).disabled).toBe(true);

    act(() => b.emit("speech://changed", status({ language: null, error: "This PC's speech recognition stopped." })));
    expect(fact("language")).toBe("Not known");
    expect(screen.getByRole("alert").textContent).toBe("This PC's speech recognition stopped.");
  });

  it("reads only what the status record should hold", () => {
    expect(readSpeechStatus({ available: "yes", language: 3, listening: true, plugins: ["A", 1], error: null })).toEqual({
      available: false, language: null, listening: true, captions: false, plugins: ["A"], error: null,
    });
    expect(readSpeechStatus(null)).toEqual({ available: false, language: null, listening: false, captions: false, plugins: [], error: null });
  });
});
