import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { damagedKey } from "../chat-actions/stored";
import { EMPTY_LIVE, useLive } from "../live/store";
import type { ChatMessage } from "../live/types";
import { resetOverlayFrameForTests, startOverlayFrame } from "../overlays/frame";
import { LIVE_DELAY_MS } from "../overlays/liveFeed";
import { RUNTIME_KEY, resetRuntimeForTests } from "../overlays/runtime";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { BetaPage } from "./BetaPage";
import { HYPE_WINDOW_MS, HypeMeter, MOMENT_GAP_MS, castVotes, enqueue, giveOf, pollPayload, questionOf, tally, voteOf, type Poll } from "./features";
import { DAMAGED_BETA, KEYS, feedBeta, loadBeta, resetBetaForTests, setFeature, showQuestion, startPoll, useBeta } from "./store";

const line = (text: string, author = "a", o: Partial<ChatMessage> = {}): ChatMessage =>
  ({ id: Math.random().toString(), streamId: "v1", ts: 0, kind: "text", author: { id: author, name: author.toUpperCase() }, parts: [{ t: "text", text }], ...o }) as ChatMessage;

describe("hype moments", () => {
  it("marks a moment when the rate over the last ten seconds passes the threshold, once a minute at most", () => {
    const m = new HypeMeter(120); // 120 a minute = 20 in ten seconds
    expect(m.take(19, 0)).toBeNull();
    expect(m.take(1, 1_000)).toBe(120);
    expect(m.take(30, 2_000)).toBeNull(); // still the same rush
    expect(m.level(2_000)).toBe(100);
    expect(m.level(2_000 + HYPE_WINDOW_MS)).toBe(0); // every line has left the window
    expect(m.take(25, 1_000 + MOMENT_GAP_MS)).toBe(150);
  });

  it("lines spread out never make a moment", () => {
    const m = new HypeMeter(120);
    // One line a second is 60 a minute: half the threshold, however long it goes on.
    const marks = Array.from({ length: 100 }, (_, i) => m.take(1, i * 1_000)).filter((x) => x !== null);
    expect(marks).toEqual([]);
    expect(m.level(99_000)).toBe(50);
  });
});

describe("questions", () => {
  it.each([
    ["Q: when is the next stream?", "when is the next stream?"],
    ["q:lowercase works", "lowercase works"],
    ["? what game is this", "what game is this"],
    ["why?", null],
    ["Q:   ", null],
    ["!q: nope", null],
  ])("%j asks %j", (text, want) => {
    expect(questionOf(line(text))?.text ?? null).toBe(want);
  });

  it("a viewer's repeat of the same question is kept once; the queue keeps the newest hundred", () => {
    let q = enqueue([], questionOf(line("Q: hi there"))!);
    q = enqueue(q, questionOf(line("Q: HI THERE"))!);
    q = enqueue(q, questionOf(line("Q: hi there", "b"))!);
    expect(q.map((x) => x.name)).toEqual(["A", "B"]);
    for (let i = 0; i < 120; i++) q = enqueue(q, questionOf(line("Q: n" + i, "u" + i))!);
    expect(q.length).toBe(100);
    expect(q[99].text).toBe("n119");
  });
});

describe("polls", () => {
  const poll: Poll = { question: "Next game?", options: ["Chess", "Go", "Tetris"], open: true, votes: {} };
  it.each([
    ["2", 1],
    ["!vote 3", 2],
    ["  chess ", 0],
    ["4", null],
    ["0", null],
    ["I like Go", null],
  ])("%j votes for %s", (text, want) => {
    expect(voteOf(poll, text)).toBe(want);
  });

  it("counts one vote per viewer, the latest replacing the earlier; a closed poll takes no more", () => {
    let p = castVotes(poll, [line("1", "a"), line("2", "b"), line("hello", "c"), line("Go", "a"), line("3", "d")]);
    expect(tally(p)).toEqual([0, 2, 1]);
    p = castVotes({ ...p, open: false }, [line("1", "e")]);
    expect(tally(p)).toEqual([0, 2, 1]);
    expect(pollPayload(p)).toEqual({ question: "Next game?", open: false, options: [{ label: "Chess", votes: 0 }, { label: "Go", votes: 2 }, { label: "Tetris", votes: 1 }] });
  });

  it.each([
    ["!give @Bob 50", { to: "Bob", amount: 50 }],
    ["!GIVE bob 5", { to: "bob", amount: 5 }],
    ["!give @Bob 0", null],
    ["!give @Bob -5", null],
    ["!give @Bob 5 extra", null],
  ])("%j gives %j", (text, want) => {
    expect(giveOf(text)).toEqual(want);
  });
});

describe("Beta Lab at work", () => {
  const TOKEN = "B".repeat(32);
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    resetOverlayFrameForTests();
    resetBetaForTests(() => 0);
    useLive.setState({ ...EMPTY_LIVE });
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
    vi.useRealTimers();
  });

  it("a chat poll is counted from chat and its result, with the shown question, reaches the overlays' live data", async () => {
    vi.useFakeTimers();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:p": { name: "P", token: TOKEN, running: true } } }));
    const b = new FakeBridge();
    installBridge(b);
    const stop = startOverlayFrame([]);
    loadBeta();
    setFeature("polls", true);
    setFeature("questions", true);
    startPoll("Next game?", ["Chess", "Go", ""]);
    feedBeta([line("2", "a"), line("go", "b"), line("1", "c"), line("Q: are you ok?", "d")]);
    showQuestion(useBeta.getState().questions.queue[0]);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    const payload = b.called("overlay_live").at(-1)!.payload as { poll: unknown; question: unknown; hype: unknown };
    expect(payload.poll).toEqual({ question: "Next game?", open: true, options: [{ label: "Chess", votes: 1 }, { label: "Go", votes: 2 }] });
    expect(payload.question).toEqual({ name: "D", text: "are you ok?" });
    expect(payload.hype).toBeNull();
    expect(JSON.parse(localStorage.getItem(KEYS.polls)!).state.poll.votes).toEqual({ a: 1, b: 1, c: 0 });
    // Switched off, the poll leaves the stream.
    setFeature("polls", false);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    expect((b.called("overlay_live").at(-1)!.payload as { poll: unknown }).poll).toBeNull();
    stop();
  });

  it("features that are off take nothing from chat", () => {
    loadBeta();
    startPoll("Q", ["a", "b"]);
    feedBeta([line("1"), line("Q: hello?")]);
    expect(useBeta.getState().questions.queue).toEqual([]);
    expect(tally(useBeta.getState().poll!)).toEqual([0, 0]);
  });

  it("points commands move points between viewers when on", () => {
    const b = new FakeBridge();
    installBridge(b);
    loadBeta();
    setFeature("points", true);
    feedBeta([line("!give @Bob 25", "ann")]);
    expect(b.called("points_transfer")).toEqual([{ fromId: "ann", fromName: "ANN", toId: "", toName: "Bob", amount: 25, reason: "!give" }]);
  });

  it("an unreadable feature key is kept aside; the others still load", () => {
    localStorage.setItem(KEYS.switches, JSON.stringify({ state: { polls: true }, version: 1 }));
    localStorage.setItem(KEYS.questions, "[broken");
    loadBeta();
    expect(localStorage.getItem(damagedKey(KEYS.questions))).toBe("[broken");
    expect(useBeta.getState()).toMatchObject({ notice: DAMAGED_BETA, on: { polls: true } });
  });

  it("the page starts a poll beside the hotkeys and phone remote sections", () => {
    installBridge(new FakeBridge());
    render(<BetaPage />);
    fireEvent.click(screen.getByRole("switch", { name: "Polls" }));
    fireEvent.change(screen.getByLabelText("Question"), { target: { value: "Pizza?" } });
    fireEvent.change(screen.getByLabelText("Option 1"), { target: { value: "Yes" } });
    fireEvent.change(screen.getByLabelText("Option 2"), { target: { value: "No" } });
    fireEvent.click(screen.getByRole("button", { name: "Start the poll" }));
    expect(screen.getByRole("list", { name: "Poll result" }).textContent).toContain("Yes: 0 votes");
    expect(screen.getByRole("switch", { name: "Phone remote" })).toBeTruthy();
    expect(screen.getByLabelText("Keys (press them here)")).toBeTruthy();
  });
});
