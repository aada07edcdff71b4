import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useApp } from "../app/appState";
import { useLive, EMPTY_LIVE } from "../live/store";
import type { ChatMessage } from "../live/types";
import { setLiveCaption, startOverlayFrame } from "./frame";
import { feedActivityFromChat } from "../activity";
import { resetActivityForTests } from "../activity/store";
import { LIVE_DELAY_MS, LiveFeed, buildLive, nameColor, subscriberCount } from "./liveFeed";
import { checkLive } from "../overlay-host/payload";
import { RUNTIME_KEY, readRuntime, resetRuntimeForTests } from "./runtime";
import { SETTINGS_KEY, widgetOverlays } from "../widgets/publish";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";

const msg = (id: string, kind: string, extra: Partial<ChatMessage> = {}, author: Partial<ChatMessage["author"]> = {}): ChatMessage => ({
  id, streamId: "vid", ts: 1000, kind, parts: [{ t: "text", text: "hello " + id }], author: { id: "a", name: "Ann", ...author }, ...extra,
});

describe("live payload", () => {
  it("builds the chat lines with their colours, paid amounts and only YouTube's pictures", () => {
    const messages = [
      msg("1", "text", {}, { owner: true, avatar: "https://yt3.ggpht.com/a" }),
      msg("2", "text", {}, { moderator: true, avatar: "https://evil.test/a.png" }),
      msg("3", "superChat", { amountText: "$5.00" }),
      msg("4", "superChat", { amountText: "$2.00", color: "#112233", parts: [] }),
      msg("5", "text", { parts: [] }),
      msg("6", "text", {}, { name: "Bob" }),
    ];
    const live = buildLive({ ...EMPTY_LIVE, messages }, 5);
    expect(live.chat.map((c) => [c.id, c.color, c.text, c.badge ?? null])).toEqual([
      ["vid/1", "#FFD54F", "hello 1", "owner"],
      ["vid/2", "#5EA7FF", "hello 2", "mod"],
      ["vid/3", "#FFD54F", "$5.00 · hello 3", null],
      ["vid/4", "#112233", "$2.00", null],
      ["vid/6", nameColor("Bob"), "hello 6", null],
    ]);
    expect(live.chat[0].avatar).toBe("https://yt3.ggpht.com/a");
    expect(live.chat[1].avatar).toBeUndefined();
    // What the frame sends passes the host page's own checks unchanged.
    expect(checkLive(JSON.parse(JSON.stringify(live)))!.chat).toEqual(JSON.parse(JSON.stringify(live.chat)));
  });

  it("takes events and latest from the recent activity, not from the chat's highlights, with the stream's figures", () => {
    const highlights = [
      msg("m1", "member", { ts: 10 }, { name: "Old", memberLabel: "New member" }),
      msg("s1", "superChat", { ts: 30, amountText: "€3", amount: { value: 3, currency: "EUR" } }),
    ];
    const activity = [{ id: "vid/s1", ts: 30, type: "superchat", name: "Ann", amount: { value: 3, currency: "EUR" }, amountText: "€3",
      text: "hello s1", detail: null, simulated: false }];
    const streams = [{ phase: "ended", channelName: "Other" }, { phase: "live", channelName: "Chan", viewers: 9, likes: 2, subscribersText: "1.5K subscribers" }];
    const data = { streams, messages: [], highlights };
    const goals = { subs: { title: "Subs", current: 1, target: 2 } };
    const alone = buildLive(data, 5, goals);
    expect(alone.events).toEqual([]);
    expect(alone.latest).toEqual({ member: null, superchat: null, subscriber: null, gift: null });
    const live = buildLive(data, 5, goals, [], {}, undefined, null, activity);
    expect(live.events.map((e) => [e.id, e.type])).toEqual([["vid/s1", "superchat"]]);
    expect(live.events[0]).toMatchObject({ amount: "€3", value: 3 });
    expect(live.latest.superchat).toEqual({ name: "Ann", amount: "€3", message: "hello s1" });
    expect(live).toMatchObject({ channelName: "Chan", viewers: 9, likes: 2, subscribers: 1500, members: null });
    expect(live.goals).toEqual({ subs: { title: "Subs", current: 1, target: 2 } });
  });

  it.each([["1.2K", 1200], ["3M subscribers", 3_000_000], ["2,5B", 2_500_000_000], ["845", 845], ["", null], [null, null]])(
    "subscriber text %s is %s", (text, n) => expect(subscriberCount(text)).toBe(n));
});

describe("sending the live data", () => {
  afterEach(() => vi.useRealTimers());

  it("sends 500 ms after the first change, only while an overlay runs, and only what changed apart from t", () => {
    vi.useFakeTimers();
    let running = false;
    let viewers = 1;
    let t = 0;
    const sent: unknown[] = [];
    const f = new LiveFeed(() => ({ v: 1, t: ++t, viewers }), () => running, (p) => (sent.push(p), Promise.resolve()));
    f.changed();
    vi.advanceTimersByTime(LIVE_DELAY_MS);
    expect(sent).toHaveLength(0);
    running = true;
    f.changed();
    vi.advanceTimersByTime(300);
    f.changed();
    vi.advanceTimersByTime(199);
    expect(sent).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(sent).toHaveLength(1);
    f.changed();
    vi.advanceTimersByTime(LIVE_DELAY_MS);
    expect(sent).toHaveLength(1);
    viewers = 2;
    f.changed();
    vi.advanceTimersByTime(LIVE_DELAY_MS);
    expect(sent).toEqual([{ v: 1, t: 1, viewers: 1 }, { v: 1, t: 3, viewers: 2 }]);
    f.forget();
    f.flush();
    expect(sent).toHaveLength(3);
  });
});

describe("the frame's overlays", () => {
  beforeEach(() => {
    localStorage.clear();
    resetRuntimeForTests();
    useLive.setState({ ...EMPTY_LIVE });
  });
  afterEach(() => installBridge(undefined));

  it("starts running widgets again on mount, feeds them live data, and stops them all at sign-out", async () => {
    vi.useFakeTimers();
    const token = "T".repeat(32);
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:goal": { name: "Goal", token, running: true } } }));
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ settings: { goal: { title: "Subs", goal: "subs", current: 4, target: 10 } } }));
    const b = new FakeBridge().on("overlay_server", () => ({ port: 1, base: "http://127.0.0.1:1" }));
    installBridge(b);
    useApp.setState({ auth: { status: "signed_in" } } as never);
    const stop = startOverlayFrame([widgetOverlays]);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    await settle();
    expect(b.called("overlay_publish").map((c) => c.token)).toEqual([token]);
    const lives = b.called("overlay_live");
    expect(lives.length).toBeGreaterThan(0);
    expect((lives.at(-1)!.payload as { goals: unknown }).goals).toEqual({ subs: { title: "Subs", current: 4, target: 10 } });
    expect((lives.at(-1)!.payload as { captions: unknown }).captions).toBeNull();
    // The live caption goes out with the next live data, and its end too.
    setLiveCaption({ text: "welcome back", translated: null });
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    expect((b.called("overlay_live").at(-1)!.payload as { captions: unknown }).captions).toEqual({ text: "welcome back", translated: null });
    setLiveCaption(null);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    expect((b.called("overlay_live").at(-1)!.payload as { captions: unknown }).captions).toBeNull();
    useApp.setState({ auth: { status: "signed_out" } } as never);
    await settle(20);
    expect(b.called("overlay_unpublish")).toEqual([{ token }]);
    expect(b.called("overlay_clear")).toHaveLength(1);
    expect(readRuntime().overlays["widget:goal"]).toMatchObject({ token, running: false });
    stop();
    vi.useRealTimers();
  });

  it("sends the live data again when the recent activity changes", async () => {
    vi.useFakeTimers();
    resetActivityForTests();
    localStorage.setItem(RUNTIME_KEY, JSON.stringify({ overlays: { "widget:alert": { name: "Alert box", token: "A".repeat(32), running: true } } }));
    const b = new FakeBridge().on("overlay_server", () => ({ port: 1, base: "http://127.0.0.1:1" }));
    installBridge(b);
    const stop = startOverlayFrame([]);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    const before = b.called("overlay_live").length;
    feedActivityFromChat([msg("sc", "superChat", { ts: 7, amountText: "$10.00", amount: { value: 10, currency: "USD" } }, { name: "@Bob" })]);
    await vi.advanceTimersByTimeAsync(LIVE_DELAY_MS);
    expect(b.called("overlay_live").length).toBe(before + 1);
    const live = b.called("overlay_live").at(-1)!.payload as { events: unknown[]; latest: { superchat: unknown } };
    expect(live.events).toEqual([{ id: "vid/sc", ts: 7, type: "superchat", name: "@Bob", amount: "$10.00", value: 10, message: "hello sc", text: "" }]);
    expect(live.latest.superchat).toEqual({ name: "@Bob", amount: "$10.00", message: "hello sc" });
    stop();
    vi.useRealTimers();
  });
});
