// The marketplace: widgets, overlays and themes from the cloud service, the user's inventory, and
// using an item, which publishes it through the widgets' own path.
import { create } from "zustand";
import { apiRequest, withQuery } from "../bridge/api";
import { failureText } from "../bridge";
import { DEFAULT_SETTINGS, WIDGETS, type WidgetKind, type WidgetSettings } from "../widgets/widgets";
import { loadSettings, saveSettings, startWidget, widgetName } from "../widgets/publish";

export type ItemKind = "widget" | "overlay" | "theme";
export interface MarketItem {
  id: string;
  kind: ItemKind;
  name: string;
  category: string;
  description: string;
  picture: string;
  widget: { kind: WidgetKind; settings: Partial<WidgetSettings> };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** An item as the service sent it, with only the widget settings this app knows; null when unusable. */
export function checkItem(v: unknown): MarketItem | null {
  if (!isObj(v) || typeof v.id !== "string" || typeof v.name !== "string" || !isObj(v.widget)) return null;
  const kind = v.kind === "overlay" || v.kind === "theme" ? v.kind : "widget";
  const wk = v.widget.kind;
  if (!WIDGETS.some((w) => w.kind === wk)) return null;
  const settings: Partial<WidgetSettings> = {};
  const given = isObj(v.widget.settings) ? v.widget.settings : {};
  for (const [k, def] of Object.entries(DEFAULT_SETTINGS))
    if (k in given && typeof given[k] === typeof def) (settings as Record<string, unknown>)[k] = given[k];
  const picture = typeof v.picture === "string" && /^(https:\/\/|http:\/\/127\.0\.0\.1:)/.test(v.picture) ? v.picture : "";
  return {
    id: v.id, kind, name: v.name.slice(0, 80), category: typeof v.category === "string" ? v.category : "",
    description: typeof v.description === "string" ? v.description.slice(0, 300) : "", picture,
    widget: { kind: wk as WidgetKind, settings },
  };
}

const items = (v: unknown): MarketItem[] =>
  (isObj(v) && Array.isArray(v.items) ? v.items : []).map(checkItem).filter((x): x is MarketItem => x !== null);

interface MarketState {
  items: MarketItem[];
  inventory: MarketItem[];
  error: string | null;
  loading: boolean;
  note: string | null;
}
export const useMarket = create<MarketState>(() => ({ items: [], inventory: [], error: null, loading: false, note: null }));

export async function search(q: { kind?: string; q?: string }): Promise<void> {
  useMarket.setState({ loading: true });
  try {
    const v = await apiRequest("GET", withQuery("/api/v1/market", { kind: q.kind, q: q.q, offset: 0, limit: 24 }));
    useMarket.setState({ items: items(v), error: null, loading: false });
  } catch (e) {
    useMarket.setState({ error: failureText(e, "The marketplace couldn't be loaded."), loading: false });
  }
}

export async function loadInventory(): Promise<void> {
  try {
    useMarket.setState({ inventory: items(await apiRequest("GET", withQuery("/api/v1/inventory", { limit: 100 }))) });
  } catch (e) {
    useMarket.setState({ error: failureText(e, "Your inventory couldn't be loaded.") });
  }
}

export async function addToInventory(item: MarketItem): Promise<string | null> {
  try {
    await apiRequest("POST", "/api/v1/inventory", { itemId: item.id });
    await loadInventory();
    return null;
  } catch (e) {
    return failureText(e, "That item couldn't be added.");
  }
}

/** Takes the item's look into the widget's settings and starts it, as the Widgets page does. */
export async function applyItem(item: MarketItem): Promise<string | null> {
  const all = loadSettings();
  const settings: WidgetSettings = { ...DEFAULT_SETTINGS, ...(all[item.widget.kind] ?? {}), ...item.widget.settings };
  saveSettings({ ...all, [item.widget.kind]: settings });
  const failed = await startWidget(item.widget.kind, settings);
  return failed ?? `${item.name} is on as your ${widgetName(item.widget.kind)} widget.`;
}
