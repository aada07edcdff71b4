// "/overlays/" (Marketplace): widgets, overlays and themes from the cloud service, and the inventory.
import { useEffect, useState, type FormEvent } from "react";
import { failureText } from "../bridge";
import { hostAddress, overlayBase, readRuntime } from "../overlays/runtime";
import { Card, CopyableAddress, EmptyState, Grid, List, ListRow, Tabs } from "../ui";
import { addToInventory, applyItem, loadInventory, search, useMarket, type MarketItem } from "./store";
import { Inventory } from "./Inventory";
import {
  forkOverlay, isRunning, previewItem, readCopies, searchCatalog, startCopy, stopCopy,
  type CatalogItem, type CloudCopy, type Preview,
} from "./cloudOverlays";

const KINDS = [
  { id: "", label: "All" },
  { id: "widget", label: "Widgets" },
  { id: "overlay", label: "Overlays" },
  { id: "theme", label: "Themes" },
];

// Widgets come from the marketplace's widget looks; overlays and themes from the cloud catalogue.
const wantsWidgets = (kind: string) => kind === "" || kind === "widget";
const wantsCatalog = (kind: string) => kind !== "widget";

function CopyRow(props: { c: CloudCopy; base: string | null; onNote: (t: string | null) => void; changed: () => void }) {
  const { c } = props;
  const running = isRunning(c);
  const [busy, setBusy] = useState(false);
  const run = (p: Promise<string | null | void>) => {
    setBusy(true);
    void p.then((t) => props.onNote(t ?? null)).finally(() => {
      setBusy(false);
      props.changed();
    });
  };
  const token = readRuntime().overlays[`cloud:${c.id}/0`]?.token;
  return (
    <ListRow
      data={{ "data-copy": c.id }}
      label={c.name}
      line={`${c.kind === "theme" ? `Theme of ${c.pieces.length}` : "Overlay"} · ${running ? "On" : "Off"}`}
      value={running && token && props.base ? <CopyableAddress label={`${c.name}'s address for OBS`} address={hostAddress(props.base, token, false)} /> : undefined}
      actions={running ? (
        <button disabled={busy} onClick={() => run(stopCopy(c.id).then(() => `${c.name} is off.`))}>Stop</button>
      ) : (
        <button className="primary" disabled={busy} onClick={() => run(startCopy(c.id).then((t) => t ?? `${c.name} is on.`))}>Use</button>
      )}
    />
  );
}

export function MarketplacePage() {
  const { items, ownedIds, error, loading } = useMarket();
  const [tab, setTab] = useState("browse");
  const [kind, setKind] = useState("");
  const [q, setQ] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [preview, setPreview] = useState<MarketItem | null>(null);
  const [cloudPreview, setCloudPreview] = useState<Preview | null>(null);
  const [catalog, setCatalog] = useState<CatalogItem[]>([]);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  const [copies, setCopies] = useState<CloudCopy[]>(() => Object.values(readCopies()));
  const [base, setBase] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const changed = () => {
    setCopies(Object.values(readCopies()));
    setTick((n) => n + 1);
  };
  const find = () => {
    if (wantsWidgets(kind)) void search({ kind: kind || undefined, q });
    else useMarket.setState({ items: [], error: null });
    if (!wantsCatalog(kind)) return setCatalog([]);
    searchCatalog({ q, offset: 0, limit: 24 }).then(
      (r) => {
        setCatalog(kind ? r.items.filter((i) => i.kind === kind) : r.items);
        setCatalogError(null);
      },
      (e: unknown) => setCatalogError(failureText(e, "The overlays couldn't be loaded.")),
    );
  };
  // A new kind searches at once; typed words wait for the search button.
  useEffect(() => {
    find();
    void loadInventory();
  }, [kind]);
  useEffect(() => {
    void overlayBase().then(setBase, () => setBase(null));
  }, []);
  const owned = new Set(ownedIds);
  const run = (p: Promise<string | null>) => void p.then((t) => setNote(t));
  const onSearch = (e: FormEvent) => {
    e.preventDefault();
    find();
  };
  const card = (it: MarketItem) => (
    <li key={it.id} className="tile market-item" data-item={it.id}>
      {it.picture ? <img src={it.picture} alt="" width={160} height={90} /> : null}
      <div className="tile-name">{it.name}</div>
      <p className="muted small">{it.description}</p>
      <div className="actions">
        <button onClick={() => setPreview(it)}>Preview</button>
        {owned.has(it.id) ? (
          <button className="primary" onClick={() => run(applyItem(it))}>Use</button>
        ) : (
          <button className="primary" onClick={() => run(addToInventory(it).then((e) => e ?? `${it.name} is in your inventory.`))}>Add</button>
        )}
      </div>
    </li>
  );
  const cloudCard = (it: CatalogItem) => (
    <li key={"cloud-" + it.id} className="tile market-item" data-cloud-item={it.id}>
      {it.picture ? <img src={it.picture} alt="" width={160} height={90} /> : null}
      <div className="tile-name">{it.name}</div>
      <p className="muted small">{it.kind === "theme" ? "Theme" : "Overlay"} · {it.description}</p>
      <div className="actions">
        <button onClick={() => run(previewItem(it.id).then((p) => (setCloudPreview(p), null), (e: unknown) => failureText(e, "The preview couldn't be loaded.")))}>Preview</button>
        <button className="primary" onClick={() => run(forkOverlay(it).then(
          (c) => (changed(), `${c.name} is in your overlays.`),
          (e: unknown) => failureText(e, "That couldn't be added to your overlays."),
        ))}>Add to my overlays</button>
      </div>
    </li>
  );
  const shown = [...catalog.map(cloudCard), ...items.map(card)];
  const failed = error ?? catalogError;
  return (
    <section className="marketplace-page">
      <h1>Marketplace</h1>
      {note ? <p role="status" className="small">{note}</p> : null}
      <Tabs label="Marketplace" tabs={[{ id: "browse", label: "Browse" }, { id: "mine", label: "Your overlays" }, { id: "inventory", label: "Your inventory" }]} value={tab} onChange={setTab}>
        {tab === "browse" ? (
          <>
            <form className="search-row" onSubmit={onSearch} role="search">
              <input aria-label="Search the marketplace" value={q} onChange={(e) => setQ(e.target.value)} placeholder="Search" />
              <select aria-label="Kind" value={kind} onChange={(e) => setKind(e.target.value)}>
                {KINDS.map((k) => <option key={k.id} value={k.id}>{k.label}</option>)}
              </select>
              <button type="submit">Search</button>
            </form>
            {failed && shown.length === 0 ? <EmptyState error title={failed} /> : shown.length === 0 && !loading ? <EmptyState title="Nothing matches." /> : (
              <>
                {failed ? <p className="error-text small" role="alert">{failed}</p> : null}
                <Grid min={240} label="Marketplace items">{shown}</Grid>
              </>
            )}
          </>
        ) : tab === "mine" ? (
          copies.length === 0 ? (
            <EmptyState title="No overlays of your own yet">Add an overlay or a theme from Browse; your copy stays with your account.</EmptyState>
          ) : (
            <List label="Your overlays">{copies.map((c) => <CopyRow key={c.id} c={c} base={base} onNote={setNote} changed={changed} />)}</List>
          )
        ) : (
          <Inventory onNote={setNote} />
        )}
      </Tabs>
      {preview ? (
        <Card name="preview" title={preview.name} actions={<button onClick={() => setPreview(null)}>Close</button>}>
          {preview.picture ? <img src={preview.picture} alt={preview.name} width={480} height={270} /> : null}
          <p>{preview.description}</p>
          <p className="muted small">Shows as your {preview.widget.kind} widget when you use it.</p>
        </Card>
      ) : null}
      {cloudPreview ? (
        <Card name="cloud-preview" title={cloudPreview.item.name} actions={<button onClick={() => setCloudPreview(null)}>Close</button>}>
          {cloudPreview.item.picture ? <img src={cloudPreview.item.picture} alt={cloudPreview.item.name} width={480} height={270} /> : null}
          <p>{cloudPreview.item.description}</p>
          {cloudPreview.pieces.length ? (
            <p className="muted small">
              {cloudPreview.pieces.map((p) => `${p.name} (${p.width}×${p.height})`).join(", ")}
            </p>
          ) : null}
        </Card>
      ) : null}
    </section>
  );
}
