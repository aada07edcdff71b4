// Ko-fi tips read from the cloud: the first read for a user is history, later reads become
// activity, the pages read per user from where they stopped, at most 5 pages at a time, and a
// failed read loses nothing. The card links and unlinks.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetActivityForTests, useActivity } from "../activity/store";
import { useApp } from "../app/appState";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { TipsCards } from "./TipsCards";
import { KOFI_EVERY_MS, linkKofi, loadKofi, startKofi, unlinkKofi } from "./kofi";
import { TIPS_KEY, resetTipsForTests, useTips } from "./store";

/** The cloud's Ko-fi side: the account's tips in the order they came, read 50 at a time from a cursor. */
function cloud() {
  const st = {
    linked: true,
    tips: [] as unknown[],
    /** "offline" fails the command itself; a number answers that status. */
    down: null as null | "offline" | number,
    reads: [] as string[],
  };
  const b = new FakeBridge()
    .on("plugin_set_data", () => null)
    .on("plugin_emit", () => null)
    .on("api_request", ({ req }) => {
      const { method, path, body } = req as { method: string; path: string; body: Record<string, unknown> | null };
      if (path.startsWith("/api/v1/donations?") || path === "/api/v1/donations") st.reads.push(path);
      if (st.down === "offline") return Promise.reject("Couldn't connect to server");
      if (typeof st.down === "number") return { status: st.down, body: { error: { code: "unauthorized", message: "Sign in again." } } };
      if (path === "/api/v1/donations/kofi") {
        if (method === "POST") {
          if (String(body?.token ?? "").length < 8) return { status: 400, body: { error: { code: "validation_error", message: "That isn't a Ko-fi verification token." } } };
          st.linked = true;
        }
        if (method === "DELETE") st.linked = false;
        return { status: 200, body: { linked: st.linked } };
      }
      const after = /[?&]after=([^&]*)/.exec(path);
      const from = after ? Number(decodeURIComponent(after[1])) : Math.max(st.tips.length - 50, 0);
      const page = st.tips.slice(from, from + 50);
      return { status: 200, body: { tips: page, cursor: String(from + page.length) } };
    });
  let n = 0;
  const add = (count: number, over: Record<string, unknown> = {}) => {
    for (let i = 0; i < count; i++) {
      n++;
      st.tips.push({ id: `k${n}`, name: `Fan ${n}`, amount: { value: 3, currency: "usd" }, message: "coffee", ts: Date.now() - 1000, ...over });
    }
  };
  return { b, st, add };
}

const signIn = (id: string) => useApp.setState((s) => ({ auth: { ...s.auth, status: "signed_in", user: { id, name: id } } }));
const kinds = (b: FakeBridge, kind: string) => b.called("plugin_set_data").filter((d) => d.kind === kind);
const emits = (b: FakeBridge) => b.called("plugin_emit") as Array<{ event: string; payload: { id: string } }>;
const cursors = () => JSON.parse(localStorage.getItem(TIPS_KEY) ?? "{}").cursors;
const tick = async () => {
  await vi.advanceTimersByTimeAsync(KOFI_EVERY_MS);
  await settle(60);
};

let c: ReturnType<typeof cloud>;
let stop: () => void = () => {};
beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
  localStorage.clear();
  resetTipsForTests();
  resetActivityForTests();
  c = cloud();
  installBridge(c.b);
  signIn("u1");
});
afterEach(() => {
  stop();
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

async function start() {
  stop = startKofi();
  await settle(60);
}

describe("the Ko-fi history", () => {
  it("lists the tips there at the first read, and makes later ones activity", async () => {
    c.add(3);
    await start();
    expect(c.st.reads).toEqual(["/api/v1/donations"]);
    expect(useTips.getState().recent.map((t) => [t.source, t.id])).toEqual([["kofi", "k3"], ["kofi", "k2"], ["kofi", "k1"]]);
    expect(useActivity.getState().events).toEqual([]);
    expect(emits(c.b)).toEqual([]);
    expect(cursors()).toEqual({ u1: "3" });

    c.add(2);
    c.add(1, { ts: Date.now() - 3_600_000 });
    const sent = kinds(c.b, "donations").length;
    await tick();
    expect(c.st.reads.at(-1)).toBe("/api/v1/donations?after=3");
    expect(useActivity.getState().events.map((e) => [e.id, e.detail])).toEqual([
      ["tip:kofi:k5", "Ko-fi"], ["tip:kofi:k4", "Ko-fi"], ["tip:kofi:k6", "Ko-fi"],
    ]);
    // The hour-old tip is an event at its own time but not announced as a tip.
    expect(emits(c.b).filter((e) => e.event === "donations.tip").map((e) => e.payload.id)).toEqual(["k4", "k5"]);
    expect(kinds(c.b, "donations").length).toBeGreaterThan(sent);
    expect(cursors()).toEqual({ u1: "6" });

    // Nothing new: one read, and plugins aren't sent the same list again.
    const before = kinds(c.b, "donations").length;
    await tick();
    expect(c.st.reads.at(-1)).toBe("/api/v1/donations?after=6");
    expect(kinds(c.b, "donations")).toHaveLength(before);
  });

  it("reads at most 5 pages a time and stops at a short page", async () => {
    await start();
    expect(cursors()).toEqual({ u1: "0" });
    c.add(300);
    c.st.reads.length = 0;
    await tick();
    expect(c.st.reads).toEqual([0, 50, 100, 150, 200].map((n) => `/api/v1/donations?after=${n}`));
    expect(cursors()).toEqual({ u1: "250" });
    c.add(10);
    c.st.reads.length = 0;
    await tick();
    // 250..299 is a full page, 300..309 a short one that ends the read.
    expect(c.st.reads).toEqual(["/api/v1/donations?after=250", "/api/v1/donations?after=300"]);
    expect(cursors()).toEqual({ u1: "310" });
    expect(useActivity.getState().events.some((e) => e.id === "tip:kofi:k310")).toBe(true);
  });

  it("keeps a cursor per user: another account starts with its own history", async () => {
    c.add(2);
    await start();
    c.add(1);
    await tick();
    expect(useActivity.getState().events).toHaveLength(1);
    signIn("u2");
    c.add(1);
    await tick();
    // u2 has no cursor yet: its first read lists the newest page as history.
    expect(c.st.reads.at(-1)).toBe("/api/v1/donations");
    expect(useActivity.getState().events).toHaveLength(1);
    expect(useTips.getState().recent.map((t) => t.id)).toContain("k4");
    expect(cursors()).toEqual({ u1: "3", u2: "4" });
    signIn("u1");
    c.add(1);
    await tick();
    expect(c.st.reads.at(-1)).toBe("/api/v1/donations?after=3");
    expect(useActivity.getState().events.map((e) => e.id)).toEqual(["tip:kofi:k5", "tip:kofi:k3"]);
  });

  it("cleans the tips it reads and refuses those without an id", async () => {
    await start();
    c.st.tips.push(
      { id: " \u202e ", name: "Nobody", ts: Date.now() },
      { id: " k\u0000x ", name: "", source: "streamlabs", amount: { value: -2, currency: "usd" }, message: "m".repeat(600), ts: Date.now() + 60_000 },
      { id: "z".repeat(200), name: "line\nbreak".padEnd(80, "!"), amount: { value: 4.5, currency: "gbp" }, ts: -5 },
      "not a tip",
    );
    await tick();
    expect(useTips.getState().recent).toEqual([
      { source: "kofi", id: "z".repeat(120), name: "line break".padEnd(60, "!"), amount: { value: 4.5, currency: "GBP" }, message: "", ts: Date.now() },
      { source: "kofi", id: "kx", name: "Someone", amount: null, message: "m".repeat(500), ts: Date.now() },
    ]);
    expect(useActivity.getState().events).toHaveLength(2);
    expect(cursors()).toEqual({ u1: "4" });
  });

  it.each([
    ["offline", "offline" as const],
    ["refused", 401],
    ["failing", 503],
  ])("a read that is %s keeps the cursor and loses no tip", async (_what, down) => {
    c.add(1);
    await start();
    c.add(60);
    c.st.down = down;
    await tick();
    await tick();
    expect(cursors()).toEqual({ u1: "1" });
    expect(useActivity.getState().events).toEqual([]);
    c.st.down = null;
    await tick();
    expect(useActivity.getState().events).toHaveLength(60);
    expect(cursors()).toEqual({ u1: "61" });
  });

  it("a failure after a first page keeps that page and goes on from there", async () => {
    await start();
    c.add(120);
    const api = c.b.called("api_request").length;
    let calls = 0;
    const real = c.st;
    c.b.on("api_request", () => (++calls === 2 ? Promise.reject("gone") : { status: 200, body: { tips: real.tips.slice(0, 50), cursor: "50" } }));
    await tick();
    expect(c.b.called("api_request").length - api).toBe(2);
    expect(cursors()).toEqual({ u1: "50" });
    expect(useActivity.getState().events).toHaveLength(50);
  });

  it("drops an answer that comes back after the account changed", async () => {
    c.add(1);
    await start();
    c.add(2);
    let release: (v: unknown) => void = () => {};
    c.b.on("api_request", () => new Promise((r) => (release = r)));
    await vi.advanceTimersByTimeAsync(KOFI_EVERY_MS);
    signIn("u2");
    release({ status: 200, body: { tips: c.st.tips.slice(1), cursor: "3" } });
    await settle(60);
    expect(useActivity.getState().events).toEqual([]);
    expect(cursors()).toEqual({ u1: "1" });
  });

  it("reads nothing while Ko-fi isn't linked or nobody is signed in, and reads at once when linked", async () => {
    c.st.linked = false;
    c.add(2);
    await start();
    await tick();
    expect(c.st.reads).toEqual([]);
    render(<TipsCards />);
    await act(() => settle(60));
    const card = document.querySelector("[data-card=tips-kofi]") as HTMLElement;
    expect(card.querySelector("[role=status]")!.textContent).toBe("Not linked.");
    const field = screen.getByLabelText("Ko-fi verification token");
    fireEvent.change(field, { target: { value: "short" } });
    await act(async () => {
      fireEvent.click(card.querySelector("button[type=submit]")!);
      await settle(60);
    });
    expect(screen.getByRole("alert").textContent).toBe("That isn't a Ko-fi verification token.");
    fireEvent.change(field, { target: { value: "a-good-verification-token" } });
    await act(async () => {
      fireEvent.click(card.querySelector("button[type=submit]")!);
      await settle(60);
    });
    expect(c.b.called("api_request").some((a) => JSON.stringify(a).includes('"token":"a-good-verification-token"'))).toBe(true);
    expect(card.querySelector("[role=status]")!.textContent).toBe("Linked: tips arrive within 20 seconds.");
    expect(c.st.reads).toEqual(["/api/v1/donations"]);
    expect(useTips.getState().recent).toHaveLength(2);

    useApp.setState((s) => ({ auth: { ...s.auth, status: "signed_out", user: undefined } }));
    c.add(1);
    await act(() => tick());
    expect(c.st.reads).toHaveLength(1);
    signIn("u1");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Unlink" }));
      await settle(60);
    });
    expect(card.querySelector("[role=status]")!.textContent).toBe("Not linked.");
    await act(() => tick());
    expect(c.st.reads).toHaveLength(1);
  });

  it("a status read answered after a link or an unlink doesn't undo it", async () => {
    const cases = [
      { was: false, change: () => linkKofi("a-good-verification-token"), now: true },
      { was: true, change: unlinkKofi, now: false },
    ];
    for (const { was, change, now } of cases) {
      resetTipsForTests();
      let answerRead: () => void = () => {};
      installBridge(
        new FakeBridge()
          .on("plugin_set_data", () => null)
          .on("api_request", ({ req }) => {
            const { method, path } = req as { method: string; path: string };
            if (path !== "/api/v1/donations/kofi") return { status: 200, body: { tips: [], cursor: "0" } };
            if (method === "GET") return new Promise((r) => (answerRead = () => r({ status: 200, body: { linked: was } })));
            return { status: 200, body: { linked: method === "POST" } };
          }),
      );
      const read = loadKofi();
      await settle();
      expect(await change(), `linked ${now}`).toBeNull();
      answerRead();
      await read;
      await settle();
      expect(useTips.getState().kofi.linked, `linked ${now}`).toBe(now);
    }
  });
});
