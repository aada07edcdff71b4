// The main window's side of the plugins' speech, clipboard, file and permission calls.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { useToasts } from "../app/toasts";
import { NOTHING_TO_SAY, NO_SPEECH, PLUGIN_APP_CALLS, TOO_MUCH_WAITING, couldntSpeak, noVoice, setSpeechForTests, usePermissionAsks, type SpeechEngine } from "./appCalls";
import { PermissionAskDialog } from "./PermissionAsk";
import type { AppCall } from "../plugin-ui";

const call = (kind: string, args: Record<string, unknown> = {}): AppCall => ({ plugin: "talker", name: "Talker", id: 3, kind, args });
const run = (kind: string, args: Record<string, unknown> = {}) => PLUGIN_APP_CALLS[kind](args, call(kind, args));

interface FakeUtterance {
  text: string;
  voice: unknown;
  rate: number;
  pitch: number;
  volume: number;
  onend: (() => void) | null;
  onerror: ((e: unknown) => void) | null;
}

class FakeSpeech implements SpeechEngine {
  spoken: FakeUtterance[] = [];
  cancelled = 0;
  voices: { name: string; lang: string; default: boolean }[] = [];
  listeners: (() => void)[] = [];
  speak(u: SpeechSynthesisUtterance) {
    this.spoken.push(u as unknown as FakeUtterance);
  }
  cancel() {
    this.cancelled++;
  }
  getVoices() {
    return this.voices as unknown as SpeechSynthesisVoice[];
  }
  addEventListener(_: "voiceschanged", f: () => void) {
    this.listeners.push(f);
  }
  removeEventListener(_: "voiceschanged", f: () => void) {
    this.listeners = this.listeners.filter((x) => x !== f);
  }
}

let speech: FakeSpeech;
beforeEach(() => {
  speech = new FakeSpeech();
  setSpeechForTests(speech, (text) => ({ text, voice: null, rate: 1, pitch: 1, volume: 1, onend: null, onerror: null }) as unknown as SpeechSynthesisUtterance);
  useToasts.setState({ toasts: [] });
  usePermissionAsks.setState({ asks: [] });
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

it("speaks with the options given and answers once the text was said", async () => {
  speech.voices = [{ name: "English", lang: "en-US", default: true }, { name: "Hindi", lang: "hi-IN", default: false }];
  const said = run("tts.say", { text: "  hello  ", voice: "Hindi", rate: 0.1, pitch: null, volume: 0.25, interrupt: true });
  await settle(2);
  expect(speech.cancelled).toBe(1);
  const u = speech.spoken[0];
  expect([u.text, (u.voice as { name: string }).name, u.rate, u.pitch, u.volume]).toEqual(["hello", "Hindi", 0.5, 1, 0.25]);
  u.onend?.();
  await expect(said).resolves.toBe(true);

  // Waiting its turn: nothing is cancelled; a failure comes back as the answer's error.
  const queued = run("tts.say", { text: "later", voice: null, interrupt: false });
  await settle(2);
  expect(speech.cancelled).toBe(1);
  speech.spoken[1].onerror?.({ error: "interrupted" });
  await expect(queued).rejects.toThrow(couldntSpeak("interrupted"));
  await expect(run("tts.say", { text: "x", voice: "Klingon" })).rejects.toThrow(noVoice("Klingon"));
  await expect(run("tts.say", { text: "   " })).rejects.toThrow(NOTHING_TO_SAY);
  // Ten texts may wait; the eleventh fails at once.
  const ten = Array.from({ length: 10 }, (_, i) => run("tts.say", { text: "line " + i }) as Promise<unknown>);
  await settle(2);
  await expect(run("tts.say", { text: "eleven" })).rejects.toThrow(TOO_MUCH_WAITING);
  for (const u of speech.spoken.slice(-10)) u.onend?.();
  await Promise.all(ten);
  await run("tts.stop");
  expect(speech.cancelled).toBe(2);
  setSpeechForTests(null);
  await expect(run("tts.say", { text: "x" })).rejects.toThrow(NO_SPEECH);
});

it("lists the voices, waiting for the engine to know them", async () => {
  vi.useFakeTimers();
  const listed = run("tts.voices") as Promise<unknown>;
  speech.voices = [{ name: "English", lang: "en-US", default: true }];
  speech.listeners.forEach((f) => f());
  await expect(listed).resolves.toEqual([{ name: "English", lang: "en-US", default: true }]);
  speech.voices = [];
  const none = run("tts.voices") as Promise<unknown>;
  await vi.advanceTimersByTimeAsync(1500);
  await expect(none).resolves.toEqual([]);
});

it("writes the clipboard", async () => {
  const writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  await expect(run("clipboard.copy", { text: "  keep spaces  " })).resolves.toBe(true);
  expect(writeText).toHaveBeenCalledWith("  keep spaces  ");
  writeText.mockRejectedValueOnce(new Error("Not allowed."));
  await expect(run("clipboard.copy", { text: "x" })).rejects.toThrow("Not allowed.");
});

it("saves a file to Downloads and says so in a toast", async () => {
  const b = new FakeBridge()
    .on("plugin_save_download", (a) => (a.name === "bad.txt" ? Promise.reject(new Error("Tessoray couldn't find your Downloads folder.")) : "/home/u/Downloads/report (2).csv"))
    .on("reveal_saved_file", () => null);
  installBridge(b);
  await expect(run("file.save", { name: "report.csv", text: "a,b", mime: "text/csv" })).resolves.toBe(true);
  expect(b.called("plugin_save_download")).toEqual([{ name: "report.csv", text: "a,b" }]);
  const t = useToasts.getState().toasts.at(-1)!;
  expect([t.kind, t.title, t.text, t.actions![0].label]).toEqual(["success", "Talker saved report.csv", "In your Downloads folder", "Show"]);
  t.actions![0].run();
  await settle(2);
  expect(b.called("reveal_saved_file")).toEqual([{ path: "/home/u/Downloads/report (2).csv" }]);
  await expect(run("file.save", { name: "bad.txt", text: "" })).rejects.toThrow("Tessoray couldn't find your Downloads folder.");
});

it("asks for a permission in a dialog: Allow grants it, Not now refuses, a second ask joins the first", async () => {
  const b = new FakeBridge().on("plugin_grant", () => ({ id: "talker" }));
  installBridge(b);
  render(<PermissionAskDialog />);
  const args = { permission: "chat.read", title: "Read chat", description: "See the chat messages.", sensitive: false, why: "To count the votes." };
  let allowed: Promise<unknown>;
  act(() => {
    allowed = run("permission.request", args) as Promise<unknown>;
  });
  const dialog = screen.getByRole("dialog", { name: "Talker asks for something new" });
  expect(dialog.textContent).toContain("It works without it; this part needs your yes.");
  expect(dialog.textContent).toContain("\u201cTo count the votes.\u201d");
  expect(dialog.textContent).not.toContain("Be careful");
  let joined: Promise<unknown>;
  act(() => {
    joined = run("permission.request", { ...args, why: "again" }) as Promise<unknown>;
  });
  expect(usePermissionAsks.getState().asks).toHaveLength(1);
  fireEvent.click(screen.getByRole("button", { name: "Allow" }));
  await act(async () => {
    await settle(5);
  });
  await expect(allowed!).resolves.toBe(true);
  await expect(joined!).resolves.toBe(true);
  expect(b.called("plugin_grant")).toEqual([{ id: "talker", permission: "chat.read" }]);
  expect(screen.queryByRole("dialog")).toBeNull();

  let refused: Promise<unknown>;
  act(() => {
    refused = run("permission.request", { ...args, permission: "obs", title: "Control OBS", sensitive: true }) as Promise<unknown>;
  });
  expect(screen.getByRole("dialog").textContent).toContain("Be careful");
  fireEvent.click(screen.getByRole("button", { name: "Not now" }));
  await expect(refused!).resolves.toBe(false);
  expect(b.called("plugin_grant")).toHaveLength(1);
});
