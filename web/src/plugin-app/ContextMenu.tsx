// The main window's right-click menu of the plugins' items, for the place clicked: anywhere, a
// selection, a link or a chat message. Without any item for the place the usual menu shows.
import { useEffect, useRef, useState } from "react";
import * as Menu from "@radix-ui/react-context-menu";
import { useSurfaces } from "../plugin-ui/store";
import { sendUiEvent } from "../plugin-ui/events";
import { useRouter } from "../app/router";
import { contextMenuItems, type MenuItem, type MenuPlace } from "./items";

interface Opened {
  x: number;
  y: number;
  items: MenuItem[];
  places: { selection?: string; link?: string; chat?: Record<string, unknown> };
}

/** Finds the chat message a line of the page shows, in the form plugins get it. */
export type FindChat = (id: string, stream: string) => Record<string, unknown> | undefined;

/** What a right-click at `target` is on: the selected text, a link, a chat message. */
export function placesAt(target: Element | null, selection: string, findChat?: FindChat): Opened["places"] {
  const places: Opened["places"] = {};
  if (selection.trim()) places.selection = selection;
  const a = target?.closest("a[href]");
  const href = a?.getAttribute("href") ?? "";
  if (/^https?:\/\//i.test(href)) places.link = href;
  const line = target?.closest("[data-id][data-stream]");
  if (line) {
    const chat = findChat?.(line.getAttribute("data-id") ?? "", line.getAttribute("data-stream") ?? "");
    if (chat) places.chat = chat;
  }
  return places;
}

/** The ContextMenuClick a plugin's item receives for a place. */
export function menuClick(where: MenuPlace, page: string, places: Opened["places"]): Record<string, unknown> {
  const out: Record<string, unknown> = { where, page };
  if (where === "selection") out.text = places.selection;
  if (where === "link") out.link = places.link;
  if (where === "chat") out.chat = places.chat;
  return out;
}

function placeFor(tree: unknown, places: Opened["places"]): MenuPlace {
  const where = (tree as { where?: unknown }).where;
  const list = Array.isArray(where) ? where : ["page"];
  for (const p of ["chat", "link", "selection"] as const) if (list.includes(p) && places[p] !== undefined) return p;
  return "page";
}

/**
 * The app's own listener decides whether a right-click has items (else the usual menu shows);
 * Radix draws the menu: arrow keys, typing to jump, focus in and back out, and kept inside the
 * window. It opens from a right-click on its trigger, so the listener hands one to it at the
 * point clicked.
 */
export function PluginContextMenu(props: { findChat?: FindChat }) {
  const [opened, setOpened] = useState<Opened | null>(null);
  const trigger = useRef<HTMLSpanElement>(null);
  // Where the focus was before the menu opened, to give it back there (not to the trigger).
  const focusBefore = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      if (e.target === trigger.current) return;  // the hand-on below
      const places = placesAt(e.target as Element | null, window.getSelection()?.toString() ?? "", props.findChat);
      const kinds: MenuPlace[] = ["page", ...(Object.keys(places) as MenuPlace[])];
      const items = contextMenuItems(Object.values(useSurfaces.getState().surfaces), kinds);
      if (items.length === 0) return;
      e.preventDefault();
      focusBefore.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      setOpened({ x: e.clientX, y: e.clientY, items, places });
      trigger.current?.dispatchEvent(
        new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: e.clientX, clientY: e.clientY }),
      );
    };
    document.addEventListener("contextmenu", onMenu);
    return () => document.removeEventListener("contextmenu", onMenu);
  }, [props.findChat]);
  const choose = (i: MenuItem, places: Opened["places"]) => {
    const s = useSurfaces.getState().surfaces;
    const surface = Object.values(s).find((x) => x.plugin === i.plugin && x.target === i.target);
    const where = placeFor(surface?.tree ?? {}, places);
    if (i.handler) sendUiEvent(i.plugin, i.target, i.handler, menuClick(where, useRouter.getState().path, places));
  };
  return (
    // Not modal: the rest of the window stays as it is for assistive technology (a modal menu
    // marks it hidden while it still holds controls); a click outside or Escape closes the menu.
    <Menu.Root modal={false} onOpenChange={(open) => { if (!open) setOpened(null); }}>
      <Menu.Trigger ref={trigger} className="plugin-context-trigger" aria-hidden="true" />
      <Menu.Portal>
        <Menu.Content
          className="plugin-context-menu"
          aria-label="Plugin actions"
          collisionPadding={8}
          loop
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            focusBefore.current?.focus();
          }}
        >
          {opened?.items.map((i) => (
            <Menu.Item key={i.plugin + "\u0000" + i.target} className="plugin-context-item" onSelect={() => choose(i, opened.places)}>
              {i.label}
              <span className="small muted"> · {i.pluginName}</span>
            </Menu.Item>
          ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
