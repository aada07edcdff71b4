// The "money" record the plugins read (money.currency, money.convert, money.format): sent to the
// core at start, whenever the currency or the rates change, and never twice the same.
import { invoke } from "../bridge";
import { loadRates, RATES_EVERY_MS, useMoney } from "./store";

export function moneyRecord(s: { currency: string; rates: Record<string, number> | null }) {
  return { currency: s.currency, rates: s.rates ?? {} };
}

/** The frame's side: the record now and on every change, the rates read now and hourly. */
export function startMoney(timers: { setInterval: typeof window.setInterval; clearInterval: typeof window.clearInterval } = window): () => void {
  let last = "";
  const send = () => {
    const value = moneyRecord(useMoney.getState());
    const text = JSON.stringify(value);
    if (text === last) return;
    last = text;
    // The core may not take it now (shutting down); the next change sends it again.
    void invoke("plugin_set_data", { kind: "money", value }).catch(() => {
      last = "";
    });
  };
  send();
  const unsubscribe = useMoney.subscribe(send);
  void loadRates();
  const every = timers.setInterval(() => void loadRates(), RATES_EVERY_MS);
  return () => {
    unsubscribe();
    timers.clearInterval(every);
  };
}
