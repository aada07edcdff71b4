// "/points/": the channel-points wallets with the earning rules, the regular viewers, and the
// redeems of the running plugins.
import { useEffect, useState } from "react";
import { Subscriptions } from "../bridge";
import { Card, Confirm, Dialog, EmptyState, Field, LimitedInput, Switch, Tabs, formatAge } from "../ui";
import {
  PAGE_SIZE, VIEWER_ORDERS, adjustWallet, clearViewers, clearWallets, closeViewer, followRedeems, followWallets, forgetViewer,
  loadViewers, loadWallets, openViewer, removeWallet, saveRules, usePoints,
  type Rules, type Viewer, type ViewerOrder, type Wallet,
} from "./store";

type Tab = "wallets" | "rules" | "viewers" | "redeems";
const TABS: ReadonlyArray<{ id: Tab; label: string }> = [
  { id: "wallets", label: "Wallets" },
  { id: "rules", label: "Earning rules" },
  { id: "viewers", label: "Regular viewers" },
  { id: "redeems", label: "Redeems" },
];

export function PointsPage() {
  const [tab, setTab] = useState<Tab>("wallets");
  useEffect(() => {
    const subs = new Subscriptions();
    void followRedeems(subs);
    void followWallets(subs);
    void loadViewers({ offset: 0 });
    return () => subs.close();
  }, []);
  return (
    <section className="points-page">
      <h1>Points</h1>
      <Tabs label="Points" tabs={TABS} value={tab} onChange={(t) => setTab(t as Tab)}>
        {tab === "wallets" && <WalletsTab />}
        {tab === "rules" && <RulesTab />}
        {tab === "viewers" && <ViewersTab />}
        {tab === "redeems" && <RedeemsTab />}
      </Tabs>
    </section>
  );
}

/** "1–50 of 120" with the counts the core gave; a search shows how many of all matched. */
function Pager(props: { offset: number; shown: number; matched: number; count: number; searching: boolean; onPage: (offset: number) => void }) {
  const { offset, shown, matched, count } = props;
  const range = shown === 0 ? "0" : `${offset + 1}–${offset + shown}`;
  return (
    <div className="pager small" data-pager>
      <span>
        {range} of {matched}
        {props.searching ? ` matching (${count} in all)` : ""}
      </span>
      <button disabled={offset === 0} onClick={() => props.onPage(Math.max(0, offset - PAGE_SIZE))}>Previous</button>
      <button disabled={offset + PAGE_SIZE >= matched} onClick={() => props.onPage(offset + PAGE_SIZE)}>Next</button>
    </div>
  );
}

function Notice(props: { text: string | null; onClose: () => void }) {
  if (!props.text) return null;
  return (
    <div className="notice" role="alert">
      {props.text} <button onClick={props.onClose}>Dismiss</button>
    </div>
  );
}

const whole = /^[+-]?\d+$/;

function WalletsTab() {
  const w = usePoints((s) => s.wallets);
  const currency = usePoints((s) => s.rules?.name || "points");
  const [query, setQuery] = useState(w.query);
  const [message, setMessage] = useState<string | null>(null);
  const [adjusting, setAdjusting] = useState<Wallet | null>(null);
  const [removing, setRemoving] = useState<Wallet | null>(null);
  const [clearing, setClearing] = useState(false);
  const [clearNote, setClearNote] = useState<{ text: string; error?: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  return (
    <Card
      title="Wallets"
      line={`Ranked by ${currency}.`}
      name="wallets"
      actions={<button className="danger" disabled={w.count === 0} onClick={() => { setClearNote(null); setClearing(true); }}>Clear all</button>}
    >
      <Notice text={message} onClose={() => setMessage(null)} />
      <form className="search" onSubmit={(e) => { e.preventDefault(); void loadWallets({ query, offset: 0 }); }}>
        <input className="text" aria-label="Search wallets" placeholder="Name or key" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="submit">Search</button>
      </form>
      {w.error ? (
        <EmptyState error title={w.error} action={<button onClick={() => void loadWallets()}>Try again</button>} />
      ) : w.loaded && w.items.length === 0 ? (
        <EmptyState title={w.query.trim() ? "No wallet matches that search." : "No wallets yet."}>
          Viewers get a wallet when they earn {currency} in chat or when you give them some.
        </EmptyState>
      ) : (
        <table className="stat-table wallets">
          <thead>
            <tr><th>#</th><th>Name</th><th>{currency}</th><th>Earned</th><th>Spent</th><th>Last change</th><th /></tr>
          </thead>
          <tbody>
            {w.items.map((a) => (
              <tr key={a.id} data-wallet={a.id}>
                <td>{a.rank}</td>
                <td title={a.id}>{a.name || a.id}</td>
                <td>{a.points}</td>
                <td>{a.earned}</td>
                <td>{a.spent}</td>
                <td>{a.updated > 0 ? formatAge(Date.now() - a.updated) : "never"}</td>
                <td className="actions">
                  <button onClick={() => setAdjusting(a)}>Adjust</button>
                  <button onClick={() => setRemoving(a)}>Remove</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Pager offset={w.offset} shown={w.items.length} matched={w.matched} count={w.count} searching={!!w.query.trim()}
        onPage={(offset) => void loadWallets({ offset })} />
      {adjusting && <AdjustDialog wallet={adjusting} currency={currency} onClose={() => setAdjusting(null)} />}
      {removing && (
        <Confirm title={`Remove ${removing.name || removing.id}'s wallet?`} confirm="Remove" danger busy={busy}
          onCancel={() => setRemoving(null)}
          onConfirm={async () => {
            setBusy(true);
            const m = await removeWallet(removing);
            setBusy(false);
            setRemoving(null);
            if (m) setMessage(m);
          }}>
          Their {removing.points} {currency} go with it.
        </Confirm>
      )}
      {clearing && (
        <Confirm title="Clear every wallet?" confirm="Clear all" danger busy={busy} note={clearNote}
          cancel={clearNote && !clearNote.error ? "Close" : "Cancel"}
          onCancel={() => setClearing(false)}
          onConfirm={async () => {
            setBusy(true);
            const r = await clearWallets();
            setBusy(false);
            setClearNote(r);
          }}>
          Every wallet is removed. A copy of them is kept beside points.json. The earning rules stay.
        </Confirm>
      )}
    </Card>
  );
}

function AdjustDialog(props: { wallet: Wallet; currency: string; onClose: () => void }) {
  const [amount, setAmount] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const t = amount.trim();
    if (!whole.test(t)) {
      setError("Give a whole number, with a minus sign to take.");
      return;
    }
    setBusy(true);
    const m = await adjustWallet(props.wallet, Number(t));
    setBusy(false);
    if (m) setError(m);
    else props.onClose();
  };
  return (
    <Dialog title={`Adjust ${props.wallet.name || props.wallet.id}`} onClose={props.onClose} busy={busy}>
      <form onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <Field label={`Change (${props.wallet.points} ${props.currency} now)`} error={error} hint="For example 50 or -20.">
          {(c) => <input {...c} className="text" inputMode="numeric" value={amount} onChange={(e) => setAmount(e.target.value)} />}
        </Field>
        <div className="actions">
          <button type="button" onClick={props.onClose} disabled={busy}>Cancel</button>
          <button type="submit" className="primary" disabled={busy}>Apply</button>
        </div>
      </form>
    </Dialog>
  );
}

/** The core keeps the first 20 characters of the points' name. */
export const POINTS_NAME_LIMIT = 20;

const AMOUNTS: ReadonlyArray<{ key: keyof Rules; label: string; hint: string }> = [
  { key: "chat", label: "For chatting", hint: "At most once per cool-down." },
  { key: "chat_every_secs", label: "Cool-down (seconds)", hint: "10 to 3600." },
  { key: "super_chat", label: "Per Super Chat or Super Sticker", hint: "" },
  { key: "member", label: "Per membership", hint: "" },
  { key: "gift", label: "Per gifted membership", hint: "" },
];

function RulesTab() {
  const rules = usePoints((s) => s.rules);
  const [form, setForm] = useState<Record<string, string> | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!rules) return;
    setEnabled(rules.enabled);
    setForm({
      name: rules.name, chat: String(rules.chat), chat_every_secs: String(rules.chat_every_secs),
      super_chat: String(rules.super_chat), member: String(rules.member), gift: String(rules.gift),
    });
  }, [rules]);

  if (!rules || !form) return <p className="muted small">Loading the rules…</p>;
  const bad = AMOUNTS.find((a) => !/^\d+$/.test(form[a.key].trim()));
  const save = async () => {
    if (bad) return;
    setBusy(true);
    const r: Rules = {
      enabled, name: form.name, chat: Number(form.chat), chat_every_secs: Number(form.chat_every_secs),
      super_chat: Number(form.super_chat), member: Number(form.member), gift: Number(form.gift),
    };
    const m = await saveRules(r);
    setBusy(false);
    setMessage(m ? { text: m, error: true } : { text: "Saved.", error: false });
  };
  return (
    <Card title="Earning rules" line="What chat earns while earning is on." name="rules">
      <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Switch label="Earning" text="Chat earns points" checked={enabled} onChange={setEnabled} />
        <Field label="Name of the points" hint={`Up to ${POINTS_NAME_LIMIT} characters.`}>
          {(c) => <LimitedInput {...c} className="text" limit={POINTS_NAME_LIMIT} value={form.name} onChange={(name) => setForm({ ...form, name })} />}
        </Field>
        {AMOUNTS.map((a) => (
          <Field key={a.key} label={a.label} hint={a.hint || undefined} error={bad?.key === a.key ? "Give a whole number of 0 or more." : null}>
            {(c) => (
              <input {...c} className="text" inputMode="numeric" value={form[a.key]} data-rule={a.key}
                onChange={(e) => setForm({ ...form, [a.key]: e.target.value })} />
            )}
          </Field>
        ))}
        <div className="actions">
          <button type="submit" className="primary" disabled={busy || !!bad}>Save</button>
          {message && <span className={message.error ? "error-text small" : "small"} role="status">{message.text}</span>}
        </div>
      </form>
    </Card>
  );
}

function ViewersTab() {
  const v = usePoints((s) => s.viewers);
  const card = usePoints((s) => s.card);
  const [query, setQuery] = useState(v.query);
  const [message, setMessage] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const [clearNote, setClearNote] = useState<{ text: string; error?: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Card
      title="Regular viewers"
      line="Everyone who chatted while you followed your streams."
      name="viewers"
      actions={<button className="danger" disabled={v.count === 0} onClick={() => { setClearNote(null); setClearing(true); }}>Clear all</button>}
    >
      <Notice text={message} onClose={() => setMessage(null)} />
      <form className="search" onSubmit={(e) => { e.preventDefault(); void loadViewers({ query, offset: 0 }); }}>
        <input className="text" aria-label="Search viewers" placeholder="Name" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="submit">Search</button>
        <select aria-label="Order" value={v.by} onChange={(e) => void loadViewers({ by: e.target.value as ViewerOrder, offset: 0 })}>
          {VIEWER_ORDERS.map((o) => <option key={o.id} value={o.id}>{o.label}</option>)}
        </select>
      </form>
      {v.error ? (
        <EmptyState error title={v.error} action={<button onClick={() => void loadViewers()}>Try again</button>} />
      ) : v.loaded && v.items.length === 0 ? (
        <EmptyState title={v.query.trim() ? "Nobody of that name has chatted." : "No regular viewers yet."}>
          Viewers are remembered when they chat in a stream you follow.
        </EmptyState>
      ) : (
        <table className="stat-table viewers">
          <thead>
            <tr><th>Name</th><th>Messages</th><th>Streams</th><th>Super Chats</th><th>Last seen</th><th /></tr>
          </thead>
          <tbody>
            {v.items.map((x) => (
              <tr key={x.id + "|" + x.name} data-viewer={x.name}>
                <td>{x.name}</td>
                <td>{x.messages}</td>
                <td>{x.streams}</td>
                <td>{x.super_chats}</td>
                <td>{formatAge(Date.now() - x.last_seen)}</td>
                <td className="actions">
                  <button onClick={async () => { const m = await openViewer(x); if (m) setMessage(m); }}>Open</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Pager offset={v.offset} shown={v.items.length} matched={v.matched} count={v.count} searching={!!v.query.trim()}
        onPage={(offset) => void loadViewers({ offset })} />
      {card && <ViewerDialog card={card} onMessage={setMessage} />}
      {clearing && (
        <Confirm title="Forget every viewer?" confirm="Clear all" danger busy={busy} note={clearNote}
          cancel={clearNote && !clearNote.error ? "Close" : "Cancel"}
          onCancel={() => setClearing(false)}
          onConfirm={async () => {
            setBusy(true);
            setClearNote(await clearViewers());
            setBusy(false);
          }}>
          Every regular viewer is forgotten. A copy of them is kept beside viewers.json. Wallets stay.
        </Confirm>
      )}
    </Card>
  );
}

function ViewerDialog(props: { card: NonNullable<ReturnType<typeof usePoints.getState>["card"]>; onMessage: (m: string) => void }) {
  const { viewer, account } = props.card;
  const currency = usePoints((s) => s.rules?.name || "points");
  const [busy, setBusy] = useState(false);
  const title = viewer?.name || account?.name || props.card.key;
  return (
    <Dialog title={title} onClose={closeViewer} busy={busy}>
      <dl className="viewer-card">
        {viewer && (
          <>
            <dt>Channel</dt><dd>{viewer.id || "unknown"}</dd>
            <dt>Messages</dt><dd>{viewer.messages}</dd>
            <dt>Streams</dt><dd>{viewer.streams}</dd>
            <dt>Super Chats</dt><dd>{viewer.super_chats}</dd>
            <dt>First seen</dt><dd>{new Date(viewer.first_seen).toLocaleString()}</dd>
            <dt>Last seen</dt><dd>{new Date(viewer.last_seen).toLocaleString()}</dd>
            <dt>Member</dt><dd>{viewer.member ? "yes" : "no"}{viewer.moderator ? ", moderator" : ""}</dd>
          </>
        )}
        <dt>Wallet</dt>
        <dd data-wallet-card>{account ? `${account.points} ${currency}, rank ${account.rank}` : "none"}</dd>
      </dl>
      <div className="actions">
        {viewer && (
          <button className="danger" disabled={busy} onClick={async () => {
            setBusy(true);
            const m = await forgetViewer(viewer as Viewer);
            setBusy(false);
            if (m) props.onMessage(m);
          }}>Forget</button>
        )}
        <button onClick={closeViewer} disabled={busy}>Close</button>
      </div>
    </Dialog>
  );
}

function RedeemsTab() {
  const redeems = usePoints((s) => s.redeems);
  const plugins = Object.values(redeems).sort((a, b) => a.pluginName.localeCompare(b.pluginName));
  if (plugins.length === 0)
    return (
      <EmptyState title="No plugin offers redeems right now.">
        Running plugins that offer redeems list them here.
      </EmptyState>
    );
  return (
    <>
      {plugins.map((p) => (
        <Card key={p.plugin} title={p.pluginName} name={"redeems-" + p.plugin}>
          <table className="stat-table redeems">
            <thead>
              <tr><th>Redeem</th><th>Cost</th><th>Description</th><th>Cool-down</th></tr>
            </thead>
            <tbody>
              {p.items.map((r, i) => (
                <tr key={i} data-redeem={r.name}>
                  <td>{r.name}</td>
                  <td>{r.cost ?? "—"}</td>
                  <td>{r.description ?? ""}</td>
                  <td>{r.cooldown ? `${r.cooldown} s` : "none"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      ))}
    </>
  );
}
