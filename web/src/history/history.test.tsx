import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { damagedKey } from "../chat-actions/stored";
import { resetLive, useLive } from "../live/store";
import type { ChatMessage, LiveState } from "../live/types";
import { MemStorage } from "../testing/memStorage";
import { REPORTS_KEY, STREAMS_KEY, beginRecord, finishRecord, historyForPlugins, makeReport, takeChat, takeState, type StreamRecord } from "./record";
import { StreamReports } from "./Reports";
import { DAMAGED_HISTORY, readReports, readStreams, startRecorder, feedRecorder, useHistory } from "./store";

const state = (o: Partial<LiveState> = {}): LiveState => ({ phase: "live", videoId: "v1", channelId: "UCme", title: "Friday stream", startedAt: 0, ...o });
const msg = (kind: string, o: Partial<ChatMessage> = {}, author = "a"): ChatMessage =>
  ({ id: Math.random().toString(), streamId: "v1", ts: 0, kind, author: { id: author, name: author }, parts: [{ t: "text", text: "hi" }], ...o }) as ChatMessage;

describe("a stream's record", () => {
  it("samples viewers and chat once a minute, keeps the peak, and averages the samples", () => {
    let l = beginRecord(state(), 0);
    l = takeChat(l, [msg("text"), msg("text", {}, "b"), msg("text")]);
    l = takeState(l, state({ viewers: 10 }), 30_000); // within the minute: peak only
    l = takeState(l, state({ viewers: 20 }), 60_000);
    l = takeChat(l, [msg("text", {}, "c")]);
    l = takeState(l, state({ viewers: 40, likes: 7 }), 120_000);
    const r = finishRecord(l, 150_000);
    expect(r).toMatchObject({ viewers: [20, 40], chat: [3, 1], peak_viewers: 40, avg_viewers: 30, chat_lines: 4, chatters: 3, likes: 7, minutes: 3 });
  });

  it("counts Super Chats per currency, new members and gifted memberships", () => {
    let l = beginRecord(state(), 0);
    l = takeChat(l, [
      msg("superChat", { amount: { value: 5, currency: "USD" } }),
      msg("superSticker", { amount: { value: 2.5, currency: "USD" } }),
      msg("superChat", { amount: { value: 10, currency: "EUR" } }),
      msg("member"),
      msg("gift", { count: 5 }),
    ]);
    expect(finishRecord(l, 60_000)).toMatchObject({ super_chats: 3, super_chat_totals: { USD: 7.5, EUR: 10 }, members: 1, gifts: 5, chat_lines: 0 });
  });

  it.each([
    [undefined, "Peak 50 viewers, 40 on average"],
    [{ avg_viewers: 20 }, "Peak 50 viewers, 40 on average (up 100% on the last stream)"],
    [{ avg_viewers: 50 }, "Peak 50 viewers, 40 on average (down 20% on the last stream)"],
  ])("the report against %j says %j", (prev, line) => {
    const r = { ...finishRecord(beginRecord(state(), 0), 60_000), peak_viewers: 50, avg_viewers: 40 };
    expect(makeReport(r, prev as StreamRecord | undefined).lines[1]).toBe(line);
  });

  it("plugins get the newest records and this week's totals against the week before", () => {
    const day = 86_400_000;
    const rec = (ended: number, minutes: number): StreamRecord => ({ ...finishRecord(beginRecord(state(), 0), 0), id: "r" + ended, ended_at: ended, minutes });
    const h = historyForPlugins([rec(10 * day, 60), rec(9 * day, 30), rec(2 * day, 90)], 14 * day) as { streams: StreamRecord[]; week: { streams: number; minutes: number; previous: { streams: number; minutes: number } } };
    expect(h.streams.map((r) => r.id)).toEqual(["r" + 10 * day, "r" + 9 * day, "r" + 2 * day]);
    expect([h.week.streams, h.week.minutes, h.week.previous.streams, h.week.previous.minutes]).toEqual([2, 90, 1, 90]);
    expect(historyForPlugins([], 0)).toEqual({ streams: [], week: null });
  });
});

describe("the recorder in the frame", () => {
  let storage: MemStorage;
  let sent: unknown[];
  let now: number;
  let timers: Array<() => void>;
  const linked = JSON.stringify({ state: { channel: { input: "@me", channel: { id: "UCme" } } }, version: 1 });
  const start = () =>
    startRecorder({
      now: () => now, storage, sendHistory: async (h) => void sent.push(h),
      setTimeout: (f) => void timers.push(f), setInterval: () => 0, clearInterval: () => {},
    });

  beforeEach(() => {
    resetLive();
    storage = new MemStorage({ "tyx.live": linked });
    sent = [];
    now = 1_000_000;
    timers = [];
    useHistory.setState({ version: 0, notice: null });
  });
  afterEach(() => cleanup());

  it("records the own channel's stream when it ends, with its report, and tells plugins", () => {
    const stop = start();
    useLive.setState({ streams: [state({ viewers: 5 })] });
    feedRecorder([msg("text"), msg("superChat", { amount: { value: 3, currency: "USD" } })]);
    now += 60_000;
    useLive.setState({ streams: [state({ viewers: 9 })] });
    now += 60_000;
    useLive.setState({ streams: [state({ phase: "ended" })] });
    const streams = readStreams(storage);
    expect(streams.streams).toHaveLength(1);
    expect(streams.streams[0]).toMatchObject({ video_id: "v1", title: "Friday stream", peak_viewers: 9, chat_lines: 1, super_chat_totals: { USD: 3 } });
    expect(streams.live).toEqual({});
    expect(readReports(storage)[0].lines).toContain("1 Super Chats: USD 3.00");
    timers.forEach((f) => f());
    expect((sent.at(-1) as { streams: StreamRecord[] }).streams[0].video_id).toBe("v1");
    stop();
  });

  it("records nothing of someone else's stream", () => {
    const stop = start();
    useLive.setState({ streams: [state({ channelId: "UCother", viewers: 5 })] });
    useLive.setState({ streams: [state({ channelId: "UCother", phase: "ended" })] });
    expect(storage.getItem(STREAMS_KEY)).toBeNull();
    stop();
  });

  it("a history cleared while a stream runs stays cleared but for that stream", () => {
    const old = { ...finishRecord(beginRecord(state({ videoId: "old" }), 0), 1), id: "old" };
    storage.setItem(STREAMS_KEY, JSON.stringify({ state: { streams: [old], live: {} }, version: 1 }));
    const stop = start();
    useLive.setState({ streams: [state({ viewers: 5 })] });
    storage.removeItem(STREAMS_KEY);
    storage.removeItem(REPORTS_KEY);
    useLive.setState({ streams: [state({ phase: "ended" })] });
    expect(readStreams(storage).streams.map((r) => r.video_id)).toEqual(["v1"]);
    stop();
  });

  it.each([
    ["a record without its totals", { streams: [{ id: "x", video_id: "x", ended_at: 1 }], live: {} }],
    ["no list of streams", { live: {} }],
  ])("%s is kept aside and the recorder starts empty", (_, st) => {
    const raw = JSON.stringify({ state: st, version: 1 });
    storage.setItem(STREAMS_KEY, raw);
    const stop = start();
    expect(storage.getItem(damagedKey(STREAMS_KEY))).toBe(raw);
    expect(useHistory.getState().notice).toBe(DAMAGED_HISTORY);
    expect(sent).toEqual([{ streams: [], week: null }]);
    stop();
  });

  it("an unreadable history is kept aside and the reports screen says so", () => {
    localStorage.setItem(REPORTS_KEY, "{not json");
    render(<StreamReports />);
    expect(localStorage.getItem(damagedKey(REPORTS_KEY))).toBe("{not json");
    expect(screen.getByText(DAMAGED_HISTORY)).toBeTruthy();
    expect(screen.getByText("No stream reports yet")).toBeTruthy();
    localStorage.clear();
  });
});
