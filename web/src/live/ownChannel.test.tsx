// The Dashboard's cards for the streamer's own channel against a cloud that is a table of routes
// (what isn't in it answers 404): the live stream's figures, the banned viewers, and a ban made
// from a line of the channel's own live chat.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge, settle } from "../testing/fakeBridge";
import { RouteCloud, ok, refuse } from "../testing/routeCloud";
import { DashboardPage } from "./Dashboard";
import { resetLive, useLive } from "./store";
import { resetPollsForTests } from "./cloudActions";
import { FIGURES_EVERY_MS, NO_VIEWER, banViewer, liveAndNext, readBans, refreshOwnStream, resetOwnChannelForTests, useOwnStream, type Broadcast } from "./ownChannel";
import { NOT_LIVE_LINE } from "./OwnChannel";
import type { ChatMessage } from "./types";


const cloud = new RouteCloud();
const card = (name: string) => document.querySelector(`[data-card="${name}"]`) as HTMLElement;
const press = async (name: string, scope: HTMLElement = document.body) => {
  await act(async () => {
    fireEvent.click(within(scope).getByRole("button", { name }));
    await settle();
  });
};

const LIVE = { id: "liveVideo01", status: "live", title: "Boss run", description: "" };
const NEXT = { id: "nextVideo01", status: "upcoming", title: "Speedrun Sunday", scheduledStartTime: "2027-01-03T18:00:00Z" };

beforeEach(() => {
  cloud.reset();
  resetLive();
  resetPollsForTests();
  resetOwnChannelForTests();
  installBridge(cloud.bridge());
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("the live and the next broadcast", () => {
  const b = (id: string, status: string, at = ""): Broadcast => ({ id, status, title: id, scheduledStartTime: at });
  it.each([
    ["the live one among scheduled ones", [b("u1", "upcoming", "2027-01-02T10:00:00Z"), b("l", "live")], "l", "u1"],
    ["the scheduled one that starts first", [b("u2", "upcoming", "2027-01-05T10:00:00Z"), b("u1", "upcoming", "2027-01-02T10:00:00Z")], null, "u1"],
    ["one without a time after one with", [b("u0", "upcoming", "soon"), b("u2", "upcoming", "2027-01-05T10:00:00Z")], null, "u2"],
    ["nothing when the channel has only ended ones", [b("e", "complete")], null, null],
  ])("%s", (_, list, live, next) => {
    const r = liveAndNext(list);
    expect([r.live?.id ?? null, r.next?.id ?? null]).toEqual([live, next]);
  });
});

describe("your live stream's figures", () => {
  it("are read for the live broadcast, shown, and read fresh on Refresh", async () => {
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [NEXT, LIVE] });
    cloud.routes["GET /api/v1/youtube/broadcasts?fresh=1"] = ok({ broadcasts: [LIVE] });
    cloud.routes["GET /api/v1/youtube/stats?video=liveVideo01"] = ok({ id: "liveVideo01", title: "Boss run", views: 1520, likes: 87, comments: 0, concurrentViewers: 42 });
    cloud.routes["GET /api/v1/youtube/stats?video=liveVideo01&fresh=1"] = ok({ id: "liveVideo01", title: "Boss run", views: 1600, likes: 90, comments: 3, concurrentViewers: 45 });
    render(<DashboardPage />);
    await act(() => settle(30));
    const c = card("own-stream");
    expect(c.textContent).toContain("Boss run");
    const figure = (k: string) => c.querySelector(`[data-figure="${k}"]`)!.textContent;
    expect([figure("watching"), figure("views"), figure("likes"), figure("comments")]).toEqual(["42", "1.5K", "87", "0"]);
    await press("Refresh your live stream");
    await act(() => settle(30));
    expect([figure("watching"), figure("views"), figure("comments")]).toEqual(["45", "1.6K", "3"]);
    expect(cloud.seen.filter((r) => r.path.includes("/stats")).map((r) => r.path)).toEqual([
      "/api/v1/youtube/stats?video=liveVideo01",
      "/api/v1/youtube/stats?video=liveVideo01&fresh=1",
    ]);
  });

  it("say when nothing is live, with the next scheduled stream, and ask no figures", async () => {
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [NEXT] });
    render(<DashboardPage />);
    await act(() => settle(30));
    const c = card("own-stream");
    expect(c.textContent).toContain(NOT_LIVE_LINE);
    expect(c.querySelector('[data-next="nextVideo01"]')!.textContent).toContain("Speedrun Sunday");
    expect(cloud.seen.some((r) => r.path.includes("/stats"))).toBe(false);
  });

  it("keep what was shown when a later reading is refused, with the cloud's sentence", async () => {
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [LIVE] });
    cloud.routes["GET /api/v1/youtube/stats?video=liveVideo01"] = ok({ views: 10, likes: 1, comments: 0, concurrentViewers: 5 });
    cloud.routes["GET /api/v1/youtube/broadcasts?fresh=1"] = refuse(429, "rate_limited", "YouTube asks to slow down. Try again in 30 s.");
    render(<DashboardPage />);
    await act(() => settle(30));
    await press("Refresh your live stream");
    await act(() => settle(30));
    const c = card("own-stream");
    expect(c.textContent).toContain("YouTube asks to slow down. Try again in 30 s.");
    expect(c.querySelector('[data-figure="watching"]')!.textContent).toBe("5");
  });

  it("are read again every minute while the Dashboard is open, and no more once it is left", async () => {
    vi.useFakeTimers();
    try {
      cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [] });
      const { unmount } = render(<DashboardPage />);
      const readings = () => cloud.sent("GET", "/api/v1/youtube/broadcasts").length;
      await act(() => settle(30));
      expect(readings()).toBe(1);
      await act(async () => {
        vi.advanceTimersByTime(FIGURES_EVERY_MS - 1);
        await settle(30);
      });
      expect(readings()).toBe(1);
      await act(async () => {
        vi.advanceTimersByTime(1);
        await settle(30);
      });
      expect(readings()).toBe(2);
      unmount();
      await act(async () => {
        vi.advanceTimersByTime(3 * FIGURES_EVERY_MS);
        await settle(30);
      });
      expect(readings()).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("take the newest reading when an older one answers after it", async () => {
    let answerOld: (r: { status: number; body: unknown }) => void = () => {};
    cloud.routes["GET /api/v1/youtube/broadcasts"] = () => new Promise((r) => (answerOld = r));
    cloud.routes["GET /api/v1/youtube/broadcasts?fresh=1"] = ok({ broadcasts: [] });
    const first = refreshOwnStream();
    await refreshOwnStream(true);
    answerOld({ status: 200, body: { broadcasts: [LIVE] } });
    await first;
    await settle(30);
    expect(useOwnStream.getState().stream).toEqual({ live: null, next: null, figures: null });
  });
});

describe("the banned viewers", () => {
  const BANS = {
    bans: [
      { id: "ban-2", channelId: "UCtroll", name: "@Troll", type: "permanent" },
      { id: "ban/1", channelId: "UCspam", name: null, type: "temporary", seconds: 300 },
    ],
  };

  it("are read as the cloud gives them, kinds and all", () => {
    expect(readBans({ bans: [...BANS.bans, { channelId: "UCnoid" }, "junk"] })).toEqual([
      { id: "ban-2", channelId: "UCtroll", name: "@Troll", type: "permanent", seconds: null },
      { id: "ban/1", channelId: "UCspam", name: "", type: "temporary", seconds: 300 },
    ]);
    expect(readBans(null)).toEqual([]);
  });

  it("are listed, and a ban is lifted by its id; a refusal keeps the row with the cloud's sentence", async () => {
    cloud.routes["GET /api/v1/youtube/bans"] = ok(BANS);
    cloud.routes["DELETE /api/v1/youtube/bans/ban%2F1"] = ok({});
    cloud.routes["DELETE /api/v1/youtube/bans/ban-2"] = refuse(503, "unavailable", "YouTube isn't answering right now. Try again in a moment.");
    render(<DashboardPage />);
    await act(() => settle(30));
    const c = card("bans");
    expect(c.querySelector('[data-ban="ban-2"]')!.textContent).toContain("@Troll");
    expect(c.querySelector('[data-ban="ban/1"]')!.textContent).toContain("Timed out for 5 min");
    await press("Unban UCspam", c);
    expect(c.querySelector('[data-ban="ban/1"]')).toBeNull();
    await press("Unban @Troll", c);
    const row = c.querySelector('[data-ban="ban-2"]') as HTMLElement;
    expect(within(row).getByRole("alert").textContent).toContain("YouTube isn't answering right now.");
  });

  it("says so when no one is banned, and the cloud's sentence when it can't tell", async () => {
    cloud.routes["GET /api/v1/youtube/bans"] = ok({ bans: [] });
    render(<DashboardPage />);
    await act(() => settle(30));
    expect(card("bans").textContent).toContain("No one is banned.");
    cleanup();
    cloud.routes["GET /api/v1/youtube/bans"] = refuse(409, "not_linked", "Connect your YouTube channel first (Connections).");
    render(<DashboardPage />);
    await act(() => settle(30));
    expect(card("bans").textContent).toContain("Connect your YouTube channel first (Connections).");
  });
});

describe("banning from the chat", () => {
  const line = (id: string, streamId: string, author: ChatMessage["author"]): ChatMessage => ({
    id, streamId, ts: 1, kind: "text", author, parts: [{ t: "text", text: "hi" }],
  });
  const follow = () =>
    act(() =>
      useLive.setState({
        loaded: true,
        streams: [{ phase: "live", videoId: "liveVideo01" }, { phase: "live", videoId: "otherVideo1" }],
        messages: [
          line("m1", "liveVideo01", { id: "UCtroll", name: "@Troll" }),
          line("m2", "otherVideo1", { id: "UCelse", name: "@Elsewhere" }),
          line("m3", "liveVideo01", { id: "UCme", name: "@Me", owner: true }),
        ],
      }),
    );

  it("is offered on the channel's own live chat only, not on the channel's own lines, and asks first", async () => {
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [LIVE] });
    cloud.routes["GET /api/v1/youtube/stats?video=liveVideo01"] = ok({ views: 1 });
    cloud.routes["GET /api/v1/youtube/bans"] = () => ({ status: 200, body: { bans: cloud.sent("POST", "/api/v1/youtube/bans").map((b, i) => ({ id: `ban-${i}`, ...(b as object), type: "permanent" })) } });
    cloud.routes["POST /api/v1/youtube/bans"] = ok({ id: "ban-0", type: "permanent" }, 201);
    render(<DashboardPage />);
    await follow();
    await act(() => settle(30));
    const buttons = screen.getAllByRole("button", { name: /^Ban .* from your chat$/ }).map((b) => b.getAttribute("aria-label"));
    expect(buttons).toEqual(["Ban @Troll from your chat"]);
    await press("Ban @Troll from your chat");
    expect(cloud.sent("POST", "/api/v1/youtube/bans")).toEqual([]);
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.textContent).toContain("Ban @Troll from your live chat?");
    await press("Ban", dialog);
    await act(() => settle(30));
    expect(cloud.sent("POST", "/api/v1/youtube/bans")).toEqual([{ channelId: "UCtroll", name: "@Troll" }]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(card("bans").querySelector('[data-ban="ban-0"]')!.textContent).toContain("@Troll");
  });

  it("keeps the question open with the cloud's refusal", async () => {
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [LIVE] });
    cloud.routes["POST /api/v1/youtube/bans"] = refuse(403, "forbidden", "You can't ban a moderator of your channel.");
    render(<DashboardPage />);
    await follow();
    await act(() => settle(30));
    await press("Ban @Troll from your chat");
    const dialog = screen.getByRole("alertdialog");
    await press("Ban", dialog);
    await act(() => settle(30));
    expect(within(screen.getByRole("alertdialog")).getByRole("status").textContent).toBe("You can't ban a moderator of your channel.");
  });

  it("needs a viewer: a line without one isn't sent", async () => {
    await expect(banViewer({ id: "  ", name: "x" })).rejects.toThrow(NO_VIEWER);
    expect(cloud.seen).toEqual([]);
  });
});
