// Connections through the cloud: a YouTube channel linked through the Google account and chosen
// among its channels, a connected service joined through its sign-in attempt and left again, the
// Discord bot added, everything read again when the app's link says a service changed, and the
// cloud's refusals shown as its sentences.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IntegrationsPage } from "../obs/IntegrationsPage";
import { Subscriptions } from "../bridge";
import { loadTipSources } from "../tips/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { ATTEMPT_POLL_MS, ATTEMPT_TRIES, cancelAttempt, connectService, followConnections, loadDiscord, resetConnectionsForTests, useConnections } from "./store";

type Route = (req: { body: unknown; path: string }) => { status: number; body: unknown };
const ok = (body: unknown) => ({ status: 200, body });
const fail = (status: number, code: string, message: string) => ({ status, body: { error: { code, message } } });

const PLAYS = { id: "UC1", name: "Ada Plays", handle: "@adaplays", subscribers: 1280, avatar: null };
const CLIPS = { id: "UC2", name: "Ada Clips", handle: "@adaclips", subscribers: 85, avatar: null };

let b: FakeBridge;
let routes: Record<string, Route>;
let opened: string[];
// The frame's listener, which lives on every route.
let frameSubs: Subscriptions;
const requests = () => b.called("api_request").map(({ req }) => `${(req as { method: string }).method} ${(req as { path: string }).path}`);

function cloud() {
  let youtube = { linked: false, channel: null as null | typeof PLAYS };
  let connections: Array<{ provider: string; account: string; scopes: string[] }> = [];
  let discord = false;
  let attempt = "pending";
  routes = {
    "GET /api/v1/integrations/youtube": () => ok(youtube),
    "POST /api/v1/integrations/youtube/start": () => ok({ url: "https://cloud.test/connect/youtube" }),
    "GET /api/v1/integrations/youtube/channels": () => ok({ channels: [PLAYS, CLIPS], channelId: youtube.channel?.id ?? null }),
    "POST /api/v1/integrations/youtube/channels?channelId=UC2": () => ok((youtube = { linked: true, channel: CLIPS })),
    "DELETE /api/v1/integrations/youtube": () => ok((youtube = { linked: false, channel: null })),
    "GET /api/v1/oauth/connections": () => ok({ connections }),
    "POST /api/v1/oauth/spotify/start": () => ok({ attemptId: "att-1", url: "https://cloud.test/connect/oauth?attempt=att-1" }),
    "GET /api/v1/oauth/attempts/att-1": () => {
      if (attempt === "connected") connections = [{ provider: "spotify", account: "Ada on Spotify", scopes: [] }];
      return ok({ id: "att-1", status: attempt });
    },
    "DELETE /api/v1/oauth/spotify": () => ok((connections = [], { provider: "spotify", connected: false })),
    "GET /api/v1/discord": () => (discord ? ok({ guild: { id: "g", name: "Stream crew" }, channels: [{ id: "c1", name: "general" }, { id: "c2", name: "clips" }] })
      : fail(409, "not_linked", "The bot isn't in a server of yours yet.")),
    "POST /api/v1/discord/start": () => ok({ url: "https://cloud.test/connect/discord" }),
  };
  return {
    linkGoogle: () => (youtube = { linked: true, channel: null }),
    addBot: () => (discord = true),
    attempt: (s: string) => (attempt = s),
  };
}

beforeEach(() => {
  resetConnectionsForTests();
  opened = [];
  b = new FakeBridge()
    .on("api_request", ({ req }) => {
      const r = req as { method: string; path: string; body: unknown };
      const route = routes[`${r.method} ${r.path}`];
      return route ? route(r) : fail(404, "not_found", `No route ${r.method} ${r.path}`);
    })
    .on("plugin:opener|open_url", ({ url }) => void opened.push(url as string))
    .on("donations_info", () => ({ streamlabs: { linked: false }, streamelements: { linked: false } }));
  installBridge(b);
  frameSubs = new Subscriptions();
  void followConnections(frameSubs, () => void loadTipSources());
});
afterEach(() => {
  frameSubs.close();
  cleanup();
  vi.useRealTimers();
  installBridge(undefined);
});

const click = async (name: string, within_: HTMLElement = document.body) => {
  await act(async () => {
    fireEvent.click(within(within_).getByRole("button", { name }));
    await settle(20);
  });
};
const card = (name: string) => document.querySelector<HTMLElement>(`[data-card="${name}"]`)!;
const changed = async (name: string) => {
  await act(async () => {
    b.emit("integrations://changed", name);
    await settle(20);
  });
};

describe("the Connections screen", () => {
  it("says nothing is missing from this version", async () => {
    cloud();
    const listening: number[] = [];
    for (const key of ["GET /api/v1/integrations/youtube", "GET /api/v1/oauth/connections", "GET /api/v1/discord"]) {
      const route = routes[key];
      routes[key] = (r) => (listening.push(b.listenerCount("integrations://changed")), route(r));
    }
    render(<IntegrationsPage />);
    await act(() => settle(20));
    expect(document.body.textContent).not.toContain("isn't available in this version");
    // Subscribed to the link back before the first readings, so no change slips between them.
    expect(listening).toEqual([1, 1, 1]);
  });

  it("links YouTube through the browser and uses the channel chosen of two", async () => {
    const c = cloud();
    render(<IntegrationsPage />);
    await act(() => settle(20));
    expect(within(card("youtube")).getByText("No YouTube channel linked.")).toBeTruthy();
    await click("Link YouTube", card("youtube"));
    expect(opened).toEqual(["https://cloud.test/connect/youtube"]);
    expect(within(card("youtube")).getByText("Finish signing in with Google in your browser.")).toBeTruthy();

    // The browser comes back through the app's link: the account is linked, a channel is to be chosen.
    c.linkGoogle();
    await changed("youtube");
    const rows = card("youtube").querySelectorAll("[data-yt-channel]");
    expect([...rows].map((r) => r.getAttribute("data-yt-channel"))).toEqual(["UC1", "UC2"]);
    expect(rows[1].textContent).toContain("@adaclips · 85 subscribers");
    await click("Use this channel", rows[1] as HTMLElement);
    expect(requests()).toContain("POST /api/v1/integrations/youtube/channels?channelId=UC2");
    expect([...card("youtube").querySelectorAll("[data-yt-channel]")].map((r) => r.textContent)).toEqual([expect.stringContaining("Ada Clips")]);

    await click("Unlink", card("youtube"));
    await click("Unlink", screen.getByRole("alertdialog"));
    expect(requests()).toContain("DELETE /api/v1/integrations/youtube");
    expect(within(card("youtube")).getByText("No YouTube channel linked.")).toBeTruthy();
  });

  it("connects a service through its sign-in attempt and disconnects it", async () => {
    vi.useFakeTimers();
    const c = cloud();
    render(<IntegrationsPage />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const spotify = () => card("services").querySelector<HTMLElement>("[data-service=spotify]")!;
    expect(spotify().getAttribute("data-connected")).toBe("no");
    await act(async () => {
      fireEvent.click(within(spotify()).getByRole("button", { name: "Connect" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(opened).toEqual(["https://cloud.test/connect/oauth?attempt=att-1"]);
    expect(spotify().textContent).toContain("Finish signing in in your browser.");
    await act(() => vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS));
    expect(requests().filter((r) => r.endsWith("/attempts/att-1"))).toHaveLength(1);
    c.attempt("connected");
    await act(() => vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS));
    expect(spotify().getAttribute("data-connected")).toBe("yes");
    expect(spotify().textContent).toContain("Connected as Ada on Spotify");
    // Once connected, nothing asks about the attempt again.
    await act(() => vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS * 3));
    expect(requests().filter((r) => r.endsWith("/attempts/att-1"))).toHaveLength(2);

    await act(async () => {
      fireEvent.click(within(spotify()).getByRole("button", { name: "Disconnect" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Disconnect" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(requests()).toContain("DELETE /api/v1/oauth/spotify");
    expect(spotify().getAttribute("data-connected")).toBe("no");
  });

  it("adds the Discord bot, and a change of a tips service also reads the tips services again", async () => {
    const c = cloud();
    render(<IntegrationsPage />);
    await act(() => settle(20));
    expect(within(card("discord")).getByText("The bot isn't in your server yet.")).toBeTruthy();
    await click("Add the bot", card("discord"));
    expect(opened).toEqual(["https://cloud.test/connect/discord"]);
    c.addBot();
    const tipsReads = b.called("donations_info").length;
    await changed("discord");
    expect(card("discord").querySelector("[data-discord-guild]")!.textContent).toBe("The bot is in Stream crew, in #general, #clips.");
    expect(b.called("donations_info").length).toBe(tipsReads + 1);
    await changed("youtube");
    expect(b.called("donations_info").length).toBe(tipsReads + 1);
    // The frame keeps listening after the screen is left: the next visit finds it current.
    cleanup();
    const reads = b.called("api_request").length;
    await changed("discord");
    expect(b.called("api_request").length).toBeGreaterThan(reads);
    expect(b.called("donations_info").length).toBe(tipsReads + 2);
  });
});

describe("a sign-in attempt that doesn't end well", () => {
  it.each([
    ["the browser gave up", () => ok({ id: "att-1", status: "failed" }), "The sign-in with Spotify didn't finish. Try again."],
    ["the cloud forgot it", () => fail(404, "not_found", "That sign-in isn't known."), "That sign-in isn't known."],
    ["the cloud says no", () => fail(401, "unauthorized", "Sign in first."), "Sign in first."],
  ])("%s: the cloud's word, and no more asking", async (_, answer, text) => {
    vi.useFakeTimers();
    cloud();
    routes["GET /api/v1/oauth/attempts/att-1"] = answer;
    const done = connectService("spotify");
    await vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS);
    await done;
    expect(useConnections.getState().attempts.spotify).toEqual({ id: "att-1", error: text });
    await vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS * 3);
    expect(requests().filter((r) => r.endsWith("/attempts/att-1"))).toHaveLength(1);
  });

  it("asks again after a moment offline, and stops after five minutes of waiting", async () => {
    vi.useFakeTimers();
    cloud();
    let asked = 0;
    routes["GET /api/v1/oauth/attempts/att-1"] = () => (asked++, ok({ id: "att-1", status: "pending" }));
    b.on("api_request", ({ req }) => {
      const r = req as { method: string; path: string };
      if (r.path.endsWith("/attempts/att-1") && asked === 0 && !offlineOnce++) return Promise.reject("Can't reach Tessoray right now.");
      return routes[`${r.method} ${r.path}`]?.(r as never) ?? fail(404, "not_found", "no");
    });
    let offlineOnce = 0;
    const done = connectService("spotify");
    await vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS * ATTEMPT_TRIES);
    await done;
    expect(asked).toBe(ATTEMPT_TRIES - 1);
    expect(useConnections.getState().attempts.spotify?.error).toBe("The sign-in with Spotify took too long. Try again.");
  });

  it("a cancel stops the asking", async () => {
    vi.useFakeTimers();
    cloud();
    const done = connectService("spotify");
    await vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS);
    cancelAttempt("spotify");
    await vi.advanceTimersByTimeAsync(ATTEMPT_POLL_MS * 5);
    await done;
    expect(requests().filter((r) => r.endsWith("/attempts/att-1"))).toHaveLength(1);
    expect(useConnections.getState().attempts.spotify).toBeUndefined();
  });

  it("a refused start says the cloud's sentence and opens nothing", async () => {
    cloud();
    routes["POST /api/v1/oauth/spotify/start"] = () => fail(503, "not_configured", "Connecting Spotify isn't set up yet.");
    await connectService("spotify");
    expect(opened).toEqual([]);
    expect(useConnections.getState().attempts.spotify).toEqual({ id: "", error: "Connecting Spotify isn't set up yet." });
  });
});

describe("Discord's status", () => {
  it.each([
    ["not in a server", fail(409, "not_linked", "x"), { linked: false, error: null }],
    ["no bot on the service", fail(503, "not_configured", "x"), { linked: false, error: "The Tessoray Discord bot isn't set up on this server yet." }],
    ["offline", null, { linked: false, error: "Can't reach Tessoray right now." }],
  ])("%s", async (_, answer, want) => {
    cloud();
    if (answer) routes["GET /api/v1/discord"] = () => answer;
    else b.fail("api_request", "Can't reach Tessoray right now.");
    await loadDiscord();
    expect(useConnections.getState().discord).toMatchObject({ loaded: true, ...want });
  });
});
