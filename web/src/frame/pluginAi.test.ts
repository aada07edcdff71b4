import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { AI_FAILED, AI_GIVE_UP_MS, aiTitle, onPluginAi } from "./pluginAi";

type Req = { method: string; path: string; body: Record<string, unknown> | null };

/** A cloud whose AI jobs answer as `poll` says. */
function cloud(create: (body: Record<string, unknown>) => { status: number; body: unknown },
  poll: () => unknown = () => ({ job: { id: "j1", status: "done", result: "hello" } })) {
  const seen: Req[] = [];
  const b = new FakeBridge().on("api_request", (a) => {
    const req = a.req as Req;
    seen.push(req);
    if (req.method === "POST" && req.path === "/api/v1/ai/jobs") return create(req.body ?? {});
    if (req.method === "GET") return { status: 200, body: poll() };
    return { status: 200, body: {} };
  });
  installBridge(b);
  return { b, seen };
}

const request = (extra: Record<string, unknown> = {}) => ({
  plugin: "quiz", name: "Quiz  Master", request: 7, run: 3, mode: "ask", prompt: "what\n is   2+2?", system: null,
  json: false, image: null, history: [], ...extra,
});

afterEach(() => {
  installBridge(undefined);
  vi.useRealTimers();
});

describe("plugin AI requests", () => {
  it("titles the task as the streamer reads it", () => {
    expect(aiTitle(request())).toBe("Quiz  Master: what is 2+2?");
    expect(aiTitle(request({ mode: "classify" }))).toBe("Quiz  Master: sort: what is 2+2?");
    expect(aiTitle(request({ mode: "translate", language: "Hindi" }))).toBe("Quiz  Master: to Hindi: what is 2+2?");
    expect(aiTitle(request({ mode: "translate" }))).toBe("Quiz  Master: to English: what is 2+2?");
    expect(aiTitle(request({ image: { mime: "image/png", data: "AA" } }))).toBe("Quiz  Master: look: what is 2+2?");
    expect(aiTitle(request({ prompt: "x".repeat(100) }))).toBe("Quiz  Master: " + "x".repeat(70));
  });

  it("sends the job, waits for it and answers the plugin", async () => {
    const { b, seen } = cloud(() => ({ status: 201, body: { job: { id: "j1", status: "queued" } } }));
    await onPluginAi(request({ history: [{ role: "user", text: "hi" }] }));
    await settle();
    expect(seen[0].body).toEqual({ title: "Quiz  Master: what is 2+2?", mode: "ask", prompt: "what\n is   2+2?", json: false,
      history: [{ role: "user", text: "hi" }], style: { language: "English", tone: "friendly" } });
    expect(b.called("plugin_ai_done")).toEqual([{ plugin: "quiz", request: 7, run: 3, answer: "hello", error: null }]);
  });

  it("answers the cloud's refusal, and a job that never ends, as failures", async () => {
    const { b } = cloud(() => ({ status: 402, body: { error: { code: "no_credits", message: "You're out of AI credits." } } }));
    await onPluginAi(request());
    expect(b.called("plugin_ai_done").at(-1)).toMatchObject({ answer: null, error: "You're out of AI credits." });

    vi.useFakeTimers();
    const endless = cloud(() => ({ status: 201, body: { job: { id: "j2" } } }), () => ({ job: { id: "j2", status: "running" } }));
    const done = onPluginAi(request({ request: 8 }));
    await vi.advanceTimersByTimeAsync(AI_GIVE_UP_MS + 1000);
    await done;
    expect(endless.seen.at(-1)).toMatchObject({ method: "POST", path: "/api/v1/ai/jobs/j2/cancel" });
    expect(endless.b.called("plugin_ai_done")).toEqual([{ plugin: "quiz", request: 8, run: 3, answer: null, error: AI_FAILED }]);
  });
});
