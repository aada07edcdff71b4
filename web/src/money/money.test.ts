import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { BASE, MONEY_KEY, RATES_EVERY_MS, RATES_FAILED, loadRates, offeredCodes, readRates, startMoney, useMoney } from ".";

type Answer = { status: number; body: unknown } | (() => never);
function cloud(routes: Record<string, Answer>) {
  return new FakeBridge().on("api_request", ({ req }) => {
    const r = req as { method: string; path: string };
    const a = routes[`${r.method} ${r.path}`];
    if (typeof a === "function") return a();
    return a ?? { status: 404, body: { error: { code: "not_found", message: "no route" } } };
  });
}
const paths = (b: FakeBridge) => b.called("api_request").map((c) => (c.req as { path: string }).path);
const sent = (b: FakeBridge) => b.called("plugin_set_data").filter((a) => a.kind === "money").map((a) => a.value);

function fakeTimers() {
  const ticks: Array<() => void> = [];
  let cleared = 0;
  return {
    ticks,
    cleared: () => cleared,
    setInterval: ((f: () => void, ms: number) => {
      expect(ms).toBe(RATES_EVERY_MS);
      ticks.push(f);
      return ticks.length;
    }) as unknown as typeof window.setInterval,
    clearInterval: (() => void cleared++) as typeof window.clearInterval,
  };
}

beforeEach(() => {
  localStorage.clear();
  useMoney.setState({ currency: BASE, rates: null, ratesAt: null, ratesFailure: null });
});
afterEach(() => installBridge(undefined));

describe("rates as the cloud gives them", () => {
  it.each([
    ["keeps positive numbers under codes, the dollar always 1", { EUR: 0.9, INR: 83, USD: 7 }, { EUR: 0.9, INR: 83, USD: 1 }],
    ["drops zero, negative, text, infinite and odd codes", { EUR: 0, GBP: -1, JPY: "151", KRW: Infinity, eur: 2, EURO: 1, BRL: 5 }, { BRL: 5, USD: 1 }],
    ["a list is no rates", [1, 2], null],
    ["null is no rates", null, null],
  ])("%s", (_name, input, expected) => {
    expect(readRates(input)).toEqual(expected);
  });

  it("offers the common codes first, then the rest sorted, and always the chosen one", () => {
    const codes = offeredCodes({ SEK: 10, AAA: 1, EUR: 0.9, USD: 1 }, "ZZZ");
    expect(codes.slice(0, 3)).toEqual(["USD", "EUR", "GBP"]);
    expect(codes.slice(10)).toEqual(["AAA", "SEK", "ZZZ"]);
    expect(new Set(codes).size).toBe(codes.length);
  });
});

describe("the chosen currency", () => {
  it("is kept in tyx.money; a damaged value reads as the dollar", async () => {
    useMoney.getState().setCurrency("EUR");
    expect(JSON.parse(localStorage.getItem(MONEY_KEY)!)).toEqual({ state: { currency: "EUR" }, version: 1 });
    useMoney.getState().setCurrency("euro");
    expect(useMoney.getState().currency).toBe("EUR");
    for (const bad of ['{"state":{"currency":"eur"},"version":1}', '{"state":{"currency":5},"version":1}']) {
      localStorage.setItem(MONEY_KEY, bad);
      await useMoney.persist.rehydrate();
      expect(useMoney.getState().currency).toBe("USD");
    }
    localStorage.setItem(MONEY_KEY, '{"state":{"currency":"INR"},"version":1}');
    await useMoney.persist.rehydrate();
    expect(useMoney.getState().currency).toBe("INR");
  });
});

describe("loading the rates", () => {
  it("reads the cloud's table and asks no more", async () => {
    const b = cloud({ "GET /api/v1/rates": { status: 200, body: { base: "USD", rates: { EUR: 0.9 } } } });
    installBridge(b);
    await loadRates(() => 42);
    expect(useMoney.getState()).toMatchObject({ rates: { EUR: 0.9, USD: 1 }, ratesAt: 42, ratesFailure: null });
    expect(paths(b)).toEqual(["/api/v1/rates"]);
  });

  it("falls back to the day's market rates when the table can't be had", async () => {
    const b = cloud({
      "GET /api/v1/rates": { status: 503, body: {} },
      "GET /api/v1/fx/latest?base=USD": { status: 200, body: { base: "USD", date: "2026-12-19", rates: { INR: 83 } } },
    });
    installBridge(b);
    await loadRates();
    expect(useMoney.getState().rates).toEqual({ INR: 83, USD: 1 });
    expect(paths(b)).toEqual(["/api/v1/rates", "/api/v1/fx/latest?base=USD"]);
  });

  it("when both fail it says why and keeps the rates it had", async () => {
    useMoney.setState({ rates: { EUR: 0.8, USD: 1 } });
    installBridge(cloud({
      "GET /api/v1/rates": { status: 500, body: { error: { code: "x", message: "The rates are resting." } } },
      "GET /api/v1/fx/latest?base=USD": { status: 200, body: { rates: "none" } },
    }));
    await loadRates();
    expect(useMoney.getState()).toMatchObject({ rates: { EUR: 0.8, USD: 1 }, ratesFailure: "The rates are resting." });
    installBridge(new FakeBridge().on("api_request", () => Promise.reject({})));
    await loadRates();
    expect(useMoney.getState().ratesFailure).toBe("Can't reach Tessoray right now.");
    installBridge(cloud({}));
    await loadRates();
    expect(useMoney.getState().ratesFailure).toBe("no route");
    expect(RATES_FAILED).toMatch(/exchange rates/);
  });
});

describe("the money record plugins read", () => {
  it("is sent at start, on each change of currency or rates, never twice the same", async () => {
    const b = cloud({ "GET /api/v1/rates": { status: 200, body: { rates: { EUR: 0.9 } } } });
    installBridge(b);
    const t = fakeTimers();
    const stop = startMoney(t);
    await settle(20);
    expect(sent(b)).toEqual([{ currency: "USD", rates: {} }, { currency: "USD", rates: { EUR: 0.9, USD: 1 } }]);
    useMoney.getState().setCurrency("EUR");
    useMoney.getState().setCurrency("EUR");
    useMoney.setState({ ratesAt: 99 });
    await settle();
    expect(sent(b)).toHaveLength(3);
    expect(sent(b)[2]).toEqual({ currency: "EUR", rates: { EUR: 0.9, USD: 1 } });
    // The hourly reading with the same rates sends nothing new.
    t.ticks[0]();
    await settle(20);
    expect(paths(b)).toEqual(["/api/v1/rates", "/api/v1/rates"]);
    expect(sent(b)).toHaveLength(3);
    stop();
    expect(t.cleared()).toBe(1);
    useMoney.getState().setCurrency("GBP");
    await settle();
    expect(sent(b)).toHaveLength(3);
  });

  it("a record the core didn't take is sent again with the next change", async () => {
    let refuse = true;
    // The rates never come, so only the test's change moves the store.
    const b = new FakeBridge()
      .on("api_request", () => new Promise(() => {}))
      .on("plugin_set_data", () => (refuse ? Promise.reject("busy") : null));
    installBridge(b);
    const stop = startMoney(fakeTimers());
    await settle(20);
    refuse = false;
    useMoney.setState({ ratesFailure: "changed, but not the record" });
    await settle();
    expect(sent(b)).toEqual([{ currency: "USD", rates: {} }, { currency: "USD", rates: {} }]);
    stop();
  });
});
