// Plugins' use of connected services and the Discord bot: the streamer's yes in a dialog (kept,
// shared by asks that wait together), the permissions' rules, the status a plugin may see, the
// Discord message's checks and every cloud error as its sentence.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../bridge/api";
import { useApp } from "../app/appState";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import type { AppCall } from "../plugin-ui";
import { OauthAskDialog } from "./OauthAsk";
import { SAID_NO, SERVICE_CALLS, SIGN_IN_FIRST, resetServicesForTests, serviceError, useOauthAsks } from "./services";

const call = (kind: string, plugin = "clock"): AppCall => ({ plugin, name: "Clock", id: 1, kind, args: {} });
const run = (kind: string, args: Record<string, unknown>, plugin = "clock") => SERVICE_CALLS[kind](args, call(kind, plugin)) as Promise<unknown>;

let b: FakeBridge;
let routes: Record<string, (body: unknown) => { status: number; body: unknown }>;
beforeEach(() => {
  localStorage.clear();
  resetServicesForTests();
  useApp.setState({ auth: { status: "signed_in" } } as never);
  routes = {
    "GET /api/v1/oauth/connections": () => ({ status: 200, body: { connections: [{ provider: "spotify", account: "dj@example.com", scopes: ["user-read-currently-playing"] }] } }),
    "POST /api/v1/oauth/spotify": () => ({ status: 200, body: { account: "dj@example.com" } }),
    "POST /api/v1/discord/send": () => ({ status: 200, body: { id: "m1" } }),
    "GET /api/v1/discord": () => ({ status: 404, body: { error: { code: "not_linked", message: "x" } } }),
  };
  b = new FakeBridge().on("api_request", ({ req }) => {
    const r = req as { method: string; path: string; body: unknown };
    const route = routes[`${r.method} ${r.path}`];
    return route ? route(r.body) : { status: 404, body: { error: { code: "not_found", message: "No such route." } } };
  });
  installBridge(b);
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

describe("oauth.connect", () => {
  it("asks once in a dialog, then remembers the plugin's yes", async () => {
    render(<OauthAskDialog />);
    const first = run("oauth.connect", { provider: "spotify", scopes: ["user-read-currently-playing"] });
    const second = run("oauth.connect", { provider: "spotify", scopes: "user-read-playback-state" });
    await act(() => settle(5));
    expect(useOauthAsks.getState().asks).toHaveLength(1);
    expect(screen.getByText("Clock wants to use your Spotify")).toBeTruthy();
    expect(screen.getByText("See what your players are doing")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Allow" }));
      await settle(10);
    });
    await expect(first).resolves.toEqual({ provider: "spotify", account: "dj@example.com" });
    await expect(second).resolves.toEqual({ provider: "spotify", account: "dj@example.com" });
    // Asked before: no dialog this time.
    await expect(run("oauth.connect", { provider: "spotify", scopes: ["user-read-playback-state"] })).resolves.toMatchObject({ account: "dj@example.com" });
    expect(useOauthAsks.getState().asks).toHaveLength(0);
    expect(b.called("api_request").filter((c) => (c.req as { method: string; path: string }).method === "POST" && (c.req as { path: string }).path === "/api/v1/oauth/spotify")).toHaveLength(3);

    const refused = run("oauth.connect", { provider: "spotify", scopes: ["user-read-recently-played"] }, "other").catch((e: Error) => e.message);
    await act(() => settle(5));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Not now" }));
      await settle(5);
    });
    expect(await refused).toBe(SAID_NO);
  });

  it("refuses what it can't ask for", async () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ provider: "twitch", scopes: ["x"] }, 'The service is "spotify" or "google".'],
      [{ provider: "google", scopes: [] }, "Say which Google permissions it needs."],
      [{ provider: "google", scopes: [" ", ""] }, "Say which Google permissions it needs."],
      [{ provider: "google", scopes: Array.from({ length: 11 }, (_, i) => `s${i}`) }, "Ask for 10 Google permissions at most."],
      [{ provider: "google", scopes: ["gmail"] }, 'Google has no permission called "gmail".'],
    ];
    for (const [args, message] of cases) await expect(run("oauth.connect", args)).rejects.toThrow(message);
    useApp.setState({ auth: { status: "signed_out" } } as never);
    await expect(run("oauth.connect", { provider: "google", scopes: ["sheets", "sheets"] })).rejects.toThrow(SIGN_IN_FIRST);
  });
});

describe("oauth.status", () => {
  it("shows the account only to a plugin the streamer allowed", async () => {
    await expect(run("oauth.status", { provider: "spotify" })).resolves.toEqual({ connected: true, account: null, scopes: ["user-read-currently-playing"] });
    localStorage.setItem("tyx.integrations.v1", JSON.stringify({ clock: { spotify: ["user-read-currently-playing"] } }));
    await expect(run("oauth.status", { provider: "spotify" })).resolves.toMatchObject({ account: "dj@example.com" });
    await expect(run("oauth.status", { provider: "google" })).resolves.toEqual({ connected: false, account: null, scopes: [] });
    useApp.setState({ auth: { status: "signed_out" } } as never);
    await expect(run("oauth.status", { provider: "spotify" })).resolves.toEqual({ connected: false, account: null, scopes: [] });
  });
});

describe("discord", () => {
  it("posts a message or an embed, and refuses an empty one", async () => {
    await expect(run("discord.send", { channel: "  #general ", text: "hi" })).resolves.toEqual({ id: "m1" });
    await run("discord.send", { channel: "news", text: null, embed: { title: "T", color: "#ff00ffee", extra: 1 } });
    const sent = b.called("api_request").map((c) => (c.req as { body: unknown }).body);
    expect(sent).toEqual([
      { channel: "#general", text: "hi" },
      { channel: "news", text: "", embed: { title: "T", description: "", url: "", color: "#ff00ff", image: "" } },
    ]);
    await expect(run("discord.send", { channel: " ", text: "x" })).rejects.toThrow("Say which channel: its name (like #general) or its id.");
    await expect(run("discord.send", { channel: "c", text: "  " })).rejects.toThrow("There's nothing to post: give a message or an embed.");
    await expect(run("discord.send", { channel: "c", text: "x", embed: [1] })).rejects.toThrow("The embed is a table of title, description, url, color and image.");
    await expect(run("discord.channels", {})).resolves.toEqual({ guild: null, channels: [] });
  });

  it("turns each cloud error into its sentence", () => {
    const cases: Array<[ApiError, string, string]> = [
      [new ApiError(0, "offline", "x"), "Discord", "Can't reach Tessoray right now."],
      [new ApiError(401, "invalid_token", "x"), "Spotify", SIGN_IN_FIRST],
      [new ApiError(503, "not_configured", "x"), "Discord", "The Tessoray Discord bot isn't set up on this server yet."],
      [new ApiError(503, "not_configured", "x"), "Google", "Connecting Google isn't set up on Tessoray's server yet."],
      [new ApiError(409, "not_linked", "x"), "Discord", "Add the Tessoray bot to your Discord server first (Connections)."],
      [new ApiError(409, "not_linked", "x"), "Spotify", "Connect your Spotify first (Connections)."],
      [new ApiError(429, "rate_limited", "x", { retryAfterSec: 2.2 }), "Discord", "Discord asks to slow down. Try again in 3 s."],
      [new ApiError(429, "rate_limited", "x"), "Discord", "Discord asks to slow down. Try again in a moment."],
      [new ApiError(403, "bot_missing", "The bot can't see that channel."), "Discord", "The bot can't see that channel."],
      [new ApiError(502, "error", "x"), "Google", "Google didn't answer properly. Try again in a moment."],
      [new ApiError(400, "error", "Bad thing."), "Google", "Bad thing."],
    ];
    for (const [e, service, sentence] of cases) expect(serviceError(e, service)).toBe(sentence);
  });
});
