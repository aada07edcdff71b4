// Plugins' YouTube actions: what each kind asks of the cloud, what the plugin gets back, and the
// cloud's refusals reaching the plugin as its own sentences.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installBridge } from "../testing/fakeBridge";
import { RouteCloud, ok, type CloudReply as Reply, type CloudRequest as Req } from "../testing/routeCloud";
import { APP_CALL_KINDS } from "../frame/appCallKinds";
import type { AppCall } from "../plugin-ui";
import { NOT_LIVE, NO_POLL, NO_STREAM_TO_CHANGE, resetYoutubeForTests } from "./youtube";

const cloud = new RouteCloud();

beforeEach(() => {
  cloud.reset();
  resetYoutubeForTests();
  installBridge(cloud.bridge());
});
afterEach(() => installBridge(undefined));

const run = (kind: string, args: Record<string, unknown> = {}) => {
  const call: AppCall = { plugin: "mod", name: "Mod", id: 4, kind, args };
  return APP_CALL_KINDS[kind](args, call);
};

describe("YouTube app calls", () => {
  it("send each action to its cloud route, cut to size, and answer the plugin's forms", async () => {
    const ban = { id: "ban-1", type: "temporary", seconds: 60 };
    const result = { id: "p-9", question: "Q", status: "closed", options: [{ text: "a", votes: 2 }] };
    const health = [{ id: "s1", title: "Main", status: "active", health: "good", issues: [] }];
    const stats = { id: "abcdefghijk", title: "T", views: 5 };
    const quota = { state: "ok", usedToday: 12, budget: 10000, resetsAt: "2027-01-01T08:00:00Z", extra: 1 };
    cloud.routes = {
      "POST /api/v1/youtube/chat": ok({ id: "msg-1", ignored: true }),
      "POST /api/v1/youtube/polls": ok({ id: "p-9", question: "Q", options: ["a", "b"], status: "active" }),
      "POST /api/v1/youtube/polls/end": ok(result),
      "DELETE /api/v1/youtube/chat/m%2F1%3F": ok({}),
      "DELETE /api/v1/youtube/chat/m2": ok({}),
      "POST /api/v1/youtube/bans": ok(ban),
      "DELETE /api/v1/youtube/bans/ban%201": ok({}),
      "GET /api/v1/youtube/health": ok({ streams: health }),
      "GET /api/v1/youtube/stats?video=abcdefghijk": ok(stats),
      "GET /api/v1/youtube/quota": ok(quota),
    };
    const cases: Array<[string, Record<string, unknown>, unknown, unknown]> = [
      // kind, args, body sent, answer
      ["youtube.send_chat", { text: "x".repeat(250) }, { text: "x".repeat(200) }, { id: "msg-1" }],
      ["youtube.poll", { question: "Q", options: ["a", "b".repeat(40), 3] }, { question: "Q", options: ["a", "b".repeat(35), ""] },
        { id: "p-9", question: "Q", options: ["a", "b"] }],
      ["youtube.end_poll", { id: "p-9" }, { id: "p-9" }, result],
      ["youtube.delete_message", { id: "m/1?", author: "a".repeat(50), text: "t".repeat(600), ts: 5 },
        { author: "a".repeat(40), text: "t".repeat(500) }, true],
      ["youtube.delete_message", { id: "m2", text: "no author, no text" }, {}, true],
      ["youtube.ban", { channelId: "UC" + "z".repeat(50), seconds: 60 }, { channelId: "UC" + "z".repeat(38), seconds: 60 }, ban],
      ["youtube.ban", { channelId: "UCx" }, { channelId: "UCx" }, ban],
      ["youtube.unban", { id: "ban 1" }, null, true],
      ["youtube.health", {}, null, health],
      ["youtube.stats", { video: "abcdefghijk" }, null, stats],
      ["youtube.quota", {}, null, { state: "ok", usedToday: 12, budget: 10000, resetsAt: "2027-01-01T08:00:00Z" }],
    ];
    for (const [kind, args, body, answer] of cases) {
      cloud.seen = [];
      expect(await run(kind, args), kind).toEqual(answer);
      expect(cloud.seen.length, kind).toBe(1);
      expect(cloud.seen[0].body, kind).toEqual(body);
    }
  });

  it("end the poll the page started when no id is given, and only while one runs", async () => {
    await expect(run("youtube.end_poll")).rejects.toThrow(NO_POLL);
    expect(cloud.seen).toEqual([]);
    cloud.routes["POST /api/v1/youtube/polls"] = ok({ id: "p-1", question: "Q", options: ["a", "b"] });
    cloud.routes["POST /api/v1/youtube/polls/end"] = (req) => ({ status: 200, body: { id: (req.body as { id: string }).id, status: "closed" } });
    await run("youtube.poll", { question: "Q", options: ["a", "b"] });
    expect(await run("youtube.end_poll", { id: null })).toEqual({ id: "p-1", status: "closed" });
    await expect(run("youtube.end_poll")).rejects.toThrow(NO_POLL);
  });

  it("change the live stream, else the next scheduled one, sending only the texts given", async () => {
    const patched: Req[] = [];
    const streams = (list: unknown[]) => {
      cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: list });
    };
    for (const id of ["live1", "soon", "later"]) cloud.routes[`PATCH /api/v1/youtube/broadcasts/${id}`] = (req) => (patched.push(req), { status: 200, body: {} });
    const later = { id: "later", status: "upcoming", scheduledStartTime: "2027-03-02T10:00:00Z" };
    const soon = { id: "soon", status: "upcoming", scheduledStartTime: "2027-03-01T10:00:00Z" };
    const cases: Array<[unknown[], Record<string, unknown>, string, unknown]> = [
      [[later, { id: "live1", status: "live" }, soon], { title: "T".repeat(120), description: 5 }, "live1", { title: "T".repeat(100) }],
      [[later, { id: "old", status: "complete" }, soon], { description: "d".repeat(6000) }, "soon", { description: "d".repeat(5000) }],
    ];
    for (const [list, args, target, body] of cases) {
      streams(list);
      patched.length = 0;
      expect(await run("youtube.edit", args)).toBe(true);
      expect(patched.map((r) => [r.path, r.body])).toEqual([[`/api/v1/youtube/broadcasts/${target}`, body]]);
    }
    streams([{ id: "old", status: "complete" }]);
    await expect(run("youtube.edit", { title: "x" })).rejects.toThrow(NO_STREAM_TO_CHANGE);
  });

  it("read the live stream's statistics when no valid video id is given", async () => {
    cloud.routes["GET /api/v1/youtube/stats?video=live-video1"] = ok({ id: "live-video1" });
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [{ id: "live-video1", status: "live" }] });
    for (const video of [null, "short", "abcdefghij!"]) expect(await run("youtube.stats", { video }), String(video)).toEqual({ id: "live-video1" });
    cloud.routes["GET /api/v1/youtube/broadcasts"] = ok({ broadcasts: [{ id: "up", status: "upcoming" }] });
    await expect(run("youtube.stats", {})).rejects.toThrow(NOT_LIVE);
  });

  it("pass the cloud's refusals on as they are said", async () => {
    const refusals: Array<[Reply | "offline", string]> = [
      [{ status: 409, body: { error: { code: "not_linked", message: "Connect your YouTube channel first (Connections)." } } },
        "Connect your YouTube channel first (Connections)."],
      [{ status: 429, body: { error: { code: "rate_limited", message: "YouTube asks to slow down. Try again in 30 s.", details: { retryAfterSec: 30 } } } },
        "YouTube asks to slow down. Try again in 30 s."],
      [{ status: 503, body: { error: { code: "unavailable", message: "YouTube didn't answer." } } }, "YouTube didn't answer."],
      [{ status: 502, body: "<html>" }, "Request failed (502)"],
      ["offline", "Can't reach Tessoray right now."],
    ];
    for (const [reply, message] of refusals) {
      installBridge(reply === "offline" ? new FakeBridge().fail("api_request", {}) : new FakeBridge().on("api_request", () => reply));
      await expect(run("youtube.send_chat", { text: "hi" }), message).rejects.toThrow(message);
    }
  });
});
