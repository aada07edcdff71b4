// The widget screen's live preview: each kind of widget is published under a token of its own
// for as long as the screen shows it, so the preview is drawn by the overlay host page exactly as
// OBS draws the widget, without starting it or touching what OBS shows.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { holdLive } from "../overlays/frame";
import { newToken, overlayBase } from "../overlays/runtime";
import { widgetState, type WidgetKind, type WidgetSettings } from "./widgets";

export const PREVIEW_DELAY_MS = 250;

const tokens = new Map<WidgetKind, string>();

/** The preview's token of a kind of widget: one per page load, never stored. */
export function previewToken(kind: WidgetKind): string {
  let t = tokens.get(kind);
  if (!t) {
    t = newToken();
    tokens.set(kind, t);
  }
  return t;
}

/**
 * Publishes the preview of `kind` with its settings (again a moment after they change) while
 * the screen shows it, keeps the live data flowing to it, and unpublishes it when it goes.
 * Answers the overlay server's origin once the preview is published (the host page is shown
 * only then: the server refuses a page whose token isn't published), or null.
 */
export function usePreview(kind: WidgetKind, settings: WidgetSettings): string | null {
  const [origin, setOrigin] = useState<string | null>(null);
  const [published, setPublished] = useState<string | null>(null);
  const token = previewToken(kind);
  useEffect(() => {
    let alive = true;
    overlayBase().then(
      (o) => alive && setOrigin(o),
      () => alive && setOrigin(null),
    );
    const release = holdLive();
    return () => {
      alive = false;
      release();
      void invoke("overlay_unpublish", { token }).catch(() => {});
    };
  }, [token]);
  useEffect(() => {
    if (!origin) return;
    let alive = true;
    // The first state goes out at once, changes a moment after the typing pauses. The preview
    // starts when it is first drawn; a change of settings is not a new start.
    const publish = () =>
      invoke("overlay_publish", { token, payload: widgetState(kind, settings, origin, token, startedAt(kind)) }).then(
        () => alive && setPublished(token),
        () => {},
      );
    if (published !== token) {
      void publish();
      return () => {
        alive = false;
      };
    }
    const t = window.setTimeout(() => void publish(), PREVIEW_DELAY_MS);
    return () => {
      alive = false;
      window.clearTimeout(t);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [origin, kind, token, settings]);
  return published === token ? origin : null;
}

const starts = new Map<WidgetKind, number>();
function startedAt(kind: WidgetKind): number {
  let s = starts.get(kind);
  if (s === undefined) {
    s = Date.now();
    starts.set(kind, s);
  }
  return s;
}

/** For tests: a new page load. */
export function resetPreviewsForTests(): void {
  tokens.clear();
  starts.clear();
}
