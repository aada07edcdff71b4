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
  /** When the user added it (ms since the epoch), for what they own. */
  addedAt?: number;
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
    ...(typeof v.addedAt === "number" && Number.isFinite(v.addedAt) ? { addedAt: v.addedAt } : {}),
  };
}

const items = (v: unknown): MarketItem[] =>
  (isObj(v) && Array.isArray(v.items) ? v.items : []).map(checkItem).filter((x): x is MarketItem => x !== null);

/** How many owned items one page of the inventory brings. */
export const INVENTORY_PAGE = 24;

interface MarketState {
  items: MarketItem[];
  inventory: MarketItem[];
  /** Where the next page of the inventory starts; null when the last one is in. */
  inventoryCursor: string | null;
  inventoryKind: string;
  inventoryError: string | null;
  /** Every item the user was seen to own this session, whichever page or kind showed it: Browse offers Use for these. */
  ownedIds: string[];
  error: string | null;
  loading: boolean;
  note: string | null;
}
export const useMarket = create<MarketState>(() => ({
  items: [], inventory: [], inventoryCursor: null, inventoryKind: "", inventoryError: null, ownedIds: [], error: null, loading: false, note: null,
}));

export async function search(q: { kind?: string; q?: string }): Promise<void> {
  useMarket.setState({ loading: true });
  try {
    const v = await apiRequest("GET", withQuery("/api/v1/market", { kind: q.kind, q: q.q, offset: 0, limit: 24 }));
    useMarket.setState({ items: items(v), error: null, loading: false });
  } catch (e) {
    useMarket.setState({ error: failureText(e, "The marketplace couldn't be loaded."), loading: false });
  }
}

const cursorOf = (v: unknown) => (isObj(v) && typeof v.cursor === "string" && v.cursor !== "" ? v.cursor : null);
let inventoryReads = 0;
const seenOwned = (list: MarketItem[]) => [...new Set([...useMarket.getState().ownedIds, ...list.map((i) => i.id)])];

/** The first page of what the user owns, of one kind or all ("" ); a reading overtaken by a newer one is dropped. */
export async function loadInventory(kind = useMarket.getState().inventoryKind): Promise<void> {
  const mine = ++inventoryReads;
  useMarket.setState({ inventoryKind: kind });
  try {
    const v = await apiRequest("GET", withQuery("/api/v1/inventory", { kind, limit: INVENTORY_PAGE }));
    const page = items(v);
    if (mine === inventoryReads) useMarket.setState({ inventory: page, inventoryCursor: cursorOf(v), inventoryError: null, ownedIds: seenOwned(page) });
  } catch (e) {
    if (mine === inventoryReads) useMarket.setState({ inventoryError: failureText(e, "Your inventory couldn't be loaded.") });
  }
}

/** The next page of the inventory after what is shown; a failure keeps what is shown. */
export async function moreInventory(): Promise<void> {
  const { inventoryCursor: cursor, inventoryKind: kind } = useMarket.getState();
  if (!cursor) return;
  const mine = ++inventoryReads;
  try {
    const v = await apiRequest("GET", withQuery("/api/v1/inventory", { kind, cursor, limit: INVENTORY_PAGE }));
    if (mine !== inventoryReads) return;
    const have = useMarket.getState().inventory;
    const known = new Set(have.map((i) => i.id));
    const page = items(v);
    useMarket.setState({ inventory: [...have, ...page.filter((i) => !known.has(i.id))], inventoryCursor: cursorOf(v), inventoryError: null, ownedIds: seenOwned(page) });
  } catch (e) {
    if (mine === inventoryReads) useMarket.setState({ inventoryError: failureText(e, "More of your inventory couldn't be loaded.") });
  }
}

/** One item the user owns, as the service has it now. */
export async function openOwned(id: string): Promise<MarketItem> {
  const v = await apiRequest("GET", "/api/v1/inventory/" + encodeURIComponent(id));
  const item = checkItem(isObj(v) ? v.item : null);
  if (!item) throw new Error("That item can't be shown in this version of Tessoray.");
  return item;
}

export async function addToInventory(item: MarketItem): Promise<string | null> {
  try {
    await apiRequest("POST", "/api/v1/inventory", { itemId: item.id });
    useMarket.setState({ ownedIds: seenOwned([item]) });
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
