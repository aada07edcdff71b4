import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Subscriptions } from "../bridge";
import { resetConnectionsForTests, useConnections } from "../connections/store";
import { saveLinkedChannel } from "../live/linkedChannel";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { CHANNEL_EVERY_MS, VIDEOS_KEPT, channelRecord, readCloudChannel, readUpcoming, startChannel } from "./mirror";

type Reply = { status: number; body: unknown };
function cloud(routes: Record<string, Reply | (() => Promise<Reply>)>) {
  return new FakeBridge().on("api_request", ({ req }) => {
    const r = req as { method: string; path: string };
    const a = routes[`${r.method} ${r.path}`];
    if (typeof a === "function") return a();
    return a ?? { status: 409, body: { error: { code: "not_linked", message: "Connect your YouTube channel first (Connections)." } } };
  });
}
const LINKED = { status: 200, body: { linked: true, channel: { id: "UC-cloud", name: "Ada Live", handle: "@adalive", subscribers: 1200, avatar: "https://yt.example/a.png", banner: "https://yt.example/b.png" } } };
const sent = (b: FakeBridge) => b.called("plugin_set_data").filter((a) => a.kind === "channel").map((a) => a.value);
const timers = () => {
  const ticks: Array<() => void> = [];
  return {
    ticks,
    setInterval: (f: () => void, ms: number) => {
      expect(ms).toBe(CHANNEL_EVERY_MS);
      ticks.push(f);
      return 1;
    },
    clearInterval: () => {},
  };
};

beforeEach(() => {
  localStorage.clear();
  resetConnectionsForTests();
});
afterEach(() => installBridge(undefined));

describe("reading the cloud's answers", () => {
  it.each([
    ["a linked channel", LINKED.body, "UC-cloud"],
    ["the record itself", { id: "UC-x", title: "X" }, "UC-x"],
    ["not linked", { linked: false, channel: { id: "UC-old" } }, null],
    ["no id", { channel: { name: "nameless" } }, null],
    ["not an object", "linked", null],
  ])("%s", (_n, body, id) => {
    expect(readCloudChannel(body)?.id ?? null).toBe(id);
  });

  it("keeps only scheduled streams, soonest first, as plugins name their fields", () => {
    expect(
      readUpcoming({
        broadcasts: [
          { id: "live1", status: "live", title: "Now" },
          { id: "later", status: "upcoming", title: "Later", scheduledStartTime: "2027-01-02T10:00:00Z" },
          { id: "soon", status: "upcoming", title: "Soon", scheduledStartTime: "2027-01-01T10:00:00Z" },
          { status: "upcoming", title: "No id" },
        ],
      }),
    ).toEqual([
      { id: "soon", title: "Soon", starts_at: "2027-01-01T10:00:00Z" },
      { id: "later", title: "Later", starts_at: "2027-01-02T10:00:00Z" },
    ]);
  });
});

describe("the channel record", () => {
  it("is the cloud's link with its videos (at most 50) and scheduled streams", async () => {
    const videos = Array.from({ length: 60 }, (_, i) => ({ id: `v${i}`, title: `Video ${i}`, publishedAt: "2026-12-01T00:00:00Z", views: i, thumbnail: null }));
    installBridge(cloud({
      "GET /api/v1/integrations/youtube": LINKED,
      "GET /api/v1/youtube/videos": { status: 200, body: { videos } },
      "GET /api/v1/youtube/broadcasts": { status: 200, body: { broadcasts: [{ id: "up", status: "upcoming", title: "Soon", scheduledStartTime: "2027-01-01T00:00:00Z" }] } },
    }));
    const r = await channelRecord();
    expect(r).toMatchObject({ id: "UC-cloud", name: "Ada Live", handle: "@adalive", subscribers: 1200, banner: "https://yt.example/b.png" });
    expect(r!.videos).toHaveLength(VIDEOS_KEPT);
    expect(r!.videos[0]).toEqual({ id: "v0", title: "Video 0", published_at: "2026-12-01T00:00:00Z", views: 0, thumbnail: null });
    expect(r!.upcoming).toEqual([{ id: "up", title: "Soon", starts_at: "2027-01-01T00:00:00Z" }]);
  });

  it("a list the cloud refuses is empty; the channel still goes", async () => {
    installBridge(cloud({ "GET /api/v1/integrations/youtube": LINKED, "GET /api/v1/youtube/videos": { status: 429, body: {} } }));
    expect(await channelRecord()).toMatchObject({ id: "UC-cloud", videos: [], upcoming: [] });
  });

  it("without a cloud link it is the channel linked on Home, and null with neither", async () => {
    installBridge(cloud({ "GET /api/v1/integrations/youtube": { status: 200, body: { linked: false, channel: null } } }));
    expect(await channelRecord()).toBeNull();
    saveLinkedChannel({ input: "@home", channel: { id: "UC-home", name: "Home one", handle: "@home", avatar: null, subscribersText: "5 subscribers", subscribers: 5 } });
    expect(await channelRecord()).toEqual({ id: "UC-home", name: "Home one", handle: "@home", subscribers: 5, avatar: null, banner: null, videos: [], upcoming: [] });
    installBridge(new FakeBridge().on("api_request", () => Promise.reject("offline")));
    expect((await channelRecord())?.id).toBe("UC-home");
  });
});

describe("mirroring it", () => {
  it("sends at start, again when a link changes, never twice the same", async () => {
    let linked = false;
    const b = cloud({
      "GET /api/v1/integrations/youtube": () => Promise.resolve(linked ? LINKED : { status: 200, body: { linked: false } }),
    });
    installBridge(b);
    const subs = new Subscriptions();
    const t = timers();
    const stop = startChannel(subs, t);
    await settle(30);
    expect(sent(b)).toEqual([null]);
    // Linked on Home: heard at once.
    saveLinkedChannel({ input: "@home", channel: { id: "UC-home" } });
    await settle(30);
    expect(sent(b).map((v) => (v as { id: string } | null)?.id ?? null)).toEqual([null, "UC-home"]);
    // Another service changed: the channel isn't read again.
    const asked = b.called("api_request").length;
    b.emit("integrations://changed", "spotify");
    await settle(30);
    expect(b.called("api_request").length).toBe(asked);
    // YouTube linked in Connections: the cloud's channel wins.
    linked = true;
    b.emit("integrations://changed", "youtube");
    await settle(30);
    expect(sent(b).map((v) => (v as { id: string } | null)?.id ?? null)).toEqual([null, "UC-home", "UC-cloud"]);
    // The periodic reading with nothing new sends nothing.
    t.ticks[0]();
    await settle(30);
    expect(sent(b)).toHaveLength(3);
    stop();
    subs.close();
    saveLinkedChannel({ input: "@other", channel: { id: "UC-other" } });
    await settle(30);
    expect(sent(b)).toHaveLength(3);
  });

  it("a channel chosen or unlinked in Connections is read again at once", async () => {
    let linked = false;
    const b = cloud({
      "GET /api/v1/integrations/youtube": () => Promise.resolve(linked ? LINKED : { status: 200, body: { linked: true, channel: null } }),
    });
    installBridge(b);
    const subs = new Subscriptions();
    const stop = startChannel(subs, timers());
    await settle(30);
    expect(sent(b)).toEqual([null]);
    // Something else of Connections changes: nothing is read.
    const asked = b.called("api_request").length;
    useConnections.setState({ channels: [] } as never);
    await settle(30);
    expect(b.called("api_request").length).toBe(asked);
    linked = true;
    useConnections.setState((s) => ({ youtube: { ...s.youtube, loaded: true, linked: true, channel: { id: "UC-cloud", name: "Ada Live", handle: null, avatar: null, subscribers: null } } }));
    await settle(30);
    expect(sent(b).map((v) => (v as { id: string } | null)?.id ?? null)).toEqual([null, "UC-cloud"]);
    linked = false;
    useConnections.setState((s) => ({ youtube: { ...s.youtube, linked: false, channel: null } }));
    await settle(30);
    expect(sent(b)).toEqual([null, expect.objectContaining({ id: "UC-cloud" }), null]);
    stop();
    subs.close();
  });

  it("an older reading that answers late never replaces a newer one", async () => {
    const answers: Array<(r: Reply) => void> = [];
    const b = cloud({ "GET /api/v1/integrations/youtube": () => new Promise<Reply>((res) => answers.push(res)) });
    installBridge(b);
    const subs = new Subscriptions();
    const stop = startChannel(subs, timers());
    await settle();
    b.emit("integrations://changed", "youtube");
    await settle();
    expect(answers).toHaveLength(2);
    answers[1]({ status: 200, body: { linked: false } });
    await settle(30);
    answers[0](LINKED);
    await settle(30);
    expect(sent(b)).toEqual([null]);
    stop();
    subs.close();
  });
});
