import { afterEach, describe, expect, it, vi } from "vitest";
import { AlertQueue } from "./alerts";
import { HostController } from "./controller";
import { EffectTable, MAX_EFFECTS } from "./effects";
import { checkAvatar, checkFx, checkLive, checkState, mergeState, parseMessage, type LiveEvent } from "./payload";
import { keepConnected, reconnectDelay, socketUrl, type SocketLike } from "./socket";

const ORIGIN = "http://127.0.0.1:4567";
const DOC = { canvas: { width: 800, height: 200 }, layers: [{ type: "text", text: "hi" }] };
const state = (extra: Record<string, unknown> = {}) => ({ v: 1, name: "Goal", doc: DOC, values: {}, images: {}, ...extra });

describe("state checks", () => {
  it("drops states without version 1 or without a valid document", () => {
    for (const bad of [null, [], { ...state(), v: 2 }, state({ doc: null }), state({ doc: { canvas: { width: 0, height: 10 } } }),
      state({ doc: { canvas: { width: 10 } } }), state({ doc: { canvas: { width: 10, height: 10 }, layers: [1] } })])
      expect(checkState(bad, ORIGIN)).toBeNull();
    expect(checkState(state(), ORIGIN)?.name).toBe("Goal");
  });

  it("keeps only pictures and sounds of its own origin, within their limits", () => {
    const s = checkState(state({
      name: "x".repeat(150),
      values: "nope",
      images: { a: ORIGIN + "/m/tok/a.png", other: "http://127.0.0.1:9999/m/tok/a.png", notMedia: ORIGIN + "/a/tok/x.mp3",
        long: ORIGIN + "/m/" + "x".repeat(400), num: 3 },
      sounds: {
        ok: { url: ORIGIN + "/a/tok/ding.mp3", volume: 4, start: -2, end: 9999 },
        defaults: { url: ORIGIN + "/a/tok/b.mp3" },
        foreign: { url: "https://evil.test/a/x.mp3" },
        long: { url: ORIGIN + "/a/" + "y".repeat(600) },
      },
      since: 0,
      perf: { level: "balanced", fps: 120.4, quality: { effects: "lite", particles: 3, still: false } },
    }), ORIGIN)!;
    expect(s.name).toHaveLength(100);
    expect(s.values).toEqual({});
    expect(Object.keys(s.images)).toEqual(["a"]);
    expect(s.sounds).toEqual({
      ok: { url: ORIGIN + "/a/tok/ding.mp3", volume: 1, start: 0, end: 3600 },
      defaults: { url: ORIGIN + "/a/tok/b.mp3", volume: 1, start: 0, end: 0 },
    });
    expect(s.since).toBeUndefined();
    expect(s.perf).toEqual({ level: "balanced", fps: 60, quality: { effects: "lite", particles: 1, still: false } });
    expect(checkState(state({ perf: { level: "turbo", fps: 30, quality: { effects: "full", particles: 1, still: true } } }), ORIGIN)?.perf).toBeUndefined();
  });

  it("keeps unchanged parts of a new state as the same objects", () => {
    const a = checkState(state({ values: { goal: 5 } }), ORIGIN)!;
    const b = mergeState(a, checkState(state({ values: { goal: 6 } }), ORIGIN)!);
    expect(b.doc).toBe(a.doc);
    expect(b.images).toBe(a.images);
    expect(b.values).not.toBe(a.values);
  });
});

describe("live checks", () => {
  it("drops live data without version 1 and bounds every list and text", () => {
    expect(checkLive({ v: 2 })).toBeNull();
    const chat = Array.from({ length: 70 }, (_, i) => ({ name: "n" + i, text: i % 2 ? "t".repeat(400) : "", color: "red", id: "s/" + i,
      badge: "admin", roles: ["mod", "mod", "king", "owner"] }));
    const l = checkLive({
      v: 1, chat, channelName: "", viewers: "12", likes: 4,
      events: [{ id: "e1", type: "superchat", name: "Ann", amount: "$5", ts: "x" }, { id: "", type: "member" }, { id: "e2", type: "raid" }],
      hype: 400, question: { name: "q", text: "" }, captions: { text: "hello", translated: 5 },
      poll: { question: "Best?", open: "yes", options: [{ label: "a", votes: -3 }, { label: "" }, { label: "b", votes: 2.6 }, { label: "c" }, { label: "d" }, { label: "e" }] },
      plugins: { "ok-plugin": { score: 3, Bad_: 1, "1no": 2, obj: {}, long: "z".repeat(600) }, AB: { x: 1 } },
      goals: { subs: { title: "", current: -5, target: 100 }, "Bad Name": { title: "x" } },
      latest: { member: { name: "M", level: "Gold" }, gift: { name: "G" }, subscriber: { name: "" } },
    })!;
    expect(l.chat).toHaveLength(30);
    expect(l.chat[0]).toMatchObject({ color: "#FFFFFF", roles: ["mod", "owner"] });
    expect(l.chat[0].text).toHaveLength(300);
    expect(l.chat[0].badge).toBeUndefined();
    expect(l.channelName).toBeNull();
    expect(l.viewers).toBeNull();
    expect(l.likes).toBe(4);
    expect(l.events).toEqual([{ id: "e1", ts: 0, type: "superchat", name: "Ann", amount: "$5", value: 0, message: "", text: "" }]);
    expect(l.hype).toBe(100);
    expect(l.question).toBeNull();
    expect(l.captions).toEqual({ text: "hello", translated: null });
    expect(l.poll).toEqual({ question: "Best?", open: false, options: [{ label: "a", votes: 0 }, { label: "b", votes: 3 }, { label: "c", votes: 0 }, { label: "d", votes: 0 }] });
    expect(l.plugins).toEqual({ "ok-plugin": { score: 3, Bad_: 1, long: "z".repeat(500) } });
    expect(l.goals).toEqual({ subs: { title: "subs", current: 0, target: 100 } });
    expect(l.latest).toEqual({ member: { name: "M", level: "Gold" }, superchat: null, subscriber: null, gift: { name: "G", count: 1 } });
  });

  it.each([
    ["https://yt3.ggpht.com/abc=s64", true],
    ["https://lh3.googleusercontent.com/a", true],
    ["https://i.ytimg.com/vi/x/default.jpg", true],
    ["https://i.ytimg.com:443/x", true],
    ["http://yt3.ggpht.com/a", false],
    ["https://yt3.ggpht.com:8443/a", false],
    ["https://user:pw@yt3.ggpht.com/a", false],
    ["https://evil.test/yt3.ggpht.com", false],
    ["https://ggpht.com.evil.test/a", false],
    ["https://yt3.ggpht.com/a b", false],
    ["https://yt3.ggpht.com/a'onerror", false],
    ["https://yt3.ggpht.com/" + "a".repeat(600), false],
  ])("avatar %s kept: %s", (url, kept) => {
    expect(checkAvatar(url) !== undefined).toBe(kept);
  });
});

describe("effect checks", () => {
  it.each([
    [{ kind: "confetti" }, { kind: "confetti", seconds: 4, count: 150, colors: [] }],
    [{ kind: "confetti", seconds: 99, count: 3.2, colors: ["#ff0000", "red", "#00FF00"] }, { kind: "confetti", seconds: 15, count: 10, colors: ["#ff0000", "#00FF00"] }],
    [{ kind: "rain", text: "🎉abcdefghij" }, { kind: "rain", text: "🎉abcdefg", count: 40, seconds: 5 }],
    [{ kind: "rain", image: "http://127.0.0.1:4567/p/x/a.png", count: 999 }, { kind: "rain", image: "http://127.0.0.1:4567/p/x/a.png", count: 200, seconds: 5 }],
    [{ kind: "rain", image: "http://127.0.0.1:4567/m/x/a.png" }, null],
    [{ kind: "rain", image: "javascript:alert(1)" }, null],
    [{ kind: "lower_third", title: "Hi", position: "top", seconds: 0 }, { kind: "lower_third", title: "Hi", subtitle: "", position: "left", seconds: 0.5 }],
    [{ kind: "lower_third", subtitle: "no title" }, null],
    [{ kind: "draw", plugin: "my-plugin", id: "box_1", tree: { text: "a" }, width: 10 }, { kind: "draw", key: "my-plugin:box_1", tree: { text: "a" }, x: 0.5, y: 0.5, width: 40 }],
    [{ kind: "draw", plugin: "My", id: "x", tree: {} }, null],
    [{ kind: "draw", plugin: "abc", id: "x" }, null],
    [{ kind: "clear_draw", plugin: "abc", id: "x" }, { kind: "clear_draw", key: "abc:x" }],
    [{ kind: "canvas", plugin: "abc", id: "c", width: 5000, ops: new Array(600).fill({}) }, { kind: "canvas", key: "abc:c", width: 1920, height: 360, x: 0.5, y: 0.5, ops: new Array(500).fill({}) }],
    [{ kind: "spawn", doc: { canvas: {} } }, null],
    [{ kind: "explode" }, null],
  ])("%j", (input, expected) => {
    expect(checkFx(input)).toEqual(expected);
  });
});

describe("messages", () => {
  it("reads only JSON objects of the four types", () => {
    for (const bad of ["", "nope", "[1]", "{\"type\":\"hello\"}", "{\"type\":\"live\",\"live\":{\"v\":3}}", "{\"type\":\"fx\",\"fx\":{\"kind\":\"x\"}}", 5])
      expect(parseMessage(bad, ORIGIN)).toBeNull();
    expect(parseMessage(JSON.stringify({ type: "gone" }), ORIGIN)).toEqual({ type: "gone" });
    const m = parseMessage(JSON.stringify({ type: "state", state: state(), live: null }), ORIGIN);
    expect(m).toMatchObject({ type: "state", state: { name: "Goal" }, live: null });
  });
});

describe("reconnecting", () => {
  afterEach(() => vi.useRealTimers());

  class FakeSocket implements SocketLike {
    static made: FakeSocket[] = [];
    onopen: ((ev: unknown) => void) | null = null;
    onclose: ((ev: unknown) => void) | null = null;
    onerror: ((ev: unknown) => void) | null = null;
    onmessage: ((ev: { data: unknown }) => void) | null = null;
    closed = false;
    constructor(public url: string) { FakeSocket.made.push(this); }
    close() { this.closed = true; }
  }

  it("builds the address from the page's own host", () => {
    expect(socketUrl({ protocol: "http:", host: "127.0.0.1:4567" }, "a+b/c")).toBe("ws://127.0.0.1:4567/ws?t=a%2Bb%2Fc");
    expect(socketUrl({ protocol: "https:", host: "h" }, "t")).toBe("wss://h/ws?t=t");
  });

  it("waits 0.5, 1, 2, 4, 8 and then 8 seconds between tries, and starts over after an open", () => {
    vi.useFakeTimers();
    FakeSocket.made = [];
    const texts: string[] = [];
    const conn = keepConnected("ws://x/ws?t=a", (t) => texts.push(t), (u) => new FakeSocket(u));
    expect(FakeSocket.made).toHaveLength(1);
    const expectNextAfter = (ms: number) => {
      const n = FakeSocket.made.length;
      vi.advanceTimersByTime(ms - 1);
      expect(FakeSocket.made).toHaveLength(n);
      vi.advanceTimersByTime(1);
      expect(FakeSocket.made).toHaveLength(n + 1);
    };
    for (const ms of [500, 1000, 2000, 4000, 8000, 8000]) {
      FakeSocket.made.at(-1)!.onclose!({});
      expectNextAfter(ms);
    }
    const s = FakeSocket.made.at(-1)!;
    s.onopen!({});
    s.onmessage!({ data: "hello" });
    s.onmessage!({ data: new ArrayBuffer(2) });
    expect(texts).toEqual(["hello"]);
    // An error and the close after it count as one loss.
    s.onerror!({});
    s.onclose!({});
    expect(s.closed).toBe(true);
    expectNextAfter(500);
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.made).toHaveLength(8);
    FakeSocket.made.at(-1)!.onclose!({});
    conn.stop();
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.made).toHaveLength(8);
    expect(reconnectDelay(0)).toBe(500);
    expect(reconnectDelay(40)).toBe(8000);
  });
});

const ev = (id: string, ts: number): LiveEvent => ({ id, ts, type: "superchat", name: id, amount: "$1", value: 1, message: "", text: "" });

describe("alerts and effects", () => {
  it("raises no alert for the first live data, nor for old or seen events", () => {
    const q = new AlertQueue();
    q.take([ev("old", 1000)], 10_000, false);
    expect(q.tick(10_000, 6000)).toBe(false);
    q.take([ev("old", 1000), ev("stale", 100_000 - 40_000), ev("new", 99_000)], 100_000, false);
    expect(q.tick(100_000, 6000)).toBe(true);
    expect(q.current?.event.id).toBe("new");
    expect(q.waiting).toHaveLength(0);
  });

  it("plays alerts one after another, keeping the last 20 waiting; stack mode shows the newest at once", () => {
    const q = new AlertQueue();
    q.take([], 0, false);
    q.take(Array.from({ length: 25 }, (_, i) => ev("e" + i, 1000 + i)), 2000, false);
    expect(q.waiting).toHaveLength(20);
    q.tick(2000, 6000);
    expect(q.current?.event.id).toBe("e5");
    expect(q.tick(7999, 6000)).toBe(false);
    expect(q.tick(8000, 6000)).toBe(true);
    expect(q.current?.event.id).toBe("e6");
    q.take([ev("s1", 8000), ev("s2", 8001)], 8100, true);
    expect(q.current?.event.id).toBe("s2");
    expect(q.waiting).toHaveLength(0);
  });

  it("keeps 24 effects, replacing keyed ones and dropping the oldest unkeyed first", () => {
    const t = new EffectTable();
    t.add(checkFx({ kind: "draw", plugin: "abc", id: "x", tree: "one" })!, 0);
    t.add(checkFx({ kind: "draw", plugin: "abc", id: "x", tree: "two" })!, 1);
    expect(t.shown.map((e) => (e.fx as { tree: unknown }).tree)).toEqual(["two"]);
    for (let i = 0; i < MAX_EFFECTS - 1; i++) t.add(checkFx({ kind: "lower_third", title: "t" + i })!, 2 + i);
    expect(t.shown).toHaveLength(MAX_EFFECTS);
    t.add(checkFx({ kind: "confetti" })!, 100);
    expect(t.shown).toHaveLength(MAX_EFFECTS);
    expect(t.shown[0].fx.kind).toBe("draw");
    expect(t.shown.some((e) => e.fx.kind === "lower_third" && e.fx.title === "t0")).toBe(false);
    t.add(checkFx({ kind: "clear_draw", plugin: "abc", id: "x" })!, 101);
    expect(t.shown.some((e) => e.fx.kind === "draw")).toBe(false);
    // Confetti of 4 s stays 6.5 s; a lower third of 8 s stays 8.7 s.
    expect(t.expire(100 + 6499)).toBe(false);
    expect(t.expire(100 + 6500)).toBe(true);
    expect(t.shown.map((e) => e.fx.kind)).not.toContain("confetti");
    expect(t.shown).toHaveLength(MAX_EFFECTS - 2);
    t.expire(3 + 8700);
    expect(t.shown).toHaveLength(MAX_EFFECTS - 3);
    t.expire(24 + 8700);
    expect(t.shown).toHaveLength(0);
  });

  it("plays the start sound for a fresh start and the alert sound when an alert layer shows one", () => {
    let now = 50_000;
    const played: string[] = [];
    const c = new HostController(() => now, (s) => played.push(s.url));
    const doc = {
      canvas: { width: 100, height: 100 },
      layers: [{ type: "alert", durationMs: 3000 }],
      settings: [{ key: "s1", type: "sound", moment: "start" }, { key: "s2", type: "sound", moment: "alert" }],
    };
    const sounds = { s1: { url: ORIGIN + "/a/t/start.mp3" }, s2: { url: ORIGIN + "/a/t/ding.mp3" } };
    const msg = (o: unknown) => parseMessage(JSON.stringify(o), ORIGIN)!;
    c.handle(msg({ type: "state", state: state({ doc, sounds, since: 40_000 }), live: { v: 1, events: [{ id: "a", type: "member", ts: 49_000 }] } }));
    expect(played).toEqual([ORIGIN + "/a/t/start.mp3"]);
    expect(c.alerts.current).toBeNull();
    c.handle(msg({ type: "state", state: state({ doc, sounds, since: 1000 }) }));
    expect(played).toHaveLength(1);
    now = 60_000;
    c.handle(msg({ type: "live", live: { v: 1, events: [{ id: "b", type: "gift", name: "G", ts: 59_000 }] } }));
    expect(c.alerts.current?.event.id).toBe("b");
    expect(played).toEqual([ORIGIN + "/a/t/start.mp3", ORIGIN + "/a/t/ding.mp3"]);
    c.handle(msg({ type: "gone" }));
    expect(c.state).toBeNull();
    expect(c.gone).toBe(true);
  });
});

describe("sounds at their moments", () => {
  const sounds = { s: { url: ORIGIN + "/a/t/s.mp3" } };
  const docWith = (moment: string, layers: Record<string, unknown>[], extra: Record<string, unknown> = {}) => ({
    canvas: { width: 100, height: 100 }, layers, settings: [{ key: "s", type: "sound", moment, ...extra }],
  });
  const setup = (now: { t: number }) => {
    const played: number[] = [];
    const c = new HostController(() => now.t, () => played.push(now.t));
    const send = (o: unknown) => c.handle(parseMessage(JSON.stringify(o), ORIGIN)!);
    return { c, played, send };
  };

  it("a button press plays once per new press time; on the first check only a press at most 4 s old", () => {
    const now = { t: 100_000 };
    const { played, send } = setup(now);
    const doc = docWith("press", [], { button: "horn" });
    send({ type: "state", state: state({ doc, sounds, values: { horn: 95_000 } }) });
    expect(played).toHaveLength(0);
    send({ type: "state", state: state({ doc, sounds, values: { horn: 95_000 } }) });
    expect(played).toHaveLength(0);
    send({ type: "state", state: state({ doc, sounds, values: { horn: 99_000 } }) });
    expect(played).toHaveLength(1);
    send({ type: "state", state: state({ doc, sounds, values: { horn: 99_000 } }) });
    expect(played).toHaveLength(1);
    const fresh = setup(now);
    fresh.send({ type: "state", state: state({ doc, sounds, values: { horn: 96_500 } }) });
    expect(fresh.played).toHaveLength(1);
  });

  it("a goal sounds when a visible goal layer reaches its target, once until it drops below again", () => {
    const now = { t: 1 };
    const { played, send } = setup(now);
    const goal = (current: number) => ({ type: "live", live: { v: 1, goals: { subs: { title: "S", current, target: 10 } } } });
    send({ type: "state", state: state({ doc: docWith("goal", [{ type: "goal", goal: "subs" }]), sounds }) });
    send(goal(9));
    expect(played).toHaveLength(0);
    send(goal(10));
    send(goal(11));
    expect(played).toHaveLength(1);
    send(goal(3));
    send(goal(10));
    expect(played).toHaveLength(2);
    const hidden = setup(now);
    hidden.send({ type: "state", state: state({ doc: docWith("goal", [{ type: "goal", goal: "subs", hidden: true }]), sounds }) });
    hidden.send(goal(10));
    expect(hidden.played).toHaveLength(0);
  });

  it("a countdown sounds when it reaches 0, not when it was already over at load", () => {
    const now = { t: 10_000 };
    const { c, played, send } = setup(now);
    send({ type: "state", state: state({ doc: docWith("timer", [{ type: "timer", seconds: 5 }]), sounds, since: 9_000 }) });
    now.t = 13_999;
    c.runTick();
    expect(played).toHaveLength(0);
    now.t = 14_000;
    c.runTick();
    now.t = 20_000;
    c.runTick();
    expect(played).toEqual([14_000]);
    const late = setup({ t: 60_000 });
    late.send({ type: "state", state: state({ doc: docWith("timer", [{ type: "timer", seconds: 5 }]), sounds, since: 9_000 }) });
    late.c.runTick();
    expect(late.played).toHaveLength(0);
  });
});
