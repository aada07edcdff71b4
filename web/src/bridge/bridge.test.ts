import { afterEach, describe, expect, it } from "vitest";
import {
  GENERIC_FAILURE,
  Subscriptions,
  failureText,
  invoke,
  overlayMediaSave,
  prepareArgs,
  soundWrite,
} from "./";
import { ApiError, apiRequest, isOffline, withQuery } from "./api";
import { FakeBridge, installBridge } from "../testing/fakeBridge";

afterEach(() => installBridge(undefined));

describe("command arguments", () => {
  it.each([
    ["data_open_folder", {}, { part: null }],
    ["data_open_folder", { part: "backups" }, { part: "backups" }],
    ["obs_connect", { host: "h", port: 4455 }, { host: "h", port: 4455, password: null }],
    ["plugin_create", { name: "x" }, { name: "x", description: null, author: null }],
    ["points_list", { limit: 5 }, { query: null, limit: 5, offset: null }],
    ["viewers_list", {}, { by: null, limit: null, query: null, offset: null }],
    ["plugin_call_done", { id: "1" }, { id: "1", result: null }],
    ["points_adjust", { delta: 2.6 }, { delta: 3 }],
    ["points_change", { amount: -1.5 }, { amount: -1 }],
    ["points_transfer", { amount: 10.4 }, { amount: 10 }],
    ["settings_get", undefined, {}],
    ["data_write", { key: "tyx.a", value: "1", extra: undefined }, { key: "tyx.a", value: "1" }],
  ])("%s %j is sent as %j", (cmd, args, sent) => {
    expect(prepareArgs(cmd, args as Record<string, unknown> | undefined)).toEqual(sent);
  });

  it("keeps an explicit value of an optional argument, including false and 0", () => {
    expect(prepareArgs("plugin_set_enabled", { id: "a", enabled: true, grant: false })).toEqual({
      id: "a",
      enabled: true,
      grant: false,
    });
    expect(prepareArgs("obs_screenshot", { width: 0 })).toEqual({ width: 0 });
  });

  it("sends the prepared arguments through the bridge and hands back the answer", async () => {
    const b = new FakeBridge().on("data_open_folder", () => "ok");
    installBridge(b);
    await expect(invoke("data_open_folder")).resolves.toBe("ok");
    expect(b.calls).toEqual([{ cmd: "data_open_folder", args: { part: null } }]);
  });

  it("rejects with the core's failure unchanged", async () => {
    installBridge(new FakeBridge().fail("settings_set", "Couldn't read or write the app's files: disk full"));
    await expect(invoke("settings_set", { patch: {} })).rejects.toBe("Couldn't read or write the app's files: disk full");
  });

  it("raw-byte calls carry their headers", async () => {
    const b = new FakeBridge();
    installBridge(b);
    const bytes = new Uint8Array([1, 2, 3]);
    await soundWrite("air horn #1.mp3", bytes, true);
    await soundWrite("a.mp3", bytes);
    await overlayMediaSave("bg 1.png", bytes);
    expect(b.rawCalls.map((c) => [c.cmd, c.headers])).toEqual([
      ["sound_write", { "x-sound-file": "air%20horn%20%231.mp3", "x-sound-overwrite": "1" }],
      ["sound_write", { "x-sound-file": "a.mp3" }],
      ["overlay_media_save", { "x-picture-file": "bg%201.png" }],
    ]);
    expect(b.rawCalls[0].body).toBe(bytes);
  });
});

describe("failure text", () => {
  it.each([
    ["Command x not allowed by ACL", undefined, "Command x not allowed by ACL"],
    ["", undefined, GENERIC_FAILURE],
    ["", "Couldn't open the folder.", "Couldn't open the folder."],
    [new Error("boom"), "fallback", "boom"],
    [new Error(""), "fallback", "fallback"],
    [{ message: "not an error" }, "fallback", "fallback"],
    [null, undefined, GENERIC_FAILURE],
    [42, "fallback", "fallback"],
  ])("%o with fallback %o shows %o", (failure, fallback, shown) => {
    expect(failureText(failure, fallback as string | undefined)).toBe(shown);
  });
});

describe("cloud requests", () => {
  const cases: Array<[string, unknown, { status: number; code: string; message: string; details?: unknown } | "ok"]> = [
    ["2xx yields the body", { status: 204, body: { a: 1 } }, "ok"],
    ["error with code and message", { status: 403, body: { error: { code: "forbidden", message: "No.", details: { x: 1 } } } }, { status: 403, code: "forbidden", message: "No.", details: { x: 1 } }],
    ["error without fields", { status: 500, body: "oops" }, { status: 500, code: "error", message: "Request failed (500)" }],
    ["300 is a failure", { status: 300, body: null }, { status: 300, code: "error", message: "Request failed (300)" }],
  ];
  it.each(cases)("%s", async (_name, reply, expected) => {
    const b = new FakeBridge().on("api_request", () => reply);
    installBridge(b);
    const p = apiRequest("GET", "/api/v1/me");
    if (expected === "ok") await expect(p).resolves.toEqual({ a: 1 });
    else {
      const e = (await p.catch((x) => x)) as ApiError;
      expect(e).toBeInstanceOf(ApiError);
      expect({ status: e.status, code: e.code, message: e.message, details: e.details }).toEqual({ details: undefined, ...expected });
      expect(isOffline(e)).toBe(false);
    }
    expect(b.called("api_request")).toEqual([{ req: { method: "GET", path: "/api/v1/me", body: null } }]);
  });

  it.each([
    ["You're offline.", "You're offline."],
    [{ weird: true }, "Can't reach Tessoray right now."],
  ])("a failed command (%o) is an offline error", async (failure, message) => {
    installBridge(new FakeBridge().fail("api_request", failure));
    const e = await apiRequest("POST", "/api/v1/feedback", { text: "hi" }).catch((x) => x);
    expect(e).toMatchObject({ status: 0, code: "offline", message });
    expect(isOffline(e)).toBe(true);
  });

  it("leaves absent and empty query values out", () => {
    expect(withQuery("/api/v1/market", { kind: "widget", category: "", q: null, offset: 0, limit: undefined })).toBe(
      "/api/v1/market?kind=widget&offset=0",
    );
    expect(withQuery("/api/v1/donations", { after: "" })).toBe("/api/v1/donations");
    expect(withQuery("/api/v1/youtube/stats?video=v1", { fresh: 1 })).toBe("/api/v1/youtube/stats?video=v1&fresh=1");
  });
});

describe("subscriptions", () => {
  it("subscribe first, snapshot after the subscription is in place", async () => {
    const b = new FakeBridge();
    installBridge(b);
    const subs = new Subscriptions();
    await subs.add("obs://state", () => {});
    await invoke("obs_state");
    expect(b.log).toEqual(["listen:obs://state", "invoke:obs_state"]);
  });

  it("closing unsubscribes, also a subscription that was still being made", async () => {
    const b = new FakeBridge();
    installBridge(b);
    const subs = new Subscriptions();
    await subs.add("a", () => {});
    const pending = subs.add("b", () => {});
    subs.close();
    await pending;
    expect(b.listenerCount("a")).toBe(0);
    expect(b.listenerCount("b")).toBe(0);
  });
});
