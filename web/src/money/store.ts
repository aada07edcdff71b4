// The streamer's currency and the exchange rates: chosen in Settings, kept in "tyx.money", and
// mirrored to the core for the plugins' money functions. Rates are units of a currency worth one
// US dollar, as the cloud gives them; they live in memory only, read again at each start.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { apiRequest } from "../bridge/api";

export const MONEY_KEY = "tyx.money";
export const BASE = "USD";
/** How often the rates are read again while the app runs: the cloud renews them about hourly. */
export const RATES_EVERY_MS = 3_600_000;
export const RATES_FAILED = "Couldn't get today's exchange rates.";

/** The currencies offered first, in this order; any code the rates hold can be chosen too. */
export const COMMON = ["USD", "EUR", "GBP", "INR", "JPY", "BRL", "CAD", "AUD", "KRW", "PHP"] as const;

const CODE = /^[A-Z]{3}$/;

export function isCode(v: unknown): v is string {
  return typeof v === "string" && CODE.test(v);
}

export type Rates = Record<string, number>;

/** Only positive, finite numbers under three-letter codes; anything else in an answer is dropped. */
export function readRates(v: unknown): Rates | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const out: Rates = {};
  for (const [k, r] of Object.entries(v as Record<string, unknown>))
    if (isCode(k) && typeof r === "number" && Number.isFinite(r) && r > 0) out[k] = r;
  out[BASE] = 1;
  return out;
}

interface MoneyState {
  currency: string;
  rates: Rates | null;
  /** When the rates were read (ms), null before the first answer. */
  ratesAt: number | null;
  ratesFailure: string | null;
  setCurrency: (code: string) => void;
}

export const useMoney = create<MoneyState>()(
  persist(
    (set) => ({
      currency: BASE,
      rates: null,
      ratesAt: null,
      ratesFailure: null,
      setCurrency: (code: string) => {
        if (isCode(code)) set({ currency: code });
      },
    }),
    {
      name: MONEY_KEY,
      version: 1,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({ currency: s.currency }),
      // A damaged or hand-edited value gives the default rather than a currency plugins can't read.
      merge: (persisted, current) => {
        const c = (persisted as { currency?: unknown } | null)?.currency;
        return { ...current, currency: isCode(c) ? c : BASE };
      },
    },
  ),
);

/**
 * The rates: the cloud's own table ("rates"), or, when that can't be had, the day's market
 * rates ("fx/latest"). A failure keeps the rates already read.
 */
export async function loadRates(now: () => number = Date.now): Promise<void> {
  const read = async (path: string) => readRates((await apiRequest<{ rates?: unknown }>("GET", path))?.rates);
  let rates: Rates | null = null;
  let failure: unknown = null;
  for (const path of ["/api/v1/rates", "/api/v1/fx/latest?base=USD"]) {
    try {
      rates = await read(path);
      if (rates) break;
    } catch (e) {
      failure = e;
    }
  }
  if (rates) useMoney.setState({ rates, ratesAt: now(), ratesFailure: null });
  else useMoney.setState({ ratesFailure: failure instanceof Error && failure.message ? failure.message : RATES_FAILED });
}

/** The language's name of a currency ("Euro"), or the code when the system has none. */
export function currencyName(code: string): string {
  try {
    return new Intl.DisplayNames(undefined, { type: "currency" }).of(code) ?? code;
  } catch {
    return code;
  }
}

/** The codes to offer: the common ones, then every other code of the rates, and the chosen one. */
export function offeredCodes(rates: Rates | null, chosen: string): string[] {
  const rest = Object.keys(rates ?? {}).filter((c) => !(COMMON as readonly string[]).includes(c)).sort();
  const all = [...COMMON, ...rest];
  return all.includes(chosen) ? all : [...all, chosen];
}
