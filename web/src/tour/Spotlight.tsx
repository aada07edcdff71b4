// The tour's highlight over the real elements of its step: one ring per run of neighbouring
// sidebar entries (or the whole sidebar), drawn above the frame where the entries are now, and
// moved with them when the window is resized or the sidebar scrolls.
import { useLayoutEffect, useState, type RefObject } from "react";
import { createPortal } from "react-dom";

export interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** Entries this close above one another are one run: a ring goes round them together. */
const RUN_GAP = 8;
/** How far the ring stands off the element, so that it never covers its text. */
export const RING_OFFSET = 3;

/** Rectangles that touch or nearly touch vertically and overlap horizontally become one box. */
export function mergeRuns(rects: readonly Box[]): Box[] {
  const sorted = rects.filter((r) => r.width > 0 && r.height > 0).slice().sort((a, b) => a.top - b.top || a.left - b.left);
  const out: Box[] = [];
  for (const r of sorted) {
    const last = out.at(-1);
    const overlaps = last && r.left < last.left + last.width && last.left < r.left + r.width;
    if (last && overlaps && r.top - (last.top + last.height) <= RUN_GAP) {
      const right = Math.max(last.left + last.width, r.left + r.width);
      const bottom = Math.max(last.top + last.height, r.top + r.height);
      last.left = Math.min(last.left, r.left);
      last.width = right - last.left;
      last.height = bottom - last.top;
    } else {
      out.push({ top: r.top, left: r.left, width: r.width, height: r.height });
    }
  }
  return out;
}

/** The elements a step is about: its sidebar entries, or the sidebar itself when it names none. */
export function stepElements(routes: readonly string[], root: ParentNode = document): Element[] {
  if (routes.length === 0) {
    const nav = root.querySelector("nav.sidebar");
    return nav ? [nav] : [];
  }
  const links = [...root.querySelectorAll("nav.sidebar a[href]")];
  return routes.flatMap((r) => links.filter((a) => a.getAttribute("href") === r));
}

/**
 * Where a ring round `b` is drawn: RING_OFFSET outside it, but never past the window's edges (the
 * whole sidebar reaches the window's left and bottom edges, and a ring cut there reads as a focus
 * ring round something else).
 */
export function ringBox(b: Box, view: { width: number; height: number }): Box {
  const left = Math.max(0, b.left - RING_OFFSET), top = Math.max(0, b.top - RING_OFFSET);
  const right = Math.min(view.width, b.left + b.width + RING_OFFSET), bottom = Math.min(view.height, b.top + b.height + RING_OFFSET);
  return { top, left, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

/** Whether any of the card shows inside the box that scrolls it (the content pane, else the window). */
export function cardInView(card: Element): boolean {
  const r = card.getBoundingClientRect();
  const pane = card.closest("main.content");
  const p = pane ? pane.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  return r.bottom >= p.top && r.top <= p.bottom;
}

/**
 * The rings of a step, drawn while the tour's card shows: scrolled out of view, the card would
 * leave a ring round the sidebar with nothing saying what it is.
 */
export function TourSpotlight(props: { routes: readonly string[]; card?: RefObject<Element | null> }) {
  const [boxes, setBoxes] = useState<Box[]>([]);
  useLayoutEffect(() => {
    const measure = () => {
      const card = props.card?.current;
      if (card && !cardInView(card)) return setBoxes([]);
      setBoxes(mergeRuns(stepElements(props.routes).map((e) => e.getBoundingClientRect())));
    };
    measure();
    window.addEventListener("resize", measure);
    // The sidebar scrolls on its own: a scroll anywhere may move the entries.
    window.addEventListener("scroll", measure, true);
    return () => {
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [props.routes, props.card]);
  return createPortal(
    <div className="tour-spotlight" aria-hidden="true">
      {boxes.map((b) => {
        const r = ringBox(b, { width: window.innerWidth, height: window.innerHeight });
        return <div key={`${b.top},${b.left}`} className="tour-spot" style={{ top: r.top, left: r.left, width: r.width, height: r.height }} />;
      })}
    </div>,
    document.body,
  );
}
