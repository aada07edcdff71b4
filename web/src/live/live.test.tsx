import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Subscriptions } from "../bridge";
import {
  HIGHLIGHT_LIMIT,
  MESSAGE_LIMIT,
  applyChat,
  applyChats,
  applySnapshot,
  applyState,
  flushLiveChat,
  liveFrames,
  resetLive,
  startLive,
  useLive,
  type LiveData,
} from "./store";
import type { ChatMessage, LiveState } from "./types";
import { DashboardPage } from "./Dashboard";
import { HomePage } from "./Home";
import { compact, uptime } from "./format";
import { TAG_COLORS, streamTags } from "./tags";
import { LIVE_KEY, readLinkedChannel } from "./linkedChannel";
import { ChatList, FOLLOW_LINES_MIN, JUMP_TO_LATEST, followLines } from "./Chat";
import { STOP_ALL_QUESTION } from "./Dashboard";
import { Thumb } from "./Thumb";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const live = (videoId: string, extra: Partial<LiveState> = {}): LiveState => ({ phase: "live", videoId, ...extra });

function msg(id: string, ts: number, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    streamId: "v1",
    ts,
    kind: "text",
    author: { id: `a-${id}`, name: `Viewer ${id}` },
    parts: [{ t: "text", text: `hello ${id}` }],
    ...extra,
  };
}

const paid = (id: string, ts: number) =>
  msg(id, ts, { kind: "superChat", amountText: "€5.00", amount: { value: 5, currency: "EUR" }, color: "#1DE9B6" });

const following = (...ids: string[]): LiveData => ({ streams: ids.map((v) => live(v)), messages: [], highlights: [] });
const ids = (ms: ChatMessage[]) => ms.map((m) => m.id);

describe("live://chat rules", () => {
  it("ignores a batch for a stream that is not followed, and one without an id", () => {
    const d = following("v1");
    expect(applyChat(d, { videoId: "v2", messages: [msg("x", 1, { streamId: "v2" })] }).data).toBe(d);
    expect(applyChat(d, { videoId: null, messages: [msg("x", 1)] }).data).toBe(d);
  });

  it("appends new messages in arrival order and counts them as new; a repeated id is kept once", () => {
    let d = following("v1");
    let r = applyChat(d, { videoId: "v1", messages: [msg("a", 5), msg("b", 3)] });
    expect(ids(r.data.messages)).toEqual(["a", "b"]);
    expect(ids(r.fresh)).toEqual(["a", "b"]);
    d = r.data;
    r = applyChat(d, { videoId: "v1", messages: [msg("b", 3), msg("c", 6)] });
    expect(ids(r.data.messages)).toEqual(["a", "b", "c"]);
    expect(ids(r.fresh)).toEqual(["c"]);
  });

  it("merges backlog by time and does not count it as new", () => {
    const d = applyChat(following("v1"), { videoId: "v1", messages: [msg("n1", 100), msg("n2", 300)] }).data;
    const r = applyChat(d, { videoId: "v1", backlog: true, messages: [msg("old", 50), msg("mid", 200), msg("n1", 100)] });
    expect(ids(r.data.messages)).toEqual(["old", "n1", "mid", "n2"]);
    expect(r.fresh).toEqual([]);
  });

  it("keeps equal times in their order when merging", () => {
    const d = applyChat(following("v1"), { videoId: "v1", messages: [msg("x", 10), msg("y", 10)] }).data;
    const r = applyChat(d, { videoId: "v1", backlog: true, messages: [msg("z", 10)] });
    expect(ids(r.data.messages)).toEqual(["x", "y", "z"]);
  });

  it("removes listed messages and every message of listed authors, from the chat and the highlights", () => {
    let d = applyChat(following("v1"), {
      videoId: "v1",
      messages: [msg("a", 1), paid("p", 2), msg("b", 3, { author: { id: "spammer", name: "S" } }), msg("c", 4)],
    }).data;
    expect(ids(d.highlights)).toEqual(["p"]);
    const r = applyChat(d, {
      videoId: "v1",
      messages: [msg("d", 5, { author: { id: "spammer", name: "S" } })],
      removedIds: ["p", "c"],
      removedAuthors: ["spammer"],
    });
    d = r.data;
    expect(ids(d.messages)).toEqual(["a"]);
    expect(d.highlights).toEqual([]);
    expect(r.fresh).toEqual([]);
  });

  it("a removed id of another stream leaves this stream's message with the same id", () => {
    const d = applyChat(following("v1", "v2"), { videoId: "v1", messages: [msg("same", 1)] }).data;
    const r = applyChat(d, { videoId: "v2", removedIds: ["same"] });
    expect(ids(r.data.messages)).toEqual(["same"]);
  });

  it.each([
    ["plain chat", false],
    ["superChat", true],
    ["superSticker", true],
    ["member", true],
    ["milestone", true],
    ["gift", true],
    ["giftReceived", true],
    ["jewel", true],
  ])("a %s message is a highlight: %s", (kind, highlight) => {
    const m = msg("k", 1, { kind: kind === "plain chat" ? "text" : kind });
    const r = applyChat(following("v1"), { videoId: "v1", messages: [m] });
    expect(r.data.highlights.length).toBe(highlight ? 1 : 0);
  });

  it("keeps the last 300 messages and the last 40 highlights", () => {
    const many = Array.from({ length: 350 }, (_, i) => (i % 5 === 0 ? paid(`m${i}`, i) : msg(`m${i}`, i)));
    const r = applyChat(following("v1"), { videoId: "v1", messages: many });
    expect(r.data.messages.length).toBe(MESSAGE_LIMIT);
    expect(r.data.messages[0].id).toBe("m50");
    expect(r.data.messages.at(-1)!.id).toBe("m349");
    expect(r.data.highlights.length).toBe(HIGHLIGHT_LIMIT);
    expect(r.data.highlights[0].id).toBe("m150");
    // a backlog merge keeps the newest 300 as well
    const b = applyChat(r.data, { videoId: "v1", backlog: true, messages: [msg("ancient", -1)] });
    expect(b.data.messages.length).toBe(MESSAGE_LIMIT);
    expect(ids(b.data.messages)).not.toContain("ancient");
  });

  // Batches of a frame taken together leave what taking them one by one leaves: repeats,
  // removals, backlog, paid messages, unfollowed streams and the 300 kept, in a seeded mix.
  it.each([1, 2, 3, 4, 5, 6])("a frame's batches together are the batches one by one (seed %s)", (seed) => {
    let x = seed * 7919;
    const rand = (n: number) => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0), (x >>> 16) % n);
    const streams = ["v1", "v2", "v3"];
    let one: LiveData = following("v1", "v2");
    let all: LiveData = one;
    let freshOne: string[] = [];
    let freshAll: string[] = [];
    for (let frame = 0; frame < 40; frame++) {
      const batches = Array.from({ length: 1 + rand(6) }, () => {
        const videoId = streams[rand(3)];
        const messages = Array.from({ length: rand(120) }, () => {
          const id = `m${rand(900)}`;
          const m = rand(6) === 0 ? paid(id, rand(1000)) : msg(id, rand(1000));
          return { ...m, streamId: videoId, author: { id: `a${rand(30)}`, name: "Viewer" } };
        });
        return {
          videoId,
          messages,
          backlog: rand(8) === 0,
          removedIds: rand(5) === 0 ? [`m${rand(900)}`, `m${rand(900)}`] : undefined,
          removedAuthors: rand(9) === 0 ? [`a${rand(30)}`] : undefined,
        };
      });
      for (const b of batches) {
        const r = applyChat(one, b);
        one = r.data;
        freshOne = freshOne.concat(r.fresh.map((m) => `${m.streamId}/${m.id}`));
      }
      const r = applyChats(all, batches);
      all = r.data;
      freshAll = freshAll.concat(r.fresh.map((m) => `${m.streamId}/${m.id}`));
      expect(all).toEqual(one);
    }
    expect(freshAll).toEqual(freshOne);
    expect(freshAll.length).toBeGreaterThan(100);
    expect(one.messages.length).toBe(MESSAGE_LIMIT);
  });
});

describe("live://state and the snapshot", () => {
  it.each([
    ["idle removes that stream", ["a", "b"], { phase: "idle", videoId: "a" }, ["b"]],
    ["idle with a null id clears all", ["a"], { phase: "idle", videoId: null }, []],
    ["another phase replaces in place", ["a", "b"], { phase: "ended", videoId: "a" }, ["a", "b"]],
    ["another phase inserts at the end", ["a"], { phase: "connecting", videoId: "c" }, ["a", "c"]],
    ["no id is ignored", ["a"], { phase: "live", videoId: null }, ["a"]],
  ])("%s", (_n, before, event, after) => {
    expect(applyState(before.map((v) => live(v)), event as LiveState).map((s) => s.videoId)).toEqual(after);
  });

  it("the snapshot's messages merge by time with chat that arrived first, once each, for followed streams only", () => {
    const d = applyChat(following("v1"), { videoId: "v1", messages: [msg("late", 500)] }).data;
    const out = applySnapshot(d, {
      states: [live("v1"), live("v2")],
      messages: [msg("early", 100), msg("late", 500), msg("other", 200, { streamId: "v3" }), paid("p", 300)],
    });
    expect(out.streams.map((s) => s.videoId)).toEqual(["v1", "v2"]);
    expect(ids(out.messages)).toEqual(["early", "p", "late"]);
    expect(ids(out.highlights)).toEqual(["p"]);
  });
});

describe("subscribe, then ask", () => {
  beforeEach(() => resetLive());
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  it("the frame subscribes to state and chat before the snapshot, and to the pop-out's change before asking", async () => {
    const b = new FakeBridge()
      .on("live_snapshot", () => ({ states: [live("v1")], messages: [msg("a", 1)] }))
      .on("chat_popout_is_open", () => true);
    installBridge(b);
    const subs = new Subscriptions();
    await startLive(subs, { popout: true });
    expect(b.log).toEqual([
      "listen:live://state",
      "listen:live://chat",
      "invoke:live_snapshot",
      "listen:chat-popout://changed",
      "invoke:chat_popout_is_open",
    ]);
    expect(useLive.getState().popoutOpen).toBe(true);
    b.emit("chat-popout://changed", false);
    expect(useLive.getState().popoutOpen).toBe(false);
    subs.close();
    // closed: events no longer reach the store
    b.emit("live://state", { phase: "idle", videoId: null });
    expect(useLive.getState().streams.length).toBe(1);
  });

  it("a new start drops what an earlier one kept", async () => {
    useLive.setState({ streams: [live("old")], messages: [msg("x", 1, { streamId: "old" })], highlights: [] });
    const b = new FakeBridge().on("live_snapshot", () => ({ states: [live("v1")], messages: [] }));
    installBridge(b);
    const subs = new Subscriptions();
    await startLive(subs);
    expect(useLive.getState().streams.map((s) => s.videoId)).toEqual(["v1"]);
    expect(useLive.getState().messages).toEqual([]);
    subs.close();
  });

  it("new chat is handed on as new; backlog is not", async () => {
    const b = new FakeBridge().on("live_snapshot", () => ({ states: [live("v1")], messages: [] }));
    installBridge(b);
    const fresh: string[] = [];
    const subs = new Subscriptions();
    await startLive(subs, { onFresh: (ms) => fresh.push(...ids(ms)) });
    b.emit("live://chat", { videoId: "v1", messages: [msg("a", 2)] });
    b.emit("live://chat", { videoId: "v1", backlog: true, messages: [msg("old", 1)] });
    flushLiveChat();
    expect(fresh).toEqual(["a"]);
    expect(ids(useLive.getState().messages)).toEqual(["old", "a"]);
    subs.close();
  });
});

describe("chat waits for the next frame", () => {
  let frames: Array<() => void> = [];
  beforeEach(() => {
    resetLive();
    frames = [];
    vi.spyOn(liveFrames, "next").mockImplementation((f) => void frames.push(f));
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
    installBridge(undefined);
  });

  const started = async (onFresh?: (ms: ChatMessage[]) => void) => {
    const b = new FakeBridge().on("live_snapshot", () => ({ states: [live("v1"), live("v2"), live("v3")], messages: [] }));
    installBridge(b);
    const subs = new Subscriptions();
    await startLive(subs, { onFresh });
    return { b, subs };
  };
  const on = (streamId: string, id: string, ts: number) => msg(id, ts, { streamId });

  it("several streams' batches go in at one frame in one update, each line once in arrival order", async () => {
    const fresh: string[][] = [];
    const { b, subs } = await started((ms) => fresh.push(ids(ms)));
    let updates = 0;
    const stop = useLive.subscribe(() => updates++);
    b.emit("live://chat", { videoId: "v1", messages: [on("v1", "a", 5)] });
    b.emit("live://chat", { videoId: "v2", messages: [on("v2", "b", 1), paid("p", 2)].map((m) => ({ ...m, streamId: "v2" })) });
    b.emit("live://chat", { videoId: "v3", messages: [on("v3", "c", 3)] });
    b.emit("live://chat", { videoId: "v1", messages: [on("v1", "a", 5), on("v1", "d", 4)] });
    b.emit("live://chat", { videoId: "gone", messages: [on("gone", "x", 6)] });
    b.emit("live://chat", { videoId: "v2", removedIds: ["b"], messages: [on("v2", "e", 7)] });
    // Nothing is drawn before the frame, and one frame was asked for.
    expect(useLive.getState().messages).toEqual([]);
    expect([frames.length, updates]).toEqual([1, 0]);
    act(() => frames[0]());
    expect(updates).toBe(1);
    expect(useLive.getState().messages.map((m) => `${m.streamId}/${m.id}`)).toEqual(["v1/a", "v2/p", "v3/c", "v1/d", "v2/e"]);
    expect(ids(useLive.getState().highlights)).toEqual(["p"]);
    expect(fresh).toEqual([["a", "b", "p", "c", "d", "e"]]);
    // The frame ran: the next event asks for another; a frame with nothing waiting changes nothing.
    b.emit("live://chat", { videoId: "v3", messages: [on("v3", "f", 8)] });
    expect(frames.length).toBe(2);
    frames[1]();
    frames[0]();
    expect(updates).toBe(2);
    expect(ids(useLive.getState().messages)).toEqual(["a", "p", "c", "d", "e", "f"]);
    stop();
    subs.close();
  });

  it("a state or the snapshot that comes while chat waits goes in after that chat", async () => {
    const b = new FakeBridge();
    let answer: (v: unknown) => void = () => {};
    b.on("live_snapshot", () => new Promise((r) => (answer = r)));
    installBridge(b);
    const subs = new Subscriptions();
    const fresh: string[] = [];
    const start = startLive(subs, { onFresh: (ms) => fresh.push(...ids(ms)) });
    await settle();
    b.emit("live://state", live("v1"));
    b.emit("live://chat", { videoId: "v1", messages: [msg("a", 5)] });
    // The stream ends before the frame: its chat came while it was followed, so it is kept.
    b.emit("live://state", { phase: "idle", videoId: "v1" });
    expect(ids(useLive.getState().messages)).toEqual(["a"]);
    expect(useLive.getState().streams).toEqual([]);
    b.emit("live://state", live("v2"));
    b.emit("live://chat", { videoId: "v2", messages: [msg("b", 1, { streamId: "v2" })] });
    answer({ states: [live("v2")], messages: [msg("old", 0, { streamId: "v2" }), msg("b", 1, { streamId: "v2" })] });
    await start;
    // Chat that came before the snapshot's answer is new, as it was when it came.
    expect(fresh).toEqual(["a", "b"]);
    expect(ids(useLive.getState().messages)).toEqual(["old", "b", "a"]);
    expect(useLive.getState().loaded).toBe(true);
    subs.close();
  });

  it("a new start drops the chat an earlier one had waiting", async () => {
    const { b, subs } = await started();
    b.emit("live://chat", { videoId: "v1", messages: [msg("a", 1)] });
    subs.close();
    const again = await started();
    frames.forEach((f) => f());
    expect(useLive.getState().messages).toEqual([]);
    again.subs.close();
    void b;
  });

  it.each([
    ["a window that draws", true, 1],
    ["a hidden window, after a quarter second", false, 1],
  ])("the frame comes once: %s", (_, draws, calls) => {
    vi.restoreAllMocks();
    vi.useFakeTimers();
    const drawn: Array<() => void> = [];
    vi.stubGlobal("requestAnimationFrame", (f: () => void) => drawn.push(f));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const f = vi.fn();
    liveFrames.next(f);
    expect(f).not.toHaveBeenCalled();
    if (draws) drawn.forEach((d) => d());
    else {
      vi.advanceTimersByTime(249);
      expect(f).not.toHaveBeenCalled();
    }
    vi.advanceTimersByTime(1000);
    drawn.forEach((d) => d());
    expect(f).toHaveBeenCalledTimes(calls);
    vi.unstubAllGlobals();
  });
});

describe("the live screens", () => {
  beforeEach(() => {
    resetLive();
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  it("the dashboard says nothing about following until the core has answered, and says it when the answer is none", async () => {
    let answer: (v: unknown) => void = () => {};
    const b = new FakeBridge().on("live_snapshot", () => new Promise((r) => (answer = r)));
    installBridge(b);
    const subs = new Subscriptions();
    render(<DashboardPage />);
    const started = startLive(subs);
    await act(() => settle());
    expect(screen.queryByText("Follow a stream to see its numbers and chat here.")).toBeNull();
    const eight = Array.from({ length: 8 }, (_, i) => live(`v${i}`));
    await act(async () => { answer({ states: eight, messages: [] }); await started; });
    expect(document.querySelectorAll("[data-stream]")).toHaveLength(8);
    expect(screen.queryByText("Follow a stream to see its numbers and chat here.")).toBeNull();
    subs.close();

    // No answer at all: the page stops waiting and offers to follow.
    resetLive();
    const failing = new FakeBridge().fail("live_snapshot", "gone");
    installBridge(failing);
    const again = new Subscriptions();
    await act(() => startLive(again));
    expect(screen.getByText("Follow a stream to see its numbers and chat here.")).toBeTruthy();
    again.close();
  });

  it("the dashboard shows each stream's numbers, paid messages as such, and the highlights", () => {
    installBridge(new FakeBridge());
    useLive.setState({
      streams: [live("v1", { title: "Friday build", channelName: "Ada Plays", viewers: 1234, peakViewers: 2000, likes: 87, chat: "on" })],
      messages: [msg("a", 1), paid("p", 2), msg("g", 3, { kind: "gift", count: 5, parts: [] })],
      highlights: [paid("p", 2), msg("g", 3, { kind: "gift", count: 5, parts: [] })],
    });
    const { container } = render(<DashboardPage />);
    expect(container.querySelector('[data-stream="v1"] [data-number="viewers"]')!.textContent).toBe("1.2K");
    expect(container.querySelector('[data-stream="v1"] [data-number="peak"]')!.textContent).toBe("2K");
    expect(screen.getByText("Friday build")).toBeTruthy();
    const chat = screen.getByRole("list", { name: "Chat" });
    const card = chat.querySelector('[data-kind="superChat"]')!;
    expect(card.textContent).toContain("Super Chat €5.00");
    expect(card.textContent).toContain("hello p");
    expect(chat.querySelector('[data-kind="gift"]')!.textContent).toContain("Gifted 5 memberships");
    const hl = screen.getByRole("list", { name: "Highlights" });
    expect(hl.querySelectorAll("li[data-kind]").length).toBe(2);
  });

  it("the pop-out button opens and closes the chat window through the core", async () => {
    const b = new FakeBridge();
    installBridge(b);
    render(<DashboardPage />);
    await act(async () => {
      screen.getByRole("button", { name: "Pop out chat" }).click();
      await settle();
    });
    expect(b.called("chat_popout_open")).toEqual([{}]);
    act(() => useLive.setState({ popoutOpen: true }));
    await act(async () => {
      screen.getByRole("button", { name: "Close chat window" }).click();
      await settle();
    });
    expect(b.called("chat_popout_close")).toEqual([{}]);
  });

  it("following shows the core's sentence unchanged when it refuses", async () => {
    const limit = "Tessoray follows up to 8 streams at once. Stop one to add another.";
    const b = new FakeBridge().fail("live_add", limit);
    installBridge(b);
    render(<DashboardPage />);
    const input = screen.getByLabelText("Stream link or video id") as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, " https://youtu.be/abcdefghijk ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
    await act(async () => {
      screen.getByRole("button", { name: "Follow" }).click();
      await settle();
    });
    expect(b.called("live_add")).toEqual([{ input: "https://youtu.be/abcdefghijk" }]);
    expect(screen.getByRole("alert").textContent).toBe(limit);
  });

  it("home looks a channel up and follows one of its live streams", async () => {
    const b = new FakeBridge()
      .on("live_channel", () => ({
        channel: { id: "UC1", name: "Ada Plays", handle: "@ada", subscribersText: "12K subscribers", subscribers: 12000 },
        streams: [
          { videoId: "abcdefghijk", title: "Now live", status: "live", viewers: 40 },
          { videoId: "zzzzzzzzzzz", title: "Last week", status: "ended" },
        ],
      }))
      .on("live_add", (a) => live(String(a.input), { title: "Now live" }));
    installBridge(b);
    const { container } = render(<HomePage />);
    const input = screen.getByLabelText("Channel handle or link") as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "@ada");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
    await act(async () => {
      screen.getByRole("button", { name: "Find" }).click();
      await settle();
    });
    expect(b.called("live_channel")).toEqual([{ input: "@ada" }]);
    expect(container.querySelector('[data-channel="UC1"]')!.textContent).toContain("Ada Plays@ada · 12K subscribers");
    const row = container.querySelector('[data-video="abcdefghijk"]')!;
    expect(row.textContent).toContain("40 watching");
    expect(container.querySelector('[data-video="zzzzzzzzzzz"] button')).toBeNull();
    await act(async () => {
      (row.querySelector("button") as HTMLButtonElement).click();
      await settle();
    });
    expect(b.called("live_add")).toEqual([{ input: "abcdefghijk" }]);
    expect(useLive.getState().streams.map((s) => s.videoId)).toEqual(["abcdefghijk"]);
    expect(container.querySelector('[data-video="abcdefghijk"]')!.textContent).toContain("Following");
  });

  it.each([
    [null, "—"],
    [999, "999"],
    [1000, "1K"],
    [1250, "1.3K"],
    [2_500_000, "2.5M"],
  ])("compact(%s) is %s", (n, text) => expect(compact(n as number | null)).toBe(text));

  it.each([
    ["not live", { phase: "ended", startedAt: 0 }, 10_000, null],
    ["no start time", { phase: "live" }, 10_000, null],
    ["seconds", { phase: "live", startedAt: 1_000 }, 62_000, "0:01:01"],
    ["hours", { phase: "live", startedAt: 0 }, 3_600_000 * 5 + 9_000, "5:00:09"],
    ["days", { phase: "live", startedAt: 0 }, 86_400_000 * 2 + 3_600_000, "2d 1:00:00"],
    ["a start in the future", { phase: "live", startedAt: 50_000 }, 10_000, "0:00:00"],
  ])("uptime: %s", (_n, s, now, text) => expect(uptime(s as LiveState, now)).toBe(text));
});

describe("stream tags", () => {
  const ids8 = ["aaaaaaaaaaa", "bbbbbbbbbbb", "ccccccccccc", "ddddddddddd", "eeeeeeeeeee", "fffffffffff", "ggggggggggg", "hhhhhhhhhhh"];

  it("eight streams get eight different colours", () => {
    const tags = streamTags(ids8.map((v) => live(v)));
    expect(new Set([...tags.values()].map((t) => t.color)).size).toBe(8);
    for (const t of tags.values()) expect(TAG_COLORS).toContain(t.color);
  });

  it("a stream added later never changes the colours of those already followed", () => {
    for (let n = 1; n < ids8.length; n++) {
      const before = streamTags(ids8.slice(0, n).map((v) => live(v)));
      const after = streamTags(ids8.slice(0, n + 1).map((v) => live(v)));
      for (const [id, t] of before) expect(after.get(id)!.color).toBe(t.color);
    }
  });

  it("the same stream has the same colour in a window that follows it alone", () => {
    for (const id of ids8) expect(streamTags([live(id)]).get(id)!.color).toBe(streamTags(ids8.map((v) => live(v)).filter((s) => s.videoId === id)).get(id)!.color);
  });

  it.each([
    ["the channel's name", [live("v1", { channelName: "Ada Plays", title: "Friday" })], ["Ada Plays"]],
    ["the title without a channel", [live("v1", { title: "Friday build" })], ["Friday build"]],
    ["the id without either", [live("v1")], ["v1"]],
    ["a long name cut", [live("v1", { channelName: "A very long channel name indeed" })], ["A very long cha…"]],
    ["two streams of one channel numbered", [live("v1", { channelName: "Ada" }), live("v2", { channelName: "Ada" })], ["Ada 1", "Ada 2"]],
  ])("labels: %s", (_n, streams, labels) => {
    expect([...streamTags(streams).values()].map((t) => t.label)).toEqual(labels);
  });
});

describe("the dashboard with several streams", () => {
  beforeEach(() => {
    resetLive();
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  const two = () => [live("v1", { channelName: "Ada Plays" }), live("v2", { channelName: "Bo Builds" })];

  it("tags each merged chat line with its stream, and tags nothing with one stream", () => {
    installBridge(new FakeBridge());
    useLive.setState({
      streams: two(),
      messages: [msg("a", 1), msg("b", 2, { streamId: "v2" }), paid("p", 3)],
      highlights: [paid("p", 3)],
    });
    const { rerender } = render(<DashboardPage />);
    const chat = screen.getByRole("list", { name: "Chat" });
    const tagOf = (id: string) => chat.querySelector(`[data-id="${id}"] .stream-tag`)?.textContent;
    expect([tagOf("a"), tagOf("b"), tagOf("p")]).toEqual(["Ada Plays", "Bo Builds", "Ada Plays"]);
    const colour = (id: string) => (chat.querySelector(`[data-id="${id}"] .stream-tag`) as HTMLElement).style.getPropertyValue("--tag");
    expect(colour("a")).not.toBe(colour("b"));
    expect(colour("a")).toBe(colour("p"));
    act(() => useLive.setState({ streams: [live("v1")], messages: [msg("a", 1)], highlights: [] }));
    rerender(<DashboardPage />);
    expect(screen.getByRole("list", { name: "Chat" }).querySelector(".stream-tag")).toBeNull();
  });

  it("draws again only the chat lines that are new or whose stream's tag changed", () => {
    installBridge(new FakeBridge());
    const drawn: string[] = [];
    const action = (m: ChatMessage) => {
      drawn.push(m.id);
      return <button>ban {m.id}</button>;
    };
    const a = msg("a", 1), b = msg("b", 2, { streamId: "v2" });
    const list = (messages: ChatMessage[], streams: LiveState[]) => (
      <ChatList messages={messages} label="Chat" empty="No chat yet." streams={streams} lineAction={action} />
    );
    const { rerender } = render(list([a, b], two()));
    expect(drawn).toEqual(["a", "b"]);
    const lines = () =>
      [...screen.getByRole("list", { name: "Chat" }).querySelectorAll("[data-id]")].map(
        (li) => `${li.getAttribute("data-id")} ${li.querySelector(".stream-tag")?.textContent} ${li.querySelector("button")?.textContent}`,
      );
    // A new batch and a new state of each stream with the same names: one line drawn.
    const c = msg("c", 3);
    rerender(list([a, b, c], two()));
    expect(drawn).toEqual(["a", "b", "c"]);
    expect(lines()).toEqual(["a Ada Plays ban a", "b Bo Builds ban b", "c Ada Plays ban c"]);
    // The page redrawn for nothing new draws no line.
    rerender(list([a, b, c], two()));
    expect(drawn).toHaveLength(3);
    // A stream that got a new name shows it on each of its lines.
    rerender(list([a, b, c], [live("v1", { channelName: "Ada Live" }), live("v2", { channelName: "Bo Builds" })]));
    expect(lines()).toEqual(["a Ada Live ban a", "b Bo Builds ban b", "c Ada Live ban c"]);
    expect(drawn.slice(3).sort()).toEqual(["a", "c"]);
  });

  it("scrolling up pauses the chat and offers the newest lines back, counting those that came", () => {
    installBridge(new FakeBridge());
    useLive.setState({ streams: [live("v1")], messages: [msg("a", 1), msg("b", 2)], highlights: [] });
    render(<DashboardPage />);
    const chat = screen.getByRole("list", { name: "Chat" });
    const metrics = { scrollHeight: 1000, clientHeight: 400 };
    Object.defineProperty(chat, "scrollHeight", { get: () => metrics.scrollHeight });
    Object.defineProperty(chat, "clientHeight", { get: () => metrics.clientHeight });
    expect(screen.queryByRole("button", { name: new RegExp(JUMP_TO_LATEST) })).toBeNull();
    chat.scrollTop = 100;
    fireEvent.scroll(chat);
    expect(screen.getByRole("button", { name: JUMP_TO_LATEST })).toBeTruthy();
    metrics.scrollHeight = 1100;
    act(() => useLive.setState({ messages: [msg("a", 1), msg("b", 2), msg("c", 3), msg("d", 4)] }));
    expect(chat.scrollTop).toBe(100);
    const jump = screen.getByRole("button", { name: /Jump to latest/ });
    expect(jump.textContent).toBe("Jump to latest2 new");
    fireEvent.click(jump);
    expect(chat.scrollTop).toBe(1100);
    expect(screen.queryByRole("button", { name: /Jump to latest/ })).toBeNull();
    metrics.scrollHeight = 1200;
    act(() => useLive.setState({ messages: [msg("a", 1), msg("b", 2), msg("c", 3), msg("d", 4), msg("e", 5)] }));
    expect(chat.scrollTop).toBe(1200);
  });

  it.each([
    [0, FOLLOW_LINES_MIN],
    [400, FOLLOW_LINES_MIN],
    [1000, 60],
    [2160, 118],
  ])("a list %s pixels tall draws the newest %s lines while it follows", (height, lines) => {
    expect(followLines(height)).toBe(lines);
  });

  it("while following only the newest lines are drawn; scrolling up draws them all with the line in view kept in place", () => {
    installBridge(new FakeBridge());
    const all = Array.from({ length: MESSAGE_LIMIT }, (_, i) => msg(`m${i}`, i));
    render(<ChatList messages={all} label="Chat" empty="No chat yet." />);
    const chat = screen.getByRole("list", { name: "Chat" });
    const drawn = () => [...chat.querySelectorAll<HTMLElement>("li[data-id]")].map((li) => li.dataset.id);
    const newest = ids(all.slice(-FOLLOW_LINES_MIN));
    expect(drawn()).toEqual(newest);
    // Lines 20 pixels apart in a list 400 pixels tall; the list's top is at 0.
    const metrics = { scrollHeight: 20 * FOLLOW_LINES_MIN, clientHeight: 400 };
    Object.defineProperty(chat, "scrollHeight", { get: () => metrics.scrollHeight });
    Object.defineProperty(chat, "clientHeight", { get: () => metrics.clientHeight });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const at = this === chat ? 0 : [...chat.children].indexOf(this) * 20 - chat.scrollTop;
      return { top: at, bottom: at + (this === chat ? 400 : 20), left: 0, right: 0, width: 0, height: 20, x: 0, y: at } as DOMRect;
    });
    // Scrolled up by 5 lines from the end: the first line in view is the 16th drawn.
    chat.scrollTop = 20 * (FOLLOW_LINES_MIN - 20 - 5);
    const inView = drawn()[FOLLOW_LINES_MIN - 20 - 5];
    fireEvent.scroll(chat);
    expect(drawn()).toEqual(ids(all));
    const row = chat.querySelector<HTMLElement>(`[data-id="${inView}"]`)!;
    expect(row.getBoundingClientRect().top).toBe(0);
    expect(screen.getByRole("button", { name: JUMP_TO_LATEST })).toBeTruthy();
    // Back to the newest: the newest lines only, again.
    fireEvent.click(screen.getByRole("button", { name: JUMP_TO_LATEST }));
    expect(drawn()).toEqual(newest);
    vi.restoreAllMocks();
  });

  it("while the pointer or the focus is in the list, no line drawn goes away", () => {
    installBridge(new FakeBridge());
    const all = Array.from({ length: 120 }, (_, i) => msg(`m${i}`, i));
    const list = (n: number) => <ChatList messages={all.slice(0, n)} label="Chat" empty="No chat yet." />;
    const { rerender } = render(list(60));
    const chat = screen.getByRole("list", { name: "Chat" });
    const drawn = () => [...chat.querySelectorAll<HTMLElement>("li[data-id]")].map((li) => li.dataset.id);
    const first = chat.querySelector("li[data-id]")!;
    expect(first.getAttribute("data-id")).toBe("m20");
    fireEvent.pointerEnter(chat);
    rerender(list(80));
    expect(drawn()).toEqual(ids(all.slice(20, 80)));
    expect(chat.querySelector("li[data-id]")).toBe(first);
    fireEvent.pointerLeave(chat);
    expect(drawn()).toEqual(ids(all.slice(40, 80)));
    // Focus on a line's button holds the lines too, until it leaves the list.
    rerender(<ChatList messages={all.slice(0, 80)} label="Chat" empty="No chat yet." lineAction={(m) => <button>ban {m.id}</button>} />);
    const button = screen.getByRole("button", { name: "ban m50" });
    act(() => button.focus());
    rerender(<ChatList messages={all.slice(0, 120)} label="Chat" empty="No chat yet." lineAction={(m) => <button>ban {m.id}</button>} />);
    expect(drawn()).toEqual(ids(all.slice(40, 120)));
    expect(document.activeElement).toBe(button);
    act(() => button.blur());
    expect(drawn()).toEqual(ids(all.slice(80, 120)));
  });

  it.each([
    [1, 0],
    [2, 0],
    [3, 3],
    [8, 8],
  ])("%s streams: %s compact tiles", (n, compactTiles) => {
    installBridge(new FakeBridge());
    useLive.setState({ streams: Array.from({ length: n }, (_, i) => live(`v${i}`, { viewers: 10 + i })) });
    const { container } = render(<DashboardPage />);
    expect(container.querySelectorAll("[data-stream].compact").length).toBe(compactTiles);
    expect(container.querySelectorAll("[data-stream]").length).toBe(n);
    expect(container.querySelector('[data-stream="v0"] [data-number="viewers"]')!.textContent).toBe("10");
  });

  it("a link YouTube couldn't find is said under the link box with its sentence, not as a card, and Remove lets it go", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useLive.setState({
      streams: [live("v1"), { phase: "error", videoId: "nosuchvideo", error: "YouTube couldn't find that." }],
    });
    const { container } = render(<DashboardPage />);
    expect(container.querySelector('[data-stream="nosuchvideo"]')).toBeNull();
    const problem = container.querySelector('form [data-problem="nosuchvideo"]')!;
    expect(problem.textContent).toContain("nosuchvideo: YouTube couldn't find that.");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Remove nosuchvideo" }));
      await settle();
    });
    expect(b.called("live_remove")).toEqual([{ videoId: "nosuchvideo" }]);
    expect(container.querySelector("[data-problem]")).toBeNull();
    expect(useLive.getState().streams.map((s) => s.videoId)).toEqual(["v1"]);
  });

  it.each([
    ["before", true, "error"],
    ["after", false, "error"],
  ])("a failure announced %s the answer to following is what stays shown", async (_n, eventFirst, phase) => {
    const b = new FakeBridge();
    const failed = { phase: "error", videoId: "nosuchvideo", error: "YouTube couldn't find that." };
    b.on("live_add", () => {
      if (eventFirst) b.emit("live://state", failed);
      else setTimeout(() => b.emit("live://state", failed), 0);
      return { phase: "connecting", videoId: "nosuchvideo" };
    });
    installBridge(b);
    const subs = new Subscriptions();
    await startLive(subs);
    render(<DashboardPage />);
    const input = screen.getByLabelText("Stream link or video id") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "nosuchvideo" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Follow" }));
      await new Promise((r) => setTimeout(r, 5));
      await settle();
    });
    expect(useLive.getState().streams.map((s) => s.phase)).toEqual([phase]);
    expect(screen.getByText("YouTube couldn't find that.", { exact: false })).toBeTruthy();
    subs.close();
  });

  it("Stop all asks first: Cancel stops nothing, the confirmation stops every stream", async () => {
    const b = new FakeBridge();
    installBridge(b);
    useLive.setState({ streams: [live("v1"), live("v2"), live("v3")] });
    render(<DashboardPage />);
    fireEvent.click(screen.getByRole("button", { name: "Stop all" }));
    let ask = screen.getByRole("alertdialog", { name: STOP_ALL_QUESTION });
    expect(ask.textContent).toContain("all 3 streams");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(async () => settle());
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(b.called("live_stop")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Stop all" }));
    ask = screen.getByRole("alertdialog", { name: STOP_ALL_QUESTION });
    await act(async () => {
      fireEvent.click(ask.querySelector("button.danger")!);
      await settle();
    });
    expect(b.called("live_stop")).toEqual([{}]);
    expect(useLive.getState().streams).toEqual([]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["none", null],
    ["an empty string", ""],
    ["a broken key", "{"],
  ])("a thumbnail that is %s leaves a placeholder of its size", (_n, src) => {
    const { container } = render(<Thumb src={src === "{" ? "https://i.ytimg.com/x.jpg" : src} />);
    const img = container.querySelector("img");
    if (img) fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByRole("img", { name: "No thumbnail" }).className).toContain("thumb");
  });
});

describe("the linked channel", () => {
  const CHANNEL = { id: "UC1", name: "Ada Plays", handle: "@ada", subscribersText: "12K subscribers" };
  beforeEach(() => {
    resetLive();
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  async function find(input: string) {
    const box = screen.getByLabelText("Channel handle or link") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, input);
      box.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
    await act(async () => {
      screen.getByRole("button", { name: "Find" }).click();
      await settle();
    });
  }

  it("is kept in tyx.live beside what else it holds, and comes back after a restart with its streams looked up again", async () => {
    localStorage.setItem(LIVE_KEY, JSON.stringify({ state: { feedActivity: true }, version: 1 }));
    const b = new FakeBridge().on("live_channel", () => ({ channel: CHANNEL, streams: [{ videoId: "abcdefghijk", title: "Now live", status: "live" }] }));
    installBridge(b);
    const first = render(<HomePage />);
    await find(" @ada ");
    expect(JSON.parse(localStorage.getItem(LIVE_KEY)!)).toEqual({
      state: { feedActivity: true, channel: { input: "@ada", channel: CHANNEL } },
      version: 1,
    });
    first.unmount();

    // The next start: shown at once from storage, then its streams are asked for again.
    const later = new FakeBridge().on("live_channel", () => new Promise(() => {}));
    installBridge(later);
    const { container } = render(<HomePage />);
    expect(container.querySelector('[data-channel="UC1"]')!.textContent).toContain("Ada Plays");
    expect((screen.getByLabelText("Channel handle or link") as HTMLInputElement).value).toBe("@ada");
    expect(later.called("live_channel")).toEqual([{ input: "@ada" }]);
  });

  it("a refresh that fails keeps the saved channel and says why", async () => {
    localStorage.setItem(LIVE_KEY, JSON.stringify({ state: { channel: { input: "@ada", channel: CHANNEL } }, version: 1 }));
    installBridge(new FakeBridge().fail("live_channel", "YouTube didn't answer. Try again in a moment."));
    const { container } = render(<HomePage />);
    expect(await screen.findByText("YouTube didn't answer. Try again in a moment.")).toBeTruthy();
    expect(container.querySelector('[data-channel="UC1"]')).not.toBeNull();
  });

  it.each([
    ["no key", null],
    ["not JSON", "{"],
    ["no state", JSON.stringify({ version: 1 })],
    ["no input", JSON.stringify({ state: { channel: { channel: CHANNEL } } })],
    ["a channel without an id", JSON.stringify({ state: { channel: { input: "@ada", channel: { name: "x" } } } })],
  ])("%s restores nothing", (_n, stored) => {
    if (stored !== null) localStorage.setItem(LIVE_KEY, stored);
    expect(readLinkedChannel()).toBeNull();
  });
});
