// The Stream Deck on the Devices screen: whether one is connected, where the Tessoray plugin for
// Stream Deck connects, and the buttons it gets from the plugins.
import { Card, EmptyState } from "../ui";
import "./remote.css";
import { useSurfaces } from "../plugin-ui/store";
import { padLists, pluginButtons } from "./pads";
import { useDeck } from "./store";

export function DeckCard() {
  const status = useDeck((s) => s.status);
  const surfaces = useSurfaces((s) => s.surfaces);
  const buttons = padLists(pluginButtons(Object.values(surfaces)), []).deck;
  const connected = status?.connected ?? 0;
  const state = status === null ? "Not known yet" : connected === 0 ? "Not connected" : connected === 1 ? "1 Stream Deck connected" : `${connected} Stream Decks connected`;
  return (
    <Card title="Stream Deck" line="The Tessoray plugin for Stream Deck shows your plugins' buttons on its keys." name="deck">
      <dl className="deck-facts" data-deck-status={status === null ? "unknown" : connected > 0 ? "connected" : "none"}>
        <dt>Status</dt>
        <dd>{state}</dd>
        <dt>Port</dt>
        <dd data-deck-port>{status?.port ? `127.0.0.1:${status.port}` : "Not open yet: it opens with the overlay server, when a widget or overlay runs"}</dd>
      </dl>
      {buttons.length === 0 ? (
        <EmptyState title="No buttons for the Stream Deck yet.">Plugins that add Stream Deck buttons show them here.</EmptyState>
      ) : (
        <ul className="deck-buttons" aria-label="Stream Deck buttons">
          {buttons.map((b) => (
            <li key={b.id} data-deck-button={b.id}>
              {b.color ? <span className="swatch" style={{ background: b.color }} aria-hidden="true" /> : null}
              <span>{b.label}</span> <span className="muted small">{b.group}</span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
