// "Currency": the streamer's own currency, in which plugins and overlays show money, with the
// day's rate against the US dollar and how it moved over the last 30 days.
import { useEffect, useState } from "react";
import { apiRequest, withQuery } from "../bridge/api";
import { BASE, currencyName, offeredCodes, readRates, useMoney } from "../money";
import { Card, EmptyState, Field, Stack } from "../ui";
import "./settings.css";

export const HISTORY_DAYS = 30;
export const RATE_FAILED = "Couldn't read the exchange rate.";

interface DayRate {
  date: string;
  rate: number;
}

/** The history's days for one code, oldest first; days without a usable rate are left out. */
export function readHistory(body: unknown, code: string): DayRate[] {
  const days = (body as { days?: unknown } | null)?.days;
  if (!Array.isArray(days)) return [];
  const out: DayRate[] = [];
  for (const d of days) {
    const date = (d as { date?: unknown })?.date;
    const rate = readRates((d as { rates?: unknown })?.rates)?.[code];
    if (typeof date === "string" && typeof rate === "number") out.push({ date, rate });
  }
  return out.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

function showRate(r: number): string {
  return r >= 100 ? r.toFixed(2) : r >= 1 ? r.toFixed(4) : r.toPrecision(4);
}

function Trend(props: { days: DayRate[]; code: string }) {
  const { days, code } = props;
  if (days.length < 2) return null;
  const rates = days.map((d) => d.rate);
  const lo = Math.min(...rates), hi = Math.max(...rates);
  const w = 320, h = 64;
  const x = (i: number) => (i / (days.length - 1)) * w;
  const y = (r: number) => (hi === lo ? h / 2 : h - ((r - lo) / (hi - lo)) * (h - 8) - 4);
  const first = rates[0], last = rates[rates.length - 1];
  const change = ((last - first) / first) * 100;
  return (
    <div className="rate-trend" data-trend={code}>
      <svg viewBox={`0 0 ${w} ${h}`} width="100%" height={h} preserveAspectRatio="none" role="img"
        aria-label={`${code} against the dollar over ${days.length} days, from ${showRate(first)} to ${showRate(last)}`}>
        <polyline fill="none" stroke="var(--accent)" strokeWidth="2" vectorEffect="non-scaling-stroke"
          points={rates.map((r, i) => `${x(i).toFixed(1)},${y(r).toFixed(1)}`).join(" ")} />
      </svg>
      <div className="muted small">
        {days[0].date} to {days[days.length - 1].date}: lowest {showRate(lo)}, highest {showRate(hi)},{" "}
        {change >= 0 ? "up" : "down"} {Math.abs(change).toFixed(1)}%
      </div>
    </div>
  );
}

/** Today's rate and the 30 days before it, for a currency other than the dollar. */
function RateCard(props: { code: string }) {
  const { code } = props;
  const [today, setToday] = useState<{ rate: number; date: string | null } | null>(null);
  const [days, setDays] = useState<DayRate[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setToday(null);
    setDays(null);
    setFailure(null);
    apiRequest<{ rates?: unknown; date?: unknown }>("GET", withQuery("/api/v1/fx/latest", { base: BASE })).then(
      (b) => {
        if (!live) return;
        const rate = readRates(b?.rates)?.[code];
        if (typeof rate === "number") setToday({ rate, date: typeof b?.date === "string" ? b.date : null });
        else setFailure(`There's no rate for ${code} today.`);
      },
      (e) => live && setFailure(e instanceof Error && e.message ? e.message : RATE_FAILED),
    );
    apiRequest("GET", withQuery("/api/v1/fx/history", { base: BASE, symbols: code, days: HISTORY_DAYS })).then(
      (b) => live && setDays(readHistory(b, code)),
      () => live && setDays([]),
    );
    return () => {
      live = false;
    };
  }, [code]);
  return (
    <Card title="Exchange rate" line={`Amounts in other currencies are converted at the day's rate.`} busy={!today && !failure} name="rate">
      {failure ? (
        <p className="error-text small" role="alert">{failure}</p>
      ) : today ? (
        <Stack gap={2}>
          <p className="rate-today" data-rate={code}>
            1 US dollar = <strong>{showRate(today.rate)} {code}</strong>
            {today.date ? <span className="muted small"> (on {today.date})</span> : null}
          </p>
          {days ? <Trend days={days} code={code} /> : null}
        </Stack>
      ) : (
        <p className="muted small">Reading today's rate…</p>
      )}
    </Card>
  );
}

export function CurrencyTab() {
  const currency = useMoney((s) => s.currency);
  const rates = useMoney((s) => s.rates);
  const ratesFailure = useMoney((s) => s.ratesFailure);
  const setCurrency = useMoney((s) => s.setCurrency);
  const sample = 1234.5;
  let shown: string;
  try {
    // Written the way plugins write money: the symbol first, groups of three (Indian ones for rupees).
    shown = new Intl.NumberFormat(currency === "INR" ? "en-IN" : "en-US", { style: "currency", currency }).format(sample);
  } catch {
    shown = `${sample.toFixed(2)} ${currency}`;
  }
  return (
    <>
      <Card title="Your currency" line="Plugins write amounts in it, and convert amounts in other currencies into it." name="currency">
        <Stack gap={3}>
          <Field className="currency-field" label="Currency" hint={`An amount looks like this: ${shown}`}>
            {(p) => (
              <select {...p} value={currency} onChange={(e) => setCurrency(e.target.value)}>
                {offeredCodes(rates, currency).map((c) => (
                  <option key={c} value={c}>
                    {c} · {currencyName(c)}
                  </option>
                ))}
              </select>
            )}
          </Field>
          {ratesFailure && !rates ? (
            <p className="error-text small" role="alert">
              {ratesFailure} Plugins can show amounts, but can't convert between currencies until the rates come.
            </p>
          ) : null}
        </Stack>
      </Card>
      {currency === BASE ? (
        <Card title="Exchange rate" name="rate">
          <EmptyState title="Your currency is the US dollar, which the rates are counted from." />
        </Card>
      ) : (
        <RateCard code={currency} />
      )}
    </>
  );
}
