// The Points screen's state: one page of the ranked wallets with the earning rules, one page of
// the regular viewers, the viewer shown on a card, and the redeems the running plugins publish.
import { create } from "zustand";
import { failureText, invoke, Subscriptions } from "../bridge";

export const PAGE_SIZE = 50;

export interface Rules {
  enabled: boolean;
  name: string;
  chat: number;
  chat_every_secs: number;
  super_chat: number;
  member: number;
  gift: number;
}
export interface Wallet { id: string; name: string; points: number; earned: number; spent: number; updated: number; rank: number }
export interface Viewer {
  id: string; name: string; avatar: string | null; first_seen: number; last_seen: number; messages: number;
  streams: number; last_stream: string; member: boolean; moderator: boolean; super_chats: number;
}
export interface ViewerCard { key: string; viewer: Viewer | null; account: Wallet | null }
export interface Redeem { name: string; cost: number | null; description: string | null; cooldown: number | null }
export interface PluginRedeems { plugin: string; pluginName: string; items: Redeem[] }

export type ViewerOrder = "last_seen" | "messages" | "streams" | "super_chats" | "first_seen";
export const VIEWER_ORDERS: ReadonlyArray<{ id: ViewerOrder; label: string }> = [
  { id: "last_seen", label: "Last seen" },
  { id: "messages", label: "Messages" },
  { id: "streams", label: "Streams" },
  { id: "super_chats", label: "Super Chats" },
  { id: "first_seen", label: "First seen" },
];

interface PageOf<T> {
  items: T[];
  count: number;
  matched: number;
  offset: number;
  query: string;
  loaded: boolean;
  error: string | null;
}
const emptyPage = <T,>(): PageOf<T> => ({ items: [], count: 0, matched: 0, offset: 0, query: "", loaded: false, error: null });

interface PointsState {
  wallets: PageOf<Wallet>;
  rules: Rules | null;
  viewers: PageOf<Viewer> & { by: ViewerOrder };
  card: ViewerCard | null;
  redeems: Record<string, PluginRedeems>;
}

export const usePoints = create<PointsState>(() => ({
  wallets: emptyPage<Wallet>(),
  rules: null,
  viewers: { ...emptyPage<Viewer>(), by: "last_seen" },
  card: null,
  redeems: {},
}));

export function resetPointsForTests(): void {
  usePoints.setState({ wallets: emptyPage<Wallet>(), rules: null, viewers: { ...emptyPage<Viewer>(), by: "last_seen" }, card: null, redeems: {} });
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function readRules(v: unknown): Rules {
  const r = obj(v);
  return {
    enabled: r.enabled === true, name: text(r.name), chat: num(r.chat), chat_every_secs: num(r.chat_every_secs),
    super_chat: num(r.super_chat), member: num(r.member), gift: num(r.gift),
  };
}
function readWallet(v: unknown): Wallet {
  const w = obj(v);
  return { id: text(w.id), name: text(w.name), points: num(w.points), earned: num(w.earned), spent: num(w.spent), updated: num(w.updated), rank: num(w.rank) };
}
function readViewer(v: unknown): Viewer {
  const x = obj(v);
  return {
    id: text(x.id), name: text(x.name), avatar: typeof x.avatar === "string" ? x.avatar : null, first_seen: num(x.first_seen),
    last_seen: num(x.last_seen), messages: num(x.messages), streams: num(x.streams), last_stream: text(x.last_stream),
    member: x.member === true, moderator: x.moderator === true, super_chats: num(x.super_chats),
  };
}

// ---- wallets ----

// Reads overlap when the core's word comes while a read is on its way: only the newest one's
// answer is shown, so an older page never replaces a newer one.
let walletReads = 0;

export async function loadWallets(opts: { query?: string; offset?: number } = {}): Promise<void> {
  const cur = usePoints.getState().wallets;
  const query = opts.query ?? cur.query;
  const offset = Math.max(0, opts.offset ?? cur.offset);
  const read = ++walletReads;
  try {
    const r = obj(await invoke("points_list", { query: query.trim() ? query : null, limit: PAGE_SIZE, offset }));
    if (read !== walletReads) return;
    usePoints.setState({
      wallets: {
        items: Array.isArray(r.accounts) ? r.accounts.map(readWallet) : [], count: num(r.count), matched: num(r.matched),
        offset, query, loaded: true, error: null,
      },
      rules: readRules(r.rules),
    });
  } catch (e) {
    if (read !== walletReads) return;
    usePoints.setState({ wallets: { ...cur, query, offset, loaded: true, error: failureText(e, "Couldn't read the wallets.") } });
  }
}

/**
 * Listens for the core's word that wallets changed (chat earning, plugins, another window), then
 * reads the first page: the list shown is the book's, not the one of the last search.
 */
export async function followWallets(subs: Subscriptions): Promise<void> {
  await subs.add("points://wallets", () => void loadWallets());
  if (subs.isClosed) return;
  await loadWallets({ offset: 0 });
}

/** Each action answers the sentence to show: its failure, or what it did. */
export async function adjustWallet(w: Wallet, delta: number): Promise<string | null> {
  try {
    await invoke("points_adjust", { id: w.id, name: w.name, delta });
  } catch (e) {
    return failureText(e);
  }
  await loadWallets();
  return null;
}

export async function removeWallet(w: Wallet): Promise<string | null> {
  try {
    await invoke("points_remove", { id: w.id });
  } catch (e) {
    return failureText(e);
  }
  await loadWallets();
  return null;
}

export async function clearWallets(): Promise<{ text: string; error: boolean }> {
  try {
    const n = num(await invoke("points_clear"));
    await loadWallets({ offset: 0 });
    return { text: `Removed ${n} ${n === 1 ? "wallet" : "wallets"}. A copy was kept beside points.json.`, error: false };
  } catch (e) {
    return { text: failureText(e), error: true };
  }
}

export async function saveRules(r: Rules): Promise<string | null> {
  try {
    await invoke("points_set_rules", { rules: r });
  } catch (e) {
    return failureText(e);
  }
  // The core clamps what it keeps: show its rules, not the form's.
  await loadWallets();
  return null;
}

// ---- viewers ----

export async function loadViewers(opts: { query?: string; offset?: number; by?: ViewerOrder } = {}): Promise<void> {
  const cur = usePoints.getState().viewers;
  const query = opts.query ?? cur.query;
  const by = opts.by ?? cur.by;
  const offset = Math.max(0, opts.offset ?? cur.offset);
  try {
    const r = obj(await invoke("viewers_list", { by, limit: PAGE_SIZE, query: query.trim() ? query : null, offset }));
    usePoints.setState({
      viewers: {
        items: Array.isArray(r.viewers) ? r.viewers.map(readViewer) : [], count: num(r.count), matched: num(r.matched),
        offset, query, by, loaded: true, error: null,
      },
    });
  } catch (e) {
    usePoints.setState({ viewers: { ...cur, query, by, offset, loaded: true, error: failureText(e, "Couldn't read the viewers.") } });
  }
}

export async function openViewer(v: Viewer): Promise<string | null> {
  try {
    const r = obj(await invoke("viewer_get", { id: v.id, name: v.name }));
    usePoints.setState({
      card: { key: text(r.key), viewer: r.viewer ? readViewer(r.viewer) : null, account: r.account ? readWallet(r.account) : null },
    });
    return null;
  } catch (e) {
    return failureText(e);
  }
}

export function closeViewer(): void {
  usePoints.setState({ card: null });
}

export async function forgetViewer(v: Viewer): Promise<string | null> {
  try {
    await invoke("viewers_forget", { id: v.id, name: v.name });
  } catch (e) {
    return failureText(e);
  }
  usePoints.setState({ card: null });
  await loadViewers();
  return null;
}

export async function clearViewers(): Promise<{ text: string; error: boolean }> {
  try {
    const n = num(await invoke("viewers_clear"));
    await loadViewers({ offset: 0 });
    return { text: `Forgot ${n} ${n === 1 ? "viewer" : "viewers"}. A copy was kept beside viewers.json.`, error: false };
  } catch (e) {
    return { text: failureText(e), error: true };
  }
}

// ---- redeems ----

function readRedeem(v: unknown): Redeem | null {
  const r = obj(v);
  if (typeof r.name !== "string") return null;
  return {
    name: r.name,
    cost: typeof r.cost === "number" ? r.cost : null,
    description: typeof r.description === "string" ? r.description : null,
    cooldown: typeof r.cooldown === "number" ? r.cooldown : null,
  };
}

/** Takes one surface record ("plugin://ui" or the snapshot's); only the "redeems" target counts. */
export function applySurface(v: unknown): void {
  const s = obj(v);
  if (s.target !== "redeems" || typeof s.plugin !== "string") return;
  const plugin = s.plugin;
  const tree = obj(s.tree);
  const items = Array.isArray(tree.items) ? tree.items.map(readRedeem).filter((r): r is Redeem => r !== null) : [];
  usePoints.setState((st) => {
    const next = { ...st.redeems };
    if (s.tree === null || s.tree === undefined || items.length === 0) delete next[plugin];
    else next[plugin] = { plugin, pluginName: text(obj(s.meta).pluginName) || plugin, items };
    return { redeems: next };
  });
}

/** Listens for surfaces first, then asks for the ones already drawn, so none is missed. */
export async function followRedeems(subs: Subscriptions): Promise<void> {
  await subs.add("plugin://ui", (e) => applySurface(e.payload));
  if (subs.isClosed) return;
  try {
    const list = await invoke<unknown>("plugin_ui_snapshot");
    if (Array.isArray(list)) for (const s of list) applySurface(s);
  } catch {
    // Without the snapshot the page still shows the redeems drawn from now on.
  }
}
