import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { onPluginAi } from "../frame/pluginAi";
import { AiTab } from "../settings/AiTab";
import { CAPTIONS_KEY, loadCaptionSettings, resetSpeechForTests, startCaptionFeed, useSpeech } from "../speech/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { damagedKey } from "../chat-actions/stored";
import { AI_DEFAULTS, AI_OPTIONS_KEY, currentAiOptions, loadAiOptions, readAiOptions, resetAiOptionsForTests, useAiOptions } from "./options";

type Req = { method: string; path: string; body: Record<string, unknown> | null };

const stored = (state: unknown) => JSON.stringify({ state, version: 1 });
const good = { language: "Spanish", tone: "playful" };

/** A cloud whose AI answers every job at once, as `answer` says; the jobs it was sent, in order. */
function cloud(answer: (job: Record<string, unknown>) => unknown = (j) => `[${j.language}] ${j.prompt}`) {
  const jobs: Record<string, unknown>[] = [];
  const b = new FakeBridge().on("api_request", (a) => {
    const req = a.req as Req;
    if (req.method === "POST" && req.path === "/api/v1/ai/jobs") {
      jobs.push(req.body ?? {});
      return { status: 201, body: { job: { id: `j${jobs.length}`, status: "queued" } } };
    }
    const m = /^\/api\/v1\/ai\/jobs\/j(\d+)$/.exec(req.path);
    if (req.method === "GET" && m) {
      const job = jobs[Number(m[1]) - 1];
      const result = answer(job);
      if (result instanceof Error) return { status: 200, body: { job: { id: `j${m[1]}`, status: "failed", error: result.message } } };
      return { status: 200, body: { job: { id: `j${m[1]}`, status: "done", result } } };
    }
    if (req.path === "/api/v1/ai") return { status: 200, body: { enabled: true, credits: { left: 10, monthly: 100 } } };
    if (req.path === "/api/v1/ai/live") return { status: 200, body: { running: 0, queued: 0, changedAt: 0 } };
    return { status: 200, body: { jobs: [] } };
  });
  installBridge(b);
  return { b, jobs };
}

beforeEach(() => {
  localStorage.clear();
  resetAiOptionsForTests();
  resetSpeechForTests();
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

describe("the AI options as stored", () => {
  it.each([
    ["all of them good", good, good],
    ["a language this version doesn't offer", { ...good, language: "Klingon" }, { ...good, language: "English" }],
    ["a tone it doesn't know", { ...good, tone: "angry" }, { ...good, tone: "friendly" }],
    ["nothing but a tone", { tone: "formal" }, { ...AI_DEFAULTS, tone: "formal" }],
    ["not an object", ["Spanish"], AI_DEFAULTS],
  ])("%s", (_what, state, want) => expect(readAiOptions(state)).toEqual(want));

  it("a bad value reads as its default, keeps the rest, and the stored text is left as it was", () => {
    const text = stored({ ...good, tone: "shouty" });
    localStorage.setItem(AI_OPTIONS_KEY, text);
    expect(loadAiOptions()).toEqual({ ...good, tone: "friendly" });
    expect(useAiOptions.getState().damaged).toBe(false);
    expect(localStorage.getItem(AI_OPTIONS_KEY)).toBe(text);
    expect(currentAiOptions()).toEqual({ ...good, tone: "friendly" });
  });

  it("text that isn't a stored state is kept aside and the defaults are used", () => {
    localStorage.setItem(AI_OPTIONS_KEY, "{not json");
    expect(loadAiOptions()).toEqual(AI_DEFAULTS);
    expect(useAiOptions.getState().damaged).toBe(true);
    expect(localStorage.getItem(damagedKey(AI_OPTIONS_KEY))).toBe("{not json");
    expect(currentAiOptions()).toEqual(AI_DEFAULTS);
  });
});

describe("the AI tab's options", () => {
  const choose = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

  it("shows what is stored, saves each change at once and the AI jobs carry them", async () => {
    localStorage.setItem(AI_OPTIONS_KEY, stored({ language: "French", tone: "formal" }));
    localStorage.setItem(CAPTIONS_KEY, stored({ holdSeconds: 9 }));
    const { jobs } = cloud();
    render(<AiTab />);
    await act(async () => void (await settle(20)));
    expect((screen.getByLabelText("Language it answers in") as HTMLSelectElement).value).toBe("French");
    expect((screen.getByLabelText("Tone") as HTMLSelectElement).value).toBe("formal");
    expect((screen.getByLabelText("Translate live captions into") as HTMLSelectElement).value).toBe("");

    choose("Language it answers in", "Japanese");
    choose("Tone", "playful");
    choose("Translate live captions into", "Hindi");
    expect(JSON.parse(localStorage.getItem(AI_OPTIONS_KEY)!)).toEqual({ state: { language: "Japanese", tone: "playful" }, version: 1 });
    // The captions' translation is a captions setting, kept beside their hold time.
    expect(JSON.parse(localStorage.getItem(CAPTIONS_KEY)!)).toEqual({ state: { holdSeconds: 9, translation: "Hindi" }, version: 1 });
    choose("Translate live captions into", "");
    expect(JSON.parse(localStorage.getItem(CAPTIONS_KEY)!).state).toEqual({ holdSeconds: 9, translation: null });

    // A plugin's question goes with the streamer's language and tone; its own translation
    // language stays its own.
    await onPluginAi({ plugin: "quiz", name: "Quiz", request: 1, mode: "ask", prompt: "hi" });
    await onPluginAi({ plugin: "quiz", name: "Quiz", request: 2, mode: "translate", prompt: "hi", language: "Hindi" });
    expect(jobs.map((j) => [j.language, j.style])).toEqual([
      [undefined, { language: "Japanese", tone: "playful" }],
      ["Hindi", { language: "Japanese", tone: "playful" }],
    ]);
  });

  it("a change keeps what a newer version stored beside the options", async () => {
    localStorage.setItem(AI_OPTIONS_KEY, stored({ language: "Dutch", tone: "loud", moderation: { on: true }, translation: { chat: true } }));
    cloud();
    render(<AiTab />);
    await act(async () => void (await settle(20)));
    expect((screen.getByLabelText("Tone") as HTMLSelectElement).value).toBe("friendly");
    choose("Tone", "formal");
    expect(JSON.parse(localStorage.getItem(AI_OPTIONS_KEY)!).state).toEqual({
      language: "Dutch", tone: "formal", moderation: { on: true }, translation: { chat: true },
    });
  });

  it("a change made elsewhere (the cloud copy, another window) is what the next job reads", async () => {
    const { jobs } = cloud();
    render(<AiTab />);
    await act(async () => void (await settle(20)));
    choose("Tone", "neutral");
    localStorage.setItem(AI_OPTIONS_KEY, stored({ language: "German", tone: "formal" }));
    await onPluginAi({ plugin: "quiz", name: "Quiz", request: 1, mode: "ask", prompt: "hi" });
    expect(jobs[0].style).toEqual({ language: "German", tone: "formal" });
  });
});

describe("live captions translated", () => {
  async function feed(captions: unknown, answer?: (job: Record<string, unknown>) => unknown) {
    if (captions !== undefined) localStorage.setItem(CAPTIONS_KEY, stored(captions));
    const c = cloud(answer);
    const shown: unknown[] = [];
    const stop = startCaptionFeed((x) => shown.push(x));
    await settle();
    return { ...c, shown, stop };
  }

  it("a finished sentence goes to the AI in the chosen language and its translation joins the caption", async () => {
    const { b, jobs, shown, stop } = await feed({ holdSeconds: 5, translation: "Spanish" });
    b.emit("captions://text", { text: "welcome", final: false });
    b.emit("captions://text", { text: "welcome  back\nfriends", final: true });
    await settle(20);
    expect(jobs).toHaveLength(1);
    expect(jobs[0]).toMatchObject({ mode: "translate", prompt: "welcome  back\nfriends", language: "Spanish",
      title: "Live captions: to Spanish: welcome back friends" });
    expect(shown).toEqual([
      { text: "welcome", translated: null },
      { text: "welcome  back\nfriends", translated: null },
      { text: "welcome  back\nfriends", translated: "[Spanish] welcome  back\nfriends" },
    ]);
    stop();
  });

  it.each([
    ["no translation chosen", { holdSeconds: 5, translation: null }],
    ["nothing stored", undefined],
    ["a stored language this version doesn't offer", { holdSeconds: 5, translation: "Elvish" }],
    ["a translation of the wrong shape", { holdSeconds: 5, translation: { captions: "German" } }],
  ])("with %s nothing is sent to the AI", async (_what, options) => {
    const { b, jobs, shown, stop } = await feed(options);
    b.emit("captions://text", { text: "hello there", final: true });
    await settle(20);
    expect(jobs).toEqual([]);
    expect(shown).toEqual([{ text: "hello there", translated: null }]);
    stop();
  });

  it("a language chosen after the feed started is what the next finished caption uses, and the hold time stays", async () => {
    const { b, jobs, stop } = await feed({ holdSeconds: 12 });
    localStorage.setItem(CAPTIONS_KEY, stored({ holdSeconds: 12, translation: "Korean" }));
    b.emit("captions://text", { text: "annyeong", final: true });
    await settle(20);
    expect(jobs.map((j) => j.language)).toEqual(["Korean"]);
    loadCaptionSettings();
    expect(useSpeech.getState()).toMatchObject({ holdSeconds: 12, translation: "Korean" });
    stop();
  });

  it("a translation that comes after newer words, or that the AI couldn't make, leaves the caption as said", async () => {
    let release: (v: string) => void = () => {};
    const late = new Promise<string>((r) => (release = r));
    const { b, jobs, shown, stop } = await feed({ holdSeconds: 5, translation: "French" }, (j) =>
      j.prompt === "first" ? late : new Error("You're out of AI credits."));
    b.emit("captions://text", { text: "first", final: true });
    await settle(20);
    b.emit("captions://text", { text: "second", final: false });
    release("premier");
    await settle(20);
    b.emit("captions://text", { text: "third", final: true });
    await settle(20);
    expect(jobs.map((j) => j.prompt)).toEqual(["first", "third"]);
    expect(shown).toEqual([
      { text: "first", translated: null },
      { text: "second", translated: null },
      { text: "third", translated: null },
    ]);
    stop();
  });
});
