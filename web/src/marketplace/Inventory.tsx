// "Your inventory": what the user owns of the marketplace, a page at a time, of one kind or all,
// and one item opened as the service has it now, to use from there.
import { useEffect, useState } from "react";
import { failureText } from "../bridge";
import { Dialog, EmptyState, Grid } from "../ui";
import { widgetName } from "../widgets/publish";
import { applyItem, loadInventory, moreInventory, openOwned, useMarket, type MarketItem } from "./store";

export const INVENTORY_KINDS = [
  { id: "", label: "All" },
  { id: "widget", label: "Widgets" },
  { id: "overlay", label: "Overlays" },
  { id: "theme", label: "Themes" },
];

function addedOn(ms: number | undefined): string {
  return ms === undefined ? "" : new Date(ms).toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" });
}

export function Inventory(props: { onNote: (text: string | null) => void }) {
  const { inventory, inventoryCursor, inventoryKind, inventoryError } = useMarket();
  const [more, setMore] = useState(false);
  const [open, setOpen] = useState<MarketItem | null>(null);
  // The item whose opening failed, with why: said on its own tile, where the streamer clicked.
  const [openFailure, setOpenFailure] = useState<{ id: string; text: string } | null>(null);
  useEffect(() => {
    void loadInventory();
  }, []);
  const use = (it: MarketItem) => void applyItem(it).then(props.onNote);
  const openItem = (id: string) => {
    setOpenFailure(null);
    openOwned(id).then(
      (it) => setOpen(it),
      (e: unknown) => {
        setOpen(null);
        setOpenFailure({ id, text: failureText(e, "That item couldn't be opened.") });
      },
    );
  };
  const tile = (it: MarketItem) => (
    <li key={it.id} className="tile market-item" data-owned={it.id}>
      {it.picture ? <img src={it.picture} alt="" width={160} height={90} /> : null}
      <div className="tile-name">{it.name}</div>
      <p className="muted small">{it.description}</p>
      <div className="actions">
        <button aria-label={`Open ${it.name}`} onClick={() => openItem(it.id)}>Open</button>
        <button className="primary" aria-label={`Use ${it.name}`} onClick={() => use(it)}>Use</button>
      </div>
      {openFailure?.id === it.id ? <p className="error-text small" role="alert">{openFailure.text}</p> : null}
    </li>
  );
  return (
    <>
      <div className="search-row">
        <select aria-label="Kind of item you own" value={inventoryKind} onChange={(e) => void loadInventory(e.target.value)}>
          {INVENTORY_KINDS.map((k) => <option key={k.id} value={k.id}>{k.label}</option>)}
        </select>
      </div>
      {open ? (
        <Dialog title={open.name} onClose={() => setOpen(null)}>
          <div className="owned-item" data-owned-item={open.id}>
            {open.addedAt !== undefined ? <p className="muted small">In your inventory since {addedOn(open.addedAt)}</p> : null}
            {open.picture ? <img src={open.picture} alt={open.name} width={320} height={180} /> : null}
            <p>{open.description}</p>
            <p className="muted small">Shows as your {widgetName(open.widget.kind)} widget when you use it.</p>
            <div className="actions">
              <button onClick={() => setOpen(null)}>Close</button>
              <button
                className="primary"
                onClick={() => {
                  setOpen(null);
                  use(open);
                }}
              >
                Use
              </button>
            </div>
          </div>
        </Dialog>
      ) : null}
      {inventory.length === 0 && inventoryError ? (
        <EmptyState error title={inventoryError} />
      ) : inventory.length === 0 ? (
        <EmptyState title={inventoryKind ? "You own nothing of this kind yet" : "Your inventory is empty"}>
          Add items from the marketplace; they stay with your account.
        </EmptyState>
      ) : (
        <>
          <Grid min={240} label="Your inventory">{inventory.map(tile)}</Grid>
          {inventoryError ? <p className="error-text small" role="alert">{inventoryError}</p> : null}
          {inventoryCursor ? (
            <div className="row">
              <button
                disabled={more}
                onClick={() => {
                  setMore(true);
                  void moreInventory().finally(() => setMore(false));
                }}
              >
                {more ? "Loading…" : "Show more"}
              </button>
            </div>
          ) : null}
        </>
      )}
    </>
  );
}
