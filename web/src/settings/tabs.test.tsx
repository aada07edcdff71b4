import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetAppForTests, useApp } from "../app/appState";
import { resetLive, useLive } from "../live/store";
import { BASE, useMoney } from "../money";
import { useDev } from "../plugins-page/dev";
import { resetPluginsForTests } from "../plugins-page/store";
import { DEVICE_KEY } from "../storage/keys";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { AiTab, CHANGE_FAILED } from "./AiTab";
import { LIVE_EVERY_MS, LiveWatch } from "./aiActivity";
import { CurrencyTab, HISTORY_DAYS, readHistory } from "./CurrencyTab";
import { DeveloperTab } from "./DeveloperTab";
import { PreviewTab, TIER_KEY } from "./PreviewTab";
import { SettingsPage, TABS } from "./SettingsPage";

type Reply = { status: number; body: unknown };
type Route = Reply | ((req: { method: string; path: string; body: unknown }) => Reply | Promise<Reply>);
function cloud(routes: Record<string, Route>) {
  return new FakeBridge().on("api_request", ({ req }) => {
    const r = req as { method: string; path: string; body: unknown };
    const a = routes[`${r.method} ${r.path}`];
    if (typeof a === "function") return a(r);
    return a ?? { status: 404, body: { error: { code: "not_found", message: `no route ${r.method} ${r.path}` } } };
  });
}
const ok = (body: unknown): Reply => ({ status: 200, body });
const paths = (b: FakeBridge) => b.called("api_request").map((c) => `${(c.req as { method: string }).method} ${(c.req as { path: string }).path}`);
const flush = () => act(async () => void (await settle(30)));

beforeEach(() => {
  localStorage.clear();
  resetAppForTests();
  resetLive();
  resetPluginsForTests();
  useMoney.setState({ currency: BASE, rates: { USD: 1, EUR: 0.9, INR: 83 }, ratesAt: 1, ratesFailure: null });
  useDev.setState({ on: false });
  useApp.setState({ info: { version: "0.1.6", channel: "stable", siteOrigin: "", platform: "linux", debug: false, native: true } });
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
  window.location.hash = "";
});

describe("every Settings tab", () => {
  it("has its own panel; none says it isn't there yet", async () => {
    installBridge(cloud({}).fail("app_stats", "not here"));
    for (const t of TABS) {
      window.location.hash = t.id;
      const { container, unmount } = render(<SettingsPage />);
      await flush();
      expect(container.textContent, t.id).not.toMatch(/isn't available in this version/);
      unmount();
    }
  });
});

describe("Currency", () => {
  const fx = {
    "GET /api/v1/fx/latest?base=USD": ok({ base: "USD", date: "2026-12-19", rates: { EUR: 0.92, INR: 83.1 } }),
    "GET /api/v1/fx/history?base=USD&symbols=EUR&days=30": ok({
      base: "USD",
      days: [
        { date: "2026-12-19", rates: { EUR: 0.92 } },
        { date: "2026-12-17", rates: { EUR: 0.9 } },
        { date: "2026-12-18", rates: { EUR: "x" } },
      ],
    }),
  };

  it("choosing a currency keeps it and shows its rate today and over 30 days", async () => {
    const b = cloud(fx);
    installBridge(b);
    const { container } = render(<CurrencyTab />);
    await flush();
    // The dollar is the base: nothing to read.
    expect(paths(b)).toEqual([]);
    expect(screen.getByText(/Your currency is the US dollar/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Currency"), { target: { value: "EUR" } });
    await flush();
    expect(useMoney.getState().currency).toBe("EUR");
    expect(JSON.parse(localStorage.getItem("tyx.money")!).state).toEqual({ currency: "EUR" });
    expect(paths(b)).toEqual(["GET /api/v1/fx/latest?base=USD", `GET /api/v1/fx/history?base=USD&symbols=EUR&days=${HISTORY_DAYS}`]);
    expect(container.querySelector('[data-rate="EUR"]')!.textContent).toContain("1 US dollar = 0.9200 EUR");
    const trend = container.querySelector('[data-trend="EUR"]')!;
    expect(trend.textContent).toContain("2026-12-17 to 2026-12-19");
    expect(trend.textContent).toContain("up 2.2%");
  });

  it.each([
    ["a refusal shows the cloud's sentence", { status: 503, body: { error: { code: "unavailable", message: "Rates are resting." } } }, "Rates are resting."],
    ["a day without that currency says so", ok({ rates: { EUR: 0.9 } }), "There's no rate for INR today."],
  ])("%s", async (_n, latest, shown) => {
    useMoney.setState({ currency: "INR" });
    installBridge(cloud({ "GET /api/v1/fx/latest?base=USD": latest }));
    render(<CurrencyTab />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(shown);
  });

  it("history days are sorted and days without a rate dropped", () => {
    expect(readHistory(fx["GET /api/v1/fx/history?base=USD&symbols=EUR&days=30"].body, "EUR")).toEqual([
      { date: "2026-12-17", rate: 0.9 },
      { date: "2026-12-19", rate: 0.92 },
    ]);
    expect(readHistory({ days: "none" }, "EUR")).toEqual([]);
  });

  it("without rates it says conversions wait for them", async () => {
    useMoney.setState({ rates: null, ratesFailure: "Couldn't get today's exchange rates." });
    installBridge(cloud({}));
    render(<CurrencyTab />);
    await flush();
    expect(screen.getByRole("alert").textContent).toMatch(/^Couldn't get today's exchange rates\. .*can't convert/);
  });
});

describe("AI", () => {
  const account = { enabled: true, credits: { left: 97, monthly: 100 }, resetsAt: "2027-01-01T00:00:00Z" };
  const history = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ id: `h${i}`, title: `Quiz: question ${i}`, mode: "ask", status: i === 1 ? "failed" : "done", createdAt: Date.now() - 60_000, finishedAt: Date.now() - 30_000, credits: 1, error: i === 1 ? "The AI couldn't answer." : null }));
  function aiCloud(over: Record<string, Route> = {}) {
    return cloud({
      "GET /api/v1/ai": ok(account),
      "GET /api/v1/ai/jobs": ok({ jobs: [{ id: "j9", title: "Quiz: what is 2+2", mode: "ask", status: "running", createdAt: Date.now() }] }),
      "GET /api/v1/ai/history?limit=20": ok({ jobs: history(20) }),
      "GET /api/v1/ai/history?limit=40": ok({ jobs: history(25) }),
      "GET /api/v1/ai/live": ok({ running: 1, queued: 0, changedAt: 5 }),
      "POST /api/v1/ai/jobs/j9/cancel": ok({ job: { id: "j9", status: "cancelled" } }),
      ...over,
    });
  }

  it("shows the account, the work running now and the activity, and more on request", async () => {
    const b = aiCloud();
    installBridge(b);
    const { container } = render(<AiTab />);
    await flush();
    expect(container.querySelector("[data-ai-credits]")!.textContent).toMatch(/^97 of 100 credits left this month; more on /);
    const running = within(screen.getByRole("list", { name: "AI work running now" })).getAllByRole("listitem");
    expect(running.map((r) => r.getAttribute("data-ai-job"))).toEqual(["j9"]);
    const rows = within(screen.getByRole("list", { name: "AI activity" })).getAllByRole("listitem");
    expect(rows).toHaveLength(20);
    expect(rows[1].textContent).toContain("Question · Failed · just now: The AI couldn't answer.");
    expect(rows[0].textContent).toContain("1 credit");
    fireEvent.click(screen.getByText("Show more"));
    await flush();
    expect(within(screen.getByRole("list", { name: "AI activity" })).getAllByRole("listitem")).toHaveLength(25);
    // Fewer than asked for: there is no more.
    expect(screen.queryByText("Show more")).toBeNull();
  });

  it("switching the AI off asks the cloud; a refusal puts it back with the reason", async () => {
    let refuse = false;
    const b = aiCloud({
      "POST /api/v1/ai/enable": (r) =>
        refuse ? { status: 500, body: {} } : ok({ ...account, enabled: (r.body as { enabled: boolean }).enabled }),
    });
    installBridge(b);
    render(<AiTab />);
    await flush();
    const sw = screen.getByRole("switch", { name: "Use the AI" }) as HTMLInputElement;
    fireEvent.click(sw);
    await flush();
    expect(b.called("api_request").map((c) => c.req).filter((r) => (r as { path: string }).path === "/api/v1/ai/enable")).toEqual([
      { method: "POST", path: "/api/v1/ai/enable", body: { enabled: false } },
    ]);
    expect(sw.checked).toBe(false);
    expect(screen.getByText(/The AI is off/)).toBeTruthy();
    refuse = true;
    fireEvent.click(sw);
    await flush();
    expect(sw.checked).toBe(false);
    expect(screen.getByText("Request failed (500)")).toBeTruthy();
    expect(CHANGE_FAILED).toBe("Couldn't change that.");
  });

  it("Cancel ends a running job and reads the lists again", async () => {
    const b = aiCloud();
    installBridge(b);
    render(<AiTab />);
    await flush();
    const before = paths(b).filter((p) => p === "GET /api/v1/ai/jobs").length;
    fireEvent.click(within(screen.getByRole("list", { name: "AI work running now" })).getByText("Cancel"));
    await flush();
    expect(paths(b)).toContain("POST /api/v1/ai/jobs/j9/cancel");
    expect(paths(b).filter((p) => p === "GET /api/v1/ai/jobs").length).toBe(before + 1);
  });

  it("lists that can't be read say why and offer to try again", async () => {
    let down = true;
    installBridge(aiCloud({ "GET /api/v1/ai/jobs": () => (down ? { status: 503, body: { error: { code: "unavailable", message: "The AI is resting." } } } : ok({ jobs: [] })) }));
    render(<AiTab />);
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("The AI is resting.");
    down = false;
    fireEvent.click(screen.getByText("Try again"));
    await flush();
    expect(screen.getByText("Nothing is waiting for the AI.")).toBeTruthy();
    expect(within(screen.getByRole("list", { name: "AI activity" })).getAllByRole("listitem")).toHaveLength(20);
  });
});

describe("the AI's live reading", () => {
  function watch(marks: Array<string | Promise<string>>, visible = { now: true }) {
    const ticks: Array<() => void> = [];
    let reads = 0;
    let changed = 0;
    const w = new LiveWatch({
      read: () => {
        const m = marks[Math.min(reads++, marks.length - 1)];
        return typeof m === "string" ? Promise.resolve(m) : m;
      },
      changed: () => void changed++,
      isVisible: () => visible.now,
      setInterval: (f, ms) => {
        expect(ms).toBe(LIVE_EVERY_MS);
        ticks.push(f);
        return 7;
      },
      clearInterval: () => {},
    });
    return { w, ticks, reads: () => reads, changed: () => changed };
  }

  it("tells of a change only when the mark moves", async () => {
    const t = watch(["1/0/5", "1/0/5", "0/0/9", "0/0/9"]);
    t.w.start();
    await settle();
    t.ticks[0]();
    await settle();
    expect(t.changed()).toBe(0);
    t.ticks[0]();
    await settle();
    t.ticks[0]();
    await settle();
    expect([t.reads(), t.changed()]).toEqual([4, 1]);
  });

  it("never reads twice at once, nor while the window is hidden", async () => {
    let answer: (m: string) => void = () => {};
    const visible = { now: true };
    const t = watch([new Promise<string>((r) => (answer = r)), "2/0/1"], visible);
    t.w.start();
    t.ticks[0]();
    t.ticks[0]();
    expect(t.reads()).toBe(1);
    answer("1/0/1");
    await settle();
    visible.now = false;
    t.ticks[0]();
    t.w.visibilityChanged();
    expect(t.reads()).toBe(1);
    visible.now = true;
    t.w.visibilityChanged();
    await settle();
    expect([t.reads(), t.changed()]).toEqual([2, 1]);
    t.w.stop();
    t.ticks[0]();
    expect(t.reads()).toBe(2);
  });
});

describe("Developer", () => {
  it("off: no diagnostics and nothing read; on: the build, each stream's polling, OBS and the plugins", async () => {
    const b = new FakeBridge().on("plugin_list", () => ({
      plugins: [
        { id: "quiz", name: "Quiz", status: "running", error: null },
        { id: "bad", name: "Broken one", status: "error", error: "main.lua:3: attempt to call a nil value" },
      ],
      broken: [],
      dir: "/p",
      sdkVersion: 1,
    }));
    installBridge(b);
    useLive.setState({
      streams: [
        { phase: "live", videoId: "abcDEF12345", chat: "on", diag: { requests: 17, chatIntervalMs: 2500, metadataIntervalMs: 30000, chatView: "top chat", lastError: "YouTube said slow down." } },
      ] as never,
    });
    const { container } = render(<DeveloperTab />);
    await flush();
    expect(screen.getByText("Turn developer mode on to see the diagnostics.")).toBeTruthy();
    expect(b.called("plugin_list")).toEqual([]);
    fireEvent.click(screen.getByRole("switch", { name: "Developer mode" }));
    await flush();
    expect(useDev.getState().on).toBe(true);
    expect(JSON.parse(localStorage.getItem("tyx.dev")!).state).toEqual({ on: true });
    const stream = container.querySelector('[data-diag-stream="abcDEF12345"]')!;
    expect(stream.querySelector("input")!.value).toBe("https://www.youtube.com/watch?v=abcDEF12345");
    expect(stream.textContent).toContain("live, chat on");
    expect(stream.querySelector('[data-diag="requests"]')!.textContent).toContain("17");
    expect(stream.textContent).toContain("every 2.5 s (top chat)");
    expect(stream.textContent).toContain("every 30 s");
    expect(stream.querySelector('[data-diag="last-error"]')!.textContent).toContain("YouTube said slow down.");
    expect(container.querySelector('[data-diag="version"]')!.textContent).toContain("0.1.6 (stable)");
    expect(container.querySelector('[data-diag="plugins"]')!.textContent).toContain("2, 1 running");
    expect(container.textContent).toContain("main.lua:3: attempt to call a nil value");
  });
});

describe("Preview & device", () => {
  it("the preview switch keeps its choice where the OBS preview reads it", async () => {
    installBridge(new FakeBridge());
    render(<PreviewTab />);
    const sw = screen.getByRole("switch", { name: "Show the OBS preview" }) as HTMLInputElement;
    expect(sw.checked).toBe(true);
    fireEvent.click(sw);
    expect(localStorage.getItem("tyx.preview")).toBe("false");
    fireEvent.click(sw);
    expect(localStorage.getItem("tyx.preview")).toBe("true");
  });

  it.each([
    ["a measured tier", JSON.stringify({ tier: "high", checkedAt: Date.now() - 7_200_000 }), "Every effect", "Measured 2 h ago."],
    ["an unknown tier", JSON.stringify({ tier: "ultra", checkedAt: 1 }), "Not measured yet", "as many effects as it can take."],
    ["an unreadable value", "{", "Not measured yet", "as many effects as it can take."],
  ])("the computer's tier: %s", (_n, stored, value, line) => {
    localStorage.setItem(TIER_KEY, stored);
    localStorage.setItem(DEVICE_KEY, JSON.stringify({ since: Date.UTC(2026, 0, 2), restored: 12 }));
    installBridge(new FakeBridge());
    const { container } = render(<PreviewTab />);
    const tier = container.querySelector('[data-device="tier"]')!;
    expect(tier.textContent).toContain(value);
    expect(tier.textContent).toContain(line);
    expect(container.querySelector('[data-device="since"]')!.textContent).toContain("12 saved values came back");
  });
});
