import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, installBridge } from "../testing/fakeBridge";
import { MemStorage } from "../testing/memStorage";
import { NOTHING_IN_CLOUD, apply, collect, download, isSynced, readCloudState, upload } from "./sync";

describe("the keys that travel", () => {
  it.each([
    ["tyx.chat-actions", true],
    ["tyx.theme", true],
    ["tyx.beta.polls.v1", true],
    ["tyx.beta.v1", true],
    ["tyx.beta.remote.v1", false],
    ["tyx.beta.hotkeys.v1", false],
    ["tyx.beta.polls.v1 (damaged)", false],
    ["tyx.live", false],
    ["tyx.cloud.v1", false],
    ["tyx.device.v1", false],
  ])("%s: %s", (key, want) => {
    expect(isSynced(key)).toBe(want);
  });
});

const streams = (live: unknown) => JSON.stringify({ state: { streams: [{ id: "s1" }], live }, version: 1 });

describe("the cloud copy through /api/v1/sync", () => {
  afterEach(() => installBridge(undefined));

  /** A cloud that keeps what was put, as the stand-in does. */
  function cloud() {
    let kept: Record<string, string> = {};
    const b = new FakeBridge().on("api_request", ({ req }) => {
      const { method, path, body } = req as { method: string; path: string; body: { data: Record<string, string> } | null };
      if (method === "PUT" && path === "/api/v1/sync") {
        kept = body!.data;
        return { status: 200, body: { updatedAt: 77 } };
      }
      if (path === "/api/v1/sync?data=1") return { status: 200, body: { updatedAt: 77, keys: Object.keys(kept), data: kept } };
      return { status: 404, body: {} };
    });
    return { b, kept: () => kept };
  }

  it("round-trips: one computer's keys reach another, the stream in progress stays where it runs, and the page reloads after the flush", async () => {
    const c = cloud();
    installBridge(c.b);
    const here = new MemStorage({
      "tyx.chat-actions": '{"state":{"flows":[]},"version":1}',
      "tyx.streams.v1": streams({ v9: { record: {} } }),
      "tyx.beta.remote.v1": "phone",
      "tyx.live": "channel",
    });
    expect(await upload(here)).toBeNull();
    expect(Object.keys(c.kept()).sort()).toEqual(["tyx.chat-actions", "tyx.streams.v1"]);
    expect(JSON.parse(c.kept()["tyx.streams.v1"]).state).toEqual({ streams: [{ id: "s1" }] });
    expect(readCloudState(here).uploadedAt).toBe(77);

    const there = new MemStorage({ "tyx.chat-actions": "old", "tyx.streams.v1": streams({ v5: { record: {} } }), "tyx.beta.remote.v1": "other phone" });
    let reloaded = 0;
    expect(await download(there, () => reloaded++, 5)).toBeNull();
    expect(reloaded).toBe(1);
    expect(there.getItem("tyx.chat-actions")).toBe('{"state":{"flows":[]},"version":1}');
    expect(JSON.parse(there.getItem("tyx.streams.v1")!).state).toEqual({ streams: [{ id: "s1" }], live: { v5: { record: {} } } });
    expect(there.getItem("tyx.beta.remote.v1")).toBe("other phone");
    expect(there.getItem("tyx.live")).toBeNull();
  });

  it("an account without a copy changes nothing and doesn't reload", async () => {
    installBridge(cloud().b);
    const s = new MemStorage({ "tyx.theme": "light" });
    let reloaded = 0;
    expect(await download(s, () => reloaded++)).toBe(NOTHING_IN_CLOUD);
    expect(reloaded).toBe(0);
    expect(s.getItem("tyx.theme")).toBe("light");
  });

  it("values from the cloud for keys that don't travel, or that aren't text, are not written", () => {
    const s = new MemStorage();
    expect(apply(s, { "tyx.device.v1": "{}", "tyx.theme": 3, "tyx.lists": "x", "other": "y" })).toBe(1);
    expect(s.toObject()).toEqual({ "tyx.lists": "x" });
  });

  it("an unreadable stream history is left out of the copy rather than sent damaged", () => {
    expect(collect(new MemStorage({ "tyx.streams.v1": "{oops", "tyx.theme": "dark" }))).toEqual({ "tyx.theme": "dark" });
  });
});
